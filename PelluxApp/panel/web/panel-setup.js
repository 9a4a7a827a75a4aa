"use strict";
// The first-run setup: shown instead of the tabs while the server says it is
// due (GET /api/onboarding). Three steps, each of which can be skipped: the
// Claude Code hook (installed only by the user's click, after seeing what it
// changes), the display (the doctor's USB checks, live; Wi-Fi pairing; or
// none), then Codex and the metrics receiver. Finishing or "Not now" sets
// `onboarded`, so the panel opens on the overview from then on.
(function () {
  const P = window.PelluxPanel;
  const { $, str, list, isObject, el, fill, getPath } = P;
  const steps = ["hook", "display", "extras"];
  const switches = ["codex.enabled", "otel.enabled"];
  let step = null;
  let hookState = "";
  let portsTimer = null;
  // The settings as the extras step shows them: a save sends these back as
  // the values it was based on.
  let shown = null;


  function failed(out, text) {
    if (out.classList.contains("result")) return P.showResult(out, false, text);
    fill(out, el("div", { class: "error-text", text }));
    out.className = "result-block bad";
  }

  // ---- steps ---------------------------------------------------------------

  function go(name) {
    step = name;
    for (const s of document.querySelectorAll("#setup .setup-step")) s.hidden = s.dataset.step !== name;
    const at = steps.indexOf(name);
    for (const li of document.querySelectorAll("#setup-steps li")) {
      const i = steps.indexOf(li.dataset.step);
      li.classList.toggle("current", i === at);
      li.classList.toggle("done", i < at);
    }
    $("setup").dataset.step = name;
    clearInterval(portsTimer);
    portsTimer = null;
    if (name === "display") {
      loadPorts();
      portsTimer = setInterval(() => {
        if (!document.hidden) loadPorts();
      }, 3000);
      if (P.state) showLink(P.state);
    }
    if (name === "extras") loadSwitches();
  }

  function open() {
    document.body.dataset.setup = "1";
    $("setup").hidden = false;
    go("hook");
  }

  function close() {
    clearInterval(portsTimer);
    portsTimer = null;
    $("setup").hidden = true;
    document.body.dataset.setup = "0";
  }

  // Ends the setup for good, finished or put off.
  async function end(out) {
    try {
      const { body } = await P.post("/api/onboarding", { done: true });
      if (body.ok !== true) return failed(out, str(body.error) || "The setup could not be closed.");
      close();
    } catch (e) {
      failed(out, e.message);
    }
  }

  // ---- Claude Code ---------------------------------------------------------

  const hookWords = {
    installed: "Installed: Claude Code runs Pellux's status line.",
    missing: "Not installed yet.",
    elsewhere: "A Pellux hook is there but runs another program: installing points it at this one.",
    invalid: "Claude Code's settings file is not valid JSON: fix it by hand, then install from the Claude Code tab.",
  };

  function renderHook(hook) {
    hookState = str(hook.state);
    const line = $("setup-hook-state");
    line.textContent = hookWords[hookState] || "State unknown.";
    line.dataset.state = hookState;
    const preview = isObject(hook.preview) ? hook.preview : null;
    const rows = [];
    const add = (term, value) => rows.push(el("dt", { text: term }), el("dd", {}, value));
    add("Settings file", el("code", { text: str(hook.settingsPath) }));
    if (preview && preview.changes === true) {
      add("Status line now", str(preview.before) ? el("code", { text: preview.before }) : "none");
      add("After installing", el("code", { text: str(preview.after) }));
      const vars = list(preview.addedEnv).map(String);
      if (vars.length) add("Variables added", el("code", { text: vars.join(", ") }));
      for (const note of list(preview.notes).map(String)) add("Note", note);
    }
    fill($("setup-hook-preview"), rows);
    const installed = hookState === "installed";
    $("setup-hook-install").hidden = installed || hookState === "invalid";
    $("setup-hook-next").hidden = !installed;
    $("setup-hook-skip").hidden = installed;
  }

  async function install() {
    const out = $("setup-hook-result");
    const button = $("setup-hook-install");
    button.disabled = true;
    fill(out, "Installing…");
    out.className = "result-block";
    try {
      const { body } = await P.post("/api/hook", { action: hookState === "elsewhere" ? "repair" : "install" });
      if (body.ok !== true) return failed(out, str(body.error) || "The hook was not installed.");
      const notes = list(body.notes).map(String);
      fill(out, el("div", { class: "ok-text", text: "Installed. Send a message in Claude Code to see your limits." }),
        notes.length ? el("ul", {}, notes.map((n) => el("li", { text: n }))) : null);
      out.className = "result-block ok";
      if (isObject(body.hook)) renderHook(Object.assign({}, body.hook, { preview: null }));
    } catch (e) {
      failed(out, e.message);
    } finally {
      button.disabled = false;
    }
  }

  // ---- display -------------------------------------------------------------

  const linkWords = {
    usb: "Connected over USB",
    wifi: "Connected over Wi-Fi",
    searching: "No display answers yet",
    paused: "Updates are paused",
  };

  function showLink(state) {
    const link = isObject(state.link) ? state.link : {};
    const connected = link.state === "usb" || link.state === "wifi";
    const line = $("setup-link");
    line.dataset.state = str(link.state);
    fill(line, el("span", { class: "dot" }), (linkWords[link.state] || "Display state unknown") +
      (connected && str(link.host) ? ": " + link.host : ""));
    $("setup-display-next").hidden = !connected;
    $("setup-virtual").hidden = connected;
  }
  P.tabs.setup = {
    state(s) {
      if (step === "display") showLink(s);
    },
  };

  async function loadPorts() {
    const pre = $("setup-ports");
    try {
      const data = await P.getJSON("/api/doctor");
      const lines = list(isObject(data) ? data.ports : null).map(String);
      pre.textContent = lines.length ? lines.map((l) => l.trim()).join("\n") : "No checks to show.";
    } catch (e) {
      pre.textContent = "Could not check the ports: " + e.message;
    }
  }

  async function pair() {
    const out = $("setup-pair-result");
    const button = $("setup-pair");
    button.disabled = true;
    fill(out, "Generating a key and handing it to the display…");
    out.className = "result-block";
    try {
      const { body } = await P.post("/api/pairing", {});
      if (body.ok !== true) return failed(out, str(body.error) || "Pairing failed.");
      if (body.paired) {
        fill(out, el("div", { class: "ok-text", text: "Paired with " + (str(body.ip) || "the display") +
          ": choose the Wi-Fi transport in the settings to send updates that way." }));
        out.className = "result-block ok";
      } else {
        fill(out, el("div", { class: "error-text", text: str(body.error) || "No display took the key." }),
          el("div", { text: "The key is saved: the Settings tab shows it (Pairing key), for typing on the board by hand." }));
        out.className = "result-block warn";
      }
    } catch (e) {
      failed(out, e.message);
    } finally {
      button.disabled = false;
    }
  }

  // ---- Codex and metrics ---------------------------------------------------

  async function loadSwitches() {
    const box = $("setup-switches");
    try {
      const data = await P.getJSON("/api/settings");
      shown = isObject(data) && isObject(data.config) ? data.config : {};
      const fields = list(isObject(data) ? data.fields : null).filter(isObject);
      fill(box, switches.map((path) => {
        const f = fields.find((x) => x.path === path) || { label: path, help: "" };
        const id = "setup-" + path.replace(/\W/g, "-");
        return el("label", { class: "switch", for: id },
          el("input", { type: "checkbox", id, "data-path": path, checked: getPath(shown, path) === true }),
          el("span", {}, el("b", { text: str(f.label) }), el("span", { class: "help", text: str(f.help) })));
      }));
    } catch (e) {
      fill(box, el("div", { class: "error-text", text: "Could not load the settings: " + e.message }));
    }
  }

  async function finish() {
    const out = $("setup-finish-result");
    const button = $("setup-finish");
    button.disabled = true;
    fill(out, "Saving…");
    out.className = "result-block";
    try {
      const changes = {};
      for (const input of document.querySelectorAll("#setup-switches input[data-path]")) {
        const was = getPath(shown, input.dataset.path);
        if (input.checked !== (was === true)) changes[input.dataset.path] = { was: was === undefined ? null : was, value: input.checked };
      }
      if (Object.keys(changes).length) {
        const { status, body } = await P.post("/api/settings", { changes });
        if (body.ok !== true) {
          const errors = isObject(body.errors) ? Object.values(body.errors).map(String).join("; ") : "";
          failed(out, str(body.error) || errors || "HTTP " + status);
          if (status === 409) loadSwitches();
          return;
        }
        shown = isObject(body.config) ? body.config : shown;
        // Claude Code sends its metrics only with the variables the hook's
        // installation adds: install it again over itself to add them.
        if (changes["otel.enabled"] && changes["otel.enabled"].value === true && hookState === "installed") {
          const again = await P.post("/api/hook", { action: "repair" });
          if (again.body.ok !== true) return failed(out, str(again.body.error) || "Claude Code's settings were not updated.");
        }
      }
      await end(out);
    } catch (e) {
      failed(out, e.message);
    } finally {
      button.disabled = false;
    }
  }

  // ---- start ---------------------------------------------------------------

  async function check() {
    try {
      const data = await P.getJSON("/api/onboarding");
      if (!isObject(data) || data.needed !== true) {
        document.body.dataset.setup = "0";
        return;
      }
      if (isObject(data.hook)) renderHook(data.hook);
      open();
    } catch (e) {
      // The panel works without it; the offline banner says what is wrong.
      document.body.dataset.setup = "0";
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("setup-later").addEventListener("click", () => end($("setup-later-result")));
    $("setup-hook-install").addEventListener("click", install);
    $("setup-hook-next").addEventListener("click", () => go("display"));
    $("setup-hook-skip").addEventListener("click", () => go("display"));
    $("setup-pair").addEventListener("click", pair);
    for (const id of ["setup-display-next", "setup-virtual", "setup-display-skip"])
      $(id).addEventListener("click", () => go("extras"));
    $("setup-finish").addEventListener("click", finish);
    $("setup-extras-skip").addEventListener("click", () => end($("setup-finish-result")));
    check();
  });
})();
