// 'tavix dashboard --sim' driven in headless Chromium: the page shows and
// drives the simulated instrument, refuses what it must, and survives an
// unplugged instrument and bad input.
//
//   TAVIX_BIN=build-dash/bin node --test tests/browser/
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startDashboard, launchBrowser, request, hexImage, artifact } = require("./lib/harness");

const BIN = process.env.TAVIX_BIN;
const WAIT = { timeout: 15000 };

// Text of the element that shows a field (data-field) in a panel.
const rawField = (page, panel, id) =>
  page.$eval(`${panel} [data-field="${id}"]`, (el) => JSON.parse(el.dataset.raw));

// Waits until the raw value behind a shown field (its data-raw JSON, the
// value before the profile's labels and units) passes `test`, a
// comparison given as text: "== 4", "> 29.9".
async function waitForField(page, panel, id, test, timeout = 15000) {
  await page.waitForFunction((sel, op, operand) => {
    const el = document.querySelector(sel);
    if (!el || el.dataset.raw === undefined) return false;
    const v = JSON.parse(el.dataset.raw);
    return op === "==" ? v === operand : op === ">" ? v > operand : v < operand;
  }, { timeout, polling: 100 }, `${panel} [data-field="${id}"]`, test.split(" ")[0],
  JSON.parse(test.split(" ").slice(1).join(" ")));
}

async function post(page, pathAndQuery, body, contentType = "application/json") {
  return page.evaluate(async (p, b, type) => {
    const token = new URLSearchParams(location.search).get("token");
    const r = await fetch(p, { method: "POST", headers: { "Content-Type": type, "X-Tavix-Token": token }, body: b });
    return { status: r.status, body: await r.text() };
  }, pathAndQuery, body, contentType);
}

