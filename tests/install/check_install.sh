#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the receipt example against it through
# find_package and through pkg-config, and runs both, and the installed ecrctl, against
# the installed virtual register. Nothing points the programs at the library: the
# installed tools find it through their RPATH.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$work/prefix" >/dev/null
bin=$work/prefix/bin
[ -f "$work/prefix/share/ecrsim/profile.json" ] || { echo "ecrsim's profile is not installed" >&2; exit 1; }

cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DEXAMPLE="$source/examples/receipt.c" \
    -DCMAKE_BUILD_RPATH="$work/prefix/lib" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc "$source/examples/receipt.c" $(pkg-config --cflags --libs ecrlink) \
    -Wl,-rpath,"$work/prefix/lib" -o "$work/receipt-pkgconfig"

# Ready once the register has printed its port's path, its first line.
exec 3< <("$bin/ecrsim" --tape "$work/tape.txt" 2>"$work/sim.err"); sim_pid=$!
read -r port <&3 || { echo "ecrsim printed no port: $(cat "$work/sim.err")" >&2; exit 1; }

for program in "$work/cmake-build/receipt" "$work/receipt-pkgconfig"; do
    echo "== $program"
    "$program" "$port"
done

echo "== $bin/ecrctl"
serial=$("$bin/ecrctl" --port "$port" --json GetSerialNumber 1)
echo "$serial"
case $serial in
    *'"fields":["SIM'*) ;;
    *) echo "the installed ecrctl got no serial number" >&2; exit 1 ;;
esac
