// Real-browser test of the direct door: starts the built sender, serves web/ from a local
// HTTP server on 127.0.0.1, and lets Debian's chromium (driven by playwright-core) watch the
// stream through web/viewer.html with the printed certificate hash pinned.
//
// Usage: node viewer_test.mjs <pelmor executable> <web folder>
// Exit status 0: passed; 1: failed; 77: skipped (no chromium).
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { createSocket } from "node:dgram";
import { readFile } from "node:fs/promises";
import { createInterface } from "node:readline";
import path from "node:path";
import process from "node:process";

const SKIP = 77;
const [pelmorExe, webDir] = process.argv.slice(2);
if (!pelmorExe || !webDir) {
  console.error("usage: node viewer_test.mjs <pelmor executable> <web folder>");
  process.exit(2);
}

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // not this one
    }
  }
  return null;
}

const chromiumPath = process.env.CHROMIUM || findChromium();
if (!chromiumPath) {
  console.log("SKIP: no chromium on PATH");
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (err) {
  console.log(`FAIL: playwright-core is not installed: ${err.message}`);
  process.exit(1);
}

// A UDP port that was free a moment ago, on both address families where possible.
function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = createSocket({ type: "udp6", ipv6Only: false });
    socket.on("error", () => {
      const v4 = createSocket("udp4");
      v4.on("error", reject);
      v4.bind(0, "0.0.0.0", () => {
        const { port } = v4.address();
        v4.close(() => resolve(port));
      });
    });
    socket.bind(0, "::", () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// The sender as a child process, its lines collected as they come.
class Sender {
  constructor(args) {
    this.lines = { out: [], err: [] };
    this.waiters = [];
    this.child = spawn(pelmorExe, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    for (const [name, stream] of [["out", this.child.stdout], ["err", this.child.stderr]]) {
      createInterface({ input: stream }).on("line", (line) => {
        this.lines[name].push(line);
        if (process.env.PELMOR_BROWSER_VERBOSE) console.log(`${(performance.now() / 1000).toFixed(2)} [sender ${name}] ${line}`);
        this.waiters = this.waiters.filter((w) => !w());
      });
    }
  }
  count(name, text) {
    return this.lines[name].filter((l) => l.includes(text)).length;
  }
  // Resolves with the first line of `name` containing `text` (seen before or later).
  waitFor(name, text, { count = 1, timeoutMs = 30000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const matches = this.lines[name].filter((l) => l.includes(text));
        if (matches.length >= count) {
          clearTimeout(timer);
          resolve(matches[count - 1]);
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`no ${count}× "${text}" on std${name} within ${timeoutMs} ms; ` +
                         `got:\n${this.lines.out.concat(this.lines.err).join("\n")}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }
  stop() {
    if (this.child.exitCode === null) this.child.kill("SIGTERM");
    return this.exited;
  }
}

function serveStatic(root) {
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8" };
  const server = createServer(async (req, res) => {
    const name = path.normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = path.join(root, name);
    if (!file.startsWith(path.resolve(root))) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const state = (page) => page.evaluate(() => ({ ...window.viewerState }));

async function waitForPictures(page, count, timeoutMs) {
  try {
    await page.waitForFunction((n) => window.viewerState && window.viewerState.decoded >= n,
                               count, { timeout: timeoutMs, polling: 100 });
  } catch (err) {
    throw new Error(`fewer than ${count} decoded pictures within ${timeoutMs} ms; page state: ` +
                    JSON.stringify(await state(page)));
  }
}

const port = await freeUdpPort();
const sender = new Sender(["--name", "browser-test", "--wt-port", String(port)]);
let server;
let browser;
let failed = false;
try {
  const certLine = await sender.waitFor("out", "[direct] certhash:", { timeoutMs: 20000 });
  const certhash = certLine.split("certhash:")[1].trim();
  const urlLine = await sender.waitFor("out", "[direct] url    :");
  const url = urlLine.split("url    :")[1].trim();
  check(url === `https://localhost:${port}`, `advertised url ${url}`);

  server = await serveStatic(path.resolve(webDir));
  const pageUrl = `http://127.0.0.1:${server.address().port}/viewer.html?` +
                  new URLSearchParams({ url, certhash }).toString();

  const args = [];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  const context = await browser.newContext();

  // One viewer: the description, then at least 60 decodable 640×480 pictures at about 30/s.
  const first = await context.newPage();
  first.on("console", (m) => process.env.PELMOR_BROWSER_VERBOSE && console.log(`[page] ${m.text()}`));
  await first.goto(pageUrl);
  await waitForPictures(first, 60, 30000);
  await sender.waitFor("out", "+ [direct] browser connected");
  let seen = await state(first);
  check(seen.error === null, `viewer error: ${seen.error}`);
  check(seen.meta && seen.meta.name === "browser-test" && seen.meta.kind === "video only" &&
        seen.meta.width === 640 && seen.meta.height === 480 && seen.meta.fps === 30 &&
        typeof seen.meta.started_at === "string", `stream description ${JSON.stringify(seen.meta)}`);
  check(seen.width === 640 && seen.height === 480, `picture size ${seen.width}x${seen.height}`);
  check(seen.decodeErrors === 0, `${seen.decodeErrors} pictures failed to decode`);

  // The rate over three seconds: paced at 30/s (generous bounds: this checks pacing, not speed).
  const before = await state(first);
  const t0 = Date.now();
  await first.waitForTimeout(3000);
  const after = await state(first);
  const rate = (after.frames - before.frames) / ((Date.now() - t0) / 1000);
  console.log(`received ${rate.toFixed(1)} pictures per second`);
  check(rate >= 15 && rate <= 36, `received ${rate.toFixed(1)} pictures per second, expected about 30`);

  // A second viewer at the same time: both stream.
  const second = await context.newPage();
  await second.goto(pageUrl);
  await waitForPictures(second, 30, 30000);
  await sender.waitFor("out", "+ [direct] browser connected", { count: 2 });
  const firstFrames = (await state(first)).frames;
  await waitForPictures(first, (await state(first)).decoded + 15, 15000);
  check((await state(first)).frames > firstFrames, "the first viewer stopped when the second came");

  // Closing a page ends its stream on the sender's side.
  await first.close();
  await sender.waitFor("out", "- [direct] browser disconnected", { timeoutMs: 40000 });
  const secondDecoded = (await state(second)).decoded;
  await waitForPictures(second, secondDecoded + 15, 15000);
  await second.close();
  await sender.waitFor("out", "- [direct] browser disconnected", { count: 2, timeoutMs: 40000 });

  check(sender.count("err", "[direct]") === 0, `error lines: ${sender.lines.err.join("\n")}`);
  console.log("PASS");
} catch (err) {
  failed = true;
  console.log(`FAIL: ${err.message}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server) server.close();
  await sender.stop();
}
process.exit(failed ? 1 : 0);