describe("tavix dashboard against the simulator", { skip: !BIN && "TAVIX_BIN is not set" }, () => {
  let dashboard, chromium, page;

  before(async () => {
    // A fresh simulated instrument, not the one kept between processes.
    dashboard = await startDashboard(path.join(BIN, "tavix"), ["--sim", "dashboard", "--rate", "500"],
      { env: { TAVIX_SIM_STATE: "off" } });
    chromium = await launchBrowser();
    page = await chromium.browser.newPage();
    page.on("pageerror", (e) => { throw e; });
    await page.goto(dashboard.url, { waitUntil: "load", timeout: 30000 });
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
  });

  after(async () => {
    if (page) await page.screenshot({ path: artifact("dashboard-native-final.png"), fullPage: true }).catch(() => {});
    if (chromium) await chromium.close();
    if (dashboard) await dashboard.stop();
  });

  it("refuses requests without the right token, from another site or to another host name", async () => {
    const cases = [
      { what: "page without token", path: "/", status: 403 },
      { what: "feed with a wrong token", path: "/api/events?token=0000", status: 403 },
      { what: "state with a wrong token", path: "/api/state?token=" + "f".repeat(32), status: 403 },
      { what: "command without token", path: "/api/command", method: "POST", body: '{"command":"tune"}',
        headers: { "Content-Type": "application/json" }, status: 403 },
      { what: "command from another site's page", path: "/api/command", method: "POST", body: '{"command":"tune"}',
        headers: { "Content-Type": "application/json", "X-Tavix-Token": dashboard.token, Origin: "http://example.com" }, status: 403 },
      { what: "another host name (rebinding)", path: "/?token=" + dashboard.token,
        headers: { Host: "attacker.example:80" }, status: 421 },
      { what: "a form post (not JSON)", path: "/api/command", method: "POST", body: "command=tune",
        headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Tavix-Token": dashboard.token }, status: 415 },
    ];
    for (const c of cases) {
      const r = await request(dashboard.base, c.path, { method: c.method, headers: c.headers, body: c.body });
      assert.equal(r.status, c.status, c.what + ": " + r.body);
    }
    const ok = await request(dashboard.base, "/?token=" + dashboard.token);
    assert.equal(ok.status, 200);
    assert.match(ok.headers["content-security-policy"], /default-src 'self'/);
  });

  it("answers malformed HTTP with 4xx or a closed connection, and serves on", async () => {
    const net = require("node:net");
    const url = new URL(dashboard.base);
    const raw = (bytes) => new Promise((resolve) => {
      const socket = net.connect(Number(url.port), url.hostname);
      let got = "";
      socket.setTimeout(5000, () => socket.destroy());
      socket.on("data", (d) => { got += d.toString("latin1"); });
      socket.on("close", () => resolve(got));
      socket.on("error", () => {});
      socket.end(bytes);
    });
    const cases = [
      { what: "not HTTP", bytes: "GARBAGE\r\n\r\n", status: /^HTTP\/1\.1 400/ },
      { what: "binary junk", bytes: Buffer.from([0, 1, 2, 0xff, 0xfe, 13, 10, 13, 10]), status: /^HTTP\/1\.1 400/ },
      { what: "a header over the limit", bytes: "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + "a".repeat(20000) + "\r\n\r\n",
        status: /^HTTP\/1\.1 431/ },
      { what: "a body longer than any limit", bytes: "POST /api/firmware HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
        status: /^HTTP\/1\.1 413/ },
      { what: "a bad chunk size", bytes: "POST /api/command HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        status: /^HTTP\/1\.1 400/ },
      { what: "a request cut short", bytes: "POST /api/command HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{",
        status: /^(HTTP\/1\.1 400|)/ },
    ];
    for (const c of cases) assert.match(await raw(c.bytes), c.status, c.what);
    const ok = await request(dashboard.base, "/api/state?token=" + dashboard.token);
    assert.equal(ok.status, 200);
  });

  it("plots measurements whose values change", async () => {
    await page.waitForFunction(() => window.tavixDashboard && window.tavixDashboard.received() > 200, WAIT);
    await page.waitForFunction(() => {
      const d = window.tavixDashboard.plotData();
      return d && d[0].length > 50;
    }, WAIT);
    const values = await page.evaluate(() => Array.from(window.tavixDashboard.plotData()[1]));
    assert.ok(new Set(values).size > 10, "value1 changes over the window");
    await page.screenshot({ path: artifact("dashboard-plot.png") });
  });

  it("moves the calibrator from the page and logs the instrument's event", async () => {
    const events = await page.$$eval("#events li", (l) => l.length);
    await page.$eval("#moveLength", (el) => { el.value = "30"; });
    await page.select("#moveUnit", "mm");
    await page.click("#moveLengthBtn");
    await waitForField(page, "#calibratorPanel", "systemStatus.out2", "> 29.99");
    await page.waitForFunction((n) => document.querySelectorAll("#events li").length > n, WAIT, events);
    await page.click("#moveStepBtn"); // back to step 1000 (7.5 mm)
    await waitForField(page, "#calibratorPanel", "systemStatus.out2", "< 7.51");
  });

  it("changes a probe's gain and reads it back", async () => {
    const probe = "#probe-1";
    const wanted = (await rawField(page, probe, "probe.gain")) === 4 ? 3 : 4;
    await page.$eval(`${probe} .gain-input`, (el, v) => { el.value = String(v); }, wanted);
    await page.click(`${probe} .gain-set`);
    await waitForField(page, probe, "probe.gain", "== " + wanted);
    const state = JSON.parse((await request(dashboard.base, "/api/state?token=" + dashboard.token)).body);
    assert.equal(state.info.probes[0].gain, wanted);
  });

  it("answers commands from several tabs one at a time, never with the busy status", async () => {
    const tabs = [page, await chromium.browser.newPage(), await chromium.browser.newPage()];
    for (const tab of tabs.slice(1)) await tab.goto(dashboard.url, { waitUntil: "load", timeout: 30000 });
    const bodies = ['{"command":"refresh"}', '{"command":"gain","probe":2,"gain":3}', '{"command":"rate","rate":500}',
      '{"command":"positionSet","positionSet":4}'];
    const results = await Promise.all(tabs.flatMap((tab) =>
      Array.from({ length: 8 }, (_, i) => post(tab, "/api/command", bodies[i % bodies.length]))));
    for (const r of results) {
      assert.doesNotMatch(r.body, /BUSY|-28/, r.body);
      assert.equal(r.status, 200, r.body);
    }
    for (const tab of tabs.slice(1)) await tab.close();
  });

  it("refuses bad input with a clear 4xx answer and an error on the page, and keeps working", async () => {
    const cases = [
      { what: "malformed JSON", body: '{"command":', status: 400, text: /not valid JSON/ },
      { what: "not an object", body: "[1,2]", status: 400, text: /JSON object/ },
      { what: "unknown command", body: '{"command":"fly"}', status: 400, text: /unknown command 'fly'/ },
      { what: "unknown member", body: '{"command":"tune","speed":3}', status: 400, text: /unknown member 'speed'/ },
      { what: "wrong type", body: '{"command":"gain","probe":"one","gain":1}', status: 400, text: /PROBE: 'one' is not a whole number/ },
      { what: "out of the byte range", body: '{"command":"gain","probe":1,"gain":256}', status: 400, text: /0 to 255/ },
      { what: "refused by the library", body: '{"command":"move","length":5000,"unit":"mm"}', status: 422,
        text: /TAVIX_ERR_INVALID_PARAMETER/ },
      { what: "nested too deeply", body: "[".repeat(100) + "]".repeat(100), status: 400, text: /nested too deeply/ },
    ];
    for (const c of cases) {
      const r = await post(page, "/api/command", c.body);
      assert.equal(r.status, c.status, c.what + ": " + r.body);
      assert.match(r.body, c.text, c.what);
    }
    // From the page's own controls: the message names the status.
    await page.$eval("#moveLength", (el) => { el.value = "5000"; });
    await page.click("#moveLengthBtn");
    await page.waitForFunction(() => /TAVIX_ERR_INVALID_PARAMETER \(-52\).*\(the calibrator's range: /.test(document.getElementById("messages").textContent), WAIT);
    // A value outside the profile's range is refused before it is sent, in the words of 'tavix gain 1 9'.
    const before = await rawField(page, "#probe-1", "probe.gain");
    await page.$eval("#probe-1 .gain-input", (el) => { el.value = "9"; });
    await page.click("#probe-1 .gain-set");
    await page.waitForFunction(() => /gain: GAIN: 9 is outside 0 to 7 \(profile simulator\)/.test(document.getElementById("messages").textContent), WAIT);
    const kept = JSON.parse((await request(dashboard.base, "/api/state?token=" + dashboard.token)).body);
    assert.equal(kept.info.probes[0].gain, before);

    const big = await post(page, "/api/firmware?name=big.hex", "x".repeat(5 * 1024 * 1024), "text/plain");
    assert.equal(big.status, 413, big.body);
    const notHex = path.join(fs.mkdtempSync(path.join(require("node:os").tmpdir(), "tavix-")), "picture.hex");
    fs.writeFileSync(notHex, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]));
    await (await page.$("#fwFile")).uploadFile(notHex);
    await page.click("#fwUpload");
    await page.waitForFunction(() => /line 1/.test(document.getElementById("fwMessage").textContent), WAIT);
    assert.equal(await page.$eval("#fwState", (el) => el.textContent), "refused");

    // The link is not stuck: a command still goes through.
    const r = await post(page, "/api/command", '{"command":"gain","probe":1,"gain":2}');
    assert.equal(r.status, 200, r.body);
  });

  it("updates the firmware from the page to 100 % and shows the new version", async () => {
    const file = path.join(fs.mkdtempSync(path.join(require("node:os").tmpdir(), "tavix-")), "update-0.2.7.hex");
    fs.writeFileSync(file, hexImage("0.2.7"));
    await (await page.$("#fwFile")).uploadFile(file);
    await page.click("#fwUpload");
    await page.waitForFunction(() => document.getElementById("fwState").textContent === "done", { timeout: 60000 });
    assert.equal(await page.$eval("#fwProgress", (el) => el.value), 1);
    assert.match(await page.$eval("#fwMessage", (el) => el.textContent), /0\.1\.4 -> 0\.2\.7/);
    await waitForField(page, "#infoPanel", "versions.text2", '== "0.2.7"');
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
    await page.screenshot({ path: artifact("dashboard-firmware.png"), fullPage: true });
  });

  it("shows an unplugged instrument and reconnects when it is plugged back in", async () => {
    await page.click("#simUnplug");
    await page.waitForSelector('#conn[data-state="disconnected"]', WAIT);
    await page.screenshot({ path: artifact("dashboard-unplugged.png") });
    await page.click("#simReplug");
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
    // The instrument kept its rate: measurements flow again.
    const count = await page.evaluate(() => window.tavixDashboard.received());
    await page.waitForFunction((n) => window.tavixDashboard.received() > n + 50, WAIT, count);
  });
});
