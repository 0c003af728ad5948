#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the receipt example against it through
# find_package and through pkg-config, and runs both against the virtual register.
#   check_install.sh BUILD_DIR SOURCE_DIR ECRSIM
set -euo pipefail
build=$1 source=$2 ecrsim=$3
work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DEXAMPLE="$source/examples/receipt.c" \
    -DCMAKE_BUILD_RPATH="$work/prefix/lib" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc "$source/examples/receipt.c" $(pkg-config --cflags --libs ecrlink) \
    -Wl,-rpath,"$work/prefix/lib" -o "$work/receipt-pkgconfig"

"$ecrsim" --tape "$work/tape.txt" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 200); do  # ready once the register has printed its line's path
    [ -s "$work/sim.out" ] && break
    sleep 0.05
done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || { echo "ecrsim printed no port" >&2; exit 1; }

for program in "$work/cmake-build/receipt" "$work/receipt-pkgconfig"; do
    echo "== $program"
    "$program" "$port"
done
