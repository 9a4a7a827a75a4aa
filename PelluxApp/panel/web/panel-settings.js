"use strict";
// The Settings tab: a form made from the server's field list. The browser's
// checks only spare a round trip; the server checks again on save. A save
// sends only the settings the user changed, each with the value the form
// showed, so a change made meanwhile elsewhere (another tab, the pairing, a
// hand edit of config.json) is never undone: the server refuses a save whose
// edited settings changed since the form was loaded, and the form reloads.
(function () {
  const P = window.PelluxPanel;
  const { $, num, str, list, isObject, el, fill, getPath } = P;
  let config = null;
  let fields = [];
  let ports = [];
  let loaded = false;

  function setPath(obj, path, value) {
    const parts = path.split(".");
    let v = obj;
    for (const part of parts.slice(0, -1)) {
      if (!isObject(v[part])) v[part] = {};
      v = v[part];
    }
    v[parts[parts.length - 1]] = value;
  }
  function removePath(obj, path) {
    const parts = path.split(".");
    let v = obj;
    for (const part of parts.slice(0, -1)) {
      if (!isObject(v[part])) return;
      v = v[part];
    }
    delete v[parts[parts.length - 1]];
  }

  const isSerialPort = (f) => /(^|\.)serial_port$/.test(f.path);
  // Lists hold numbers when the field has bounds or the saved list holds numbers.
  const numericList = (f) => num(f.min) !== null || num(f.max) !== null ||
    list(getPath(config, f.path)).some((v) => typeof v === "number");

  function controlFor(f) {
    const value = getPath(config, f.path);
    const common = { id: "field-" + f.path.replace(/\W/g, "-"), "data-path": f.path, "data-kind": f.kind, name: f.path };
    switch (f.kind) {
      case "bool":
        return el("input", Object.assign({ type: "checkbox", checked: value === true, "data-was-set": value === undefined ? "0" : "1" }, common));
      case "int":
      case "number":
        return el("input", Object.assign({
          type: "number", step: f.kind === "int" ? "1" : "any", min: num(f.min), max: num(f.max),
          value: num(value) !== null ? String(value) : "",
        }, common));
      case "choice": {
        const choices = list(f.choices).map(String);
        const select = el("select", common);
        if (f.optional) select.append(el("option", { value: "", text: "(not set)" }));
        const labels = isObject(f.choiceLabels) ? f.choiceLabels : {};
        for (const c of choices) select.append(el("option", { value: c, text: str(labels[c]) || c }));
        if (typeof value === "string" && !choices.includes(value)) select.append(el("option", { value, text: value }));
        select.value = value === undefined || value === null ? (f.optional ? "" : choices[0] || "") : String(value);
        return select;
      }
      case "list":
        return el("input", Object.assign({ type: "text", value: list(value).join(", "), placeholder: "comma-separated" }, common));
      case "map":
        return el("textarea", Object.assign({ rows: 3, placeholder: "key = value, one per line",
          value: isObject(value) ? Object.entries(value).map(([k, v]) => k + " = " + v).join("\n") : "" }, common));
      default: {
        const input = el("input", Object.assign({ type: f.secret === true ? "password" : "text",
          value: value === undefined || value === null ? "" : String(value) }, common));
        if (f.secret === true) {
          input.autocomplete = "off";
          input.spellcheck = false;
        }
        if (isSerialPort(f)) {
          input.setAttribute("list", "serial-ports");
          input.placeholder = "auto";
        }
        return input;
      }
    }
  }

  // The value the form holds for a field, or {error}; {remove: true} for an
  // optional field left empty.
  function readField(f, control) {
    const text = control.value.trim();
    const bounds = (n) => {
      if (num(f.min) !== null && n < f.min) return "Must be at least " + f.min + ".";
      if (num(f.max) !== null && n > f.max) return "Must be at most " + f.max + ".";
      return null;
    };
    switch (f.kind) {
      case "bool":
        // An optional switch the file never held stays out of it until it is turned on.
        if (f.optional && control.dataset.wasSet === "0" && !control.checked) return { remove: true };
        return { value: control.checked };
      case "int":
      case "number": {
        if (text === "") return f.optional ? { remove: true } : { error: "Enter a number." };
        const n = Number(text);
        if (!Number.isFinite(n)) return { error: "Enter a number." };
        if (f.kind === "int" && !Number.isInteger(n)) return { error: "Enter a whole number." };
        const e = bounds(n);
        return e ? { error: e } : { value: n };
      }
      case "choice": {
        // "" can be a choice of its own ("not set"); a value this version does
        // not offer but the file holds is kept, as the server keeps it.
        if (list(f.choices).map(String).includes(text) || text === getPath(config, f.path)) return { value: text };
        if (text === "") return f.optional ? { remove: true } : { error: "Choose one." };
        return { error: "Choose one of: " + list(f.choices).join(", ") + "." };
      }
      case "list": {
        const items = text === "" ? [] : text.split(",").map((s) => s.trim()).filter((s) => s !== "");
        if (items.length === 0 && f.optional) return { remove: true };
        if (!numericList(f)) return { value: items };
        const values = [];
        for (const item of items) {
          const n = Number(item);
          if (!Number.isFinite(n)) return { error: "“" + item + "” is not a number." };
          const e = bounds(n);
          if (e) return { error: item + ": " + e };
          values.push(n);
        }
        return { value: values };
      }
      case "map": {
        const map = {};
        for (const line of control.value.split("\n").map((s) => s.trim()).filter((s) => s !== "")) {
          const eq = line.indexOf("=");
          if (eq <= 0) return { error: "Write each entry as key = value." };
          map[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
        }
        if (Object.keys(map).length === 0 && f.optional) return { remove: true };
        return { value: map };
      }
      default:
        if (text === "" && f.optional) return { remove: true };
        if (isSerialPort(f) && text === "") return { value: "auto" };
        return { value: f.kind === "text" ? control.value : text };
    }
  }

  // Deep equality of two JSON values; object keys in any order.
  function same(a, b) {
    if (a === b) return true;
    if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((v, i) => same(v, b[i]));
    if (isObject(a) && isObject(b)) {
      const keys = Object.keys(a);
      return keys.length === Object.keys(b).length && keys.every((k) => k in b && same(a[k], b[k]));
    }
    return false;
  }
  const loadedValue = (f) => {
    const v = getPath(config, f.path);
    return v === undefined ? null : v;
  };

  // Shows a secret (the pairing key) masked, with a button that reveals it.
  function revealButton(control) {
    const button = el("button", { type: "button", class: "reveal", text: "Show", "aria-pressed": "false" });
    button.addEventListener("click", () => {
      const shown = control.type === "password";
      control.type = shown ? "text" : "password";
      button.textContent = shown ? "Hide" : "Show";
      button.setAttribute("aria-pressed", String(shown));
    });
    return button;
  }

  function errorSlot(path) {
    return document.querySelector('#settings .field-error[data-error-for="' + CSS.escape(path) + '"]');
  }
  function showError(path, message) {
    const slot = errorSlot(path);
    if (!slot) return false;
    slot.textContent = message || "";
    slot.closest(".field").classList.toggle("invalid", Boolean(message));
    return true;
  }

  function render() {
    const groups = new Map();
    for (const f of fields) {
      const g = str(f.group) || "General";
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(f);
    }
    const sets = [];
    for (const [group, members] of groups) {
      const set = el("fieldset", { class: "group", "data-group": group }, el("legend", { text: group }));
      for (const f of members) {
        const control = controlFor(f);
        control.addEventListener("input", () => check(f));
        control.addEventListener("change", () => check(f));
        const row = el("div", { class: "field" + (f.kind === "bool" ? " bool" : ""), "data-field": f.path },
          el("label", { htmlFor: control.id, text: str(f.label) || f.path }),
          el("div", { class: "control" }, f.secret === true ? el("div", { class: "secret" }, control, revealButton(control)) : control,
            el("div", { class: "field-error", "data-error-for": f.path, role: "alert" }),
            str(f.help) ? el("div", { class: "help", text: f.help }) : null));
        set.append(row);
      }
      sets.push(set);
    }
    const datalist = el("datalist", { id: "serial-ports" }, el("option", { value: "auto" }),
      ports.map((p) => el("option", { value: String(p) })));
    fill($("settings-fields"), sets, datalist);
  }

  function controlOf(f) {
    return document.querySelector('#settings [data-path="' + CSS.escape(f.path) + '"]');
  }
  function check(f) {
    const control = controlOf(f);
    if (!control) return null;
    const r = readField(f, control);
    showError(f.path, r.error);
    return r;
  }

  async function load() {
    const status = $("settings-status");
    try {
      const data = await P.getJSON("/api/settings");
      if (!isObject(data) || !isObject(data.config)) throw new Error("the answer holds no settings");
      config = data.config;
      // Hidden settings are the program's own (first-run flags): not shown, never sent.
      fields = list(data.fields).filter((f) => isObject(f) && str(f.path) && f.hidden !== true);
      ports = list(data.ports);
      render();
      loaded = true;
      P.showResult(status, true, "");
    } catch (e) {
      P.showResult(status, false, "Could not load the settings: " + e.message);
    }
  }

  async function save(event) {
    event.preventDefault();
    const status = $("settings-status");
    if (!config) return;
    // Only what differs from the loaded form goes out, with the value it was.
    const changes = {};
    let bad = 0;
    for (const f of fields) {
      const r = check(f);
      if (!r) continue;
      if (r.error) {
        bad++;
        continue;
      }
      const value = r.remove ? null : r.value;
      if (!same(value, loadedValue(f))) changes[f.path] = { was: loadedValue(f), value };
    }
    if (bad) {
      P.showResult(status, false, bad === 1 ? "One setting needs a fix." : bad + " settings need a fix.");
      return;
    }
    if (Object.keys(changes).length === 0) {
      P.showResult(status, true, "Nothing changed.");
      return;
    }
    P.showResult(status, true, "Saving…");
    try {
      const { status: code, body } = await P.post("/api/settings", { changes });
      if (code === 200 && body.ok === true) {
        if (isObject(body.config)) config = body.config;
        else for (const [path, change] of Object.entries(changes)) {
          if (change.value === null) removePath(config, path);
          else setPath(config, path, change.value);
        }
        render();
        P.showResult(status, true, "Saved");
        return;
      }
      if (code === 409) {
        // Edited elsewhere since the form was loaded: show the file as it is now.
        const why = str(body.error) || "Not saved: the settings changed elsewhere since the form was loaded.";
        await load();
        P.showResult(status, false, why + ". The form now shows the saved settings: make your change again.");
        return;
      }
      const errors = isObject(body.errors) ? body.errors : {};
      const unplaced = [];
      for (const [path, message] of Object.entries(errors)) if (!showError(path, String(message))) unplaced.push(path + ": " + message);
      const summary = str(body.error) || (Object.keys(errors).length ? "Not saved: some settings were refused." : "Not saved (HTTP " + code + ").");
      P.showResult(status, false, [summary].concat(unplaced).join(" "));
    } catch (e) {
      P.showResult(status, false, "Not saved: " + e.message);
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("settings-form").addEventListener("submit", save);
    $("settings-reload").addEventListener("click", load);
  });

  P.tabs.settings = {
    show() {
      // Reloading on every visit would throw away edits made before a tab switch.
      if (!loaded) load();
    },
  };
})();
