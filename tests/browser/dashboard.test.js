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

// Answers the page's confirmation dialog, which must be open or opening.
async function answerDialog(page, yes) {
  await page.waitForSelector("#confirmDialog[open]", WAIT);
  await page.click(yes ? "#confirmOk" : "#confirmCancel");
  await page.waitForSelector("#confirmDialog:not([open])", WAIT);
}

// Downloads of the page (the anchor clicks of its exports) land in a
// folder of the test's own; resolves with the next one's name and bytes.
async function downloads(page) {
  const dir = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "tavix-downloads-"));
  const cdp = await page.browser().target().createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allowAndName", downloadPath: dir, eventsEnabled: true });
  return {
    next(action) {
      return new Promise((resolve, reject) => {
        let name = null;
        const timer = setTimeout(() => reject(new Error("no download in 15 s")), 15000);
        const begin = (e) => { name = e.suggestedFilename; };
        const progress = (e) => {
          if (e.state === "inProgress") return;
          clearTimeout(timer);
          cdp.off("Browser.downloadWillBegin", begin);
          cdp.off("Browser.downloadProgress", progress);
          if (e.state !== "completed") return reject(new Error("download " + e.state));
          resolve({ name, bytes: fs.readFileSync(path.join(dir, e.guid)) });
        };
        cdp.on("Browser.downloadWillBegin", begin);
        cdp.on("Browser.downloadProgress", progress);
        action().catch(reject);
      });
    },
  };
}

// The plotted series: x and one series' values, with nulls where the line stops.
const plotted = (page, series) => page.evaluate((s) => {
  const d = window.tavixDashboard.plotData();
  return { x: Array.from(d[0]), y: Array.from(d[s]) };
}, series);

