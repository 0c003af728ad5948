#!/usr/bin/env bash
# Sources that the Windows builds cannot take from the system, from Debian's own source
# packages (the versions Debian 12 ships):
#   DIR/httplib/httplib.h       cpp-httplib whole, as one header (Debian's -dev is split),
#                               with patches/cpp-httplib-head-limits.patch,
#                               patches/cpp-httplib-empty-field-values.patch and
#                               patches/cpp-httplib-keep-alive-ends-at-stop.patch
#   DIR/sqlite/sqlite3.{c,h}    SQLite's amalgamation, made from the sqlite3 source package
# Usage: fetch-sources.sh DIR. When both are there it only makes sure of the patch. Needs dpkg-dev and tclsh.
set -euo pipefail

dir=$(realpath -m "${1:?usage: $0 DIR}")
# cpp-httplib 0.11 keeps reading a request's head however long it grows: the first patch
# bounds a line and the head (the limits are set where the service compiles it). It also
# drops a header whose value is empty, so that `Idempotency-Key:` would pass as no key at
# all: the second keeps it. A connection kept open between requests holds the server's stop
# until its keep-alive time runs out: the third ends that wait when the server stops. Each
# patch is applied once, known by a line it adds.
patches=$(realpath "$(dirname "$0")")/patches
patch_httplib() {
    grep -q ':over-limit' "$1" || patch -s --no-backup-if-mismatch "$1" "$patches/cpp-httplib-head-limits.patch"
    grep -q 'An empty field value is a value' "$1" ||
        patch -s --no-backup-if-mismatch "$1" "$patches/cpp-httplib-empty-field-values.patch"
    grep -q 'waits for its next request only while the server runs' "$1" ||
        patch -s --no-backup-if-mismatch "$1" "$patches/cpp-httplib-keep-alive-ends-at-stop.patch"
}
if [ -f "$dir/httplib/httplib.h" ] && [ -f "$dir/sqlite/sqlite3.c" ]; then
    patch_httplib "$dir/httplib/httplib.h"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A private apt state with the source lists: the system's own apt setup is left alone.
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache"
for suite in "debian bookworm bookworm-updates" "debian-security bookworm-security"; do
    set -- $suite
    printf 'Types: deb-src\nURIs: http://deb.debian.org/%s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
        "$1" "${*:2}" >>"$work/parts/sources.sources"
done
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/parts"
          -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update
cd "$work"
apt-get "${apt_opts[@]}" -qq source cpp-httplib sqlite3 >/dev/null 2>&1 \
    || apt-get "${apt_opts[@]}" -q source cpp-httplib sqlite3

mkdir -p "$dir/httplib" "$dir/sqlite"
httplib=$(find . -maxdepth 2 -path './cpp-httplib-*/httplib.h' | head -1)
cp "$httplib" "$dir/httplib/httplib.h"
patch_httplib "$dir/httplib/httplib.h"
cp "$(dirname "$httplib")/LICENSE" "$dir/httplib/LICENSE"

sqlite=$(find . -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
mkdir "$work/sqlite-build"
(cd "$work/sqlite-build" && "$work/$sqlite/configure" --disable-tcl >configure.log 2>&1 \
    && make -j4 sqlite3.c >make.log 2>&1) || { cat "$work/sqlite-build/"*.log >&2; exit 1; }
cp "$work/sqlite-build/sqlite3.c" "$work/sqlite-build/sqlite3.h" "$dir/sqlite/"
httplib=$(dirname "$httplib")
echo "fetched cpp-httplib ${httplib#./cpp-httplib-} and SQLite ${sqlite#./sqlite3-} into $dir"
