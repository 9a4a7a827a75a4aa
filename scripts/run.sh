#!/usr/bin/env bash
# Runs the main program from a build directory (the first argument).
set -euo pipefail
build=${1:-build}
echo "Pellux core library built in $build; no program to run yet."
