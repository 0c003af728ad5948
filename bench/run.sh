#!/usr/bin/env bash
# make bench: builds what the benchmarks need, runs them all, writes docs/benchmarks.md.
#
#   BENCH_BUILD       native build directory of bench/ on its own (default: the native
#                     preset's build/native when it holds the benchmarks, else build/bench)
#   BENCH_WIN32       the Win32 build to take ecrlink.dll from (default build/win32, if present)
#   BENCH_WINEPREFIX  Wine prefix (default build/bench-w32/wineprefix: one of the benchmarks'
#                     own, so that its wineserver serves nothing else while it is measured)
#   BENCH_OUT         the report (default docs/benchmarks.md)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BENCH_BUILD:-build/native}
win32=${BENCH_WIN32:-build/win32}
w32bin=build/bench-w32
prefix=${BENCH_WINEPREFIX:-$w32bin/wineprefix}
out=${BENCH_OUT:-docs/benchmarks.md}
targets=(micro_bench instr_driver echo_device exchange_bench floor ecrctl ecrsim)

for tool in valgrind strace socat; do
    command -v $tool >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done
/usr/bin/python3 -c 'import serial' 2>/dev/null || {
    echo "bench: pyserial is needed: apt-get install -y python3-serial" >&2; exit 1; }

# ---- native: the preset's build when it has the benchmarks, else bench/ on its own
if [ "$build" = build/native ]; then
    cmake --preset native >/dev/null
    if ! cmake --build "$build" --target help | grep -qw micro_bench; then
        build=build/bench
    fi
fi
if [ "$build" != build/native ]; then
    cmake -S bench -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j8 --target "${targets[@]}"
args=(--bin "$build/bin" --out "$out")

# ---- Win32: the benchmark programs against the build's DLL, if there is one
if [ -f "$win32/CMakeCache.txt" ] && command -v wine >/dev/null; then
    cmake --build "$win32" -j8 --target ecrlink
    mkdir -p "$w32bin"
    cp "$win32/bin/ecrlink.dll" "$w32bin/"
    flags=(-O2 -g -Wall -Wextra -static)
    i686-w64-mingw32-g++-posix -std=c++20 "${flags[@]}" -Iinclude -I. bench/exchange_bench.cpp \
        bench/cpu_time_win32.cpp "$win32/libecrlink.dll.a" -o "$w32bin/exchange_bench.exe"
    i686-w64-mingw32-gcc-posix "${flags[@]}" -Ibench bench/floor_win32.c -o "$w32bin/floor.exe"
    tests/wine/wine_env.sh setup "$prefix"
    args+=(--w32-bin "$w32bin" --wineprefix "$prefix")
else
    echo "bench: no Win32 build in $win32: the Wine figures are left out" >&2
fi

timeout 540 /usr/bin/python3 bench/run_benchmarks.py "${args[@]}"
# The network lines beside the pty, appended to the same report.
{ echo; timeout 300 bench/network_rate.sh "$build/bin"; } >>"$out"
