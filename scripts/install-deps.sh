#!/usr/bin/env bash
# Installs the Debian packages Pellux builds, tests and benchmarks with.
# Idempotent: when every package is already present it changes nothing and
# never touches the network.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang make pkg-config procps
  nlohmann-json3-dev libutf8proc-dev libsimdjson-dev
  libssl-dev libcurl4-openssl-dev libasio-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  chromium fonts-dejavu-core prometheus
  scdoc lintian zsh fish
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
