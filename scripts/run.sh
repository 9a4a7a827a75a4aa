#!/usr/bin/env bash
# Runs the main program from a build directory (the first argument): the
# status-line hook, fed a sample of what Claude Code sends after a reply, in
# a throw-away home so that nothing of the user's is touched.
set -euo pipefail
build=${1:-build}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export PELLUX_HOME="$home"

reset=$(( $(date +%s) + 3 * 3600 ))
input='{"session_id":"demo-session","model":{"display_name":"Opus 4.1"},"workspace":{"project_dir":"/home/dev/app"},"cost":{"total_cost_usd":0.42},"context_window":{"used_percentage":40},"rate_limits":{"five_hour":{"used_percentage":37,"resets_at":'"$reset"'},"seven_day":{"used_percentage":12.4,"resets_at":'"$reset"'}}}'

echo "pellux $("$build/PelluxCLI/pellux" version)"
echo "status line for a sample reply:"
printf '%s' "$input" | "$build/PelluxCLI/pellux" statusline
echo "session record written:"
cat "$home/claude/sessions/demo-session.json"; echo
echo "display document built from it by the engine:"
"$build/PelluxApp/pellux-app" --once
