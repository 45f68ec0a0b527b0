// The dashboard page. Everything it shows comes from the tool's live feed
// (/api/events) and everything it does goes through /api/command; names are
// the neutral field names of the library's interface, and labels, units and
// scales come from the instrument profile when the tool was given one.
"use strict";

(function () {
  const token = new URLSearchParams(location.search).get("token") || "";
  const $ = (id) => document.getElementById(id);
  const SERIES = ["value1", "value2", "value3", "value4"];
  const COLOURS = ["#2463eb", "#dc2626", "#16a34a", "#9333ea"];
  const MAX_POINTS = 1200000; // hard cap of the kept window, whatever the rate
  const MAX_EVENTS = 500;

  let profile = null;
  const state = { connection: null, info: null, settings: null, positions: null, status: null, firmware: null };

  // ---- Profile: labels, units, scales, codes -----------------------------------
  function field(id) {
    return (profile && profile.fields && profile.fields[id]) || null;
  }
  function label(id) {
    const f = field(id);
    return (f && f.label) || id.slice(id.indexOf(".") + 1);
  }
  // Units the library's interface itself fixes; the profile may add others.
  const FIXED_UNITS = {
    "systemStatus.out2": "mm", "systemStatus.out3": "in", "systemStatus.out4": "cm",
    "bounds.steps": "steps",
  };
  function unit(id) {
    const f = field(id);
    return (f && f.unit) || FIXED_UNITS[id] || "";
  }
  function scaled(id, raw) {
    const f = field(id);
    return f && typeof f.scale === "number" && typeof raw === "number" ? raw * f.scale : raw;
  }
  function show(id, raw, element) {
    const f = field(id);
    let value = raw;
    if (Array.isArray(raw) && element === undefined) {
      return raw.map((v, i) => show(id, v, i)).join(", ");
    }
    if (f && f.codes && f.codes[String(raw)] !== undefined) return f.codes[String(raw)] + " (" + raw + ")";
    if (f && f.format === "date-yyyymmdd" && Number.isInteger(raw) && raw > 10000000) {
      const s = String(raw);
      return s.slice(0, 4) + "-" + s.slice(4, 6) + "-" + s.slice(6, 8);
    }
    value = scaled(id, raw);
    if (typeof value === "number" && f && Number.isInteger(f.decimals) && f.decimals >= 0) value = value.toFixed(f.decimals);
    if (typeof value === "boolean") value = value ? "yes" : "no";
    if (value === null || value === undefined) return "—";
    const u = unit(id);
    return String(value) + (u ? " " + u : "");
  }
  function role(name) {
    return (profile && profile.roles && profile.roles[name]) || "";
  }

  // ---- Messages -------------------------------------------------------------------
  function notify(text, kind, title) {
    const box = document.createElement("div");
    box.className = "message" + (kind ? " " + kind : "");
    if (title) {
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = title;
      box.appendChild(name);
    }
    box.appendChild(document.createTextNode(text));
    $("messages").appendChild(box);
    setTimeout(() => box.remove(), kind === "ok" ? 3000 : 9000);
    while ($("messages").children.length > 5) $("messages").firstChild.remove();
  }
  function showError(body, fallback) {
    const e = body && body.error;
    if (!e) return notify(fallback || "the request failed");
    notify((e.message || fallback || "failed") + (e.deviceText ? " — instrument: \"" + e.deviceText + "\"" : ""), "",
      e.name ? e.name + " (" + e.status + ")" : "refused");
  }

  // ---- Requests -------------------------------------------------------------------
  async function post(path, body, contentType) {
    let response, json = null;
    try {
      response = await fetch(path, {
        method: "POST",
        headers: { "Content-Type": contentType || "application/json", "X-Tavix-Token": token },
        body: typeof body === "string" || body instanceof Blob || body instanceof ArrayBuffer ? body : JSON.stringify(body),
      });
      json = await response.json().catch(() => null);
    } catch (e) {
      notify("the dashboard did not answer (" + e.message + ")");
      return null;
    }
    if (!response.ok) {
      showError(json, path + ": HTTP " + response.status);
      return null;
    }
    return json || {};
  }
  function command(body) { return post("/api/command", body); }

  // ---- Plot -----------------------------------------------------------------------
  // The kept window: host time in seconds and the four values, oldest first,
  // from `head` on (compacted now and then).
  const kept = { t: [], v: [[], [], [], []], head: 0 };
  let windowSeconds = 10;
  let paused = false;
  let received = 0;
  let rateWindow = [];
  let plot = null;
  const visible = [true, true, true, false];

  function keep(t, values) {
    kept.t.push(t);
    for (let i = 0; i < 4; ++i) kept.v[i].push(values[i]);
  }
  function trim(now) {
    const from = now - windowSeconds;
    let h = kept.head;
    while (h < kept.t.length && (kept.t[h] < from || kept.t.length - h > MAX_POINTS)) ++h;
    kept.head = h;
    if (kept.head > 65536 && kept.head > kept.t.length / 2) {
      kept.t = kept.t.slice(kept.head);
      for (let i = 0; i < 4; ++i) kept.v[i] = kept.v[i].slice(kept.head);
      kept.head = 0;
    }
  }

  // Down to the screen: per pixel column the first, smallest and largest
  // value, so peaks stay visible at any rate.
  function decimated(width) {
    const n = kept.t.length - kept.head;
    const xs = [], ys = [[], [], [], []];
    if (n <= 0) return [xs, ...ys];
    if (n <= width * 3) {
      return [kept.t.slice(kept.head), ...kept.v.map((v) => v.slice(kept.head))];
    }
    const t0 = kept.t[kept.head], t1 = kept.t[kept.t.length - 1];
    const span = Math.max(t1 - t0, 1e-9);
    let i = kept.head;
    for (let b = 0; b < width && i < kept.t.length; ++b) {
      const end = t0 + (span * (b + 1)) / width;
      const start = i;
      const lo = [Infinity, Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity, -Infinity];
      const loAt = [i, i, i, i], hiAt = [i, i, i, i];
      while (i < kept.t.length && (kept.t[i] <= end || b === width - 1)) {
        for (let s = 0; s < 4; ++s) {
          const v = kept.v[s][i];
          if (v < lo[s]) { lo[s] = v; loAt[s] = i; }
          if (v > hi[s]) { hi[s] = v; hiAt[s] = i; }
        }
        ++i;
      }
      if (i === start) continue;
      const mid = kept.t[start] + (kept.t[i - 1] - kept.t[start]) / 2;
      xs.push(kept.t[start], mid);
      for (let s = 0; s < 4; ++s) {
        const first = loAt[s] <= hiAt[s];
        ys[s].push(first ? lo[s] : hi[s], first ? hi[s] : lo[s]);
      }
    }
    return [xs, ...ys];
  }

  function makePlot() {
    const el = $("plot");
    const series = [{ label: "time" }];
    SERIES.forEach((name, i) => {
      const id = "measurement." + name;
      const u = unit(id);
      series.push({ label: label(id) + (u ? " [" + u + "]" : ""), stroke: COLOURS[i], width: 1.25, show: visible[i],
        points: { show: false } });
    });
    if (plot) plot.destroy();
    plot = new uPlot({
      width: Math.max(el.clientWidth, 300), height: 320, series,
      scales: { x: { time: true } }, legend: { live: false }, axes: [{}, { size: 80 }],
      cursor: { drag: { x: false, y: false } },
    }, [[], [], [], [], []], el);
    const toggles = $("seriesToggles");
    toggles.textContent = "";
    SERIES.forEach((name, i) => {
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = visible[i];
      box.id = "show-" + name;
      box.addEventListener("change", () => { visible[i] = box.checked; plot.setSeries(i + 1, { show: box.checked }); });
      const l = document.createElement("label");
      l.appendChild(box);
      l.appendChild(document.createTextNode(" " + label("measurement." + name)));
      toggles.appendChild(l);
    });
  }

  let drawPending = false, lastDraw = 0;
  function requestDraw() {
    if (drawPending || paused) return;
    drawPending = true;
    requestAnimationFrame(function frame(now) {
      // At most ten pictures a second: enough for the eye, cheap at any rate.
      if (now - lastDraw < 100) return requestAnimationFrame(frame);
      lastDraw = now;
      drawPending = false;
      if (!plot) return;
      trim(Date.now() / 1000);
      plot.setData(decimated(Math.max(plot.width, 100)));
    });
  }

  function onMeasurements(batch) {
    const n = batch.timeStamp.length;
    if (!n) return;
    // The batch spans the time since the previous one; its measurements
    // are spread evenly over it.
    const from = batch.since / 1000, to = batch.hostTime / 1000;
    const step = n > 1 ? (to - from) / n : 0;
    const values = SERIES.map((name) => batch[name]);
    const scales = SERIES.map((name) => { const f = field("measurement." + name); return f && typeof f.scale === "number" ? f.scale : 1; });
    for (let k = 0; k < n; ++k) {
      keep(n > 1 ? from + step * (k + 1) : to, [values[0][k] * scales[0], values[1][k] * scales[1], values[2][k] * scales[2], values[3][k] * scales[3]]);
    }
    received += n;
    rateWindow.push([to, n]);
    while (rateWindow.length && rateWindow[0][0] < to - 2) rateWindow.shift();
    if (recording) $("recordInfo").textContent = "recording: " + (received - recordFirst) + " measurements";
    requestDraw();
  }
  setInterval(() => {
    $("mcount").textContent = received;
    const total = rateWindow.reduce((a, b) => a + b[1], 0);
    const span = rateWindow.length > 1 ? rateWindow[rateWindow.length - 1][0] - rateWindow[0][0] : 0;
    $("mrate").textContent = span > 0.2 ? Math.round(total / (span + 0.05)) : 0;
  }, 500);

  // ---- Recording ------------------------------------------------------------------
  // The server records, with the tool's recorder in the form of
  // 'tavix record --csv' (metadata, the state at the start, measurements and
  // events as typed rows); the page starts it, stops it and downloads it.
  let recording = false, recordStart = null, recordFirst = 0;
  $("recordBtn").addEventListener("click", async () => {
    const button = $("recordBtn");
    button.disabled = true;
    try {
      if (!recording) {
        if (!(await command({ command: "recordStart" }))) return;
        recording = true;
        recordStart = new Date();
        recordFirst = received;
        button.textContent = "Stop and download";
        $("recordInfo").textContent = "recording";
        return;
      }
      const done = await command({ command: "recordStop" });
      recording = false;
      button.textContent = "Record CSV";
      if (!done) {
        $("recordInfo").textContent = "no recording saved";
        return;
      }
      const blob = new Blob([done.recording || ""], { type: "text/csv" });
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = "tavix-" + ((state.info && state.info.serial) || "measurements") + "-" +
        recordStart.toISOString().replace(/[:.]/g, "-") + ".csv";
      document.body.appendChild(a);
      a.click();
      setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
      $("recordInfo").textContent = done.measurements + " measurements and " + done.events + " events saved";
    } finally {
      button.disabled = false;
    }
  });

  // ---- Panels ---------------------------------------------------------------------
  function fields(dl, entries) {
    dl.textContent = "";
    for (const [name, value, key, raw] of entries) {
      const dt = document.createElement("dt");
      dt.textContent = name;
      const dd = document.createElement("dd");
      dd.textContent = value;
      if (key) dd.dataset.field = key;
      if (raw !== undefined) dd.dataset.raw = JSON.stringify(raw);
      dl.append(dt, dd);
    }
  }

  function renderConnection() {
    const c = state.connection;
    if (!c) return;
    const badge = $("conn");
    badge.dataset.state = c.state;
    badge.textContent = c.state === "connected" ? "connected " + c.serial : c.state;
    badge.className = "badge " + (c.state === "connected" ? "ok" : c.state === "searching" ? "warn" : "bad");
    $("connMessage").textContent = c.state === "connected" ? "" : c.message;
    document.body.classList.toggle("disconnected", c.state !== "connected");
  }

  function renderInfo() {
    const i = state.info;
    if (!i) return;
    const v = i.versions || {};
    fields($("infoFields"), [
      ["Serial", i.serial, "serial"],
      ["Firmware (text2)", v.text2, "versions.text2", v.text2],
      ["text0", v.text0 || ""], ["text1", v.text1 || ""], ["text3", v.text3 || ""],
      ["Controller serial", (i.identity || {}).controllerSerial || ""],
      ["Plug-in serials", ((i.identity || {}).pluginSerials || []).join(", ") || "none"],
      ["Library", i.library, "library"],
      ["Profile", (profile && profile.name) || "none (neutral field names)"],
    ]);
    const b = i.bounds;
    if (b) {
      $("boundsText").textContent = "0 to " + b.steps + " steps; " + b.unit0First + " to " + b.unit0Second + " mm";
      $("moveStep").max = b.steps;
    }
    const np = i.numberOfProbes || {};
    $("probeCount").textContent = (np.count || 0) + " plugged in" +
      (np.flag1 ? " · " + label("numberOfProbes.flag1") : "") + (np.flag2 ? " · " + label("numberOfProbes.flag2") : "");
    renderProbes();
  }

  function probeSettings(index) {
    // Per-probe elements of the settings table (two elements: probes 1 and 2).
    const s = state.settings;
    if (!s) return [];
    const out = [];
    for (const name of ["setting2", "setting3", "setting4", "setting5"]) {
      if (Array.isArray(s[name]) && index < s[name].length) {
        const f = field("settings." + name);
        const elementLabel = label("settings." + name) +
          (f && Array.isArray(f.elements) && f.elements[index] ? " (" + f.elements[index] + ")" : "[" + index + "]");
        out.push([elementLabel, show("settings." + name, s[name][index], index)]);
      }
    }
    return out;
  }

  function renderProbes() {
    const box = $("probes");
    const probes = (state.info && state.info.probes) || [];
    box.textContent = "";
    for (const p of probes) {
      const card = document.createElement("div");
      card.className = "probe";
      card.id = "probe-" + p.number;
      const title = document.createElement("h3");
      title.textContent = "Probe " + p.number;
      title.style.margin = "2px 0";
      title.style.fontSize = "14px";
      const dl = document.createElement("dl");
      dl.className = "fields";
      fields(dl, [
        ["Serial", p.serial || "—"],
        ["Service date", p.serviceDate || (p.serviceDateValues || []).join(" ") || "—"],
        [label("probe.gain"), show("probe.gain", p.gain), "probe.gain", p.gain],
        [label("probe.temperature1"), show("probe.temperature1", p.temperature1), "probe.temperature1"],
        [label("probe.temperature2"), show("probe.temperature2", p.temperature2), "probe.temperature2"],
        ...probeSettings(p.number - 1),
      ]);
      const row = (labelText, input, button, send) => {
        const r = document.createElement("div");
        r.className = "row";
        const l = document.createElement("label");
        l.textContent = labelText + " ";
        l.appendChild(input);
        button.type = "button";
        button.addEventListener("click", send);
        r.append(l, button);
        return r;
      };
      const gain = Object.assign(document.createElement("input"), { type: "number", min: 0, max: 255, step: 1, value: p.gain == null ? 0 : p.gain });
      gain.className = "gain-input";
      const gainBtn = Object.assign(document.createElement("button"), { textContent: "Set gain", className: "gain-set" });
      const mic = Object.assign(document.createElement("input"), { type: "number", min: 0, max: 255, step: 1, value: 0 });
      const micBtn = Object.assign(document.createElement("button"), { textContent: "Set mic response" });
      const heat = Object.assign(document.createElement("input"), { type: "number", step: "any", value: p.temperature1 || 0 });
      const heatBtn = Object.assign(document.createElement("button"), { textContent: "Set heater" });
      card.append(title, dl,
        row(label("probe.gain"), gain, gainBtn, async () => {
          const r = await command({ command: "gain", probe: p.number, gain: Number(gain.value) });
          if (r) notify("probe " + p.number + ": gain now " + r.probe.gain, "ok");
        }),
        row(label("probe.micResponse"), mic, micBtn, async () => {
          const r = await command({ command: "mic", probe: p.number, response: Number(mic.value) });
          if (r) notify("probe " + p.number + ": mic response set", "ok");
        }),
        row(label("probe.temperature1"), heat, heatBtn, async () => {
          const r = await command({ command: "heater", probe: p.number, temperature: Number(heat.value) });
          if (r) notify("probe " + p.number + ": heater set", "ok");
        }));
      box.appendChild(card);
    }
    if (!probes.length) box.textContent = "no probes";
  }

  function renderSettings() {
    const s = state.settings;
    if (!s) return;
    const table = $("settingsTable");
    table.textContent = "";
    const head = table.insertRow();
    for (const h of ["Field", "Label", "Value", ""]) head.appendChild(Object.assign(document.createElement("th"), { textContent: h }));
    for (let n = 0; n < 8; ++n) {
      const name = "setting" + n, id = "settings." + name;
      const row = table.insertRow();
      row.insertCell().textContent = name;
      row.insertCell().textContent = field(id) && field(id).label ? field(id).label : "";
      const value = row.insertCell();
      value.textContent = show(id, s[name]);
      value.dataset.field = id;
      const reset = Object.assign(document.createElement("button"), { type: "button", textContent: "Reset" });
      reset.addEventListener("click", async () => {
        if (await command({ command: "reset", what: "setting", setting: n })) notify(name + " reset", "ok");
      });
      row.insertCell().appendChild(reset);
    }
    $("rateShown").textContent = "instrument: " + label("settings.setting0") + " " + show("settings.setting0", s.setting0) +
      " · " + label("settings.setting1") + " " + show("settings.setting1", s.setting1);
    renderProbes();
  }

  function renderPositions() {
    const p = state.positions;
    if (!p) return;
    $("positionSetSel").value = String(p.selectedPositionSet);
    const table = $("positionsTable");
    table.textContent = "";
    for (const set of p.positionSets || []) {
      const row = table.insertRow();
      row.insertCell().textContent = "set " + set.set + (set.set === p.selectedPositionSet ? " *" : "");
      row.insertCell().textContent = set.steps.join("  ") + " steps";
    }
    fillPositions();
  }
  function fillPositions() {
    const p = state.positions;
    const set = Number($("movePositionSet").value);
    const entry = p && (p.positionSets || []).find((s) => s.set === set);
    const sel = $("movePosition");
    const was = sel.value;
    sel.textContent = "";
    const count = entry ? entry.steps.length : set;
    for (let i = 0; i < count; ++i) {
      sel.appendChild(Object.assign(document.createElement("option"), {
        value: i, textContent: i + (entry ? " (" + entry.steps[i] + " steps)" : ""),
      }));
    }
    if (was && Number(was) < count) sel.value = was;
  }
  $("movePositionSet").addEventListener("change", fillPositions);

  function renderStatus() {
    const st = state.status;
    if (!st) return;
    const out = st.systemStatus || {};
    const entries = [];
    for (let n = 1; n <= 9; ++n) {
      const id = "systemStatus.out" + n;
      entries.push([label(id), show(id, out["out" + n]), id, out["out" + n]]);
    }
    if (st.readiness) entries.push([label("readiness.ready"), show("readiness.ready", st.readiness.ready) +
      (st.readiness.ready ? "" : " (" + label("readiness.detail") + " " + show("readiness.detail", st.readiness.detail) + ")"), "readiness.ready"]);
    if (st.clock) entries.push([label("clock.timeStamp"), show("clock.timeStamp", st.clock.timeStamp), "clock.timeStamp"]);
    fields($("statusFields"), entries);
    const movingField = role("moving");
    const badge = $("calState");
    if (movingField && movingField.startsWith("systemStatus.")) {
      const moving = out[movingField.slice(13)];
      badge.textContent = moving ? "moving" : "at rest";
      badge.className = "badge " + (moving ? "warn" : "ok");
    } else {
      badge.textContent = "status " + new Date(st.hostTime).toLocaleTimeString();
      badge.className = "badge";
    }
    badge.dataset.updated = st.hostTime;
  }

  function renderFirmware() {
    const f = state.firmware;
    if (!f) return;
    $("fwState").textContent = f.state;
    $("fwState").className = "badge " + (f.state === "done" ? "ok" : f.state === "failed" ? "bad" : f.state === "idle" ? "" : "warn");
    $("fwProgress").value = f.progress || 0;
    $("fwMessage").textContent = f.message || "";
    $("fwUpload").disabled = !["idle", "done", "failed"].includes(f.state);
  }

  const EVENT_TYPE_IDS = { SETTINGS: 0, CLASS2_SUB0: 1, CLASS2_SUB1: 2, CLASS3_SUB0: 3, CLASS3_SUB1: 4, PROBE_DETAILS: 5, PROBE: 6 };
  function onEvent(e) {
    const list = $("events");
    const li = document.createElement("li");
    const typeField = field("event.type");
    const typeName = typeField && typeField.codes && typeField.codes[String(e.type)] ? typeField.codes[String(e.type)] + " (" + e.typeName + ")" : e.typeName;
    const when = new Date(e.hostTime).toLocaleTimeString() + " · " + label("event.timeStamp") + " " + e.timeStamp;
    let detail = "";
    if (e.probe !== undefined) detail += " probe " + e.probe;
    if (e.serial) detail += " serial " + e.serial;
    if (e.values) detail += " values " + e.values.join(", ");
    if (e.data) detail += " data " + e.data.slice(0, 64) + (e.data.length > 64 ? "…" : "");
    li.append(Object.assign(document.createElement("span"), { className: "type", textContent: typeName }),
      document.createTextNode(when + " ·" + detail));
    li.dataset.type = e.typeName;
    list.prepend(li);
    while (list.children.length > MAX_EVENTS) list.lastChild.remove();
    void EVENT_TYPE_IDS;
  }
  $("eventsClear").addEventListener("click", () => { $("events").textContent = ""; });

  // ---- Controls -------------------------------------------------------------------
  const act = (id, body, done) => $(id).addEventListener("click", async () => {
    const r = await command(typeof body === "function" ? body() : body);
    if (r) notify(done, "ok");
  });
  act("moveLengthBtn", () => ({ command: "move", length: Number($("moveLength").value), unit: $("moveUnit").value }), "moving");
  act("moveStepBtn", () => ({ command: "move", step: Number($("moveStep").value) }), "moving");
  act("movePositionBtn", () => ({ command: "move", position: Number($("movePosition").value), positionSet: Number($("movePositionSet").value) }), "moving");
  act("abortBtn", { command: "abort" }, "aborted");
  act("tuneBtn", { command: "tune" }, "tuning");
  act("positionSetBtn", () => ({ command: "positionSet", positionSet: Number($("positionSetSel").value) }), "position set selected");
  act("rateSet", () => ({ command: "rate", rate: Number($("rateInput").value) }), "rate set");
  act("resetPreamp", { command: "reset", what: "preamp" }, "preamps reset");
  act("resetDefaults", { command: "reset", what: "defaults" }, "defaults restored");
  act("refreshBtn", { command: "refresh" }, "read again");
  $("window").addEventListener("change", () => { windowSeconds = Number($("window").value); requestDraw(); });
  $("pause").addEventListener("click", () => {
    paused = !paused;
    $("pause").textContent = paused ? "Resume" : "Pause";
    if (!paused) requestDraw();
  });
  $("simUnplug").addEventListener("click", () => post("/api/sim", { action: "unplug" }));
  $("simReplug").addEventListener("click", () => post("/api/sim", { action: "replug" }));

  $("fwUpload").addEventListener("click", async () => {
    const file = $("fwFile").files[0];
    if (!file) return notify("choose a HEX file first");
    $("fwMessage").textContent = "checking " + file.name;
    const text = await file.text().catch(() => null);
    if (text === null) return notify("cannot read " + file.name);
    const r = await post("/api/firmware?name=" + encodeURIComponent(file.name), text, "text/plain");
    if (!r) {
      $("fwState").textContent = "refused";
      $("fwState").className = "badge bad";
      $("fwMessage").textContent = document.querySelector("#messages .message:last-child")?.textContent || "refused";
    }
  });

  // ---- The live feed ---------------------------------------------------------------
  const renderers = {
    connection: renderConnection, info: renderInfo, settings: renderSettings, positions: renderPositions,
    status: renderStatus, firmware: renderFirmware,
  };
  let feedUp = false;
  function openFeed() {
    const feed = new EventSource("/api/events?token=" + encodeURIComponent(token));
    for (const kind of Object.keys(renderers)) {
      feed.addEventListener(kind, (m) => { state[kind] = JSON.parse(m.data); renderers[kind](); });
    }
    feed.addEventListener("measurements", (m) => onMeasurements(JSON.parse(m.data)));
    feed.addEventListener("event", (m) => onEvent(JSON.parse(m.data)));
    feed.onopen = () => { feedUp = true; document.body.dataset.feed = "open"; };
    feed.onerror = () => {
      // The browser tries again by itself; the page says so meanwhile.
      if (feedUp) notify("lost the dashboard's feed; trying again");
      feedUp = false;
      document.body.dataset.feed = "lost";
      $("conn").textContent = "no dashboard";
      $("conn").className = "badge bad";
    };
  }

  async function start() {
    try {
      const r = await fetch("/api/profile", { headers: { "X-Tavix-Token": token } });
      profile = r.ok ? await r.json() : null;
    } catch (e) {
      profile = null;
    }
    $("profileName").textContent = profile && profile.name ? "profile: " + profile.name : "neutral field names (no profile)";
    try {
      const s = await (await fetch("/api/state", { headers: { "X-Tavix-Token": token } })).json();
      $("simPanel").hidden = !s.simulator;
    } catch (e) { /* the feed reports the state anyway */ }
    makePlot();
    window.addEventListener("resize", () => { if (plot) plot.setSize({ width: Math.max($("plot").clientWidth, 300), height: 320 }); });
    openFeed();
    // For people and tests who look at the page from its console.
    window.tavixDashboard = { plotData: () => (plot ? plot.data : null), received: () => received, kept: () => kept.t.length - kept.head };
    document.body.dataset.ready = "yes";
  }
  start();
})();
