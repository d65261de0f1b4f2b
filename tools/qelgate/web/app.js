// qelgate's live page: a snapshot on every (re)connect of the event stream,
// then tag changes and line statistics as they come. No outside assets.
"use strict";

const TREND_MS = 5 * 60 * 1000; // the trend shows the last minutes (at most the gateway's history)
const MAX_POINTS = 600;          // per tag, as the gateway keeps
const tags = new Map();          // id -> {info, state, row, points}
let writes = false;
let historyMs = TREND_MS;
let events = 0;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else if (k.startsWith("data-")) e.setAttribute(k, v); else e[k] = v;
  }
  for (const c of children) e.append(c);
  return e;
}

function fmtValue(v, kind) {
  if (v === null || v === undefined) return "—";
  if (kind === "bit") return v ? "1 (on)" : "0 (off)";
  if (kind === "float") return Number(v).toPrecision(6).replace(/\.?0+$/, "").replace(/\.?0+e/, "e");
  if (kind === "string") return JSON.stringify(v);
  return String(v);
}

function fmtAge(ms) {
  if (ms < 0) ms = 0;
  if (ms < 1000) return ms.toFixed(0) + " ms";
  if (ms < 60000) return (ms / 1000).toFixed(1) + " s";
  if (ms < 3600000) return (ms / 60000).toFixed(1) + " min";
  return (ms / 3600000).toFixed(1) + " h";
}

function stat(label, id) {
  return el("div", {class: "stat"}, el("b", {id}, "–"), el("span", {}, label));
}

function build(snapshot) {
  writes = snapshot.writes;
  historyMs = Math.min(snapshot.history_ms || TREND_MS, TREND_MS);
  document.getElementById("title").textContent = snapshot.title || snapshot.gateway;
  document.title = "qelgate · " + (snapshot.title || snapshot.gateway);
  const main = document.getElementById("lines");
  main.replaceChildren();
  tags.clear();
  for (const line of snapshot.lines) {
    const key = line.name;
    const head = el("div", {class: "line-head"},
      el("h2", {}, "Line " + line.name, el("small", {}, line.port)),
      el("div", {class: "stats"},
        stat("state", "open-" + key), stat("transactions", "tx-" + key), stat("failures", "fail-" + key),
        stat("retries", "retry-" + key), stat("efficiency", "eff-" + key), stat("longest round", "round-" + key)));
    const card = el("section", {class: "line", "data-line": line.name}, head);
    for (const c of line.controllers) {
      const body = el("tbody");
      const cols = el("colgroup", {}, ...["c-name", "c-addr", "c-value", "c-quality", "c-age", "c-trend", "c-action"].map(c => el("col", {class: c})));
      const table = el("table", {}, cols,
        el("thead", {}, el("tr", {}, ...["Tag", "Address", "Value", "Quality", "Age", "Trend", ""].map(h => el("th", {}, h)))),
        body);
      const state = el("span", {class: "q state", id: "ctl-" + c.name});
      card.append(el("div", {class: "controller"}, el("h3", {}, c.name + " · station " + c.station, state), table));
      for (const t of c.tags) {
        const row = el("tr", {"data-tag": c.name + "/" + t.name, "data-updates": "0"});
        const cells = {
          value: el("td", {class: "value"}), quality: el("td", {class: "quality"}),
          age: el("td", {class: "age"}), trend: el("td", {class: "trend"}), action: el("td", {class: "action"}),
        };
        row.append(el("td", {class: "name"}, t.name), el("td", {class: "addr"}, t.address),
          cells.value, cells.quality, cells.age, cells.trend, cells.action);
        if (writes && t.writable) {
          const b = el("button", {type: "button"}, "Write…");
          b.onclick = () => openWrite(c.name, t);
          cells.action.append(b);
        }
        body.append(row);
        const points = (t.history || []).map(p => [p[0], p[1]]);
        tags.set(t.id, {info: {...t, controller: c.name}, state: t, row, cells, points, updates: 0});
        render(tags.get(t.id), false);
      }
    }
    main.append(card);
  }
  applyStats(snapshot.stats);
}

