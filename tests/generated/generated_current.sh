#!/bin/sh
# The files made from the command list are the ones the generator writes now: it writes
# them into a folder of the test's own and each is compared with the committed one.
# Then a file without its markers: the generator refuses it, naming the file, and writes
# no file at all.
# Usage: generated_current.sh GENERATOR SOURCE_ROOT WORK_FOLDER
set -u
generator=$1 source=$2 work=$3
files="include/ecrlink/ecrlink.h exports/ecrlink.def bindings/python/ecrlink/_native.py
bindings/python/ecrlink/_commands.pyi bindings/pascal/ecrlink.pas docs/api.md"

rm -rf "$work" && mkdir -p "$work/out"
"$generator" "$source" "$work/out" || { echo "the generator failed"; exit 1; }
stale=0
for f in $files; do
    if ! diff -u "$source/$f" "$work/out/$f"; then
        echo "$f is not what the command list makes: run make generated and commit it"
        stale=1
    fi
done
[ $stale = 0 ] || exit 1

# A source tree whose call table lost its end marker.
mkdir -p "$work/broken"
for f in $files; do mkdir -p "$work/broken/$(dirname "$f")" && cp "$source/$f" "$work/broken/$f"; done
grep -v -- '---- end of the generated part' "$source/docs/api.md" > "$work/broken/docs/api.md"
if "$generator" "$work/broken" "$work/broken-out" 2> "$work/stderr"; then
    echo "the generator took a call table without its end marker"; exit 1
fi
grep -q 'docs/api.md: needs one line with' "$work/stderr" || { cat "$work/stderr"; exit 1; }
[ ! -e "$work/broken-out" ] || { echo "the generator wrote files although one could not be made"; exit 1; }
echo "generated files are current"
