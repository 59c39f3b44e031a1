// Real-browser test of the relay road and the directory: the built relay and directory with
// real senders, and Debian's chromium (driven by playwright-core) opening a source from the
// directory's page through the relay.
//
// Usage: node roads_test.mjs <pelmor> <pelmor-relay> <pelmor-directory>
// Exit status 0: passed; 1: failed; 77: skipped (no chromium).
import { spawn, execFileSync } from "node:child_process";
import { createSocket } from "node:dgram";
import { createInterface } from "node:readline";
import process from "node:process";

const SKIP = 77;
const [pelmorExe, relayExe, directoryExe] = process.argv.slice(2);
if (!pelmorExe || !relayExe || !directoryExe) {
  console.error("usage: node roads_test.mjs <pelmor> <pelmor-relay> <pelmor-directory>");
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

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = createSocket("udp4");
    socket.on("error", reject);
    socket.bind(0, "127.0.0.1", () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// A child process, its lines collected as they come.
class Child {
  constructor(label, exe, args, env = {}) {
    this.label = label;
    this.lines = { out: [], err: [] };
    this.waiters = [];
    this.child = spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    for (const [name, stream] of [["out", this.child.stdout], ["err", this.child.stderr]]) {
      createInterface({ input: stream }).on("line", (line) => {
        this.lines[name].push(line);
        if (process.env.PELMOR_BROWSER_VERBOSE) console.log(`[${label} ${name}] ${line}`);
        this.waiters = this.waiters.filter((w) => !w());
      });
    }
  }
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
  async value(label) {
    const line = await this.waitFor("out", label, { timeoutMs: 20000 });
    return line.slice(line.indexOf(label) + label.length).trim();
  }
  stop(signal = "SIGTERM") {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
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

// The pictures per second a page receives, over three seconds.
async function rateOf(page) {
  const before = await state(page);
  const t0 = Date.now();
  await page.waitForTimeout(3000);
  const after = await state(page);
  return (after.frames - before.frames) / ((Date.now() - t0) / 1000);
}

const uplinkPort = await freeUdpPort();
const wtPort = await freeUdpPort();
const startRelay = () => new Child("relay", relayExe,
  ["--uplink-port", String(uplinkPort), "--wt-port", String(wtPort)],
  { PELMOR_TEST_RELAY_SILENCE_MS: "2000" });
const children = [];
let browser;
let failed = false;
try {
  let relay = startRelay();
  children.push(relay);
  const relayUrl = await relay.value("  url    : ");
  const relayHash = await relay.value("  certhash: ");
  check(relayUrl === `https://localhost:${wtPort}`, `relay url ${relayUrl}`);

  const directory = new Child("directory", directoryExe,
    ["--port", "0", "--relay-url", relayUrl, "--relay-certhash", relayHash]);
  children.push(directory);
  const directoryUrl = await directory.value("  senders: --directory-url ");

  const senderEnv = { PELMOR_TEST_UPLINK_TIMINGS_MS: "300,200,1000", PELMOR_TEST_REGISTER_PAUSE_MS: "300" };
  const senderArgs = (name, extra) => ["--no-direct", "--name", name, "--relay-host", "127.0.0.1",
    "--relay-uplink-port", String(uplinkPort), "--relay-insecure", "--directory-url", directoryUrl, ...extra];
  const senderA = new Child("cam-a", pelmorExe, senderArgs("cam-a", []), senderEnv);
  const senderB = new Child("cam-b", pelmorExe, senderArgs("cam-b", ["--width", "320", "--height", "240"]), senderEnv);
  children.push(senderA, senderB);
  await relay.waitFor("out", "+ [uplink] cam-a from");
  await relay.waitFor("out", "+ [uplink] cam-b from");

  const args = [];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  const context = await browser.newContext();

  // The directory's page lists both sources with a link through the relay.
  const list = await context.newPage();
  await list.goto(`${directoryUrl}/`);
  await list.waitForFunction(() => window.directoryState &&
    ["cam-a", "cam-b"].every((n) => window.directoryState.sources.some((s) => s.name === n && s.relay)),
    null, { timeout: 30000, polling: 200 });
  const relayLink = (name) => list.locator(`tr[data-name="${name}"] a`, { hasText: "through the relay" })
    .getAttribute("href");

  // Watching cam-a through the relay: its description, decodable pictures, about 30 per second.
  const first = await context.newPage();
  await first.goto(new URL(await relayLink("cam-a"), `${directoryUrl}/`).href);
  await waitForPictures(first, 60, 30000);
  let seen = await state(first);
  check(seen.error === null, `viewer error: ${seen.error}`);
  check(seen.meta && seen.meta.name === "cam-a" && seen.width === 640 && seen.height === 480,
        `cam-a shows ${JSON.stringify(seen.meta)} at ${seen.width}x${seen.height}`);
  check(seen.decodeErrors === 0, `${seen.decodeErrors} pictures failed to decode`);
  const rate = await rateOf(first);
  console.log(`through the relay: ${rate.toFixed(1)} pictures per second`);
  check(rate >= 15 && rate <= 36, `received ${rate.toFixed(1)} pictures per second, expected about 30`);
  await relay.waitFor("out", "watching cam-a");
  await senderA.waitFor("out", "+ [relay ] viewer via relay");

  // cam-b is another source: its own name and size.
  const second = await context.newPage();
  await second.goto(new URL(await relayLink("cam-b"), `${directoryUrl}/`).href);
  await waitForPictures(second, 30, 30000);
  seen = await state(second);
  check(seen.meta && seen.meta.name === "cam-b" && seen.width === 320 && seen.height === 240,
        `cam-b shows ${JSON.stringify(seen.meta)} at ${seen.width}x${seen.height}`);

  // cam-b's sender goes away: its viewer ends, the other goes on.
  await senderB.stop("SIGKILL");
  await relay.waitFor("out", "- [uplink] cam-b from", { timeoutMs: 20000 });
  await second.waitForFunction(() => ["ended", "failed"].includes(window.viewerState.status),
                               null, { timeout: 20000, polling: 100 });
  console.log(`cam-b's viewer: ${(await state(second)).status}`);
  await waitForPictures(first, (await state(first)).decoded + 15, 15000);

  // The relay restarts (with a new certificate): cam-a's sender reconnects, and a page that
  // pins the new certhash watches it again.
  await relay.stop("SIGKILL");
  await senderA.waitFor("err", "[relay] uplink ended:", { timeoutMs: 20000 });
  relay = startRelay();
  children.push(relay);
  const newHash = await relay.value("  certhash: ");
  await relay.waitFor("out", "+ [uplink] cam-a from", { timeoutMs: 30000 });
  const third = await context.newPage();
  await third.goto(`${directoryUrl}/viewer.html?` +
                   new URLSearchParams({ url: `${relayUrl}/cam-a`, certhash: newHash }).toString());
  await waitForPictures(third, 30, 30000);
  seen = await state(third);
  check(seen.meta && seen.meta.name === "cam-a", `after the restart: ${JSON.stringify(seen.meta)}`);
  console.log("PASS");
} catch (err) {
  failed = true;
  console.log(`FAIL: ${err.message}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const child of children.reverse()) await child.stop();
}
process.exit(failed ? 1 : 0);
