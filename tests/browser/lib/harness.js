// Starts 'tavix dashboard' and a headless Chromium for the browser tests,
// and ends both again. Every wait is bounded.
"use strict";

const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");

const ROOT = path.resolve(__dirname, "../../..");
const ARTIFACTS = process.env.TAVIX_ARTIFACTS || path.join(__dirname, "..", "artifacts");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

// Starts the tool and resolves with {url, base, token, stop} once it printed
// its address. `command` and `args` start it (natively or under Wine).
function startDashboard(command, args, { timeoutMs = 30000, env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, {
      detached: true, // its own process group: ended as a whole
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...env },
    });
    let out = "", err = "", done = false;
    const timer = setTimeout(() => fail(new Error("the dashboard printed no address within " + timeoutMs + " ms")), timeoutMs);
    function fail(e) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      stop();
      reject(new Error(e.message + "\nstdout: " + out + "\nstderr: " + err));
    }
    function stop() {
      if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
      return new Promise((res) => {
        const kill = setTimeout(() => { try { process.kill(-child.pid, "SIGKILL"); } catch (e) { /* gone */ } }, 5000);
        child.once("exit", () => { clearTimeout(kill); res(); });
        try { process.kill(-child.pid, "SIGTERM"); } catch (e) { clearTimeout(kill); res(); }
      });
    }
    child.stdout.on("data", (d) => {
      out += d;
      const m = /dashboard: (http:\/\/\S+)/.exec(out);
      if (m && !done) {
        done = true;
        clearTimeout(timer);
        const url = new URL(m[1]);
        resolve({ url: m[1], base: url.origin, token: url.searchParams.get("token"), stop, output: () => out + err, child });
      }
    });
    child.stderr.on("data", (d) => { err += d; });
    child.on("error", fail);
    child.on("exit", (code) => fail(new Error("the dashboard ended with " + code)));
  });
}

async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavix-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + userDataDir, "--window-size=1400,1600"];
  // Chromium's sandbox cannot run as root; anyone else keeps it.
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args, protocolTimeout: 60000,
    timeout: 60000, defaultViewport: { width: 1400, height: 1600 } });
  return {
    browser,
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// One plain HTTP request with full control of the headers (the Host and
// Origin a browser would not let a page set). Resolves {status, body}.
function request(base, pathAndQuery, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(pathAndQuery, base);
    const req = http.request({ host: url.hostname, port: url.port, path: url.pathname + url.search, method, headers,
      timeout: 10000 }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { data += d; });
      res.on("end", () => resolve({ status: res.statusCode, body: data, headers: res.headers }));
    });
    req.on("timeout", () => req.destroy(new Error("no answer in 10 s")));
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// An Intel HEX image whose first bytes carry the version text the
// simulated instrument reports after an update.
function hexImage(version, bytes = 2048) {
  const data = Buffer.alloc(bytes, 0x5a);
  Buffer.from("TAVIXFW " + version + "\0", "latin1").copy(data, 0x100);
  const lines = [];
  for (let at = 0; at < data.length; at += 16) {
    const chunk = data.subarray(at, at + 16);
    const record = [chunk.length, (at >> 8) & 0xff, at & 0xff, 0, ...chunk];
    const sum = (0x100 - (record.reduce((a, b) => a + b, 0) & 0xff)) & 0xff;
    lines.push(":" + Buffer.from([...record, sum]).toString("hex").toUpperCase());
  }
  lines.push(":00000001FF");
  return lines.join("\n") + "\n";
}

function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// Runs scripts/wine-run.sh with these arguments and waits (bounded).
function wineRun(args, timeoutMs = 60000) {
  return spawnSync("bash", [path.join(ROOT, "scripts", "wine-run.sh"), ...args], { timeout: timeoutMs, stdio: "ignore" });
}

module.exports = { ROOT, startDashboard, launchBrowser, request, hexImage, artifact, wineRun };
