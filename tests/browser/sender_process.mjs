// Shared pieces of the browser tests: the built sender as a child process, a free UDP port,
// and Debian's chromium found on the PATH.
import { spawn, execFileSync } from "node:child_process";
import { createSocket } from "node:dgram";
import { createInterface } from "node:readline";
import process from "node:process";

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

// A UDP port that was free a moment ago, on both address families where possible.
export function freeUdpPort() {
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
export class Sender {
  constructor(exe, args) {
    this.lines = { out: [], err: [] };
    this.waiters = [];
    this.child = spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) =>
      this.child.on("exit", (code, signal) => resolve({ code, signal })));
    for (const [name, stream] of [["out", this.child.stdout], ["err", this.child.stderr]]) {
      createInterface({ input: stream }).on("line", (line) => {
        this.lines[name].push(line);
        if (process.env.PELMOR_BROWSER_VERBOSE) console.log(`[sender ${name}] ${line}`);
        this.waiters = this.waiters.filter((w) => !w());
      });
    }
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
        reject(new Error(`no ${count}× "${text}" on std${name} within ${timeoutMs} ms; ` +
                         `got:\n${this.lines.out.concat(this.lines.err).join("\n")}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }
  // The value after the label of a banner line.
  async bannerValue(text) {
    const line = await this.waitFor("out", text, { timeoutMs: 20000 });
    return line.slice(line.indexOf(": ") + 2).trim();
  }
  signal(name) {
    if (this.child.exitCode === null) this.child.kill(name);
  }
  stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
    return this.exited;
  }
}