// Whether the plotted line of `y` has a gap (a null) with points on both sides.
const hasGap = (y) => y.some((v, i) => v === null && y.slice(0, i).some((w) => w !== null) && y.slice(i + 1).some((w) => w !== null));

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

  it("plots against the instrument's time stamps, with the host time beside and the unit on the y axis", async () => {
    // The page's feed as it comes: the time stamps of a few batches.
    const stamps = await page.evaluate(() => new Promise((resolve, reject) => {
      const token = new URLSearchParams(location.search).get("token");
      const feed = new EventSource("/api/events?token=" + token);
      const got = [];
      const timer = setTimeout(() => { feed.close(); reject(new Error("no measurements in 10 s")); }, 10000);
      feed.addEventListener("measurements", (m) => {
        got.push(...JSON.parse(m.data).timeStamp);
        if (got.length > 300) { clearTimeout(timer); feed.close(); resolve(got); }
      });
    }));
    await page.click("#pause");
    const { x } = await plotted(page, 1);
    const seconds = stamps.map((s) => s * 1e-6);
    const inside = x.filter((v) => v !== null && v >= seconds[0] && v <= seconds[seconds.length - 1]);
    assert.ok(inside.length > 10, "the plot shows the batches taken: " + inside.length);
    for (const v of inside) {
      assert.ok(seconds.some((s) => Math.abs(s - v) < 1e-9), v + " s is the time stamp of a measurement");
    }
    assert.deepEqual(await page.evaluate(() => window.tavixDashboard.axisLabels()), ["instrument time [s]", "counts"]);
    // The legend follows the cursor: the instrument's time and the host's.
    const box = await page.$eval("#plot .u-over", (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    await page.mouse.move(box.x + box.w / 2, box.y + box.h / 2);
    await page.waitForFunction(() => /^\d+\.\d{6} s · host \d\d:\d\d:\d\d\.\d{3}$/.test(
      document.querySelector("#plot .u-legend .u-series:first-child .u-value").textContent), WAIT);
    await page.click("#pause");
  });

  it("zooms by dragging, pans, exports the visible window as PNG and CSV, and resets the zoom", async () => {
    try {
      await zoomPanExport();
    } finally {
      // A zoom or a pause left behind would hide the newest measurements from the tests after this one.
      if (await page.evaluate(() => document.body.dataset.paused === "yes")) await page.click("#pause");
      if (!(await page.$eval("#zoomReset", (el) => el.disabled))) await page.click("#zoomReset");
    }
  });

  async function zoomPanExport() {
    const box = await page.$eval("#plot .u-over", (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    // Held still for the drag: while the plot follows the newest measurements its window grows or moves
    // between any two looks at it, and the drag's share of it would depend on how fast the page draws.
    await page.click("#pause");
    const before = await page.evaluate(() => window.tavixDashboard.view());
    await page.mouse.move(box.x + box.w * 0.3, box.y + box.h / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.w * 0.5, box.y + box.h / 2, { steps: 5 });
    await page.mouse.up();
    const zoomed = await page.evaluate(() => window.tavixDashboard.view());
    assert.ok(await page.evaluate(() => window.tavixDashboard.zoomed()), "a drag zooms");
    const span = before.max - before.min;
    assert.ok(Math.abs((zoomed.max - zoomed.min) - span * 0.2) < span * 0.02, JSON.stringify({ before, zoomed }));
    assert.equal(await page.$eval("#zoomReset", (el) => el.disabled), false);
    await page.click("#pause");
    // The zoomed window stays while measurements come.
    const count = await page.evaluate(() => window.tavixDashboard.received());
    await page.waitForFunction((n) => window.tavixDashboard.received() > n + 200, WAIT, count);
    assert.deepEqual(await page.evaluate(() => window.tavixDashboard.view()), zoomed);
    await page.click("#panLeft");
    const panned = await page.evaluate(() => window.tavixDashboard.view());
    const w = zoomed.max - zoomed.min;
    assert.ok(Math.abs(panned.min - (zoomed.min - w / 4)) < w * 1e-6 && Math.abs(panned.max - panned.min - w) < w * 1e-6,
      JSON.stringify({ zoomed, panned }));

    const files = await downloads(page);
    const csv = await files.next(() => page.click("#exportCsv"));
    assert.match(csv.name, /^tavix-TVX\d+-plot-.*\.csv$/);
    const lines = csv.bytes.toString("utf8").trim().split(/\r\n/);
    assert.match(lines[0], /^# visible window of the plot: instrument time \[s\]/);
    assert.equal(lines[1], "timeStamp [µs],hostTime [UTC],value1 [counts],value2 [counts],value3 [counts],value4");
    const rows = lines.slice(2).map((l) => l.split(","));
    assert.ok(rows.length > 20, "the window's points: " + rows.length);
    let last = -Infinity;
    for (const r of rows) {
      const t = Number(r[0]) * 1e-6;
      assert.ok(t >= panned.min - 1e-9 && t <= panned.max + 1e-9 && t > last, "in the window, in order: " + r.join(","));
      assert.ok(!Number.isNaN(Date.parse(r[1])), r[1]);
      last = t;
    }
    const png = await files.next(() => page.click("#exportPng"));
    assert.match(png.name, /\.png$/);
    assert.equal(png.bytes.subarray(1, 4).toString("latin1"), "PNG");
    const canvas = await page.$eval("#plot canvas", (c) => [c.width, c.height]);
    assert.deepEqual([png.bytes.readUInt32BE(16), png.bytes.readUInt32BE(20)], canvas);

    await page.click("#zoomReset");
    assert.equal(await page.evaluate(() => window.tavixDashboard.zoomed()), false);
    await page.waitForFunction((max) => window.tavixDashboard.view().max > max, WAIT, panned.max);
  }

  it("records on the server in CSV or HDF5 and downloads the server's file, named by serial and start time", async () => {
    const files = await downloads(page);
    for (const [format, ext, magic] of [["csv", "csv", "# "], ["hdf5", "h5", "\x89HDF\r\n\x1a\n"]]) {
      await page.select("#recordFormat", format);
      await page.click("#recordBtn");
      await page.waitForFunction(() => document.querySelector("#recordBtn").textContent.startsWith("Stop"), WAIT);
      const count = await page.evaluate(() => window.tavixDashboard.received());
      await page.waitForFunction((n) => window.tavixDashboard.received() > n + 200, WAIT, count);
      const file = await files.next(() => page.click("#recordBtn"));
      assert.match(file.name, new RegExp("^tavix-TVX\\d+-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ\\." + ext + "$"));
      assert.equal(file.bytes.subarray(0, magic.length).toString("latin1"), magic, format);
      if (format === "csv") assert.match(file.bytes.toString("utf8"), /\nkind,hostTime \[UTC\],/);
      assert.match(await page.$eval("#recordInfo", (el) => el.textContent), /^\d+ measurements and \d+ events saved/);
    }
  });

  it("shows the instrument's rate in the rate box, says why nothing comes at rate 0, and breaks the line there", async () => {
    // Set elsewhere (another tab, the command line): the box follows the instrument.
    assert.equal((await post(page, "/api/command", '{"command":"rate","rate":200}')).status, 200);
    await page.waitForFunction(() => document.getElementById("rateInput").value === "200", WAIT);
    await page.$eval("#rateInput", (el) => { el.value = "0"; });
    await page.click("#rateSet");
    await page.waitForFunction(() => !document.getElementById("plotNote").hidden, WAIT);
    assert.match(await page.$eval("#plotNote", (el) => el.textContent), /the instrument's measurement rate is 0, so no measurements come/);
    await page.$eval("#rateInput", (el) => { el.value = "500"; });
    await page.click("#rateSet");
    await page.waitForFunction(() => document.getElementById("plotNote").hidden, WAIT);
    const count = await page.evaluate(() => window.tavixDashboard.received());
    await page.waitForFunction((n) => window.tavixDashboard.received() > n + 100, WAIT, count);
    await page.waitForFunction(() => {
      const y = Array.from(window.tavixDashboard.plotData()[1]);
      const gap = y.indexOf(null);
      return gap > 0 && y.slice(gap + 1).some((v) => v !== null);
    }, WAIT);
  });

  it("asks before resetting settings and before a firmware update, and does nothing when declined", async () => {
    const sent = [];
    const log = (r) => { if (r.method() === "POST") sent.push(r.url().replace(/^.*\/api\//, "") + " " + (r.postData() || "").slice(0, 80)); };
    page.on("request", log);
    try {
      assert.equal((await post(page, "/api/command", '{"command":"gain","probe":1,"gain":5}')).status, 200);
      await waitForField(page, "#probe-1", "probe.gain", "== 5");
      sent.length = 0;
      const declined = [
        { what: "Reset defaults", click: () => page.click("#resetDefaults"), text: /every setting/ },
        { what: "a setting's Reset", click: async () => (await page.$$("#settingsTable .setting-reset"))[2].click(), text: /preamp gain \(setting2\)/ },
        { what: "Reset preamps", click: () => page.click("#resetPreamp"), text: /preamps/ },
      ];
      for (const c of declined) {
        await c.click();
        await page.waitForSelector("#confirmDialog[open]", WAIT);
        assert.match(await page.$eval("#confirmText", (el) => el.textContent), c.text, c.what);
        await answerDialog(page, false);
      }
      const file = path.join(fs.mkdtempSync(path.join(require("node:os").tmpdir(), "tavix-")), "update-0.2.9.hex");
      fs.writeFileSync(file, hexImage("0.2.9"));
      await (await page.$("#fwFile")).uploadFile(file);
      await page.click("#fwUpload");
      await page.waitForSelector("#confirmDialog[open]", WAIT);
      assert.match(await page.$eval("#confirmText", (el) => el.textContent), /update-0\.2\.9\.hex.*replacing 0\.1\.4/);
      await answerDialog(page, false);
      assert.deepEqual(sent, [], "declined: nothing sent");
      // The link answers in order: after this read, a reset sent would show.
      assert.equal((await post(page, "/api/command", '{"command":"refresh"}')).status, 200);
      assert.equal(JSON.parse((await request(dashboard.base, "/api/state?token=" + dashboard.token)).body).info.probes[0].gain, 5);
      assert.equal(await page.$eval("#fwState", (el) => el.textContent), "idle");

      await page.click("#resetDefaults");
      await answerDialog(page, true);
      await page.waitForFunction(() => /defaults restored/.test(document.getElementById("messages").textContent), WAIT);
      assert.ok(sent.some((s) => /"command":"reset","what":"defaults"/.test(s)), sent.join("\n"));
    } finally {
      page.off("request", log);
      await post(page, "/api/command", '{"command":"rate","rate":500}');
    }
  });

  it("stacks its messages clear of one another and of the events' Clear button", async () => {
    await page.$eval("#moveLength", (el) => { el.value = "5000"; });
    for (let n = 1; n <= 4; ++n) {
      await page.click("#moveLengthBtn");
      await page.waitForFunction((k) => document.querySelectorAll("#messages .message").length >= k, WAIT, n);
    }
    await page.$eval("#moveLength", (el) => { el.value = "10"; });
    for (const at of ["start", "center", "end"]) {
      await page.$eval("#eventsClear", (el, block) => el.scrollIntoView({ block }), at);
      const rects = await page.evaluate(() => [document.getElementById("eventsClear"), ...document.querySelectorAll("#messages .message")]
        .map((el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; }));
      const overlap = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
      for (let i = 0; i < rects.length; ++i) {
        for (let j = i + 1; j < rects.length; ++j) assert.ok(!overlap(rects[i], rects[j]), at + ": " + JSON.stringify([rects[i], rects[j]]));
      }
    }
  });

  it("names each quantity once: one row per label in the calibrator's and the probes' panels", async () => {
    for (const panel of ["#statusFields", "#probe-1 dl", "#probe-2 dl", "#infoFields"]) {
      const labels = await page.$$eval(`${panel} dt`, (l) => l.map((e) => e.textContent));
      assert.ok(labels.length > 3, panel);
      assert.deepEqual(labels.filter((l, i) => labels.indexOf(l) !== i), [], panel + ": " + labels.join(" | "));
      if (panel.startsWith("#probe")) assert.ok(!labels.some((l) => /\(probe \d\)/.test(l)), labels.join(" | "));
    }
    // The calibrator's position in its three units, side by side in one row.
    const row = await page.$$eval("#statusFields dd", (dds) => dds.map((dd) => Array.from(dd.querySelectorAll("[data-field]"), (s) => s.dataset.field))
      .find((f) => f.includes("systemStatus.out2")));
    assert.deepEqual(row, ["systemStatus.out2", "systemStatus.out3", "systemStatus.out4"]);
  });

  it("shows a status section it has no view of its own for as a table with the profile's labels and units", async () => {
    // A page whose feed and profile are the test's: the status carries a
    // section of a group the page does not know, as a new query's would be.
    const other = await chromium.browser.newPage();
    other.on("pageerror", (e) => { throw e; });
    await other.setRequestInterception(true);
    const status = { systemStatus: { out1: false, out2: 2.5 }, readiness: { ready: true, detail: 0 }, clock: { timeStamp: 7 },
      newGroup: { level: 1234, state: 2, on: true }, hostTime: Date.now() };
    const profile = { name: "test", fields: { "newGroup.level": { label: "level", unit: "V", scale: 0.01, decimals: 2 },
      "newGroup.state": { label: "state", codes: { 2: "ready" } } } };
    other.on("request", (r) => {
      const url = new URL(r.url());
      if (url.pathname === "/api/events") {
        r.respond({ status: 200, contentType: "text/event-stream", body: "event: status\ndata: " + JSON.stringify(status) + "\n\n" });
      } else if (url.pathname === "/api/profile") {
        r.respond({ status: 200, contentType: "application/json", body: JSON.stringify(profile) });
      } else {
        r.continue();
      }
    });
    try {
      await other.goto(dashboard.url, { waitUntil: "load", timeout: 30000 });
      await other.waitForSelector('#statusSections table[data-group="newGroup"]', WAIT);
      const rows = await other.$$eval('#statusSections table[data-group="newGroup"] tr', (trs) => trs.map((tr) =>
        [tr.cells[0].textContent, tr.cells[1].textContent, tr.cells[1].dataset.field, JSON.parse(tr.cells[1].dataset.raw)]));
      assert.deepEqual(rows, [["level", "12.34 V", "newGroup.level", 1234], ["state", "ready (2)", "newGroup.state", 2],
        ["on", "yes", "newGroup.on", true]]);
      // The sections the page shows in its own way are not repeated as tables.
      assert.deepEqual(await other.$$eval("#statusSections table", (t) => t.map((e) => e.dataset.group)), ["newGroup"]);
    } finally {
      await other.close();
    }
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
    await answerDialog(page, true);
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
    await answerDialog(page, true);
    await page.waitForFunction(() => document.getElementById("fwState").textContent === "done", { timeout: 60000 });
    assert.equal(await page.$eval("#fwProgress", (el) => el.value), 1);
    assert.match(await page.$eval("#fwMessage", (el) => el.textContent), /0\.1\.4 -> 0\.2\.7/);
    await waitForField(page, "#infoPanel", "versions.text2", '== "0.2.7"');
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
    await page.screenshot({ path: artifact("dashboard-firmware.png"), fullPage: true });
  });

  it("shows an unplugged instrument and reconnects when it is plugged back in", async () => {
    const unplugged = (await page.evaluate(() => window.tavixDashboard.view())).max;
    await page.click("#simUnplug");
    await page.waitForSelector('#conn[data-state="disconnected"]', WAIT);
    assert.match(await page.$eval("#plotNote", (el) => el.textContent), /not connected/);
    await page.screenshot({ path: artifact("dashboard-unplugged.png") });
    await page.click("#simReplug");
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
    // The instrument kept its rate: measurements flow again, and the line
    // stops where the instrument was away.
    const count = await page.evaluate(() => window.tavixDashboard.received());
    await page.waitForFunction((n) => window.tavixDashboard.received() > n + 50, WAIT, count);
    await page.waitForFunction(() => document.getElementById("plotNote").hidden, WAIT);
    await page.click("#pause");
    const { x, y } = await plotted(page, 1);
    await page.click("#pause");
    assert.ok(hasGap(y.filter((v, i) => x[i] >= unplugged)), "a gap where the instrument was unplugged");
    assert.ok(x.every((v, i) => i === 0 || v >= x[i - 1]), "x only grows");
  });
});

describe("the page when no measurement comes and when the dashboard is gone", { skip: !BIN && "TAVIX_BIN is not set" }, () => {
  let dashboard, chromium, page;

  before(async () => {
    dashboard = await startDashboard(path.join(BIN, "tavix"), ["--sim", "dashboard", "--rate", "0"],
      { env: { TAVIX_SIM_STATE: "off" } });
    chromium = await launchBrowser();
    page = await chromium.browser.newPage();
    page.on("pageerror", (e) => { throw e; });
    await page.goto(dashboard.url, { waitUntil: "load", timeout: 30000 });
    await page.waitForSelector('#conn[data-state="connected"]', WAIT);
  });

  after(async () => {
    if (chromium) await chromium.close();
    if (dashboard) await dashboard.stop();
  });

  it("says the rate is 0 where the plot stays empty, and greys the page when the server stops", async () => {
    await page.waitForFunction(() => !document.getElementById("plotNote").hidden, WAIT);
    assert.match(await page.$eval("#plotNote", (el) => el.textContent), /the instrument's measurement rate is 0, so no measurements come/);
    assert.equal(await page.$eval("#rateInput", (el) => el.value), "0");
    assert.equal(await page.$eval("#serverGone", (el) => el.hidden), true);

    await dashboard.stop();
    await page.waitForSelector("#serverGone:not([hidden])", WAIT);
    assert.match(await page.$eval("#serverGone", (el) => el.textContent), /dashboard server does not answer .*not live/);
    const looks = await page.$eval("main", (el) => { const c = getComputedStyle(el); return { opacity: Number(c.opacity), events: c.pointerEvents }; });
    assert.ok(looks.opacity < 0.6 && looks.events === "none", JSON.stringify(looks));
    await page.screenshot({ path: artifact("dashboard-server-gone.png") });
  });
});
