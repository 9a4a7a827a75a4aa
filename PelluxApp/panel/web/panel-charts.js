"use strict";
// The Charts tab: each limit window over time with its forecast, the limits
// used up, and cost and tokens per day, drawn with uPlot.
(function () {
  const P = window.PelluxPanel;
  const { $, num, str, list, isObject, el, fill, money, tokens } = P;
  const refreshEvery = 30000;
  let plots = [];
  let timer = null;
  let lastData = null;

  function colour(name, fallback) {
    const v = getComputedStyle(document.body).getPropertyValue(name).trim();
    return v || fallback;
  }
  function palette() {
    return {
      line: colour("--p-accent", "#2f6fde"),
      forecast: colour("--p-warn", "#c98a12"),
      area: colour("--p-accent-fill", "rgba(47,111,222,.12)"),
      bar: colour("--p-accent-soft", "#7aa7f0"),
      budget: colour("--p-bad", "#d2453a"),
      grid: colour("--p-grid", "rgba(128,128,128,.2)"),
      text: colour("--p-muted", "#777"),
    };
  }
  function axes(c, yFormat) {
    const axis = { stroke: c.text, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 } };
    return [Object.assign({}, axis), Object.assign({ values: (u, ticks) => ticks.map(yFormat), size: 56 }, axis)];
  }
  function width(container) {
    return Math.max(280, Math.floor(container.getBoundingClientRect().width) - 2);
  }

  // The forecast's end: 100 % at the run-out when that comes before the reset,
  // else the recent pace carried on to the reset.
  function forecastEnd(points, resetsAt, eta) {
    const [lastT, lastP] = points[points.length - 1];
    if (eta !== null && eta > lastT && (!resetsAt || eta < resetsAt)) return [eta, 100];
    if (!resetsAt || resetsAt <= lastT) return null;
    const since = points.filter((p) => p[0] >= lastT - 3600);
    const first = since.length >= 2 ? since[0] : points[0];
    const pace = lastT > first[0] ? Math.max(0, (lastP - first[1]) / (lastT - first[0])) : 0;
    return [resetsAt, Math.min(100, lastP + pace * (resetsAt - lastT))];
  }

  function limitChart(c, limit, container) {
    const points = list(limit.points).filter((p) => Array.isArray(p) && num(p[0]) !== null && num(p[1]) !== null);
    const title = el("h3", {}, el("span", { class: "provider", text: str(limit.accountLabel) || str(limit.provider) }),
      " ", el("span", { class: "limit-label", text: str(limit.label) || str(limit.key) }));
    const box = el("div", { class: "chart", "data-account": str(limit.account), "data-key": str(limit.key) }, title);
    container.append(box);
    // The server says whether there are the two readings a line and its
    // forecast need.
    if (limit.history !== true) {
      box.append(el("p", { class: "muted no-history", text: "No history yet." }));
      return;
    }
    points.sort((a, b) => a[0] - b[0]);
    const end = forecastEnd(points, num(limit.resetsAt) || 0, num(limit.eta));
    const xs = points.map((p) => p[0]);
    const ys = points.map((p) => p[1]);
    const fs = points.map(() => null);
    fs[fs.length - 1] = ys[ys.length - 1];
    if (end) {
      xs.push(end[0]);
      ys.push(null);
      fs.push(end[1]);
    }
    const span = xs[xs.length - 1] - xs[0];
    const opts = {
      width: width(box), height: 200,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true }, y: { range: [0, 100] } },
      axes: axes(c, (v) => v + " %"),
      series: [{}, { label: "usage", stroke: c.line, width: 2, fill: c.area },
        { label: "forecast", stroke: c.forecast, width: 2, dash: [6, 5], spanGaps: true }],
    };
    opts.axes[0].values = (u, ticks) => ticks.map((t, i) => timeLabel(t, span, i > 0 ? ticks[i - 1] : null));
    return () => plots.push(new window.uPlot(opts, [xs, ys, fs], box));
  }

  // Hours and minutes in a short window, days in a long one, on a 24-hour clock.
  // A tick of a long window names its day once; later ticks of the same day
  // give the time instead.
  function timeLabel(t, span, previous) {
    const d = new Date(t * 1000);
    if (span <= 2 * 86400) return P.hhmm(d);
    if (previous !== null && new Date(previous * 1000).toDateString() === d.toDateString()) return P.hhmm(d);
    return d.toLocaleDateString([], { weekday: "short" }) + " " + d.getDate();
  }

  // Local midnight of a "YYYY-MM-DD" day, in seconds.
  function dayStart(day) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(str(day));
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() / 1000 : null;
  }

  function dayChart(c, container, days, key, format, budget) {
    fill(container);
    const xs = [], ys = [];
    for (const d of days) {
      const t = dayStart(d.day);
      if (t === null) continue;
      xs.push(t);
      ys.push(num(d[key]) || 0);
    }
    if (xs.length === 0) {
      container.append(el("p", { class: "muted", text: "No days recorded yet." }));
      return;
    }
    const series = [{}, { label: key, stroke: c.line, fill: c.bar, width: 1,
      paths: window.uPlot.paths.bars({ size: [0.7, 40] }), points: { show: false } }];
    const data = [xs, ys];
    if (budget !== null) {
      series.push({ label: "daily budget", stroke: c.budget, width: 1.5, dash: [4, 4], points: { show: false } });
      data.push(xs.map(() => budget));
    }
    // Whole tokens are counted: a scale of fractions would print "1" at every tick.
    const whole = key === "tokens";
    const top = Math.max(...ys, budget || 0) * 1.1 || (whole ? 10 : 1);
    const opts = {
      width: width(container), height: 220,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true, range: (u, lo, hi) => [lo - 43200, hi + 43200] }, y: { range: [0, top] } },
      axes: axes(c, format),
      series,
    };
    if (whole) opts.axes[1].incrs = [1, 2, 5].flatMap((m) => [1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9].map((p) => m * p)).sort((a, b) => a - b);
    opts.axes[0].values = (u, ticks) => ticks.map((t) => new Date(t * 1000).toLocaleDateString([], { day: "numeric", month: "short" }));
    plots.push(new window.uPlot(opts, data, container));
  }

  function budgetSummary(days, budgets) {
    const last = days.length ? str(days[days.length - 1].day) : "";
    const month = last.slice(0, 7);
    const spent = days.filter((d) => str(d.day).startsWith(month)).reduce((s, d) => s + (num(d.cost) || 0), 0);
    const total = days.reduce((s, d) => s + (num(d.cost) || 0), 0);
    const parts = [];
    if (month) parts.push("This month so far: " + money(spent));
    const monthly = num(budgets.monthly);
    if (monthly !== null && monthly > 0) {
      parts[parts.length - 1] += " of the " + money(monthly) + " monthly budget (" + Math.round((spent / monthly) * 100) + " %)";
    } else {
      parts.push("no monthly budget set");
    }
    const daily = num(budgets.daily);
    parts.push(daily !== null && daily > 0 ? "daily budget " + money(daily) + " (dashed line)" : "no daily budget set");
    parts.push("last 30 days: " + money(total));
    return parts.join(" · ") + ".";
  }

  // The limits used up, newest first as the server lists them; one still
  // under way says how long so far.
  function drawHits(hits) {
    fill($("hits-table").tBodies[0], hits.map((h) => {
      const start = num(h.start);
      const ongoing = h.end === null;
      const limit = (str(h.accountLabel) || str(h.provider)) + " · " + (str(h.label) || str(h.key));
      return el("tr", { class: ongoing ? "hit ongoing" : "hit", "data-key": str(h.key) },
        el("td", { class: "limit-name", text: limit }),
        el("td", { class: "when", text: start !== null ? P.dateTime(start) : "–" }),
        el("td", { class: "how-long", text: P.duration(num(h.duration) || 0) + (ongoing ? " so far" : "") }),
        el("td", { class: "machine", text: str(h.machineLabel) || str(h.machine) }));
    }));
    $("hits-status").textContent = hits.length ? "" : "No limit was used up in the last 30 days.";
  }

  function draw(data) {
    for (const p of plots) p.destroy();
    plots = [];
    drawHits(list(data.hits).filter(isObject));
    const grid = fill($("limit-charts"));
    if (!window.uPlot) {
      $("charts-status").textContent = "The chart library did not load.";
      return;
    }
    const c = palette();
    const limits = list(data.limits).filter(isObject);
    if (limits.length === 0) grid.append(el("p", { class: "muted", text: "No limit windows reported yet." }));
    // Every box takes its place in the grid before any chart measures its width.
    const pending = limits.map((l) => limitChart(c, l, grid)).filter(Boolean);
    for (const make of pending) make();
    const days = list(data.days).filter(isObject);
    const budgets = isObject(data.budgets) ? data.budgets : {};
    const daily = num(budgets.daily);
    dayChart(c, $("cost-chart"), days, "cost", (v) => money(v), daily !== null && daily > 0 ? daily : null);
    dayChart(c, $("token-chart"), days, "tokens", (v) => tokens(v), null);
    $("budget-summary").textContent = budgetSummary(days, budgets);
  }

  async function load() {
    try {
      lastData = await P.getJSON("/api/charts");
      if (!isObject(lastData)) throw new Error("the answer is not a JSON object");
      $("charts-status").textContent = "Updated at " + P.hhmm(new Date()) + ".";
      draw(lastData);
    } catch (e) {
      $("charts-status").textContent = "Could not load the charts: " + e.message;
    }
  }

  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (lastData && P.visible("charts")) draw(lastData);
    }, 200);
  });
  // Redraw in the new colours when the system switches between light and dark.
  window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
    if (lastData && P.visible("charts")) draw(lastData);
  });

  P.tabs.charts = {
    show() {
      load();
      clearInterval(timer);
      timer = setInterval(() => {
        if (P.visible("charts")) load();
      }, refreshEvery);
    },
    hide() {
      clearInterval(timer);
      timer = null;
    },
  };
})();
