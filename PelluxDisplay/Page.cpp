#include "Page.hpp"

namespace pellux::display {

namespace {

// The colours below are the default theme's, so the first paint matches the
// board before the script has read its settings.
constexpr std::string_view html = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pellux display</title>
<style>
:root {
  --bg: #0E1116; --fg: #E6EDF3; --dim: #8B949E; --track: #2A313C;
  --ok: #3FB950; --warn: #E3A82B; --bad: #F85149; --accent: #E0895A;
  --light: 1;
}
* { box-sizing: border-box; }
html, body { margin: 0; }
body {
  background: #1B1D21; color: var(--fg);
  font: 14px/1.35 "DejaVu Sans Mono", ui-monospace, Menlo, Consolas, monospace;
  display: flex; justify-content: center; align-items: flex-start; padding: 24px;
}
.bezel {
  padding: 14px; background: #050505; border-radius: 18px;
  box-shadow: 0 10px 30px rgba(0, 0, 0, .55); transition: transform .3s;
}
.screen {
  width: 660px; min-height: 360px; padding: 12px 16px 10px; border-radius: 6px;
  background: var(--bg); color: var(--fg); filter: brightness(var(--light));
  display: flex; flex-direction: column;
}
header {
  display: flex; justify-content: space-between; align-items: baseline; gap: 12px;
  color: var(--dim); font-size: 12px; border-bottom: 1px solid var(--track);
  padding-bottom: 6px; margin-bottom: 10px;
}
header .host { color: var(--accent); font-weight: bold; font-size: 14px; }
.stale, .offline { color: var(--warn); }
main { flex: 1; }
.waiting { text-align: center; padding: 56px 24px; }
.waiting h1 { font-size: 22px; color: var(--accent); margin: 0 0 16px; font-weight: bold; }
.waiting p { color: var(--dim); margin: 0; }
code { color: var(--fg); background: var(--track); padding: 1px 5px; border-radius: 3px; }
.acc { margin-bottom: 14px; }
.acc + .acc { border-top: 1px dashed var(--track); padding-top: 10px; }
.acc-head { display: flex; gap: 8px; align-items: baseline; margin-bottom: 6px; }
.prov { color: var(--accent); font-weight: bold; }
.who { color: var(--fg); }
.tag { color: var(--dim); font-size: 11px; border: 1px solid var(--track); border-radius: 3px; padding: 0 4px; }
.lim { display: grid; grid-template-columns: 84px 1fr 52px; gap: 1px 10px; align-items: center; margin: 5px 0; }
.label { overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
.bar { height: 11px; background: var(--track); border-radius: 6px; overflow: hidden; }
.fill { height: 100%; border-radius: 6px; }
.pct { text-align: right; font-weight: bold; }
.lim-info { grid-column: 2 / 4; display: flex; gap: 14px; align-items: center; color: var(--dim); font-size: 11px; min-height: 16px; }
.eta { color: var(--warn); }
.spark { width: 96px; height: 18px; margin-left: auto; }
.ses { width: 100%; border-collapse: collapse; font-size: 12px; margin-top: 6px; }
.ses td { padding: 1px 6px 1px 0; white-space: nowrap; }
.ses td.n { width: 100%; max-width: 0; overflow: hidden; text-overflow: ellipsis; }
.ses .m, .ses .x { color: var(--dim); }
.ses .c { text-align: right; }
.on { color: var(--ok); }
.off { color: var(--dim); }
.today { color: var(--dim); font-size: 12px; margin-top: 4px; }
.today b { color: var(--fg); font-weight: normal; }
footer { display: flex; justify-content: space-between; color: var(--dim); font-size: 12px; border-top: 1px solid var(--track); padding-top: 6px; min-height: 24px; }
.pet { color: var(--accent); }
</style>
</head>
<body>
<div class="bezel" id="bezel">
<div class="screen" id="screen">
<header><span class="host" id="host">pellux-display</span><span id="meta">connecting…</span></header>
<main>
<div class="waiting" id="waiting">
<h1 id="waiting-title">Waiting for Pellux…</h1>
<p>No usage data yet: install the status-line hook with <code>pellux-app --install-hook</code>, then send a message in Claude Code.</p>
</div>
<div id="accounts"></div>
</main>
<footer><span id="total"></span><span class="pet" id="pet"></span></footer>
</div>
</div>
<script>
"use strict";
(function () {
  const colourKeys = ["bg", "fg", "dim", "track", "ok", "warn", "bad", "accent"];
  const staleAfter = 1800;
  const $ = (id) => document.getElementById(id);

  // Every text from the document passes through here before it reaches markup.
  const esc = (v) => String(v).replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" })[c]);
  const num = (v) => (typeof v === "number" && Number.isFinite(v)) ? v : null;
  const str = (v) => (typeof v === "string") ? v : "";
  const list = (v) => Array.isArray(v) ? v : [];
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const clampPct = (p) => Math.min(100, Math.max(0, p));

  function severity(p) {
    const r = Math.round(p);
    return r >= 90 ? "bad" : r >= 75 ? "warn" : "ok";
  }
  function duration(s) {
    s = Math.max(0, Math.floor(s));
    const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
    if (d > 0) return d + "d " + h + "h";
    if (h > 0) return h + "h " + m + "m";
    return m > 0 ? m + "m" : "<1m";
  }
  function age(s) {
    if (!(s >= 60)) return "just now";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    const d = Math.floor(s / 86400);
    return d === 1 ? "1 day ago" : d + " days ago";
  }
  // Times of day on the host's clock, as the board shows them.
  function clock(t, tzo, now) {
    const d = new Date((t + tzo) * 1000);
    const hm = String(d.getUTCHours()).padStart(2, "0") + ":" + String(d.getUTCMinutes()).padStart(2, "0");
    if (t - now < 86400) return hm;
    return ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"][d.getUTCDay()] + " " + hm;
  }
  function money(c) { return "$" + (c >= 100 ? c.toFixed(0) : c.toFixed(2)); }
  function tokens(n) {
    if (n < 1000) return String(Math.round(n));
    if (n < 1e6) return (n / 1e3).toFixed(1) + "k";
    if (n < 1e9) return (n / 1e6).toFixed(1) + "M";
    return (n / 1e9).toFixed(1) + "B";
  }

  function sparkline(hist, colour) {
    const values = list(hist).map(num).filter((v) => v !== null);
    if (values.length < 2) return "";
    const points = values.map((v, i) =>
      (i * 100 / (values.length - 1)).toFixed(1) + "," + (22 - clampPct(v) * 0.2).toFixed(1)).join(" ");
    return '<svg class="spark" viewBox="0 0 100 24" preserveAspectRatio="none" role="img" aria-label="history">' +
      '<polyline fill="none" stroke="var(--' + colour + ')" stroke-width="2" vector-effect="non-scaling-stroke" points="' +
      points + '"/></svg>';
  }

  function limit(l, now, tzo) {
    const p = num(l.p);
    const sev = p === null ? "dim" : severity(p);
    const pct = p === null ? "–" : Math.round(clampPct(p)) + "%";
    const width = p === null ? 0 : clampPct(p);
    const info = [];
    const r = num(l.r);
    if (r !== null) info.push('<span class="reset">' + (r > now ? "resets in " + duration(r - now) : "reset due") + "</span>");
    const eta = num(l.eta);
    if (eta !== null) info.push('<span class="eta">runs out ' + (eta > now ? clock(eta, tzo, now) : "now") + "</span>");
    return '<div class="lim" data-sev="' + sev + '">' +
      '<span class="label">' + esc(str(l.l) || str(l.k)) + "</span>" +
      '<div class="bar"><div class="fill" style="width:' + width.toFixed(1) + "%;background:var(--" + sev + ')"></div></div>' +
      '<span class="pct" style="color:var(--' + sev + ')">' + pct + "</span>" +
      '<div class="lim-info">' + info.join("") + sparkline(l.hist, sev) + "</div></div>";
  }

  function session(s) {
    const active = s.act === 1 || s.act === true;
    const cost = num(s.c), ctx = num(s.ctx), tok = num(s.tok);
    return "<tr>" +
      '<td class="' + (active ? "on" : "off") + '" title="' + (active ? "active" : "idle") + '">' + (active ? "●" : "○") + "</td>" +
      '<td class="n">' + esc(str(s.n) || "session") + "</td>" +
      '<td class="m">' + esc(str(s.m)) + "</td>" +
      '<td class="x">' + (tok !== null && tok > 0 ? tokens(tok) + " tok" : "") + "</td>" +
      '<td class="x">' + (ctx !== null ? "ctx " + Math.round(ctx) + "%" : "") + "</td>" +
      '<td class="c">' + (cost !== null ? money(cost) : "") + "</td></tr>";
  }

  function account(a, now, tzo) {
    const tags = [];
    if (str(a.plan)) tags.push('<span class="tag">' + esc(a.plan) + "</span>");
    if (a.bill === "api") tags.push('<span class="tag">API</span>');
    const limits = list(a.lim).filter(isObject).map((l) => limit(l, now, tzo)).join("");
    const sessions = list(a.ses).filter(isObject).map(session).join("");
    const today = isObject(a.today) ? a.today : {};
    const parts = [];
    if (num(today.c) !== null) parts.push("<b>" + money(today.c) + "</b>");
    if (num(today.tok) !== null) parts.push("<b>" + tokens(today.tok) + "</b> tokens");
    return '<section class="acc">' +
      '<div class="acc-head"><span class="prov">' + esc(str(a.prov)) + '</span><span class="who">' + esc(str(a.who)) +
      "</span>" + tags.join("") + "</div>" +
      (limits || '<div class="today">no limits reported</div>') +
      (sessions ? '<table class="ses">' + sessions + "</table>" : "") +
      (parts.length ? '<div class="today">today ' + parts.join(" · ") + "</div>" : "") +
      "</section>";
  }

  function applySettings(settings) {
    const root = document.documentElement;
    const colours = isObject(settings.colors) ? settings.colors : {};
    for (const key of colourKeys) {
      const value = colours[key];
      if (typeof value === "string" && /^#[0-9A-Fa-f]{6}$/.test(value)) root.style.setProperty("--" + key, value);
    }
    const bright = num(settings.bright);
    root.style.setProperty("--light", String(bright === null ? 1 : 0.25 + 0.75 * clampPct(bright) / 100));
    const rot = num(settings.rot) || 0;
    const bezel = $("bezel");
    bezel.style.transform = "rotate(" + (90 * rot) + "deg)";
    bezel.style.margin = rot % 2 ? "150px 0" : "0";
    root.dataset.theme = str(settings.theme);
    return settings.pet === true || settings.pet === 1;
  }

  function render(state) {
    const now = Date.now() / 1000;
    const settings = isObject(state.settings) ? state.settings : {};
    const pet = applySettings(settings);
    const doc = isObject(state.document) ? state.document : null;
    const accounts = doc ? list(doc.acc).filter(isObject) : [];
    const tzo = doc && num(doc.tzo) !== null ? doc.tzo : -new Date().getTimezoneOffset() * 60;

    $("waiting").hidden = accounts.length > 0;
    $("waiting-title").hidden = doc !== null;
    $("accounts").innerHTML = accounts.map((a) => account(a, now, tzo)).join("");
    $("host").textContent = (doc && str(doc.host)) || "pellux-display";

    const meta = $("meta");
    const ts = doc ? num(doc.ts) : null;
    const via = state.source === "usb" ? " · via USB" : state.source === "wifi" ? " · via Wi-Fi" : "";
    meta.textContent = doc ? "updated " + (ts !== null ? age(now - ts) : "at an unknown time") + via : "no data yet";
    meta.className = ts !== null && now - ts > staleAfter ? "stale" : "";

    let cost = 0, tok = 0, worst = -1;
    for (const a of accounts) {
      const today = isObject(a.today) ? a.today : {};
      cost += num(today.c) || 0;
      tok += num(today.tok) || 0;
      for (const l of list(a.lim).filter(isObject)) if (num(l.p) !== null) worst = Math.max(worst, l.p);
    }
    $("total").textContent = accounts.length > 1 && (cost > 0 || tok > 0)
      ? "all accounts today: " + money(cost) + " · " + tokens(tok) + " tokens" : "";
    const mood = worst < 0 ? "(=^-^=) zzz" : severity(worst) === "bad" ? "(=x_x=)" : severity(worst) === "warn" ? "(=o.o=)" : "(=^.^=)";
    $("pet").textContent = pet ? mood : "";
  }

  function offline() {
    const meta = $("meta");
    meta.textContent = "no connection to the display";
    meta.className = "offline";
  }

  async function poll() {
    try {
      const response = await fetch("/api/v2/state", { cache: "no-store" });
      if (!response.ok) throw new Error("HTTP " + response.status);
      render(await response.json());
    } catch (e) {
      offline();
    }
    setTimeout(poll, 1000);
  }
  poll();
})();
</script>
</body>
</html>
)html";

} // namespace

std::string_view page() { return html; }

std::string_view pagePolicy() {
    return "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
           "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace pellux::display
