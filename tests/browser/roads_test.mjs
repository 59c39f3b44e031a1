// Real-browser test of the relay road and the directory: the built relay and directory with
// real senders, and Debian's chromium (driven by playwright-core) opening a source from the
// directory's page through the relay.
//
// Usage: node roads_test.mjs <pelmor> <pelmor-relay> <pelmor-directory>
// Exit status 0: passed; 1: failed; 77: skipped (no chromium).
import {
  Child, argumentsOrUsage, check, chromiumLauncher, freeUdpPort, rateOf, runTest, state,
  waitForPictures,
} from "./browser_harness.mjs";

const [pelmorExe, relayExe, directoryExe] = argumentsOrUsage(
  ["pelmor", "pelmor-relay", "pelmor-directory"],
  "node roads_test.mjs <pelmor> <pelmor-relay> <pelmor-directory>");
const launch = await chromiumLauncher();

const uplinkPort = await freeUdpPort({ v4Loopback: true });
const wtPort = await freeUdpPort({ v4Loopback: true });
const startRelay = () => new Child("relay", relayExe,
  ["--uplink-port", String(uplinkPort), "--wt-port", String(wtPort)],
  { PELMOR_TEST_RELAY_SILENCE_MS: "2000" });
const children = [];
let browser;
await runTest(async () => {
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

  browser = await launch();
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
}, async () => {
  if (browser) await browser.close().catch(() => {});
  for (const child of children.reverse()) await child.stop();
});
