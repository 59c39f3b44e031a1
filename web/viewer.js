// Watches a pelmor sender over WebTransport: one bidirectional stream carrying length-prefixed
// frames (4-byte big-endian length), a JSON stream description first, then one JPEG picture
// per frame. When the sender itself serves this page, its /status.json gives the direct URL
// and the current certificate hash, and helps to tell failures apart.
"use strict";

// What the page saw, for people (the panel) and for automated tests (window.viewerState).
const viewerState = {
  status: "idle",          // idle | connecting | streaming | ended | failed
  error: null,             // text of the failure, when one happened
  failure: null,           // kind of the failure: see FAILURES
  attempt: 0,              // watch attempts so far
  meta: null,              // the stream description
  frames: 0,               // pictures received
  decoded: 0,              // pictures decoded and drawn
  decodeErrors: 0,
  width: 0,                // size of the last decoded picture
  height: 0,
  bytes: 0,                // stream bytes received
  fps: 0,                  // pictures per second over the last second
  bytesPerSecond: 0,
  stale: false,            // streaming, but no picture for longer than the rate explains
  lastPictureAgeMs: null,  // time since the last picture (or the stream's opening), streaming
  servedBySender: false,   // this page came from a sender's page port
};
window.viewerState = viewerState;

// The failures the page can tell apart.
const FAILURES = {
  insecureContext: "insecure-context",
  noWebTransport: "no-webtransport",
  badCerthash: "bad-certhash",
  badUrl: "bad-url",
  certhashMismatch: "certhash-mismatch",
  noAnswer: "no-answer",
  noDirectDoor: "no-direct-door",
  handshake: "handshake-failed",
  stream: "stream-failed",
};

// How long a session may take to open before the page gives up on it.
const OPEN_TIMEOUT_MS = 10000;

const $ = (id) => document.getElementById(id);
let session = null;
let arrivals = [];         // [time, bytes, isPicture] of the last second
let lastPictureAt = null;  // performance.now() of the last picture received
let senderStatus = null;   // the serving sender's /status.json, when there is one

