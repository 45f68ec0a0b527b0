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
  // The kept points, oldest first from `head` on (compacted now and then): x
  // is the instrument's time stamp (in seconds when the profile gives the
  // stamp's unit, else in the instrument's own counts), `stamp` the stamp as
  // sent, `host` when the batch reached the tool (ms since 1970). A point
  // whose values are null is a gap: the line stops there.
  const kept = { x: [], stamp: [], host: [], v: [[], [], [], []], head: 0 };
  const STAMP_UNITS = { "ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1 };
  let windowSeconds = 10;
  let paused = false;
  let received = 0;
  let rateWindow = [];
  let plot = null;
  const visible = [true, true, true, false];
  let gapPending = false; // the stream broke (unplugged, rate 0): the next point starts a new line
  let xOffset = 0;        // added when the instrument's clock starts again from a smaller stamp
  let typicalStep = 0;    // the usual distance of two measurements on x
  let view = null;        // the zoomed window {min, max} on x; null follows the newest
  let shown = { stamp: [], host: [] }; // per plotted point: its stamp and host time (legend, tooltip)

  function stampSeconds() { return STAMP_UNITS[unit("measurement.timeStamp")] || 0; }
  function xTitle() {
    return stampSeconds() ? "instrument time [s]" : label("measurement.timeStamp") + " (instrument)";
  }
  function keepGap() {
    const last = kept.x.length - 1;
    if (last < kept.head || kept.v[0][last] === null) return;
    kept.x.push(kept.x[last]); kept.stamp.push(null); kept.host.push(kept.host[last]);
    for (let i = 0; i < 4; ++i) kept.v[i].push(null);
  }
  function markGap() { gapPending = true; }
  function keep(stamp, host, values) {
    const scale = stampSeconds() || 1;
    let x = stamp * scale + xOffset;
    const last = kept.x.length - 1;
    if (last >= kept.head) {
      const lastX = kept.x[last];
      if (x < lastX) { // the instrument's clock started again
        xOffset += lastX - x + (typicalStep || scale);
        x = stamp * scale + xOffset;
        gapPending = true;
      } else if (typicalStep > 0 && x - lastX > 50 * typicalStep) {
        gapPending = true; // the stream paused
      }
      if (gapPending) keepGap();
    }
    gapPending = false;
    kept.x.push(x); kept.stamp.push(stamp); kept.host.push(host);
    for (let i = 0; i < 4; ++i) kept.v[i].push(values[i]);
  }
  function trim(now) {
    const follow = !view && !paused; // what is looked at stays (up to the hard cap)
    const from = now - windowSeconds * 1000;
    let h = kept.head;
    while (h < kept.x.length && ((follow && kept.host[h] < from) || kept.x.length - h > MAX_POINTS)) ++h;
    kept.head = h;
    if (kept.head > 65536 && kept.head > kept.x.length / 2) {
      for (const k of ["x", "stamp", "host"]) kept[k] = kept[k].slice(kept.head);
      for (let i = 0; i < 4; ++i) kept.v[i] = kept.v[i].slice(kept.head);
      kept.head = 0;
    }
  }
  // The first index from head on whose x is at least `x`.
  function indexOf(x) {
    let lo = kept.head, hi = kept.x.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (kept.x[mid] < x) lo = mid + 1; else hi = mid; }
    return lo;
  }

  // Down to the screen: per pixel column the first and last point, each
  // series' smallest and largest value among them, so peaks stay visible
  // at any rate; gaps stay gaps. Every plotted x is a kept point's.
  function decimated(from, to, width) {
    const xs = [], ys = [[], [], [], []], st = [], ho = [];
    const push = (x, k, vals) => { xs.push(x); st.push(kept.stamp[k]); ho.push(kept.host[k]); for (let s = 0; s < 4; ++s) ys[s].push(vals[s]); };
    if (to - from <= width * 3) {
      for (let k = from; k < to; ++k) push(kept.x[k], k, [kept.v[0][k], kept.v[1][k], kept.v[2][k], kept.v[3][k]]);
    } else {
      const t0 = kept.x[from], span = Math.max(kept.x[to - 1] - t0, 1e-12);
      let i = from;
      while (i < to) {
        if (kept.v[0][i] === null) { push(kept.x[i], i, [null, null, null, null]); ++i; continue; }
        const b = Math.min(Math.floor(((kept.x[i] - t0) * width) / span), width - 1);
        const end = t0 + (span * (b + 1)) / width;
        const start = i;
        const lo = [Infinity, Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity, -Infinity];
        const loAt = [i, i, i, i], hiAt = [i, i, i, i];
        while (i < to && kept.v[0][i] !== null && (kept.x[i] <= end || b === width - 1)) {
          for (let s = 0; s < 4; ++s) {
            const v = kept.v[s][i];
            if (v < lo[s]) { lo[s] = v; loAt[s] = i; }
            if (v > hi[s]) { hi[s] = v; hiAt[s] = i; }
          }
          ++i;
        }
        const firstLo = [0, 1, 2, 3].map((s) => loAt[s] <= hiAt[s]);
        push(kept.x[start], start, firstLo.map((f, s) => (f ? lo[s] : hi[s])));
        if (i - 1 > start) push(kept.x[i - 1], i - 1, firstLo.map((f, s) => (f ? hi[s] : lo[s])));
      }
    }
    shown = { stamp: st, host: ho };
    return [xs, ...ys];
  }

  // The y axis carries the units of the series shown.
  function yTitle() {
    const units = [];
    SERIES.forEach((name, i) => { const u = unit("measurement." + name); if (visible[i] && u && !units.includes(u)) units.push(u); });
    return units.length ? units.join(", ") : "value";
  }
  function hostText(ms) {
    if (typeof ms !== "number") return "";
    const d = new Date(ms);
    return d.toLocaleTimeString([], { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0");
  }

  let ownScale = false; // the page's own setScale, not the user's
  function makePlot() {
    const el = $("plot");
    const series = [{
      label: xTitle(),
      value: (u, v, si, idx) => {
        if (idx == null || v == null) return "—";
        const s = shown.stamp[idx];
        return (stampSeconds() ? v.toFixed(6) + " s" : String(s)) + " · host " + hostText(shown.host[idx]);
      },
    }];
    SERIES.forEach((name, i) => {
      const id = "measurement." + name;
      const u = unit(id);
      series.push({ label: label(id) + (u ? " [" + u + "]" : ""), stroke: COLOURS[i], width: 1.25, show: visible[i],
        points: { show: false }, spanGaps: false });
    });
    if (plot) plot.destroy();
    plot = new uPlot({
      width: Math.max(el.clientWidth, 300), height: 320, series,
      scales: { x: { time: false } },
      legend: { live: true },
      axes: [{ label: xTitle(), values: (u, ticks) => ticks.map((t) => (stampSeconds() ? t.toFixed(Math.max(0, -Math.floor(Math.log10(Math.max((u.scales.x.max - u.scales.x.min) / 8, 1e-9))))) : String(t))) },
        { size: 80, label: yTitle() }],
      cursor: { drag: { x: true, y: false, setScale: true },
        bind: { mousedown: (u, targ, handler) => (e) => { if (e.shiftKey) { startPan(e); return null; } return handler(e); } } },
      hooks: { setScale: [(u, key) => {
        if (key !== "x" || ownScale || u.scales.x.min == null) return;
        view = { min: u.scales.x.min, max: u.scales.x.max }; // the user zoomed
        zoomChanged();
      }] },
    }, [[], [], [], [], []], el);
    plot.over.addEventListener("wheel", (e) => {
      e.preventDefault();
      const cur = currentRange();
      if (!cur) return;
      const at = plot.posToVal(e.offsetX, "x"), f = e.deltaY < 0 ? 0.8 : 1.25;
      setView({ min: at - (at - cur.min) * f, max: at + (cur.max - at) * f });
    }, { passive: false });
    const toggles = $("seriesToggles");
    toggles.textContent = "";
    SERIES.forEach((name, i) => {
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = visible[i];
      box.id = "show-" + name;
      box.addEventListener("change", () => {
        visible[i] = box.checked;
        plot.axes[1].label = yTitle();
        plot.setSeries(i + 1, { show: box.checked });
        draw();
      });
      const l = document.createElement("label");
      l.appendChild(box);
      l.appendChild(document.createTextNode(" " + label("measurement." + name)));
      toggles.appendChild(l);
    });
  }

  function currentRange() {
    if (view) return view;
    if (!plot || plot.scales.x.min == null) return null;
    return { min: plot.scales.x.min, max: plot.scales.x.max };
  }
  function setView(v) {
    if (!(v.max > v.min)) return;
    view = v;
    zoomChanged();
    draw();
  }
  function zoomChanged() {
    $("zoomReset").disabled = !view;
    $("plot").dataset.zoomed = view ? "yes" : "no";
  }
  function startPan(e) {
    const cur = currentRange();
    if (!cur) return;
    const x0 = e.clientX, perPixel = (cur.max - cur.min) / plot.over.clientWidth;
    const move = (m) => { const d = (m.clientX - x0) * perPixel; setView({ min: cur.min - d, max: cur.max - d }); };
    const up = () => { document.removeEventListener("mousemove", move); document.removeEventListener("mouseup", up); };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
  }
  function pan(fraction) {
    const cur = currentRange();
    if (cur) { const d = (cur.max - cur.min) * fraction; setView({ min: cur.min + d, max: cur.max + d }); }
  }

  function draw() {
    if (!plot) return;
    trim(Date.now());
    let from = kept.head, to = kept.x.length;
    if (view) { from = Math.max(indexOf(view.min) - 1, kept.head); to = Math.min(indexOf(view.max) + 1, kept.x.length); }
    const data = decimated(from, to, Math.max(plot.width, 100));
    ownScale = true;
    try {
      plot.batch(() => {
        plot.setData(data, true);
        if (view) plot.setScale("x", view);
      });
    } finally {
      ownScale = false;
    }
  }
  let drawPending = false, lastDraw = 0;
  function requestDraw() {
    if (drawPending || paused) return;
    drawPending = true;
    requestAnimationFrame(function frame(now) {
      // A picture asked for before a pause is not drawn: paused, the plot stays as it was.
      if (paused) { drawPending = false; return; }
      // At most ten pictures a second: enough for the eye, cheap at any rate.
      if (now - lastDraw < 100) return requestAnimationFrame(frame);
      lastDraw = now;
      drawPending = false;
      draw();
    });
  }

  function onMeasurements(batch) {
    const n = batch.timeStamp.length;
    if (!n) return;
    const values = SERIES.map((name) => batch[name]);
    const scales = SERIES.map((name) => { const f = field("measurement." + name); return f && typeof f.scale === "number" ? f.scale : 1; });
    const scale = stampSeconds() || 1;
    if (n > 1) {
      const step = ((batch.timeStamp[n - 1] - batch.timeStamp[0]) * scale) / (n - 1);
      if (step > 0) typicalStep = typicalStep ? Math.min(typicalStep * 1.5, (typicalStep * 7 + step) / 8) : step;
    }
    for (let k = 0; k < n; ++k) {
      keep(batch.timeStamp[k], batch.hostTime, [values[0][k] * scales[0], values[1][k] * scales[1], values[2][k] * scales[2], values[3][k] * scales[3]]);
    }
    received += n;
    lastMeasurementSeen = Date.now();
    rateWindow.push([batch.hostTime / 1000, n]);
    while (rateWindow.length && rateWindow[0][0] < batch.hostTime / 1000 - 2) rateWindow.shift();
    if (recording) $("recordInfo").textContent = "recording: " + (received - recordFirst) + " measurements";
    renderPlotNote();
    requestDraw();
  }
  setInterval(() => {
    $("mcount").textContent = received;
    const total = rateWindow.reduce((a, b) => a + b[1], 0);
    const span = rateWindow.length > 1 ? rateWindow[rateWindow.length - 1][0] - rateWindow[0][0] : 0;
    $("mrate").textContent = span > 0.2 ? Math.round(total / (span + 0.05)) : 0;
    renderPlotNote();
  }, 500);

  // Why the plot shows nothing new, in the command line's words.
  let lastMeasurementSeen = Date.now(); // the page's own clock: the host's may be another machine's
  let connectedSince = Date.now();
  function instrumentRate() {
    const f = role("rate");
    if (!f || !f.startsWith("settings.") || !state.settings) return null;
    const v = state.settings[f.slice(9)];
    return typeof v === "number" ? v : null;
  }
  function renderPlotNote() {
    const note = $("plotNote");
    const c = state.connection;
    let text = "";
    if (c && c.state !== "connected") text = "the instrument is not connected (" + c.state + "): the plot resumes when it is back";
    else if (instrumentRate() === 0) text = "the instrument's measurement rate is 0, so no measurements come; set a rate above 0 to start the stream";
    else if (c && feedUp && Date.now() - Math.max(lastMeasurementSeen, connectedSince) > 5000) {
      text = "no measurement for " + Math.round((Date.now() - Math.max(lastMeasurementSeen, connectedSince)) / 1000) +
        " s: the measurement stream seems stopped";
    }
    note.textContent = text;
    note.hidden = !text;
  }

  // ---- Export of the visible window ------------------------------------------------
  function download(blob, name) {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
  }
  function exportName(ext) {
    return "tavix-" + ((state.info && state.info.serial) || "measurements") + "-plot-" +
      new Date().toISOString().replace(/[:.]/g, "-") + "." + ext;
  }
  function visibleCsv() {
    const r = currentRange();
    const u = (id) => (unit(id) ? " [" + unit(id) + "]" : "");
    const lines = ["# visible window of the plot: " + xTitle() + " " + (r ? r.min + " to " + r.max : "none") +
      "; serial " + ((state.info && state.info.serial) || "") + "; profile " + ((profile && profile.name) || "none")];
    lines.push(["timeStamp" + u("measurement.timeStamp"), "hostTime [UTC]", ...SERIES.map((n) => n + u("measurement." + n))].join(","));
    if (r) {
      for (let k = indexOf(r.min); k < kept.x.length && kept.x[k] <= r.max; ++k) {
        if (kept.v[0][k] === null) continue;
        lines.push([kept.stamp[k], new Date(kept.host[k]).toISOString(), kept.v[0][k], kept.v[1][k], kept.v[2][k], kept.v[3][k]].join(","));
      }
    }
    return lines.join("\r\n") + "\r\n";
  }
  $("exportCsv").addEventListener("click", () => download(new Blob([visibleCsv()], { type: "text/csv" }), exportName("csv")));
  $("exportPng").addEventListener("click", () => {
    if (!plot) return;
    plot.ctx.canvas.toBlob((blob) => { if (blob) download(blob, exportName("png")); }, "image/png");
  });
  $("zoomReset").addEventListener("click", () => { view = null; zoomChanged(); draw(); });
  $("panLeft").addEventListener("click", () => pan(-0.25));
  $("panRight").addEventListener("click", () => pan(0.25));

  // ---- Recording ------------------------------------------------------------------
  // The server records, with the tool's recorder in the form of
  // 'tavix record --csv' or '--hdf5' (metadata, the state at the start,
  // measurements and events); the page starts it, stops it and downloads the
  // server's file (GET /api/recording/<id>, saved by the browser as it comes).
  let recording = false, recordFirst = 0;
  $("recordBtn").addEventListener("click", async () => {
    const button = $("recordBtn"), format = $("recordFormat");
    button.disabled = true;
    try {
      if (!recording) {
        if (!(await command({ command: "recordStart", format: format.value }))) return;
        recording = true;
        recordFirst = received;
        format.disabled = true;
        button.textContent = "Stop and download";
        $("recordInfo").textContent = "recording";
        return;
      }
      const done = await command({ command: "recordStop" });
      recording = false;
      format.disabled = false;
      button.textContent = "Record";
      if (!done || !done.recording) {
        $("recordInfo").textContent = "no recording saved";
        return;
      }
      const a = document.createElement("a");
      a.href = "/api/recording/" + encodeURIComponent(done.recording) + "?token=" + encodeURIComponent(token);
      a.download = done.file;
      document.body.appendChild(a);
      a.click();
      a.remove();
      $("recordInfo").textContent = done.measurements + " measurements and " + done.events + " events saved (" +
        done.file + ")";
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
      if (Array.isArray(value)) {
        // One label, several fields (the same quantity in other units): one row.
        value.forEach((part, i) => {
          const span = document.createElement("span");
          span.textContent = part.value;
          if (part.key) span.dataset.field = part.key;
          if (part.raw !== undefined) span.dataset.raw = JSON.stringify(part.raw);
          if (i) dd.append(" · ");
          dd.appendChild(span);
        });
      } else {
        dd.textContent = value;
        if (key) dd.dataset.field = key;
        if (raw !== undefined) dd.dataset.raw = JSON.stringify(raw);
      }
      dl.append(dt, dd);
    }
  }
  // Rows of the same label become one row with their values side by side.
  function merged(entries) {
    const out = [];
    for (const [name, value, key, raw] of entries) {
      const same = out.find((e) => e[0] === name);
      const part = { value, key, raw };
      if (!same) out.push([name, [part]]);
      else same[1].push(part);
    }
    return out.map((e) => (e[1].length === 1 ? [e[0], e[1][0].value, e[1][0].key, e[1][0].raw] : e));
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
    if (c.state !== "connected") markGap();
    else if (badge.dataset.was !== "connected") connectedSince = Date.now();
    badge.dataset.was = c.state;
    renderPlotNote();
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
        // The card names its probe already: the element's own name only when it is not the probe's.
        const element = f && Array.isArray(f.elements) && f.elements[index] ? f.elements[index] : "[" + index + "]";
        const elementLabel = label("settings." + name) + (element === "probe " + (index + 1) ? "" : " (" + element + ")");
        out.push([elementLabel, show("settings." + name, s[name][index], index), "settings." + name, s[name][index]]);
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
        [label("probe.temperature1"), show("probe.temperature1", p.temperature1), "probe.temperature1", p.temperature1],
        [label("probe.temperature2"), show("probe.temperature2", p.temperature2), "probe.temperature2"],
        ...probeSettings(p.number - 1),
      ].reduce((rows, row) => {
        // A setting that says what a probe row says already (the same label and value) is not repeated.
        const same = rows.find((r) => r[0] === row[0]);
        if (!same) rows.push(row);
        else if (same[1] !== row[1] && scaled(same[2], same[3]) !== scaled(row[2], row[3])) same[1] += " (settings: " + row[1] + ")";
        return rows;
      }, []));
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
      reset.className = "setting-reset";
      reset.addEventListener("click", async () => {
        const what = field(id) && field(id).label ? field(id).label + " (" + name + ")" : name;
        if (!(await confirmAction("Reset " + what + " to the instrument's default?", "Reset"))) return;
        if (await command({ command: "reset", what: "setting", setting: n })) notify(name + " reset", "ok");
      });
      row.insertCell().appendChild(reset);
    }
    $("rateShown").textContent = "instrument: " + label("settings.setting0") + " " + show("settings.setting0", s.setting0) +
      " · " + label("settings.setting1") + " " + show("settings.setting1", s.setting1);
    const rate = instrumentRate();
    if (rate !== null) {
      if (rate === 0) markGap();
      if (document.activeElement !== $("rateInput")) $("rateInput").value = String(rate);
      $("rateInput").dataset.instrument = String(rate);
    }
    renderPlotNote();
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
    fields($("statusFields"), merged(entries));
    renderStatusSections(st);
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

  // The status sections the page has no view of its own for (the queries of
  // the protocol's description that the tool polls beside the status): each
  // a small table of its fields under the profile's labels and units.
  const STATUS_VIEWS = ["systemStatus", "readiness", "clock"];
  function renderStatusSections(st) {
    let box = $("statusSections");
    if (!box) {
      box = Object.assign(document.createElement("div"), { id: "statusSections" });
      $("statusFields").after(box);
    }
    box.textContent = "";
    for (const [group, values] of Object.entries(st)) {
      if (STATUS_VIEWS.includes(group) || !values || typeof values !== "object" || Array.isArray(values)) continue;
      const table = Object.assign(document.createElement("table"), { className: "status-section" });
      table.dataset.group = group;
      table.createCaption().textContent = group;
      for (const [name, raw] of Object.entries(values)) {
        const id = group + "." + name;
        const row = table.insertRow();
        row.insertCell().textContent = label(id);
        const value = row.insertCell();
        value.textContent = show(id, raw);
        value.dataset.field = id;
        value.dataset.raw = JSON.stringify(raw);
      }
      box.appendChild(table);
    }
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
  }
  $("eventsClear").addEventListener("click", () => { $("events").textContent = ""; });

  // ---- Confirmations ---------------------------------------------------------------
  // What cannot be undone from the page asks first; Escape or Cancel declines.
  function confirmAction(text, okText) {
    const d = $("confirmDialog");
    $("confirmText").textContent = text;
    $("confirmOk").textContent = okText || "Go ahead";
    return new Promise((resolve) => {
      const done = (yes) => {
        $("confirmOk").onclick = $("confirmCancel").onclick = d.oncancel = null;
        if (d.open) d.close();
        resolve(yes);
      };
      $("confirmOk").onclick = () => done(true);
      $("confirmCancel").onclick = () => done(false);
      d.oncancel = (e) => { e.preventDefault(); done(false); };
      d.showModal();
      $("confirmCancel").focus();
    });
  }

  // ---- Controls -------------------------------------------------------------------
  const act = (id, body, done, ask) => $(id).addEventListener("click", async () => {
    if (ask && !(await confirmAction(ask.text, ask.ok))) return;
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
  act("resetPreamp", { command: "reset", what: "preamp" }, "preamps reset",
    { text: "Reset the preamps of every probe?", ok: "Reset preamps" });
  act("resetDefaults", { command: "reset", what: "defaults" }, "defaults restored",
    { text: "Reset every setting of the instrument to its default? The settings now in use are lost.", ok: "Reset defaults" });
  act("refreshBtn", { command: "refresh" }, "read again");
  $("window").addEventListener("change", () => { windowSeconds = Number($("window").value); view = null; zoomChanged(); draw(); });
  $("pause").addEventListener("click", () => {
    paused = !paused;
    document.body.dataset.paused = paused ? "yes" : "no";
    $("pause").textContent = paused ? "Resume" : "Pause";
    if (!paused) requestDraw();
  });
  $("simUnplug").addEventListener("click", () => post("/api/sim", { action: "unplug" }));
  $("simReplug").addEventListener("click", () => post("/api/sim", { action: "replug" }));

  $("fwUpload").addEventListener("click", async () => {
    const file = $("fwFile").files[0];
    if (!file) return notify("choose a HEX file first");
    const fw = (state.info && state.info.versions && state.info.versions.text2) || "the current firmware";
    if (!(await confirmAction("Write " + file.name + " to the instrument, replacing " + fw + "? Do not unplug it until the update is done.", "Update"))) return;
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
    feed.onopen = () => {
      feedUp = true;
      document.body.dataset.feed = "open";
      document.body.classList.remove("server-gone");
      $("serverGone").hidden = true;
    };
    feed.onerror = () => {
      // The browser tries again by itself; the page says so meanwhile, and
      // greys what it shows: nothing of it is live any more.
      if (feedUp || !document.body.classList.contains("server-gone")) {
        $("serverGone").textContent = "The dashboard server does not answer (since " + hostText(Date.now()) +
          "): what the page shows is not live. Trying again…";
      }
      feedUp = false;
      document.body.classList.add("server-gone");
      $("serverGone").hidden = false;
      markGap();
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
      $("recordFormat").querySelector("[value=hdf5]").disabled = !s.hdf5;
    } catch (e) { /* the feed reports the state anyway */ }
    makePlot();
    window.addEventListener("resize", () => {
      if (!plot) return;
      ownScale = true; // a new size is no zoom of the user's
      try { plot.setSize({ width: Math.max($("plot").clientWidth, 300), height: 320 }); } finally { ownScale = false; }
    });
    openFeed();
    // For people and tests who look at the page from its console.
    window.tavixDashboard = {
      plotData: () => (plot ? plot.data : null), received: () => received, kept: () => kept.x.length - kept.head,
      view: () => currentRange(), zoomed: () => !!view, axisLabels: () => (plot ? plot.axes.map((a) => a.label) : null),
      visibleCsv,
    };
    document.body.dataset.ready = "yes";
  }
  start();
})();
