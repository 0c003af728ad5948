#!/usr/bin/env bash
# Installs what the builds and tests need on Debian 12, when it is missing.
set -euo pipefail

packages=(cmake make g++ googletest libgtest-dev libbenchmark-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 valgrind pkgconf python3-pytest fpc clang libclang-rt-14-dev python3-serial strace
          wine wine32 socat ser2net python3 libcli11-dev nlohmann-json3-dev libsqlite3-dev libssl-dev openssl libacl1-dev
          dpkg-dev tcl)
# The service's unit is checked by systemd-analyze (verify, security --offline).
packages+=(systemd)
# The console's browser test: headless Chromium driven by Selenium.
packages+=(chromium chromium-driver python3-selenium)
# The Python package's offline build and its install test: pip, setuptools, wheel, venv.
packages+=(python3-pip python3-setuptools python3-wheel python3-venv)
# The service's OpenAPI document is read by its tests; the contract test generates requests
# with Hypothesis and checks the answers with jsonschema. Its linter runs on Node.js (see
# the end).
packages+=(python3-yaml python3-hypothesis python3-jsonschema nodejs)
# The service's metrics text and its alerting rules are checked by promtool, which only
# Debian's prometheus package has (its server is installed too; where systemd runs, it
# starts on port 9090: `systemctl disable --now prometheus` if it is not wanted).
packages+=(prometheus)
# Shipping the journal to a central PostgreSQL database: libpq to build with, and the
# server, which its tests start in a temporary folder (natively only).
packages+=(libpq-dev postgresql-15)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
$sudo dpkg --add-architecture i386
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# cpp-httplib whole and SQLite's amalgamation, from Debian's source packages, for the
# builds that cannot use the system's (see docs/development.md).
"$(dirname "$0")/fetch-sources.sh" "$(dirname "$0")/../build/deps"

# The OpenAPI linter, pinned in tests/openapi/package-lock.json, from the npm registry. It
# needs Node.js 20.19 or later with its npm (a build of the nodejs package that carries npm;
# Debian's separate npm package conflicts with it). Where there is none, the lint test is
# skipped and says why.
lint="$(dirname "$0")/../tests/openapi"
if command -v npm >/dev/null && node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a == 20 && b >= 19) ? 0 : 1)'; then
    (cd "$lint" && npm ci --no-audit --no-fund --loglevel=error)
else
    echo "no Node.js 20.19 or later with npm: the OpenAPI linter is not installed (its test is skipped)"
fi
