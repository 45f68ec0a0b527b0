// The Windows build's 'tavix.exe dashboard --sim' under Wine, driven from
// the same Chromium: the page connects, plots, changes a gain and follows an
// unplugged instrument.
//
//   TAVIX_WIN_BIN=build-win-dash/bin node --test tests/browser/
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { ROOT, startDashboard, launchBrowser, request, artifact, wineRun } = require("./lib/harness");

const BIN = process.env.TAVIX_WIN_BIN;
const WAIT = { timeout: 30000 };

describe("tavix.exe dashboard under Wine", { skip: !BIN && "TAVIX_WIN_BIN is not set" }, () => {
  let dashboard, chromium, page;

  before(async () => {
    // A first run creates the Wine prefix, which takes a while.
    dashboard = await startDashboard("bash", [path.join(ROOT, "scripts", "wine-run.sh"), path.join(BIN, "tavix.exe"),
      "--sim", "dashboard", "--rate", "200"], { timeoutMs: 180000, env: { TAVIX_SIM_STATE: "off" } });
    chromium = await launchBrowser();
    page = await chromium.browser.newPage();
    page.on("pageerror", (e) => { throw e; });
    await page.goto(dashboard.url, { waitUntil: "load", timeout: 30000 });
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
  });

  after(async () => {
    if (page) await page.screenshot({ path: artifact("dashboard-wine.png"), fullPage: true }).catch(() => {});
    if (chromium) await chromium.close();
    if (dashboard) await dashboard.stop();
    wineRun(["--stop", BIN]);
  });

  it("plots, changes a gain and follows an unplugged instrument", async () => {
    const refused = await request(dashboard.base, "/api/state");
    assert.equal(refused.status, 403);
    await page.waitForFunction(() => window.tavixDashboard && window.tavixDashboard.received() > 100, WAIT);
    // The Windows tool's feed carries the instrument's time stamps too.
    assert.deepEqual(await page.evaluate(() => window.tavixDashboard.axisLabels()), ["instrument time [s]", "counts"]);
    await page.waitForFunction(() => window.tavixDashboard.plotData()[0].some((x) => x > 0 && x < 1e6), WAIT); // not the host's 1.7e9 s

    const probe = "#probe-1";
    const current = await page.$eval(`${probe} [data-field="probe.gain"]`, (el) => JSON.parse(el.dataset.raw));
    const wanted = current === 5 ? 1 : 5;
    await page.$eval(`${probe} .gain-input`, (el, v) => { el.value = String(v); }, wanted);
    await page.click(`${probe} .gain-set`);
    await page.waitForFunction((sel, v) => {
      const el = document.querySelector(sel);
      return el && JSON.parse(el.dataset.raw) === v;
    }, WAIT, `${probe} [data-field="probe.gain"]`, wanted);

    await page.click("#simUnplug");
    await page.waitForSelector('#conn[data-state="disconnected"]', WAIT);
    await page.click("#simReplug");
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
  });
});
