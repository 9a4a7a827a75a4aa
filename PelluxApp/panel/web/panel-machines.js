"use strict";
// The Machines tab: this machine and the other machines of config.json with
// their state, and a form for the ssh machines. The server judges every
// change with the doctor's own rules and says why it refuses one; an edit
// or a removal names the entry as the list showed it, so a change made
// meanwhile elsewhere is refused instead of undone. Machines reached by a
// command or a folder are only listed: config.json alone sets them.
(function () {
  const P = window.PelluxPanel;
  const { $, num, str, list, isObject, el, fill, ago, money, tokens } = P;

  let rows = [];
  let editing = null;         // the entry being edited, as the list showed it; null when adding
  let removing = null;        // the name whose Remove button asks for a second click
  const tests = new Map();    // name → {ok, text} of its last test, kept across refreshes
  let timer = null;

  const kindWords = { local: "local", ssh: "ssh", command: "command", folder: "folder", none: "–" };
  // A clock this far off is worth a word; the engine corrects for it either way.
  const clockShownFrom = 3;

  function entryOf(row) {
    return { name: str(row.name), ssh: str(row.destination), account: str(row.account) };
  }

  function stateCell(row) {
    const notes = [el("span", { class: "state", "data-state": str(row.state) || "none", text: str(row.stateText) || "–" })];
    if (str(row.error)) notes.push(el("div", { class: "error-text machine-error", text: row.error }));
    const offset = num(row.clockOffset);
    if (offset !== null && Math.abs(offset) > clockShownFrom) {
      notes.push(el("div", { class: "muted clock", text: "clock off by " + Math.round(Math.abs(offset)) + " s" }));
    }
    const skipped = Object.entries(isObject(row.skipped) ? row.skipped : {}).filter(([, n]) => num(n) !== null && n > 0);
    if (skipped.length) {
      notes.push(el("div", { class: "muted skipped", text: "skipped: " + skipped.map(([why, n]) => n + " " + why).join(", ") }));
    }
    return el("td", { class: "state-cell" }, notes);
  }

  function todayCell(row) {
    const cost = num(row.todayCost), count = num(row.todayTokens);
    if (cost === null && count === null) return el("td", { class: "num today", text: "–" });
    return el("td", { class: "num today" }, money(cost), el("div", { class: "muted", text: tokens(count) + " tokens" }));
  }

  function actionsCell(row) {
    if (row.kind === "local") return el("td", { class: "machine-actions" });
    const name = str(row.name);
    const parts = [el("button", { type: "button", class: "test", text: "Test", onclick: () => test(name) })];
    if (row.editable === true) {
      parts.push(el("button", { type: "button", class: "edit", text: "Edit", onclick: () => startEdit(row) }));
      parts.push(el("button", { type: "button", class: "remove", text: removing === name ? "Confirm removal" : "Remove",
        onclick: () => remove(row) }));
    } else {
      parts.push(el("div", { class: "muted note", text: "set in config.json" }));
    }
    const tested = tests.get(name);
    if (tested) parts.push(el("div", { class: "test-result " + (tested.ok ? "ok-text" : "error-text"), text: tested.text }));
    return el("td", { class: "machine-actions" }, parts);
  }

  function render() {
    const body = $("machines-table").tBodies[0];
    fill(body, rows.map((row) => el("tr", { class: "machine", "data-name": str(row.name), "data-kind": str(row.kind) },
      el("td", { class: "name", text: str(row.name) || "–" }),
      el("td", { class: "kind", text: kindWords[row.kind] || str(row.kind) }),
      el("td", { class: "destination" }, str(row.destination) ? el("code", { text: row.destination }) : "–"),
      el("td", { class: "account" }, str(row.account) ? row.account
        : row.kind === "local" ? "–" : el("span", { class: "muted", text: "this machine's" })),
      stateCell(row),
      el("td", { class: "when" }, num(row.lastSeen) !== null
        ? el("span", { "data-ago": row.lastSeen, title: P.dateTime(row.lastSeen), text: ago(row.lastSeen) })
        : row.kind === "local" ? "" : "never"),
      todayCell(row),
      actionsCell(row))));
  }

  async function load() {
    const status = $("machines-status");
    try {
      const data = await P.getJSON("/api/machines");
      rows = list(isObject(data) ? data.machines : null).filter(isObject);
      render();
      status.textContent = rows.length > 1 ? "" : "No other machines yet.";
    } catch (e) {
      status.textContent = "Could not load the machines: " + e.message;
    }
  }

  function showForm(entry) {
    editing = entry;
    $("machine-name").value = entry ? entry.name : "";
    $("machine-ssh").value = entry ? entry.ssh : "";
    $("machine-account").value = entry ? entry.account : "";
    $("machine-form-title").textContent = entry ? "Edit " + entry.name : "Add an ssh machine";
    $("machine-save").textContent = entry ? "Save" : "Add";
    $("machine-cancel").hidden = !entry;
  }

  function startEdit(row) {
    showForm(entryOf(row));
    P.showResult($("machine-form-status"), true, "");
    $("machine-name").focus();
  }

  // Shows the server's answer to a change: the new list, or why not.
  async function answered(code, body, done) {
    const status = $("machine-form-status");
    if (code === 200 && body.ok === true) {
      rows = list(body.machines).filter(isObject);
      render();
      $("machines-status").textContent = rows.length > 1 ? "" : "No other machines yet.";
      P.showResult(status, true, done);
      return true;
    }
    const why = str(body.error) || "Not saved (HTTP " + code + ").";
    if (code === 409) {
      // Changed elsewhere: show the file as it is now.
      await load();
      P.showResult(status, false, why + ". The list now shows config.json as it is: make your change again.");
      return false;
    }
    P.showResult(status, false, why);
    return false;
  }

  async function save(event) {
    event.preventDefault();
    const machine = {
      name: $("machine-name").value.trim(),
      ssh: $("machine-ssh").value.trim(),
      account: $("machine-account").value.trim(),
    };
    const status = $("machine-form-status");
    P.showResult(status, true, "Saving…");
    try {
      const request = editing ? { action: "edit", was: editing, machine } : { action: "add", machine };
      const { status: code, body } = await P.post("/api/machines", request);
      if (await answered(code, body, editing ? "Saved" : "Added " + machine.name)) showForm(null);
      else if (code === 409) showForm(null);
    } catch (e) {
      P.showResult(status, false, "Not saved: " + e.message);
    }
  }

  async function remove(row) {
    const name = str(row.name);
    // The first click asks again, in place.
    if (removing !== name) {
      removing = name;
      render();
      return;
    }
    removing = null;
    try {
      const { status: code, body } = await P.post("/api/machines", { action: "remove", was: entryOf(row) });
      if (await answered(code, body, "Removed " + name) && editing && editing.name === name) showForm(null);
    } catch (e) {
      P.showResult($("machine-form-status"), false, "Not removed: " + e.message);
    }
  }

  async function test(name) {
    tests.set(name, { ok: true, text: "Testing…" });
    render();
    try {
      const { body } = await P.post("/api/machine-test", { name });
      tests.set(name, body.ok === true ? { ok: true, text: str(body.result) || "answers" }
        : { ok: false, text: str(body.error) || "no answer" });
    } catch (e) {
      tests.set(name, { ok: false, text: e.message });
    }
    render();
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("machine-form").addEventListener("submit", save);
    $("machine-cancel").addEventListener("click", () => {
      showForm(null);
      P.showResult($("machine-form-status"), true, "");
    });
  });

  P.tabs.machines = {
    show() {
      load();
      clearInterval(timer);
      timer = setInterval(() => {
        if (P.visible("machines")) load();
      }, 5000);
    },
    hide() {
      clearInterval(timer);
      timer = null;
      removing = null;
    },
  };
})();
