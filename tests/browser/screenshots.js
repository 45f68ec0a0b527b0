// The README's pictures of the dashboard: 'tavix dashboard --sim' in
// headless Chromium, the whole page and the plot zoomed in with the
// legend at the cursor. Not a test; run it when the page changes:
//
//   TAVIX_BIN=/path/to/build/bin node tests/browser/screenshots.js
"use strict";

const path = require("node:path");
const { ROOT, startDashboard, launchBrowser } = require("./lib/harness");

const WAIT = { timeout: 15000 };

async function main() {
  const bin = process.env.TAVIX_BIN;
  if (!bin) throw new Error("TAVIX_BIN is not set");
  const out = path.join(ROOT, "docs", "images");
  const dashboard = await startDashboard(path.join(bin, "tavix"), ["--sim", "dashboard", "--rate", "500"],
    { env: { TAVIX_SIM_STATE: "off" } });
  const chromium = await launchBrowser();
  try {
    const page = await chromium.browser.newPage();
    await page.setViewport({ width: 1400, height: 1000 });
    await page.goto(dashboard.url, { waitUntil: "load", timeout: 30000 });
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
    // Something in the events list, and a few seconds of measurements.
    await page.$eval("#moveLength", (el) => { el.value = "30"; });
    await page.click("#moveLengthBtn");
    await page.waitForFunction(() => document.querySelectorAll("#events li").length > 0, WAIT);
    await page.waitForFunction(() => window.tavixDashboard.view() && window.tavixDashboard.view().max - window.tavixDashboard.view().min > 6, WAIT);
    await page.evaluate(() => document.querySelectorAll("#messages .message").forEach((m) => m.remove()));
    await page.screenshot({ path: path.join(out, "dashboard.png") });

    const box = await page.$eval("#plot .u-over", (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    await page.click("#pause");
    await page.mouse.move(box.x + box.w * 0.55, box.y + box.h / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.w * 0.75, box.y + box.h / 2, { steps: 5 });
    await page.mouse.up();
    await page.mouse.move(box.x + box.w * 0.4, box.y + box.h * 0.3);
    const panel = await page.$("#plotPanel");
    await panel.screenshot({ path: path.join(out, "dashboard-plot-zoomed.png") });
  } finally {
    await chromium.close();
    await dashboard.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