function base64ToBytes(text) {
  const raw = atob(text.trim());
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function setStatus(status, text) {
  viewerState.status = status;
  $("status").textContent = text;
}

function showError(text, hint = "") {
  viewerState.error = text || null;
  $("error").textContent = text || "";
  $("hint").textContent = hint;
}

function fail(kind, text, hint = "") {
  viewerState.failure = kind;
  setStatus("failed", "Failed.");
  showError(text, hint);
}

function describe(err) {
  if (!err) return "unknown error";
  if (err instanceof Error || (err && err.message)) {
    return err.name && err.name !== "Error" ? `${err.name}: ${err.message}` : err.message;
  }
  return String(err);
}

// The serving sender's status, or null when this page was not served by a sender (or the
// sender is gone).
async function fetchSenderStatus() {
  if (location.protocol !== "http:" && location.protocol !== "https:") return null;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 3000);
  try {
    const response = await fetch("status.json", { cache: "no-store", signal: abort.signal });
    if (!response.ok) return null;
    const status = await response.json();
    return status && typeof status === "object" && "certhash" in status ? status : null;
  } catch (_) {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

function staleAfterMs() {
  const fps = viewerState.meta && viewerState.meta.fps > 0 ? viewerState.meta.fps : 1;
  return Math.max(2000, 3000 / fps);
}

function updatePanel() {
  const now = performance.now();
  arrivals = arrivals.filter(([t]) => now - t <= 1000);
  viewerState.fps = arrivals.filter(([, , isPicture]) => isPicture).length;
  viewerState.bytesPerSecond = arrivals.reduce((sum, [, n]) => sum + n, 0);
  $("fps").textContent = viewerState.status === "streaming" ? `${viewerState.fps} fps` : "–";
  $("rate").textContent = viewerState.status === "streaming"
    ? `${viewerState.bytesPerSecond.toLocaleString("en")} B/s` : "–";
  const skipped = viewerState.frames - viewerState.decoded - viewerState.decodeErrors;
  $("frames").textContent = `${viewerState.decoded} / ${viewerState.frames}` +
                            (skipped > 0 ? ` (${skipped} skipped)` : "");
  if (viewerState.width) $("size").textContent = `${viewerState.width} × ${viewerState.height}`;

  // A picture that stops changing must not pass for a live one.
  let stale = false;
  if (viewerState.status === "streaming") {
    const since = now - lastPictureAt;
    viewerState.lastPictureAgeMs = since;
    stale = since > staleAfterMs();
    if (stale) {
      const seconds = Math.floor(since / 1000);
      const text = `No picture for ${seconds} s`;
      $("status").textContent = `${text} — the stream is open, but nothing arrives.`;
      $("stale-note").textContent = text;
    } else {
      $("status").textContent = `Watching ${watchedUrl}`;
    }
  } else {
    viewerState.lastPictureAgeMs = null;
  }
  viewerState.stale = stale;
  $("screen").classList.toggle("stale", stale);
  $("status").classList.toggle("stale", stale);
}
setInterval(updatePanel, 250);

// Collects stream chunks and hands out complete frames.
class FrameReader {
  constructor() {
    this.buffer = new Uint8Array(1 << 16);
    this.start = 0;
    this.end = 0;
  }
  push(chunk) {
    if (this.end + chunk.length > this.buffer.length) {
      const live = this.end - this.start;
      let size = this.buffer.length;
      while (size < live + chunk.length) size *= 2;
      const next = size === this.buffer.length ? this.buffer : new Uint8Array(size);
      next.set(this.buffer.subarray(this.start, this.end), 0);
      this.buffer = next;
      this.start = 0;
      this.end = live;
    }
    this.buffer.set(chunk, this.end);
    this.end += chunk.length;
  }
  // The next complete frame's payload (a copy), or null.
  next() {
    const live = this.end - this.start;
    if (live < 4) return null;
    const b = this.buffer;
    const s = this.start;
    const length = ((b[s] << 24) >>> 0) + (b[s + 1] << 16) + (b[s + 2] << 8) + b[s + 3];
    if (length > 16 * 1024 * 1024) throw new Error(`frame of ${length} bytes is too large`);
    if (live < 4 + length) return null;
    const payload = b.slice(s + 4, s + 4 + length);
    this.start += 4 + length;
    if (this.start === this.end) this.start = this.end = 0;
    return payload;
  }
}

// Decodes pictures one at a time; while one decodes, only the newest waiting one is kept.
// A picture of an earlier attempt is never drawn.
let decoding = false;
let waiting = null;
async function showPicture(jpeg, attempt) {
  if (decoding) {
    waiting = { jpeg, attempt };
    return;
  }
  decoding = true;
  try {
    for (let next = { jpeg, attempt }; next; next = waiting, waiting = null) {
      try {
        const bitmap = await createImageBitmap(new Blob([next.jpeg], { type: "image/jpeg" }));
        if (next.attempt !== viewerState.attempt) {
          bitmap.close();
          continue;
        }
        const canvas = $("picture");
        if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
          canvas.width = bitmap.width;
          canvas.height = bitmap.height;
        }
        canvas.getContext("2d").drawImage(bitmap, 0, 0);
        viewerState.width = bitmap.width;
        viewerState.height = bitmap.height;
        viewerState.decoded += 1;
        bitmap.close();
      } catch (err) {
        if (next.attempt !== viewerState.attempt) continue;
        viewerState.decodeErrors += 1;
        showError(`A picture could not be decoded: ${describe(err)}`);
      }
    }
  } finally {
    decoding = false;
  }
}

function showMeta(payload) {
  const meta = JSON.parse(new TextDecoder().decode(payload));
  viewerState.meta = meta;
  $("source").textContent = meta.name;
  $("started").textContent = meta.started_at;
  $("announced").textContent = `${meta.fps} fps (${meta.width} × ${meta.height}, ${meta.kind})`;
}

// Every attempt starts from an empty picture and panel.
function clearView() {
  const canvas = $("picture");
  canvas.getContext("2d").clearRect(0, 0, canvas.width, canvas.height);
  for (const id of ["source", "started", "size", "announced", "fps", "rate"]) {
    $(id).textContent = "–";
  }
  Object.assign(viewerState, { meta: null, frames: 0, decoded: 0, decodeErrors: 0, width: 0,
                               height: 0, bytes: 0, fps: 0, bytesPerSecond: 0, error: null,
                               failure: null, stale: false, lastPictureAgeMs: null });
  arrivals = [];
  lastPictureAt = null;
  waiting = null;
  showError("");
  updatePanel();
}

// The address bar holds the link of what is being watched, so it can be copied or reloaded.
function rememberInAddressBar(url, certhash) {
  const params = new URLSearchParams({ url });
  if (certhash) params.set("certhash", certhash);
  history.replaceState(null, "", `${location.pathname}?${params.toString()}`);
}

// Why a session did not open, as precisely as the page can tell.
async function explainOpenFailure(url, certhash, err, timedOut, attempt) {
  const detail = describe(err);
  if (viewerState.servedBySender) {
    const now = await fetchSenderStatus();
    // A newer attempt began meanwhile: this one's story no longer matters.
    if (attempt !== viewerState.attempt) return;
    if (!now) {
      fail(FAILURES.noAnswer,
           `Nothing answered at ${url}: the sender that served this page is not running any more.`,
           "Start the sender again and reload this page (its link stays the same).");
      return;
    }
    senderStatus = now;
    if (now.direct_url === url && now.certhash && now.certhash !== certhash) {
      $("certhash").value = now.certhash;
      fail(FAILURES.certhashMismatch,
           "The certificate did not match the certhash: the certhash changes at every start of " +
           "the sender.",
           `This sender's current certhash is ${now.certhash}; it is now in the form: press Watch.`);
      return;
    }
    if (now.direct_url === url) {
      fail(FAILURES.noAnswer,
           `Nothing answered at ${url}, though the sender that served this page is running.`,
           "Its UDP port must be reachable from this browser (a firewall, or --public-host naming " +
           "another machine?).");
      return;
    }
  }
  if (timedOut) {
    fail(FAILURES.noAnswer,
         `Nothing answered at ${url} within ${OPEN_TIMEOUT_MS / 1000} s.`,
         "Is the sender running, and is its UDP port reachable from this browser?");
    return;
  }
  fail(FAILURES.handshake,
       `Could not open the WebTransport session to ${url} (${detail}).`,
       "Either nothing answers there (is the sender running? is its UDP port reachable?), or " +
       "the certificate did not match the certhash: the certhash changes at every start of " +
       "the sender, so copy the current one from its banner.");
}

let watchedUrl = "";

async function watch(url, certhash) {
  stop();
  viewerState.attempt += 1;
  const attempt = viewerState.attempt;
  clearView();
  watchedUrl = url;

  if (!window.isSecureContext) {
    fail(FAILURES.insecureContext,
         `This page is not a secure context (it came over plain HTTP from ${location.host}), ` +
         "and browsers give WebTransport only to secure pages.",
         "Open it from the machine the sender runs on as http://localhost:<page port>/ or " +
         "http://127.0.0.1:<page port>/, or serve it over HTTPS.");
    return;
  }
  if (typeof WebTransport === "undefined") {
    fail(FAILURES.noWebTransport,
         "This browser has no WebTransport.",
         "Use a current Chromium, Chrome, Edge or Firefox.");
    return;
  }
  if (!url) {
    fail(FAILURES.noDirectDoor,
         "There is no URL to watch: this sender runs without its direct door (--no-direct).",
         "Watch it through its relay, or start it without --no-direct.");
    return;
  }
  const options = {};
  if (certhash) {
    let value;
    try {
      value = base64ToBytes(certhash);
    } catch (err) {
      fail(FAILURES.badCerthash, `The certificate hash is not valid base64: ${describe(err)}`);
      return;
    }
    if (value.length !== 32) {
      fail(FAILURES.badCerthash,
           `The certificate hash must be 32 bytes (SHA-256), got ${value.length}.`);
      return;
    }
    options.serverCertificateHashes = [{ algorithm: "sha-256", value }];
  }
  rememberInAddressBar(url, certhash);

  setStatus("connecting", `Connecting to ${url} …`);
  // Watch stays usable: pressing it again starts a new attempt with the form's values.
  $("disconnect").disabled = false;
  let transport;
  let timedOut = false;
  let timer;
  try {
    transport = new WebTransport(url, options);
    session = transport;
    await Promise.race([
      transport.ready,
      new Promise((_, reject) => {
        timer = setTimeout(() => {
          timedOut = true;
          reject(new Error(`no answer within ${OPEN_TIMEOUT_MS / 1000} s`));
        }, OPEN_TIMEOUT_MS);
      }),
    ]);
  } catch (err) {
    clearTimeout(timer);
    const mine = session === transport;
    if (transport) {
      try { transport.close(); } catch (_) { /* never opened */ }
    }
    if (mine) session = null;
    if (!transport) {
      fail(FAILURES.badUrl, `The URL cannot be opened with WebTransport: ${describe(err)}`,
           "It must look like https://localhost:4433 (scheme https, a host and a port).");
    } else if (mine) {
      await explainOpenFailure(url, certhash, err, timedOut, attempt);
    }
    if (attempt === viewerState.attempt) $("disconnect").disabled = true;
    return;
  }
  clearTimeout(timer);

  try {
    const stream = await transport.createBidirectionalStream();
    const reader = stream.readable.getReader();
    const frames = new FrameReader();
    let first = true;
    // Until the first picture, the wait counts from the stream's opening.
    lastPictureAt = performance.now();
    setStatus("streaming", `Watching ${url}`);
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      if (session !== transport) break;
      viewerState.bytes += value.length;
      frames.push(value);
      let payload;
      while ((payload = frames.next()) !== null) {
        if (first) {
          showMeta(payload);
          first = false;
          arrivals.push([performance.now(), payload.length + 4, false]);
        } else {
          viewerState.frames += 1;
          lastPictureAt = performance.now();
          arrivals.push([lastPictureAt, payload.length + 4, true]);
          showPicture(payload, attempt);
        }
      }
    }
    if (session === transport) setStatus("ended", "The sender ended the stream.");
  } catch (err) {
    if (session === transport) {
      fail(FAILURES.stream, `The stream failed: ${describe(err)}`,
           "The sender may have stopped; press Watch to try again.");
    }
  } finally {
    if (session === transport) {
      session = null;
      try { transport.close(); } catch (_) { /* already closed */ }
    }
    if (attempt === viewerState.attempt) {
      $("disconnect").disabled = true;
      updatePanel();
    }
  }
}

