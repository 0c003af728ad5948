#!/usr/bin/env bash
# The Wine side of the test suite.
#   wine_env.sh setup PREFIX              a prefix of the build's own and a persistent wineserver
# WINEARCH (win32 or win64) and ECR_WINE (the loader) say which Windows the prefix is.
#   wine_env.sh com-start PREFIX A B      two COM ports (A, B: COM21...) bridged through two ptys
#   wine_env.sh com-stop PREFIX           stops the bridge by its process id and removes the links
#   wine_env.sh net-start PREFIX T DEV    a COM port DEV whose far end is on a loopback TCP port,
#                                         T socket (socat) or rfc2217 (ser2net); the name the
#                                         library opens goes to PREFIX.net-T/port-name
#   wine_env.sh net-stop PREFIX T         stops both bridges by their process ids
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

listening() {  # whether a socket listens on the loopback port, from the kernel's table
    grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") [0-9A-F:]* 0A" /proc/net/tcp
}

net_start() {
    local transport=$1 device=$2 dir=$prefix.net-$1
    net_stop "$transport"
    mkdir -p "$dir"
    setsid socat pty,raw,echo=0,link="$dir/a" pty,raw,echo=0,link="$dir/b" \
        </dev/null >"$dir/pair.log" 2>&1 &
    echo $! >"$dir/pair.pid"
    for _ in $(seq 100); do [ -e "$dir/a" ] && [ -e "$dir/b" ] && break; sleep 0.05; done
    [ -e "$dir/b" ] || { echo "socat did not make the ptys" >&2; exit 1; }
    ln -sfn "$(readlink -f "$dir/a")" "$(dosdevice "$device")"
    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    if [ "$transport" = socket ]; then
        setsid socat -d -d -t 0.01 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork,max-children=1 \
            FILE:"$(readlink -f "$dir/b")",raw,echo=0 </dev/null >/dev/null 2>"$dir/bridge.log" &
    else
        printf 'connection: &line\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,9600n81,local\n  options:\n    kickolduser: true\n' \
            "$port" "$(readlink -f "$dir/b")" >"$dir/ser2net.yaml"
        setsid "$(command -v ser2net || echo /usr/sbin/ser2net)" -n -u -c "$dir/ser2net.yaml" -P "$dir/ser2net.pid" \
            </dev/null >/dev/null 2>"$dir/bridge.log" &
    fi
    echo $! >"$dir/bridge.pid"
    for _ in $(seq 200); do listening "$port" && break; sleep 0.025; done
    listening "$port" || { echo "the $transport bridge did not start" >&2; exit 1; }
    echo "$transport://127.0.0.1:$port" >"$dir/port-name"
}

net_stop() {
    local dir=$prefix.net-$1
    for f in bridge pair; do
        if [ -f "$dir/$f.pid" ]; then
            kill -- -"$(cat "$dir/$f.pid")" 2>/dev/null || kill "$(cat "$dir/$f.pid")" 2>/dev/null || true
            rm -f "$dir/$f.pid"
        fi
    done
}

case $action in
    setup) setup ;;
    com-start) com_start "$3" "$4" ;;
    com-stop) com_stop ;;
    net-start) net_start "$3" "$4" ;;
    net-stop) net_stop "$3" ;;
    *) echo "usage: $0 setup|com-start|com-stop PREFIX [A B]" >&2; exit 2 ;;
esac
