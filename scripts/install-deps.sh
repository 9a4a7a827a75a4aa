#!/usr/bin/env bash
# Installs the Debian packages Pellux needs.
#
#   scripts/install-deps.sh          what building and running need (make run)
#   scripts/install-deps.sh --test   that and what the tests, the sanitizer
#                                    builds, the benchmarks and the package
#                                    check need besides (make test)
#
# Idempotent: when every package is already present it changes nothing and
# never touches the network.
set -euo pipefail

# Building the three programs and their manual pages, and running them
# (pgrep comes with procps; zlib compresses the control panel's files and
# inflates gzip metrics; protozero reads protobuf metrics).
packages=(
  cmake ninja-build g++ make pkg-config procps
  nlohmann-json3-dev libutf8proc-dev libsimdjson-dev zlib1g-dev
  libssl-dev libcurl4-openssl-dev libasio-dev libcpp-httplib-dev
  libprotozero-dev
  scdoc
)

case "${1:-}" in
  "") ;;
  --test)
    # The test suite and its sanitizer builds (clang), the browser tests,
    # the metrics checked with promtool, the package checked with lintian,
    # the completions loaded in zsh and fish, and other machines reached
    # through a real OpenSSH server on loopback, one with its clock skewed.
    packages+=(
      clang googletest libgtest-dev libgmock-dev libbenchmark-dev
      chromium fonts-dejavu-core prometheus
      lintian zsh fish
      openssh-server openssh-client faketime
    )
    # The receiver fed by the real OpenTelemetry JS SDK, which the tests
    # install with npm into the build tree. A node from elsewhere (such as
    # NodeSource's, which brings its own npm) is used as it is.
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  *)
    echo "usage: scripts/install-deps.sh [--test]" >&2
    exit 2
    ;;
esac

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
