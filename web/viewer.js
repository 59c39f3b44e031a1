// Watches a pelmor sender's direct door over WebTransport: one bidirectional stream carrying
// length-prefixed frames (4-byte big-endian length), a JSON stream description first, then
// one JPEG picture per frame.
"use strict";

// What the page saw, for people (the panel) and for automated tests (window.viewerState).
const viewerState = {
  status: "idle",          // idle | connecting | streaming | ended | failed
  error: null,             // text of the failure, when one happened
  meta: null,              // the stream description
  frames: 0,               // pictures received
  decoded: 0,              // pictures decoded and drawn
  decodeErrors: 0,
  width: 0,                // size of the last decoded picture
  height: 0,
  bytes: 0,                // stream bytes received
  fps: 0,                  // pictures per second over the last second
  bytesPerSecond: 0,
};
window.viewerState = viewerState;

const $ = (id) => document.getElementById(id);
let session = null;
let arrivals = [];         // [time, bytes] of the last second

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

function showError(text) {
  viewerState.error = text;
  $("error").textContent = text;
}

function describe(err) {
  if (!err) return "unknown error";
  if (err instanceof Error || (err && err.message)) {
    return err.name && err.name !== "Error" ? `${err.name}: ${err.message}` : err.message;
  }
  return String(err);
}

function updatePanel() {
  const now = performance.now();
  arrivals = arrivals.filter(([t]) => now - t <= 1000);
  viewerState.fps = arrivals.filter(([, , isPicture]) => isPicture).length;
  viewerState.bytesPerSecond = arrivals.reduce((sum, [, n]) => sum + n, 0);
  $("fps").textContent = `${viewerState.fps} fps`;
  $("rate").textContent = `${viewerState.bytesPerSecond.toLocaleString("en")} B/s`;
  $("frames").textContent = String(viewerState.frames);
  if (viewerState.width) $("size").textContent = `${viewerState.width} × ${viewerState.height}`;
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
let decoding = false;
let waiting = null;
async function showPicture(jpeg) {
  if (decoding) {
    waiting = jpeg;
    return;
  }
  decoding = true;
  try {
    for (let next = jpeg; next; next = waiting, waiting = null) {
      try {
        const bitmap = await createImageBitmap(new Blob([next], { type: "image/jpeg" }));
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

async function watch(url, certhash) {
  stop();
  showError("");
  Object.assign(viewerState, { meta: null, frames: 0, decoded: 0, decodeErrors: 0, width: 0,
                               height: 0, bytes: 0, error: null });
  arrivals = [];
  if (typeof WebTransport === "undefined") {
    setStatus("failed", "Failed.");
    showError("This browser has no WebTransport support.");
    return;
  }
  const options = {};
  if (certhash) {
    let value;
    try {
      value = base64ToBytes(certhash);
    } catch (err) {
      setStatus("failed", "Failed.");
      showError(`The certificate hash is not valid base64: ${describe(err)}`);
      return;
    }
    if (value.length !== 32) {
      setStatus("failed", "Failed.");
      showError(`The certificate hash must be 32 bytes (SHA-256), got ${value.length}.`);
      return;
    }
    options.serverCertificateHashes = [{ algorithm: "sha-256", value }];
  }

  setStatus("connecting", `Connecting to ${url} …`);
  $("connect").disabled = true;
  $("disconnect").disabled = false;
  let transport;
  try {
    transport = new WebTransport(url, options);
    session = transport;
    await transport.ready;
  } catch (err) {
    if (session === transport) session = null;
    setStatus("failed", "Failed.");
    showError(`Could not open the WebTransport session: ${describe(err)}`);
    $("connect").disabled = false;
    $("disconnect").disabled = true;
    return;
  }

  try {
    const stream = await transport.createBidirectionalStream();
    const reader = stream.readable.getReader();
    const frames = new FrameReader();
    let first = true;
    setStatus("streaming", `Watching ${url}`);
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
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
          arrivals.push([performance.now(), payload.length + 4, true]);
          showPicture(payload);
        }
      }
    }
    setStatus("ended", "The sender ended the stream.");
  } catch (err) {
    if (session === transport) {
      setStatus("failed", "Failed.");
      showError(`The stream failed: ${describe(err)}`);
    }
  } finally {
    if (session === transport) {
      session = null;
      try { transport.close(); } catch (_) { /* already closed */ }
    }
    $("connect").disabled = false;
    $("disconnect").disabled = true;
    updatePanel();
  }
}

function stop() {
  if (session) {
    const s = session;
    session = null;
    try { s.close(); } catch (_) { /* already closed */ }
    setStatus("ended", "Stopped.");
  }
}

$("connect-form").addEventListener("submit", (event) => {
  event.preventDefault();
  watch($("url").value.trim(), $("certhash").value.trim());
});
$("disconnect").addEventListener("click", stop);

// ?url=...&certhash=... fills the form and starts watching at once.
const params = new URLSearchParams(location.search);
if (params.get("url")) {
  $("url").value = params.get("url");
  // A "+" of base64 left unescaped in the query reads back as a blank.
  $("certhash").value = (params.get("certhash") || "").replace(/ /g, "+");
  watch($("url").value.trim(), $("certhash").value.trim());
}
