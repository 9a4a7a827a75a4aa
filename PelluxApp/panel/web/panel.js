"use strict";
// The control panel's core: shared helpers, tabs, the state poll and the
// overview. The other panel scripts add their tabs to PelluxPanel.tabs.
(function () {
  const P = (window.PelluxPanel = { tabs: {}, state: null, skew: 0 });

  // ---- helpers -------------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const str = (v) => (typeof v === "string" ? v : "");
  const list = (v) => (Array.isArray(v) ? v : []);
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  // A setting's value by its dotted path ("otel.port"); undefined when absent.
  function getPath(obj, path) {
    let v = obj;
    for (const part of path.split(".")) {
      if (!isObject(v) || !(part in v)) return undefined;
      v = v[part];
    }
    return v;
  }

  // Builds an element; strings among the children become text nodes, so data
  // never reaches markup.
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === "class") e.className = v;
      else if (k === "text") e.textContent = v;
      else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else if (k in e && !k.includes("-")) e[k] = v;
      else e.setAttribute(k, v === true ? "" : String(v));
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      e.append(c instanceof Node ? c : String(c));
    }
    return e;
  }
  function fill(parent, ...children) {
    parent.replaceChildren();
    for (const c of children.flat()) if (c) parent.append(c);
    return parent;
  }

  // The server's clock, so countdowns agree with its forecasts.
  const now = () => Date.now() / 1000 + P.skew;

  function duration(s) {
    s = Math.max(0, Math.floor(s));
    const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
    if (d > 0) return d + " d " + h + " h";
    if (h > 0) return h + " h " + m + " min";
    if (m > 0) return m + " min";
    return "under a minute";
  }
  const hhmm = (d) => String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  function clock(t) {
    const d = new Date(t * 1000);
    const hm = hhmm(d);
    if (t - now() < 20 * 3600 && d.getDate() === new Date(now() * 1000).getDate()) return hm;
    return d.toLocaleDateString([], { weekday: "short", day: "numeric", month: "short" }) + " " + hm;
  }
  function dateTime(t) {
    const d = new Date(t * 1000);
    return d.toLocaleDateString([], { day: "numeric", month: "short", year: "numeric" }) + " " + hhmm(d);
  }
  function ago(t) {
    const s = now() - t;
    if (!(s >= 0)) return "just now";
    if (s < 60) return Math.floor(s) + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    const d = Math.floor(s / 86400);
    return d === 1 ? "yesterday" : d + " days ago";
  }
  function money(c) {
    if (num(c) === null) return "–";
    return "$" + (Math.abs(c) >= 1000 ? Math.round(c).toLocaleString("en-US") : c.toFixed(2));
  }
  function tokens(n) {
    if (num(n) === null) return "–";
    if (n < 1000) return String(Math.round(n));
    if (n < 1e6) return (n / 1e3).toFixed(1) + "k";
    if (n < 1e9) return (n / 1e6).toFixed(1) + "M";
    return (n / 1e9).toFixed(1) + "B";
  }
  const severity = (p) => (p >= 90 ? "bad" : p >= 75 ? "warn" : "ok");

  async function getJSON(path) {
    const response = await fetch(path, { cache: "no-store", credentials: "same-origin" });
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (!response.ok) {
      const why = isObject(body) && str(body.error) ? body.error : "HTTP " + response.status;
      const error = new Error(response.status === 401 ? "Access denied: open the panel with the link pellux-app prints." : why);
      error.status = response.status;
      throw error;
    }
    return body;
  }
  // Every change goes out as JSON; the answer comes back whatever its status,
  // so callers can show the server's own error text.
  async function post(path, obj) {
    const response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(obj || {}),
    });
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (!isObject(body)) body = { ok: false, error: "HTTP " + response.status + " without a JSON answer" };
    return { status: response.status, body };
  }
  function showResult(target, ok, text) {
    target.textContent = text;
    target.classList.toggle("ok", ok);
    target.classList.toggle("bad", !ok);
  }

  Object.assign(P, { $, num, str, list, isObject, getPath, el, fill, now, duration, hhmm, clock, dateTime, ago, money, tokens,
    severity, getJSON, post, showResult });

  // ---- tabs ----------------------------------------------------------------

  let current = null;
  function selectTab() {
    const name = (location.hash || "#overview").slice(1);
    const tab = document.querySelector('.tab-panel[id="' + CSS.escape(name) + '"]') ? name : "overview";
    for (const section of document.querySelectorAll(".tab-panel")) section.hidden = section.id !== tab;
    for (const link of document.querySelectorAll(".tabs [data-tab]")) {
      const on = link.dataset.tab === tab;
      link.classList.toggle("active", on);
      link.setAttribute("aria-selected", on ? "true" : "false");
    }
    if (current && current !== tab && P.tabs[current] && P.tabs[current].hide) P.tabs[current].hide();
    current = tab;
    document.body.dataset.tab = tab;
    if (P.tabs[tab] && P.tabs[tab].show) P.tabs[tab].show();
  }
  P.visible = (tab) => current === tab && !document.hidden;

  // ---- state poll ----------------------------------------------------------

  const linkWords = { usb: "Connected over USB", wifi: "Connected over Wi-Fi", searching: "Searching for the display", paused: "Updates paused" };

  function renderHeader(state) {
    const head = $("headline");
    const h = isObject(state.headline) ? state.headline : null;
    head.hidden = !h || !str(h.text);
    if (h) {
      head.textContent = str(h.text);
      head.dataset.severity = str(h.severity) || "ok";
    }
    const link = isObject(state.link) ? state.link : {};
    const summary = $("link-summary");
    summary.dataset.state = str(link.state);
    fill(summary, el("span", { class: "dot" }), linkWords[link.state] || "Display state unknown");
  }

  function renderLink(state) {
    const link = isObject(state.link) ? state.link : {};
    const facts = [el("div", { class: "link-word", "data-state": str(link.state) }, el("span", { class: "dot" }),
      linkWords[link.state] || str(link.state) || "unknown")];
    if (str(link.host)) facts.push(el("div", { class: "muted" }, "Display: ", el("b", { text: link.host })));
    facts.push(el("div", { class: "muted" }, "Last push: ",
      num(link.lastPush) !== null ? el("span", { "data-ago": link.lastPush, text: ago(link.lastPush) }) : "none yet"));
    fill($("link-state"), facts);
    const problem = $("link-problem");
    problem.hidden = !str(link.problem);
    fill(problem, str(link.problem) ? el("div", { class: "problem-text", text: link.problem }) : null,
      str(link.problem) && str(link.hint) ? el("div", { class: "hint", text: link.hint }) : null);
    const toggle = $("pause-toggle");
    toggle.textContent = state.paused ? "Resume" : "Pause";
    toggle.dataset.action = state.paused ? "resume" : "pause";
  }

  function renderAlerts(state) {
    fill($("alerts"), list(state.alerts).filter(isObject).map((a) =>
      el("div", { class: "banner warn alert" }, el("b", { text: str(a.title) }), str(a.body) ? " " + a.body : "")));
  }

  function renderSpend(state) {
    const rows = [];
    // Today's totals come from the server, null while nothing is known.
    const today = isObject(state.today) ? state.today : {};
    let perHour = null, working = false, anySpend = false;
    for (const a of list(state.accounts).filter(isObject)) {
      if (isObject(a.spend)) {
        anySpend = true;
        if (num(a.spend.perHour) !== null) perHour = (perHour || 0) + a.spend.perHour;
        if (a.spend.idle === false) working = true;
      }
    }
    rows.push(el("div", { class: "big" }, money(today.cost), el("span", { class: "muted" }, " spent today")));
    rows.push(el("div", { class: "muted today-tokens" }, tokens(today.tokens) + " tokens today"));
    if (anySpend) {
      rows.push(el("div", { class: "burn-total" }, "Burn rate ", el("b", { text: perHour !== null ? money(perHour) + "/h" : "–" }),
        " · ", el("span", { class: working ? "active-text" : "muted", text: working ? "working" : "idle" })));
    }
    fill($("spend-summary"), rows);
  }

  // Where a limit's reading came from, when other machines take part:
  // "from devbox, 2 min ago".
  function limitSource(l) {
    const readAt = num(l.readAt);
    return el("span", { class: "source muted" }, "from " + (str(l.machine) || "this machine"),
      readAt ? [", ", el("span", { "data-ago": readAt, text: ago(readAt) })] : null);
  }

  // A provider's spend limit in words: "$12.40 of $50.00 this month",
  // "per <period>" for a period that is no calendar unit.
  const calendarPeriods = new Map([["day", "day"], ["daily", "day"], ["week", "week"], ["weekly", "week"],
    ["month", "month"], ["monthly", "month"], ["quarter", "quarter"], ["quarterly", "quarter"],
    ["year", "year"], ["yearly", "year"], ["annual", "year"]]);
  function spendText(l) {
    const spent = num(l.spentUsd);
    if (spent === null) return null;
    const limit = num(l.limitUsd);
    const period = str(l.period).trim();
    const unit = calendarPeriods.get(period.toLowerCase());
    return money(spent) + (limit !== null ? " of " + money(limit) : " spent") +
      (unit ? " this " + unit : period ? " per " + period : "");
  }
  function limitRow(l, many) {
    const p = num(l.pct);
    const sev = p === null ? "none" : severity(p);
    const fillBar = el("div", { class: "fill" });
    fillBar.style.width = (p === null ? 0 : Math.min(100, Math.max(0, p))) + "%";
    const budget = num(l.budget);
    const isBudget = str(l.key).startsWith("$") || budget !== null;
    const spend = spendText(l);
    const amount = isBudget && budget !== null && p !== null
      ? el("span", { class: "amount" }, money((p / 100) * budget) + " of " + money(budget))
      : spend !== null ? el("span", { class: "amount", text: spend }) : null;
    const info = [];
    const reset = num(l.resetsAt);
    if (reset) {
      info.push(el("span", { class: "reset" }, el("span", { "data-until": reset, text: countdown(reset) }),
        " (" + clock(reset) + ")"));
    } else {
      info.push(el("span", { class: "reset muted", text: "reset time unknown" }));
    }
    const eta = num(l.eta);
    if (eta !== null && (!reset || eta < reset)) info.push(el("span", { class: "forecast warn-text", text: "runs out at " + clock(eta) }));
    else if (p !== null && !isBudget) info.push(el("span", { class: "forecast muted", text: "will not run out before the reset" }));
    if (num(l.rate) !== null && l.rate > 0) info.push(el("span", { class: "rate muted", text: l.rate.toFixed(1) + " points/h" }));
    // The window as a whole against an even spread, as the server judged it.
    const pace = num(l.pace);
    if (pace !== null && str(l.paceVerdict)) {
      info.push(el("span", { class: "pace " + (l.paceVerdict === "ahead of pace" ? "warn-text" : "muted"), "data-pace": pace,
        title: pace.toFixed(2) + " × an even spread over the window", text: str(l.paceVerdict) }));
    }
    if (many) info.push(limitSource(l));
    return el("div", { class: "limit", "data-key": str(l.key), "data-sev": sev },
      // A model's own window may have a long name: whole on hover when cut.
      el("span", { class: "label", title: str(l.label) || str(l.key), text: str(l.label) || str(l.key) }),
      el("div", { class: "bar" }, fillBar),
      el("span", { class: "pct", text: p === null ? "–" : Math.round(p) + " %" }),
      el("div", { class: "info" }, amount, info));
  }
  function countdown(t) {
    return t > now() ? "resets in " + duration(t - now()) : "reset due";
  }

  // The plan and credits as the provider itself reports them: "Plan pro · Credits 12.50".
  function accountPlanAndCredits(a) {
    const parts = [];
    const planType = str(a.planType);
    const squash = (t) => t.toLowerCase().replace(/[\s_]+/g, "");
    // A plan tag that already says the same is not repeated.
    if (planType && squash(planType) !== squash(str(a.plan))) parts.push("Plan " + planType);
    const c = isObject(a.credits) ? a.credits : null;
    if (c) {
      const balance = num(c.balance);
      if (c.unlimited === true) parts.push("Credits unlimited");
      else if (balance !== null) parts.push("Credits " + balance.toFixed(2));
      else parts.push(c.hasCredits === true ? "Credits available" : "No credits");
    }
    return parts.length ? el("span", { class: "credits muted", text: parts.join(" \u00B7 ") }) : null;
  }

  function accountCard(a, many) {
    const tags = [];
    if (str(a.plan)) tags.push(el("span", { class: "tag", text: a.plan }));
    if (a.billing === "usage") tags.push(el("span", { class: "tag", text: "pay per use" }));
    const limits = list(a.limits).filter(isObject);
    const spend = isObject(a.spend) ? a.spend : null;
    const facts = [];
    facts.push(el("span", {}, "Today ", el("b", { text: num(a.todayCost) !== null ? money(a.todayCost) : "–" })));
    facts.push(el("span", { class: "tokens" }, el("b", { text: tokens(a.todayTokens) }), " tokens"));
    if (spend) {
      facts.push(el("span", {}, "This month ", el("b", { text: money(spend.month) })));
      facts.push(el("span", { class: "burn" }, "Burn rate ",
        el("b", { text: num(spend.perHour) !== null ? money(spend.perHour) + "/h" : "–" })));
      facts.push(el("span", { class: spend.idle ? "idle muted" : "idle active-text", text: spend.idle ? "idle" : "working" }));
    }
    const observed = num(a.observedAt);
    return el("div", { class: "card account", "data-id": str(a.id) },
      el("div", { class: "account-head" },
        el("span", { class: "provider", text: str(a.provider) }),
        el("span", { class: "who", text: str(a.who) }), tags, accountPlanAndCredits(a),
        observed ? el("span", { class: "observed muted" }, "updated ", el("span", { "data-ago": observed, text: ago(observed) })) : null),
      limits.length ? el("div", { class: "limits" }, limits.map((l) => limitRow(l, many))) : el("p", { class: "muted", text: "No limits reported." }),
      el("div", { class: "facts" }, facts));
  }

  function renderOverview(state) {
    renderLink(state);
    renderAlerts(state);
    renderSpend(state);
    const accounts = list(state.accounts).filter(isObject);
    const many = state.manyMachines === true;
    fill($("accounts"), accounts.length ? accounts.map((a) => accountCard(a, many))
      : el("div", { class: "card empty" }, el("h2", { text: "No usage data yet" }),
        el("p", { class: "muted", text: "Install the status line on the Claude Code tab, then send a message in Claude Code." })));
  }

  // Countdowns and ages move every second between polls.
  function tick() {
    for (const e of document.querySelectorAll("[data-until]")) e.textContent = countdown(Number(e.dataset.until));
    for (const e of document.querySelectorAll("[data-ago]")) e.textContent = ago(Number(e.dataset.ago));
  }

  let polling = false;
  async function pollState() {
    if (polling) return;
    polling = true;
    try {
      const state = await getJSON("/api/state");
      if (!isObject(state)) throw new Error("the answer is not a JSON object");
      if (num(state.now) !== null) P.skew = state.now - Date.now() / 1000;
      P.state = state;
      $("offline").hidden = true;
      renderHeader(state);
      renderOverview(state);
      for (const t of Object.values(P.tabs)) if (t.state) t.state(state);
      document.body.dataset.ready = "1";
    } catch (e) {
      const banner = $("offline");
      banner.hidden = false;
      banner.textContent = "The panel server does not answer: " + e.message;
    } finally {
      polling = false;
    }
  }

  async function linkAction(action) {
    const result = $("link-action-result");
    result.textContent = "…";
    try {
      const { body } = await post("/api/" + action, {});
      showResult(result, body.ok === true, body.ok === true
        ? { push: "Update sent.", pause: "Paused.", resume: "Resumed." }[action] : str(body.error) || "Failed.");
    } catch (e) {
      showResult(result, false, e.message);
    }
    pollState();
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("push-now").addEventListener("click", () => linkAction("push"));
    $("pause-toggle").addEventListener("click", (e) => linkAction(e.currentTarget.dataset.action || "pause"));
    window.addEventListener("hashchange", selectTab);
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) pollState();
    });
    selectTab();
    pollState();
    setInterval(() => {
      if (!document.hidden) pollState();
    }, 2000);
    setInterval(tick, 1000);
  });
})();