function render(entry, flash) {
  const {info, state, cells, row} = entry;
  cells.value.textContent = fmtValue(state.value, info.kind);
  const q = state.quality || "bad";
  cells.quality.replaceChildren(el("span", {class: "q " + q, title: state.error || ""}, q));
  if (state.error && q !== "good") cells.quality.append(el("div", {class: "err"}, state.error));
  row.dataset.quality = q;
  row.dataset.value = JSON.stringify(state.value);
  if (flash) {
    row.classList.remove("flash");
    void row.offsetWidth;
    row.classList.add("flash");
  }
}

function applyStats(stats) {
  if (!stats) return;
  for (const l of stats.lines) {
    const set = (id, text) => { const e = document.getElementById(id + "-" + l.name); if (e) e.textContent = text; };
    set("open", l.open ? "open" : "closed");
    set("tx", l.transactions.toLocaleString("en"));
    set("fail", l.failures.toLocaleString("en"));
    set("retry", l.retries.toLocaleString("en"));
    set("eff", l.efficiency > 0 ? (l.efficiency * 100).toFixed(0) + " %" : "–");
    set("round", l.round_ms > 0 ? l.round_ms.toFixed(1) + " ms" : "–");
  }
  for (const c of stats.controllers) {
    const e = document.getElementById("ctl-" + c.name);
    if (e) { e.textContent = c.state; e.className = "q state " + c.state; e.title = c.last_error || ""; }
  }
}

function onTag(s) {
  const entry = tags.get(s.id);
  if (!entry) return;
  entry.state = s;
  entry.updates++;
  entry.row.dataset.updates = String(entry.updates);
  if (s.quality === "good" && s.value !== null && typeof s.value !== "string") {
    entry.points.push([Date.parse(s.ts), typeof s.value === "boolean" ? (s.value ? 1 : 0) : s.value]);
    if (entry.points.length > MAX_POINTS) entry.points.splice(0, entry.points.length - MAX_POINTS);
  }
  render(entry, true);
}

// The trend: the last minutes as a step line, the last value carried to now.
function trendSvg(entry, now) {
  const W = 220, H = 34, P = 2;
  // The window grows with the data, from 30 s up to the trend's full length.
  const oldest = entry.points.length ? entry.points[0][0] : now;
  const span = Math.min(historyMs, Math.max(30000, now - oldest));
  const from = now - span;
  const pts = entry.points.filter(p => p[0] >= from - 60000);
  const svgNS = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(svgNS, "svg");
  svg.setAttribute("width", W); svg.setAttribute("height", H); svg.setAttribute("viewBox", `0 0 ${W} ${H}`);
  const bg = document.createElementNS(svgNS, "rect");
  bg.setAttribute("width", W); bg.setAttribute("height", H); bg.setAttribute("rx", 4); bg.setAttribute("fill", "#f3f5f8");
  svg.append(bg);
  if (pts.length === 0) return svg;
  let lo = Infinity, hi = -Infinity;
  for (const p of pts) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
  if (hi === lo) { hi += 1; lo -= 1; }
  const x = t => P + (Math.max(t, from) - from) / span * (W - 2 * P);
  const y = v => H - P - (v - lo) / (hi - lo) * (H - 2 * P);
  let d = `M${x(pts[0][0]).toFixed(1)},${y(pts[0][1]).toFixed(1)}`;
  for (let i = 1; i < pts.length; i++) {
    const step = entry.info.kind === "bit";
    if (step) d += `H${x(pts[i][0]).toFixed(1)}`;
    d += `L${x(pts[i][0]).toFixed(1)},${y(pts[i][1]).toFixed(1)}`;
  }
  d += `H${x(now).toFixed(1)}`;
  const path = document.createElementNS(svgNS, "path");
  path.setAttribute("d", d); path.setAttribute("fill", "none");
  path.setAttribute("stroke", entry.state.quality === "good" ? "#2f6fde" : "#d64545");
  path.setAttribute("stroke-width", "1.6"); path.setAttribute("stroke-linejoin", "round");
  svg.append(path);
  const label = document.createElementNS(svgNS, "title");
  label.textContent = `last ${fmtAge(span)}: ${lo} … ${hi}`;
  svg.append(label);
  return svg;
}