function stop() {
  if (session) {
    const s = session;
    session = null;
    try { s.close(); } catch (_) { /* already closed */ }
    setStatus("ended", "Stopped.");
    updatePanel();
  }
}

$("connect-form").addEventListener("submit", (event) => {
  event.preventDefault();
  watch($("url").value.trim(), $("certhash").value.trim());
});
$("disconnect").addEventListener("click", stop);

// Starts watching from the page's own link: ?url=...&certhash=..., or, on a page served by
// the sender, its current direct URL and certhash.
async function start() {
  const params = new URLSearchParams(location.search);
  let url = params.get("url") || "";
  // A "+" of base64 left unescaped in the query reads back as a blank.
  let certhash = (params.get("certhash") || "").replace(/ /g, "+");
  senderStatus = await fetchSenderStatus();
  viewerState.servedBySender = senderStatus !== null;
  if (senderStatus) {
    if (!url) {
      url = senderStatus.direct_url || "";
      certhash = senderStatus.certhash || "";
    } else if (url === senderStatus.direct_url && senderStatus.certhash) {
      // A link kept from an earlier start of this sender: its certhash has changed since.
      certhash = senderStatus.certhash;
    }
  }
  $("url").value = url;
  $("certhash").value = certhash;
  if (url || senderStatus) watch(url, certhash);
}
start();
