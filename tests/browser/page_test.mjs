// Real-browser test of the page the sender serves on its page port: Debian's chromium (driven
// by playwright-core) opens the banner's link and watches, and the page tells each failure it
// can see apart: a stale or wrong certhash, a stalled stream, no WebTransport, a page that is
// not a secure context, and a sender that is gone.
//
// Usage: node page_test.mjs <pelmor executable>
// Exit status 0: passed; 1: failed; 77: skipped (no chromium).
import {
  Child, argumentsOrUsage, check, chromiumLauncher, freeUdpPort, runTest, state, waitForPictures,
  waitForState,
} from "./browser_harness.mjs";

const [pelmorExe] = argumentsOrUsage(["pelmor"], "node page_test.mjs <pelmor executable>");
const launch = await chromiumLauncher();

const waitForFailure = (page, kind) =>
  waitForState(page, (k) => window.viewerState && window.viewerState.failure === k, kind,
               `no "${kind}" failure`);

// A WebTransport certhash that is well formed and matches no certificate.
const WRONG_CERTHASH = Buffer.alloc(32, 7).toString("base64");

// Everything of a page that went wrong on the wire or in its console.
function watchErrors(page) {
  const errors = [];
  page.on("response", (r) => { if (r.status() >= 400) errors.push(`${r.status()} ${r.url()}`); });
  page.on("requestfailed", (r) => {
    // Aborted status fetches on purpose are not errors; everything else is.
    if (!r.url().endsWith("/status.json")) errors.push(`failed ${r.url()}`);
  });
  page.on("pageerror", (e) => errors.push(`page error ${e.message}`));
  return errors;
}

const wtPort = await freeUdpPort();
const sender = new Child("sender", pelmorExe, ["--name", "page-test", "--wt-port", String(wtPort),
                                               "--page-port", "0"]);
let browser;
await runTest(async () => {
  const link = await sender.value("[page  ] link   :");
  const directUrl = await sender.value("[direct] url    :");
  const certhash = await sender.value("[direct] certhash:");
  check(/^http:\/\/127\.0\.0\.1:\d+\/$/.test(link), `link ${link}`);

  browser = await launch(["--host-resolver-rules=MAP pelmor-page.test 127.0.0.1"]);
  const context = await browser.newContext({ viewport: { width: 360, height: 740 } });

  // The banner's link alone: the page finds the door and certhash itself and shows pictures,
  // fits a narrow window and asks for nothing that is not there (no favicon).
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.goto(link);
  await waitForPictures(page, 30);
  let seen = await state(page);
  check(seen.error === null && seen.servedBySender, `first watch: ${JSON.stringify(seen)}`);
  check(seen.meta && seen.meta.name === "page-test", `description ${JSON.stringify(seen.meta)}`);
  const address = new URL(page.url());
  check(address.searchParams.get("url") === directUrl &&
        address.searchParams.get("certhash") === certhash, `address bar ${page.url()}`);
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 360, `the page is ${width} px wide in a 360 px window`);
  const panel = await page.textContent("#frames");
  check(/^\d+ \/ \d+/.test(panel), `drawn / received panel "${panel}"`);
  const status = await (await fetch(`${link}status.json`)).json();
  check(status.viewers.direct === 1 && status.pictures_sent > 0 && status.certhash === certhash,
        `status while watching ${JSON.stringify(status)}`);
  console.log(`narrow page: ${width} px; status ${JSON.stringify(status.viewers)}`);

  // A link kept from an earlier start of the sender: the certhash in it is replaced.
  await page.goto(`${link}?${new URLSearchParams({ url: directUrl, certhash: WRONG_CERTHASH })}`);
  await waitForPictures(page, 10);
  check(new URL(page.url()).searchParams.get("certhash") === certhash, `kept link ${page.url()}`);

  // A wrong certhash typed in: told as a mismatch, the old picture and panel are gone, and
  // the current certhash is offered.
  await page.fill("#certhash", WRONG_CERTHASH);
  await page.click("#connect");
  await waitForFailure(page, "certhash-mismatch");
  seen = await state(page);
  check(seen.error.includes("the certhash changes at every start of the sender"),
        `mismatch text ${seen.error}`);
  check(seen.decoded === 0 && seen.frames === 0 && seen.meta === null, `panel kept ${JSON.stringify(seen)}`);
  const blank = await page.evaluate(() => {
    const c = document.getElementById("picture");
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return false;
    return true;
  });
  check(blank, "the picture of the earlier attempt is still shown");
  check(await page.inputValue("#certhash") === certhash, "the current certhash is not offered");
  await page.click("#connect");
  await waitForPictures(page, 10);

  // A stream that stops delivering is shown as such, and recovers.
  sender.signal("SIGSTOP");
  await waitForState(page, () => window.viewerState.stale, null, "no stale state", 15000);
  const stalled = await page.textContent("#status");
  check(/No picture for \d+ s/.test(stalled), `stale status "${stalled}"`);
  sender.signal("SIGCONT");
  const resumed = (await state(page)).decoded + 10;
  await waitForPictures(page, resumed);
  await waitForState(page, () => !window.viewerState.stale, null, "still stale after resuming");

  // A browser without WebTransport.
  const bare = await context.newPage();
  await bare.addInitScript(() => { delete window.WebTransport; });
  await bare.goto(link);
  await waitForFailure(bare, "no-webtransport");
  await bare.close();

  // The same page from a host name that is not localhost is no secure context.
  const insecure = await context.newPage();
  await insecure.goto(link.replace("127.0.0.1", "pelmor-page.test"));
  await waitForFailure(insecure, "insecure-context");
  check((await state(insecure)).error.includes("not a secure context"), "insecure text");
  await insecure.close();

  // The sender goes away: the next attempt says nothing answered.
  await sender.stop("SIGKILL");
  await page.click("#disconnect").catch(() => {});
  await page.click("#connect");
  await waitForFailure(page, "no-answer");
  check((await state(page)).error.includes("not running any more"), "no-answer text");

  check(errors.length === 0, `requests or scripts that failed:\n${errors.join("\n")}`);
}, async () => {
  if (browser) await browser.close().catch(() => {});
  sender.signal("SIGCONT");
  await sender.stop("SIGKILL");
});
