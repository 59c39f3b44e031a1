// Shared pieces of the browser tests: the built programs as child processes with their lines
// collected, free UDP ports, Debian's chromium driven by playwright-core, a static file server
// on 127.0.0.1, waits on a page's window.viewerState, and the PASS / FAIL / SKIP exit.
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { createSocket } from "node:dgram";
import { readFile } from "node:fs/promises";
import { createInterface } from "node:readline";
import path from "node:path";
import process from "node:process";

export const SKIP = 77;
const verbose = () => Boolean(process.env.PELMOR_BROWSER_VERBOSE);

// The command line's arguments, or the usage and exit status 2 when one is missing.
export function argumentsOrUsage(names, usage) {
  const values = process.argv.slice(2, 2 + names.length);
  if (values.length < names.length || values.some((v) => !v)) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return values;
}

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // not this one
    }
  }
  return null;
}

// Debian's chromium through playwright-core, found before anything is started: exits 77
// (skipped) without chromium and 1 without playwright-core. Returns `launch(args)`, which
// starts a headless browser with those extra flags (and --no-sandbox when run as root).
export async function chromiumLauncher() {
  const executablePath = findChromium();
  if (!executablePath) {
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
  return (extra = []) => {
    const args = [...extra];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    return chromium.launch({ executablePath, headless: true, args });
  };
}

// A UDP port that was free a moment ago: on both address families where possible, or on
// 127.0.0.1 alone with `v4Loopback`.
export function freeUdpPort({ v4Loopback = false } = {}) {
  const take = (socket, resolve) => {
    const { port } = socket.address();
    socket.close(() => resolve(port));
  };
  return new Promise((resolve, reject) => {
    if (v4Loopback) {
      const v4 = createSocket("udp4");
      v4.on("error", reject);
      v4.bind(0, "127.0.0.1", () => take(v4, resolve));
      return;
    }
    const socket = createSocket({ type: "udp6", ipv6Only: false });
    socket.on("error", () => {
      const v4 = createSocket("udp4");
      v4.on("error", reject);
      v4.bind(0, "0.0.0.0", () => take(v4, resolve));
    });
    socket.bind(0, "::", () => take(socket, resolve));
  });
}

// A child process, its lines collected as they come.
export class Child {
  constructor(label, exe, args, env = {}) {
    this.label = label;
    this.lines = { out: [], err: [] };
    this.waiters = [];
    this.child = spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
    this.exited = new Promise((resolve) =>
      this.child.on("exit", (code, signal) => resolve({ code, signal })));
    for (const [name, stream] of [["out", this.child.stdout], ["err", this.child.stderr]]) {
      createInterface({ input: stream }).on("line", (line) => {
        this.lines[name].push(line);
        if (verbose()) {
          console.log(`${(performance.now() / 1000).toFixed(2)} [${label} ${name}] ${line}`);
        }
        this.waiters = this.waiters.filter((w) => !w());
      });
    }
  }
  count(name, text) {
    return this.lines[name].filter((l) => l.includes(text)).length;
  }
  // Resolves with the `count`-th line of `name` containing `text` (seen before or later).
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
        reject(new Error(`${this.label}: no ${count}× "${text}" on std${name} within ${timeoutMs} ms; ` +
                         `got:\n${this.lines.out.concat(this.lines.err).join("\n")}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }
  // The rest of the first stdout line holding `label` (a banner value), trimmed.
  async value(label, { timeoutMs = 20000 } = {}) {
    const line = await this.waitFor("out", label, { timeoutMs });
    return line.slice(line.indexOf(label) + label.length).trim();
  }
  signal(name) {
    if (this.child.exitCode === null) this.child.kill(name);
  }
  stop(signal = "SIGTERM") {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
}

// The files under `root` over HTTP on 127.0.0.1 (a free port), nothing outside it.
export function serveStatic(root) {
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

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// A copy of the page's window.viewerState.
export const state = (page) => page.evaluate(() => ({ ...window.viewerState }));

// Waits until `predicate(arg)` holds in the page; fails with `what` and the page's state.
export async function waitForState(page, predicate, arg, what, timeoutMs = 30000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout: timeoutMs, polling: 100 });
  } catch (err) {
    throw new Error(`${what} within ${timeoutMs} ms; page state: ${JSON.stringify(await state(page))}`);
  }
}

export const waitForPictures = (page, count, timeoutMs = 30000) =>
  waitForState(page, (n) => window.viewerState && window.viewerState.decoded >= n, count,
               `fewer than ${count} decoded pictures`, timeoutMs);

// The pictures per second a page receives, over three seconds.
export async function rateOf(page) {
  const before = await state(page);
  const t0 = Date.now();
  await page.waitForTimeout(3000);
  const after = await state(page);
  return (after.frames - before.frames) / ((Date.now() - t0) / 1000);
}

// Runs the test's body, prints PASS or FAIL with the reason, always runs `cleanup`, and exits
// with 0 or 1.
export async function runTest(body, cleanup) {
  let failed = false;
  try {
    await body();
    console.log("PASS");
  } catch (err) {
    failed = true;
    console.log(`FAIL: ${err.message}`);
  } finally {
    await cleanup();
  }
  process.exit(failed ? 1 : 0);
}
