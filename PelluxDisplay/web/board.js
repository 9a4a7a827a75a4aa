// The Pellux display board's screen, drawn in a web page: one copy of the
// drawing code for every page that shows a board (pellux-display's own page
// and the control panel's live preview). It fetches nothing itself.
//
//   const board = PelluxBoard.mount(container)
//       Builds an empty board (bezel and screen) as the last child of
//       `container` and returns its handle. Load board.css with it.
//   board.show(doc, settings, now, source)
//       Draws `doc`, a display document as sent to the board ({v, ts, tzo,
//       host, acc: [...]}, or null before the first), with `settings`, the
//       display settings: the "cfg" message ({t: "cfg", theme, colors?,
//       bright, rot, page_s, pet}) or the board state's settings (which
//       carry the whole palette in `colors`). `now` is seconds since 1970
//       (default: the browser's clock); `source` is "usb", "wifi" or null
//       and only says how the document came.
//   board.offline(text)
//       Shows `text` as a warning in the status line, until the next show().
//   board.element
//       The board's root element (class "pellux-board", data-theme = the
//       theme drawn). Its CSS is scoped to that class.
//
// Every text that came from another program reaches the page as text
// (textContent), never as markup.
"use strict";
(function (global) {
  const colourKeys = ["bg", "fg", "dim", "track", "ok", "warn", "bad", "accent"];
  const builtInThemes = ["midnight", "claude", "paper", "contrast"];
  const staleAfter = 1800;
  const svgNS = "http://www.w3.org/2000/svg";

  const num = (v) => (typeof v === "number" && Number.isFinite(v)) ? v : null;
  const str = (v) => (typeof v === "string") ? v : "";
  const list = (v) => Array.isArray(v) ? v : [];
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const clampPct = (p) => Math.min(100, Math.max(0, p));

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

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
    if (values.length < 2) return null;
    const svg = document.createElementNS(svgNS, "svg");
    svg.setAttribute("class", "spark");
    svg.setAttribute("viewBox", "0 0 100 24");
    svg.setAttribute("preserveAspectRatio", "none");
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", "history");
    const line = document.createElementNS(svgNS, "polyline");
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", "var(--" + colour + ")");
    line.setAttribute("stroke-width", "2");
    line.setAttribute("vector-effect", "non-scaling-stroke");
    line.setAttribute("points", values.map((v, i) =>
      (i * 100 / (values.length - 1)).toFixed(1) + "," + (22 - clampPct(v) * 0.2).toFixed(1)).join(" "));
    svg.appendChild(line);
    return svg;
  }

  function limit(l, now, tzo) {
    const p = num(l.p);
    const sev = p === null ? "dim" : severity(p);
    const row = el("div", "lim");
    row.dataset.sev = sev;
    row.appendChild(el("span", "label", str(l.l) || str(l.k)));
    const bar = row.appendChild(el("div", "bar"));
    const fill = bar.appendChild(el("div", "fill"));
    fill.style.width = (p === null ? 0 : clampPct(p)).toFixed(1) + "%";
    fill.style.background = "var(--" + sev + ")";
    const pct = row.appendChild(el("span", "pct", p === null ? "–" : Math.round(clampPct(p)) + "%"));
    pct.style.color = "var(--" + sev + ")";
    const info = row.appendChild(el("div", "lim-info"));
    const r = num(l.r);
    if (r !== null) info.appendChild(el("span", "reset", r > now ? "resets in " + duration(r - now) : "reset due"));
    const eta = num(l.eta);
    if (eta !== null) info.appendChild(el("span", "eta", "runs out " + (eta > now ? clock(eta, tzo, now) : "now")));
    const spark = sparkline(l.hist, sev);
    if (spark) info.appendChild(spark);
    return row;
  }

  function session(s) {
    const active = s.act === 1 || s.act === true;
    const cost = num(s.c), ctx = num(s.ctx), tok = num(s.tok);
    const row = el("tr");
    const dot = row.appendChild(el("td", active ? "on" : "off", active ? "●" : "○"));
    dot.title = active ? "active" : "idle";
    row.appendChild(el("td", "n", str(s.n) || "session"));
    row.appendChild(el("td", "m", str(s.m)));
    row.appendChild(el("td", "x", tok !== null && tok > 0 ? tokens(tok) + " tok" : ""));
    row.appendChild(el("td", "x", ctx !== null ? "ctx " + Math.round(ctx) + "%" : ""));
    row.appendChild(el("td", "c", cost !== null ? money(cost) : ""));
    return row;
  }

  function account(a, now, tzo) {
    const section = el("section", "acc");
    const head = section.appendChild(el("div", "acc-head"));
    head.appendChild(el("span", "prov", str(a.prov)));
    head.appendChild(el("span", "who", str(a.who)));
    if (str(a.plan)) head.appendChild(el("span", "tag", a.plan));
    if (a.bill === "api") head.appendChild(el("span", "tag", "API"));
    const limits = list(a.lim).filter(isObject);
    for (const l of limits) section.appendChild(limit(l, now, tzo));
    if (limits.length === 0) section.appendChild(el("div", "today", "no limits reported"));
    const sessions = list(a.ses).filter(isObject);
    if (sessions.length) {
      const table = section.appendChild(el("table", "ses"));
      for (const s of sessions) table.appendChild(session(s));
    }
    const today = isObject(a.today) ? a.today : {};
    const parts = [];
    if (num(today.c) !== null) parts.push([money(today.c), ""]);
    if (num(today.tok) !== null) parts.push([tokens(today.tok), " tokens"]);
    if (parts.length) {
      const line = section.appendChild(el("div", "today", "today "));
      parts.forEach(([value, unit], i) => {
        if (i > 0) line.appendChild(document.createTextNode(" · "));
        line.appendChild(el("b", "", value));
        if (unit) line.appendChild(document.createTextNode(unit));
      });
    }
    return section;
  }

  class Board {
    constructor(container) {
      const root = el("div", "pellux-board");
      const screen = root.appendChild(el("div", "screen"));
      const header = screen.appendChild(el("header"));
      this.host = header.appendChild(el("span", "host", "pellux-display"));
      this.meta = header.appendChild(el("span", "meta", "connecting…"));
      const main = screen.appendChild(el("main"));
      this.waiting = main.appendChild(el("div", "waiting"));
      this.waitingTitle = this.waiting.appendChild(el("h1", "waiting-title", "Waiting for Pellux…"));
      const hint = this.waiting.appendChild(el("p", "", "No usage data yet: install the status-line hook with "));
      hint.appendChild(el("code", "", "pellux-app --install-hook"));
      hint.appendChild(document.createTextNode(", then send a message in Claude Code."));
      this.accounts = main.appendChild(el("div", "accounts"));
      const footer = screen.appendChild(el("footer"));
      this.total = footer.appendChild(el("span", "total"));
      this.pet = footer.appendChild(el("span", "pet"));
      this.element = root;
      container.appendChild(root);
    }

    applySettings(settings) {
      const root = this.element;
      const theme = str(settings.theme);
      // A theme the board does not know draws with the default, as the board does.
      root.dataset.theme = builtInThemes.includes(theme) || theme === "custom" ? theme : builtInThemes[0];
      const colours = isObject(settings.colors) ? settings.colors : {};
      for (const key of colourKeys) {
        const value = colours[key];
        if (typeof value === "string" && /^#[0-9A-Fa-f]{6}$/.test(value)) root.style.setProperty("--" + key, value);
        else root.style.removeProperty("--" + key);
      }
      const bright = num(settings.bright);
      root.style.setProperty("--light", String(bright === null ? 1 : 0.25 + 0.75 * clampPct(bright) / 100));
      const rot = num(settings.rot) || 0;
      root.style.transform = "rotate(" + (90 * rot) + "deg)";
      root.style.margin = rot % 2 ? "150px 0" : "0";
      return settings.pet === true || settings.pet === 1;
    }

    show(doc, settings, now, source) {
      now = num(now) !== null ? now : Date.now() / 1000;
      const pet = this.applySettings(isObject(settings) ? settings : {});
      doc = isObject(doc) ? doc : null;
      const accounts = doc ? list(doc.acc).filter(isObject) : [];
      const tzo = doc && num(doc.tzo) !== null ? doc.tzo : -new Date().getTimezoneOffset() * 60;

      this.waiting.hidden = accounts.length > 0;
      this.waitingTitle.hidden = doc !== null;
      this.accounts.replaceChildren(...accounts.map((a) => account(a, now, tzo)));
      this.host.textContent = (doc && str(doc.host)) || "pellux-display";

      const ts = doc ? num(doc.ts) : null;
      const via = source === "usb" ? " · via USB" : source === "wifi" ? " · via Wi-Fi" : "";
      this.meta.textContent = doc ? "updated " + (ts !== null ? age(now - ts) : "at an unknown time") + via : "no data yet";
      this.meta.className = "meta" + (ts !== null && now - ts > staleAfter ? " stale" : "");

      let cost = 0, tok = 0, worst = -1;
      for (const a of accounts) {
        const today = isObject(a.today) ? a.today : {};
        cost += num(today.c) || 0;
        tok += num(today.tok) || 0;
        for (const l of list(a.lim).filter(isObject)) if (num(l.p) !== null) worst = Math.max(worst, l.p);
      }
      this.total.textContent = accounts.length > 1 && (cost > 0 || tok > 0)
        ? "all accounts today: " + money(cost) + " · " + tokens(tok) + " tokens" : "";
      const mood = worst < 0 ? "(=^-^=) zzz" : severity(worst) === "bad" ? "(=x_x=)" : severity(worst) === "warn" ? "(=o.o=)" : "(=^.^=)";
      this.pet.textContent = pet ? mood : "";
    }

    offline(text) {
      this.meta.textContent = str(text);
      this.meta.className = "meta offline";
    }
  }

  global.PelluxBoard = Object.freeze({ mount: (container) => new Board(container) });
})(window);