function tick() {
  const now = Date.now();
  for (const entry of tags.values()) {
    const lg = entry.state.last_good ? Date.parse(entry.state.last_good) : NaN;
    entry.cells.age.textContent = isNaN(lg) ? "never" : fmtAge(now - lg);
    if (entry.info.kind !== "string") entry.cells.trend.replaceChildren(trendSvg(entry, now));
  }
  document.body.dataset.events = String(events);
}

function connect() {
  const dot = document.getElementById("dot"), conn = document.getElementById("conn");
  const source = new EventSource("/api/events");
  source.addEventListener("snapshot", e => {
    build(JSON.parse(e.data));
    dot.className = "dot live"; conn.textContent = "live";
    document.body.dataset.live = "1";
  });
  source.addEventListener("tag", e => { events++; onTag(JSON.parse(e.data)); });
  source.addEventListener("stats", e => { events++; applyStats(JSON.parse(e.data)); });
  source.onerror = () => {
    dot.className = "dot down"; conn.textContent = "reconnecting…";
    document.body.dataset.live = "0";
  };
}

// Writes: the value, then a confirmation naming the tag and the value, then
// the request; the answer comes after the controller's.
let pending = null;
function openWrite(controller, t) {
  pending = {controller, tag: t.name, kind: t.kind};
  document.getElementById("write-title").textContent = `Write ${controller}/${t.name} (${t.address})`;
  const input = document.getElementById("write-value");
  input.value = ""; input.disabled = false;
  document.getElementById("write-confirm").hidden = true;
  document.getElementById("write-result").textContent = "";
  document.getElementById("write-next").hidden = false;
  document.getElementById("write-go").hidden = true;
  document.getElementById("write").showModal();
  input.focus();
}

function parseInput(text, kind) {
  if (kind === "string") return text;
  if (kind === "bit") return /^(1|true|on)$/i.test(text.trim()) ? true : /^(0|false|off)$/i.test(text.trim()) ? false : null;
  const n = Number(text.trim());
  return text.trim() === "" || !isFinite(n) ? null : n;
}

document.getElementById("write-form").addEventListener("submit", async e => {
  const which = e.submitter ? e.submitter.value : "next";
  if (which === "cancel" || !pending) return;
  e.preventDefault();
  const result = document.getElementById("write-result");
  const input = document.getElementById("write-value");
  const value = parseInput(input.value, pending.kind);
  if (value === null) { result.textContent = "Not a value for this tag."; return; }
  if (which === "next") {
    const c = document.getElementById("write-confirm");
    c.textContent = `Write ${JSON.stringify(value)} to ${pending.controller}/${pending.tag} on the controller?`;
    c.hidden = false; input.disabled = true;
    document.getElementById("write-next").hidden = true;
    document.getElementById("write-go").hidden = false;
    return;
  }
  result.textContent = "Writing…";
  try {
    const r = await fetch("/api/write", {
      method: "POST",
      headers: {"Content-Type": "application/json", "X-Qelgate-Confirm": "write"},
      body: JSON.stringify({controller: pending.controller, tag: pending.tag, value}),
    });
    const j = await r.json();
    result.textContent = j.ok ? "Written." : "Not written: " + j.error;
    if (j.ok) setTimeout(() => document.getElementById("write").close(), 800);
  } catch (err) {
    result.textContent = "Not written: " + err;
  }
});

connect();
setInterval(tick, 500);
