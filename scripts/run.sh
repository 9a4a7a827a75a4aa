#!/usr/bin/env bash
# Runs Pellux for real with the virtual display: pellux-display shows in a
# browser what the board would show, and pellux-app feeds it (and a real
# board, if one is plugged in) and serves its control panel. Ctrl-C stops
# both.
set -euo pipefail
build=${1:-build}
web=${PELLUX_WEB:-127.0.0.1:8787}
# The virtual display's Wi-Fi side; a fixed port keeps a pairing valid from
# one run to the next.
wifi=${PELLUX_DISPLAY_HTTP:-127.0.0.1:8789}
home=${PELLUX_HOME:-$HOME/.pellux}

out=$(mktemp)
appOut=$(mktemp)
cleanup() {
    [[ -n "${app:-}" ]] && kill -TERM "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
    [[ -n "${display:-}" ]] && kill -TERM "$display" 2>/dev/null && wait "$display" 2>/dev/null || true
    [[ -n "${follow:-}" ]] && kill "$follow" 2>/dev/null || true
    rm -f "$out" "$appOut"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

waitFor() { # pattern file [pid: give up when it has ended]
    for _ in $(seq 1 50); do
        grep -q "$1" "$2" && return 0
        [[ -n "${3:-}" ]] && ! kill -0 "$3" 2>/dev/null && return 1
        sleep 0.1
    done
    return 1
}

mkdir -p -m 0700 "$home"
"$build/bin/pellux-display" --serial --web "$web" --http "$wifi" --state "$home/virtual-display.json" >"$out" &
display=$!
if ! waitFor '^web: ' "$out" || ! waitFor '^serial: ' "$out"; then
    echo "the virtual display did not start" >&2
    cat "$out" >&2
    exit 1
fi
port=$(sed -n 's/^serial: //p' "$out")
page=$(sed -n 's/^web: //p' "$out")

"$build/bin/pellux-app" --virtual-display "$port" >"$appOut" &
app=$!
if waitFor '^Pellux control panel: ' "$appOut" "$app"; then
    sed -n 's/^Pellux control panel: /Control panel:   /p' "$appOut"
elif ! kill -0 "$app" 2>/dev/null; then
    # It said why on the terminal (another engine on this home, say).
    status=0
    wait "$app" || status=$?
    app=
    exit "$status"
else
    echo "Control panel:   not started (see $home/bridge.log)"
fi
echo "Virtual display: $page"
echo "Log: $home/bridge.log    Stop with Ctrl-C."
# Anything else pellux-app prints still reaches the terminal.
tail -n +2 -f "$appOut" &
follow=$!
wait "$app"
