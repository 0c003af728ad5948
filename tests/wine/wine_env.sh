#!/usr/bin/env bash
# The Wine side of the test suite.
#   wine_env.sh setup PREFIX              a prefix of the build's own and a persistent wineserver
# WINEARCH (win32 or win64) and ECR_WINE (the loader) say which Windows the prefix is.
#   wine_env.sh com-start PREFIX A B      two COM ports (A, B: COM21...) bridged through two ptys
#   wine_env.sh com-stop PREFIX           stops the bridge by its process id and removes the links
set -euo pipefail

action=$1
prefix=$(realpath -m "$2")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=${WINEARCH:-win32}
wine=${ECR_WINE:-wine}  # the loader of the build's word size
pair=$prefix.compair

setup() {
    if [ ! -f "$prefix/system.reg" ]; then
        mkdir -p "$prefix"
        "$wine" wineboot.exe -i >/dev/null 2>&1 || true
        wineserver -w  # the registry is on disk once the server has gone
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # Wine's own services start with the first program and live as long as the server.
    # Started here, they hold /dev/null; started by a test, they would hold its output
    # pipe open, and ctest would wait on it forever.
    "$wine" wineboot.exe </dev/null >/dev/null 2>&1 || true
    [ -f "$prefix/system.reg" ] || { echo "wine prefix $prefix could not be made" >&2; exit 1; }
}

dosdevice() { echo "$prefix/dosdevices/$(echo "$1" | tr '[:upper:]' '[:lower:]')"; }

com_start() {
    com_stop
    mkdir -p "$pair"
    setsid socat pty,raw,echo=0,link="$pair/a" pty,raw,echo=0,link="$pair/b" \
        </dev/null >"$pair/socat.log" 2>&1 &
    echo $! >"$pair/pid"
    for _ in $(seq 100); do  # ready once both ends exist
        [ -e "$pair/a" ] && [ -e "$pair/b" ] && break
        sleep 0.05
    done
    [ -e "$pair/a" ] && [ -e "$pair/b" ] || { echo "socat did not make the ptys" >&2; exit 1; }
    ln -sfn "$(readlink -f "$pair/a")" "$(dosdevice "$1")"
    ln -sfn "$(readlink -f "$pair/b")" "$(dosdevice "$2")"
}

com_stop() {
    if [ -f "$pair/pid" ]; then
        kill "$(cat "$pair/pid")" 2>/dev/null || true
        rm -f "$pair/pid"
    fi
}

case $action in
    setup) setup ;;
    com-start) com_start "$3" "$4" ;;
    com-stop) com_stop ;;
    *) echo "usage: $0 setup|com-start|com-stop PREFIX [A B]" >&2; exit 2 ;;
esac
