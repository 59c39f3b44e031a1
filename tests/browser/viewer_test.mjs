// Real-browser test of the direct door: starts the built sender, serves web/ from a local
// HTTP server on 127.0.0.1, and lets Debian's chromium (driven by playwright-core) watch the
// stream through web/viewer.html with the printed certificate hash pinned.
//
// Usage: node viewer_test.mjs <pelmor executable> <web folder>
// Exit status 0: passed; 1: failed; 77: skipped (no chromium).
import path from "node:path";
import process from "node:process";
import {
  Child, argumentsOrUsage, check, chromiumLauncher, freeUdpPort, rateOf, runTest, serveStatic,
  state, waitForPictures,
} from "./browser_harness.mjs";

const [pelmorExe, webDir] = argumentsOrUsage(["pelmor", "web"],
                                             "node viewer_test.mjs <pelmor executable> <web folder>");
const launch = await chromiumLauncher();

const port = await freeUdpPort();
const sender = new Child("sender", pelmorExe, ["--name", "browser-test", "--wt-port", String(port)]);
let server;
let browser;
await runTest(async () => {
  const certhash = await sender.value("[direct] certhash:");
  const url = await sender.value("[direct] url    :", { timeoutMs: 30000 });
  check(url === `https://localhost:${port}`, `advertised url ${url}`);

  server = await serveStatic(path.resolve(webDir));
  const pageUrl = `http://127.0.0.1:${server.address().port}/viewer.html?` +
                  new URLSearchParams({ url, certhash }).toString();

  browser = await launch();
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
  const rate = await rateOf(first);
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
}, async () => {
  if (browser) await browser.close().catch(() => {});
  if (server) server.close();
  await sender.stop();
});
