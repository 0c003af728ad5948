#!/bin/sh
# Builds the fuzz targets with clang and runs each for the given seconds (default 60)
# over a working copy of its committed corpus. Exits non-zero on the first finding;
# the input that broke a target is left in build/fuzz/findings/<target>/.
#
#   fuzz/run.sh [seconds]
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
targets="fuzz_answer fuzz_command_data fuzz_ean13"

if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "installing clang and its sanitizer runtimes" >&2
    apt-get install -y clang libclang-rt-14-dev >/dev/null
fi

cmake -S "$root" -B "$build" -DECRLINK_FUZZ=ON -DECRLINK_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $targets

status=0
for target in $targets; do
    work=$build/corpus-work/$target
    findings=$build/findings/$target
    mkdir -p "$work" "$findings"
    cp "$root/fuzz/corpus/$target"/* "$work"/
    echo "== $target: $seconds s" >&2
    if ! (cd "$findings" && "$build/bin/$target" -max_total_time="$seconds" -print_final_stats=1 "$work"); then
        echo "== $target: finding, input in $findings" >&2
        status=1
    fi
done
exit $status
