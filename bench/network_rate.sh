#!/usr/bin/env bash
# Exchanges per second on a pseudo-terminal and on loopback TCP, side by side: the same
# library and the same device (echo_device), the device's pty reached directly, through
# socat as socket://, through ser2net as rfc2217://. Prints a Markdown section.
#
#   bench/network_rate.sh BIN [COUNT] [RUNS]    BIN: the native build's bin folder
set -euo pipefail

bin=$1 count=${2:-2000} runs=${3:-5}
work=$(mktemp -d)
# start_line runs in a subshell of its own: the process ids it starts go to a file.
cleanup() {
    for p in $(cat "$work/pids" 2>/dev/null); do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") [0-9A-F:]* 0A" /proc/net/tcp; }
await_port() { for _ in $(seq 400); do listening "$1" && return; sleep 0.025; done; echo "no listener on $1" >&2; exit 1; }

# A fresh device for each line, and its bridge; prints the name the library opens.
start_line() {
    setsid "$bin/echo_device" >"$work/device-$1.out" 2>/dev/null &
    echo $! >>"$work/pids"
    for _ in $(seq 400); do [ -s "$work/device-$1.out" ] && break; sleep 0.025; done
    local pty port
    pty=$(head -1 "$work/device-$1.out")
    case $1 in
    pty) echo "$pty"; return ;;
    socket)
        port=$(free_port)
        setsid socat -t 0.01 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork,max-children=1 \
            FILE:"$pty",raw,echo=0 </dev/null >/dev/null 2>&1 &
        ;;
    rfc2217)
        port=$(free_port)
        # chardelay off: ser2net would otherwise hold back what the device sends for a while
        printf 'connection: &b\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,115200n81,local\n  options:\n    chardelay: false\n' \
            "$port" "$pty" >"$work/ser2net.yaml"
        setsid "$(command -v ser2net || echo /usr/sbin/ser2net)" -n -u -c "$work/ser2net.yaml" \
            -P "$work/ser2net.pid" </dev/null >/dev/null 2>&1 &
        ;;
    esac
    echo $! >>"$work/pids"
    await_port "$port"
    echo "$1://127.0.0.1:$port"
}

lines=(pty socket)
[ -x "$(command -v ser2net || echo /usr/sbin/ser2net)" ] && lines+=(rfc2217)
declare -A label=([pty]="pty" [socket]="socket:// (socat)" [rfc2217]="rfc2217:// (ser2net)")
declare -A port
for kind in "${lines[@]}"; do port[$kind]=$(start_line "$kind"); done

echo "## Exchanges per second: pseudo-terminal and loopback TCP"
echo
echo "\`bench/network_rate.sh\`: $count exchanges back to back (exchange_bench rate), $runs runs of each"
echo "line, interleaved, each against an echo_device of its own answering at once; the median and the range."
echo
echo "| Line | exchanges/s | µs per exchange |"
echo "|---|---|---|"
declare -A rates
for _ in $(seq "$runs"); do
    for kind in "${lines[@]}"; do
        rate=$("$bin/exchange_bench" rate "${port[$kind]}" "$count" | tr ' ' '\n' | sed -n 's/^per_second=//p')
        rates[$kind]+="$rate "
    done
done
for kind in "${lines[@]}"; do
    python3 - "${label[$kind]}" ${rates[$kind]} <<'PY'
import statistics, sys
label, values = sys.argv[1], [float(v) for v in sys.argv[2:]]
m = statistics.median(values)
print(f"| {label} | {m:.0f} ({min(values):.0f}–{max(values):.0f}) | {1e6 / m:.1f} |")
PY
done
