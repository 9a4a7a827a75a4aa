// pellux-display's page: reads the board's state every second and draws it
// with the shared board code (board.js).
"use strict";
(function () {
  const board = PelluxBoard.mount(document.getElementById("board"));

  async function poll() {
    try {
      const response = await fetch("/api/v2/state", { cache: "no-store" });
      if (!response.ok) throw new Error("HTTP " + response.status);
      const state = await response.json();
      board.show(state.document, state.settings, Date.now() / 1000, state.source);
    } catch (e) {
      board.offline("no connection to the display");
    }
    setTimeout(poll, 1000);
  }
  poll();
})();
