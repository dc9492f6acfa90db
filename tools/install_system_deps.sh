#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when they are missing.
#   install_system_deps.sh [--optional] PKG...
# With --optional a package that cannot be installed only earns a warning (its tests skip).
set -uo pipefail
optional=0
if [ "${1:-}" = "--optional" ]; then
    optional=1
    shift
fi
needed=()
for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || needed+=("$pkg")
done
[ ${#needed[@]} -eq 0 ] && exit 0
fail() {
    echo "$1" >&2
    [ "$optional" -eq 1 ] && exit 0
    exit 1
}
command -v apt-get >/dev/null 2>&1 || fail "missing Debian packages: ${needed[*]} (no apt-get here)"
[ "$(id -u)" -eq 0 ] || fail "missing Debian packages: ${needed[*]} (run as root or install them)"
apt-get update -qq || fail "apt-get update failed; could not install ${needed[*]}"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}" >/dev/null \
    || fail "could not install ${needed[*]}"
