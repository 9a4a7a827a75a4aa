#!/usr/bin/env bash
# Unpacks the Debian package into a temporary root (dpkg -x, no install) and
# checks what a user gets: the three programs, the systemd user unit that
# starts them from /usr/bin, the udev rule, the Debian files, the Prometheus
# rules, and a `pellux` that runs from there.
set -euo pipefail
deb=${1:?usage: check-package.sh pellux_<version>_<arch>.deb}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

failures=0
fail() { echo "check-package: $*" >&2; failures=$((failures + 1)); }

dpkg-deb --field "$deb" Package Version Architecture Depends
dpkg -x "$deb" "$root"

for program in pellux pellux-app pellux-display; do
    [[ -x "$root/usr/bin/$program" ]] || fail "usr/bin/$program missing or not executable"
done
for file in usr/lib/systemd/user/pellux.service usr/lib/udev/rules.d/60-pellux.rules \
            usr/share/doc/pellux/copyright usr/share/doc/pellux/changelog.gz \
            usr/share/pellux/pellux-rules.yml; do
    [[ -f "$root/$file" ]] || fail "$file missing"
done

unit="$root/usr/lib/systemd/user/pellux.service"
if [[ -f "$unit" ]]; then
    grep -qx 'ExecStart=/usr/bin/pellux-app' "$unit" || fail "the unit does not start /usr/bin/pellux-app"
    grep -qx 'WantedBy=graphical-session.target' "$unit" || fail "the unit does not start with the graphical session"
fi
# Nothing from the build tree or a user's prefix may leak into the package.
if leaked=$(grep -rlI -e "$PWD" -e '/usr/local' "$root"); then
    fail "paths of the build machine in: $leaked"
fi
# Manual pages go out gzipped.
if [[ -d "$root/usr/share/man" ]] && uncompressed=$(find "$root/usr/share/man" -type f ! -name '*.gz' | grep .); then
    fail "manual pages not gzipped: $uncompressed"
fi

expected=$(grep -oE '^project.Pellux VERSION [0-9.]+' CMakeLists.txt | cut -d' ' -f3)
if version=$(PELLUX_HOME="$root/home" "$root/usr/bin/pellux" version); then
    [[ "$version" == *"$expected"* ]] || fail "pellux version printed '$version', not $expected"
else
    fail "pellux version failed"
fi

if ((failures > 0)); then
    echo "check-package: $failures problem(s) in $deb" >&2
    exit 1
fi
echo "check-package: $deb is complete; pellux version: $version"
