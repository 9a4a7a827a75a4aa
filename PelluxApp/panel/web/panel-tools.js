"use strict";
// The Sessions, Display, Claude Code, Wi-Fi pairing, Doctor and Log tabs.
(function () {
  const P = window.PelluxPanel;
  const { $, num, str, list, isObject, el, fill, ago, money, tokens } = P;

  // Runs `load` when the tab opens and every `every` ms while it stays open.
  function refreshing(name, load, every) {
    let timer = null;
    P.tabs[name] = Object.assign(P.tabs[name] || {}, {
      show() {
        load();
        clearInterval(timer);
        if (every) timer = setInterval(() => {
          if (P.visible(name)) load();
        }, every);
      },
      hide() {
        clearInterval(timer);
        timer = null;
      },
    });
  }

  // ---- Sessions ------------------------------------------------------------

  async function loadSessions() {
    const body = $("sessions-table").tBodies[0];
    const status = $("sessions-status");
    try {
      const data = await P.getJSON("/api/sessions");
      const sessions = list(isObject(data) ? data.sessions : null).filter(isObject);
      // Which machine a session ran on matters only when there are others.
      $("sessions-table").dataset.machines = isObject(data) && data.manyMachines === true ? "1" : "0";
      fill(body, sessions.map((s) => {
        const cost = num(s.cost);
        return el("tr", { class: s.active ? "session active" : "session", "data-active": s.active ? "1" : "0" },
          el("td", { class: "marker", title: s.active ? "active" : "idle", text: s.active ? "●" : "○" }),
          el("td", { class: "name", text: str(s.name) || "session" }),
          el("td", { class: "project", text: str(s.project) || "–" }),
          el("td", { class: "account", text: str(s.accountLabel) || str(s.provider) }),
          el("td", { class: "machine machine-col", text: str(s.machineLabel) || str(s.machine) }),
          el("td", { class: "model", text: str(s.model) }),
          el("td", { class: "num", text: cost !== null ? money(cost) : tokens(num(s.tokens) || 0) + " tokens" }),
          el("td", { class: "when" }, num(s.lastActive) !== null
            ? el("span", { "data-ago": s.lastActive, title: P.dateTime(s.lastActive), text: ago(s.lastActive) }) : "–"));
      }));
      status.textContent = sessions.length ? "" : "No sessions recorded yet.";
    } catch (e) {
      status.textContent = "Could not load the sessions: " + e.message;
    }
  }
  refreshing("sessions", loadSessions, 10000);

  // ---- Display preview -----------------------------------------------------

  let board = null;
  // The board's own drawing code paints the preview, so it matches the device.
  function drawPreview(state) {
    const status = $("preview-status");
    if (!window.PelluxBoard) {
      status.textContent = "The board's drawing code is not available, so there is no preview.";
      return;
    }
    const b = isObject(state.board) ? state.board : {};
    try {
      if (!board) board = window.PelluxBoard.mount($("preview"));
      board.show(isObject(b.document) ? b.document : null, isObject(b.settings) ? b.settings : {}, P.now());
      status.textContent = b.document ? "" : "Nothing has been sent to the display yet.";
    } catch (e) {
      status.textContent = "The preview failed: " + e.message;
    }
  }
  P.tabs.display = {
    show() {
      if (P.state) drawPreview(P.state);
    },
    state(s) {
      if (P.visible("display")) drawPreview(s);
    },
  };

  // ---- Claude Code hook ----------------------------------------------------

  const hookWords = {
    installed: "Installed: Claude Code runs Pellux's status line.",
    missing: "Not installed: Claude Code does not run Pellux's status line.",
    elsewhere: "The hook points elsewhere (the command below): repair it to run this Pellux.",
    invalid: "The Claude Code settings file is not valid JSON: fix it by hand, then install.",
  };

  function renderHook(hook) {
    const state = str(hook.state);
    const line = $("hook-state");
    line.textContent = hookWords[state] || (state ? "State: " + state : "State unknown.");
    line.dataset.state = state;
    const details = [];
    const add = (term, value, mono) => {
      if (!str(value)) return;
      details.push(el("dt", { text: term }), el("dd", {}, mono ? el("code", { text: value }) : value));
    };
    add("Settings file", hook.settingsPath, true);
    add("Command", hook.command, true);
    add("Pellux program", hook.cli, true);
    add("Your earlier status line (kept)", hook.previous, true);
    // What the Install button would write, before it is clicked.
    const preview = isObject(hook.preview) ? hook.preview : null;
    if (preview && preview.changes === true && state !== "installed") {
      add("Installing sets the command", preview.after, true);
      add("and adds the variables", list(preview.addedEnv).map(String).join(", "), true);
    }
    fill($("hook-details"), details);
    // One line per telemetry setting: whether the metrics reach Pellux that
    // way, and what to set when they do not. The server decides; this shows.
    // An action's answer carries none: the last ones stay until the reload after it.
    if (hook.telemetry !== undefined) {
      const telemetry = list(hook.telemetry).filter(isObject);
      $("hook-telemetry-block").hidden = telemetry.length === 0;
      fill($("hook-telemetry"), telemetry.map((t) => el("li", { "data-verdict": str(t.verdict), text: str(t.text) })));
    }
    const backups = list(hook.backups).filter(isObject);
    fill($("hook-backups").tBodies[0], backups.length ? backups.map((b) => el("tr", {},
      el("td", { text: num(b.time) !== null ? P.dateTime(b.time) : "–" }), el("td", {}, el("code", { text: str(b.path) }))))
      : el("tr", {}, el("td", { colSpan: 2, class: "muted", text: "No backups yet." })));
  }

  async function loadHook() {
    try {
      const hook = await P.getJSON("/api/hook");
      if (isObject(hook)) renderHook(hook);
    } catch (e) {
      $("hook-state").textContent = "Could not read the hook's state: " + e.message;
    }
  }
  refreshing("hook", loadHook, 0);

  async function hookAction(action) {
    const out = $("hook-result");
    fill(out, "…");
    out.className = "result-block";
    try {
      const { body } = await P.post("/api/hook", { action });
      if (body.ok === true) {
        const notes = list(body.notes).map(String);
        fill(out, el("div", { text: { install: "Installed.", repair: "Repaired.", uninstall: "Uninstalled." }[action] }),
          notes.length ? el("ul", {}, notes.map((n) => el("li", { text: n }))) : null);
        out.classList.add("ok");
        if (isObject(body.hook)) renderHook(body.hook);
        // The telemetry lines and the preview follow the settings just written.
        loadHook();
      } else {
        fill(out, el("div", { class: "error-text", text: str(body.error) || "Failed." }));
        out.classList.add("bad");
      }
    } catch (e) {
      fill(out, el("div", { class: "error-text", text: e.message }));
      out.classList.add("bad");
    }
  }

  // ---- Wi-Fi pairing -------------------------------------------------------

  const grouped = (key) => str(key).replace(/\s+/g, "").replace(/(.{4})(?=.)/g, "$1 ");

  async function pair() {
    const out = $("pair-result");
    const button = $("pair-button");
    button.disabled = true;
    fill(out, "Generating a key and looking for the display…");
    out.className = "result-block";
    try {
      const { body } = await P.post("/api/pairing", {});
      if (body.ok !== true) {
        fill(out, el("div", { class: "error-text", text: str(body.error) || "Pairing failed." }));
        out.classList.add("bad");
        return;
      }
      // The key stays masked until asked for: enough to type it on the board.
      const shown = grouped(body.key);
      const masked = shown.replace(/\S/g, "•");
      const key = el("div", { class: "key", id: "pair-key", text: masked, "data-masked": "1" });
      const reveal = el("button", { type: "button", class: "reveal", id: "pair-key-reveal", text: "Show", "aria-pressed": "false" });
      reveal.addEventListener("click", () => {
        const show = key.dataset.masked === "1";
        key.textContent = show ? shown : masked;
        key.dataset.masked = show ? "0" : "1";
        reveal.textContent = show ? "Hide" : "Show";
        reveal.setAttribute("aria-pressed", String(show));
      });
      const parts = [
        el("div", { class: "key-label", text: "Key" }),
        el("div", { class: "key-row" }, key, reveal),
        el("div", { class: "muted" }, "Key id ", el("b", { id: "pair-key-id", text: str(body.keyId) })),
      ];
      if (body.paired) {
        parts.push(el("div", { class: "ok-text", id: "pair-status", "data-paired": "1", text: "Paired with " + (str(body.ip) || "the display") }));
        if (str(body.error)) parts.push(el("div", { class: "error-text", text: body.error }));
        out.classList.add("ok");
      } else {
        parts.push(el("div", { class: "error-text", id: "pair-status", "data-paired": "0", text: str(body.error) || "No display took the key." }));
        parts.push(el("div", { text: "Enter this key on the display by hand." }));
        out.classList.add("warn");
      }
      fill(out, parts);
    } catch (e) {
      fill(out, el("div", { class: "error-text", text: e.message }));
      out.classList.add("bad");
    } finally {
      button.disabled = false;
    }
  }

  async function testUpdate() {
    const out = $("test-update-result");
    fill(out, "Sending…");
    out.className = "result-block";
    try {
      const { body } = await P.post("/api/test-update", {});
      const ok = body.ok === true;
      fill(out, el("div", { class: ok ? "ok-text" : "error-text", text: ok ? str(body.result) || "Sent." : str(body.error) || "Failed." }));
      out.classList.add(ok ? "ok" : "bad");
    } catch (e) {
      fill(out, el("div", { class: "error-text", text: e.message }));
      out.classList.add("bad");
    }
  }

  // ---- Doctor and log ------------------------------------------------------

  async function loadDoctor() {
    const summary = $("doctor-summary");
    summary.textContent = "Checking…";
    try {
      const data = await P.getJSON("/api/doctor");
      $("doctor-lines").textContent = list(isObject(data) ? data.lines : null).map(String).join("\n");
      const problems = num(data.problems) || 0;
      P.showResult(summary, problems === 0, problems === 0 ? "No problems found." : problems === 1 ? "1 problem found." : problems + " problems found.");
    } catch (e) {
      P.showResult(summary, false, "Could not run the checks: " + e.message);
    }
  }
  refreshing("doctor", loadDoctor, 0);

  async function loadLog() {
    const pre = $("log-lines");
    const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 8;
    try {
      const data = await P.getJSON("/api/log");
      const lines = list(isObject(data) ? data.lines : null).map(String);
      pre.textContent = lines.length ? lines.join("\n") : "The log is empty.";
    } catch (e) {
      pre.textContent = "Could not read the log: " + e.message;
    }
    if (atBottom) pre.scrollTop = pre.scrollHeight;
  }
  refreshing("log", loadLog, 5000);

  document.addEventListener("DOMContentLoaded", () => {
    for (const id of ["hook-install", "hook-repair", "hook-uninstall"]) {
      $(id).addEventListener("click", (e) => hookAction(e.currentTarget.dataset.action));
    }
    $("pair-button").addEventListener("click", pair);
    $("test-update").addEventListener("click", testUpdate);
    $("doctor-run").addEventListener("click", loadDoctor);
  });
})();
