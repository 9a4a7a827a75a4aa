#!/usr/bin/env bash
# Runs Pellux for real with the virtual display: pellux-display shows in a
# browser what the board would show, and pellux-app feeds it (and a real
# board, if one is plugged in). Ctrl-C stops both.
set -euo pipefail
build=${1:-build}
web=${PELLUX_WEB:-127.0.0.1:8787}

out=$(mktemp)
cleanup() {
    [[ -n "${app:-}" ]] && kill -TERM "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
    [[ -n "${display:-}" ]] && kill -TERM "$display" 2>/dev/null && wait "$display" 2>/dev/null || true
    rm -f "$out"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$build/bin/pellux-display" --serial --web "$web" >"$out" &
display=$!
for _ in $(seq 1 50); do
    grep -q '^serial: ' "$out" && grep -q '^web: ' "$out" && break
    sleep 0.1
done
port=$(sed -n 's/^serial: //p' "$out")
page=$(sed -n 's/^web: //p' "$out")
if [[ -z "$port" ]]; then
    echo "the virtual display did not start" >&2
    cat "$out" >&2
    exit 1
fi

"$build/bin/pellux-app" --virtual-display "$port" &
app=$!
echo "Pellux is running. The display:  $page"
echo "Log: ${PELLUX_HOME:-$HOME/.pellux}/bridge.log    Stop with Ctrl-C."
wait "$app"
