#!/usr/bin/env bash
# A demo receipt: the virtual register on a pseudo-terminal, the sale through ecrctl,
# each decoded answer, then the paper tape.
#   demo.sh [BIN_DIR]   (default build/native/bin)
set -euo pipefail
bin=${1:-build/native/bin}
work=$(mktemp -d)
sim_pid=""
stop_register() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
}
trap 'stop_register; rm -rf "$work"' EXIT

"$bin/ecrsim" --tape "$work/tape.txt" >"$work/port" 2>"$work/ecrsim.log" &
sim_pid=$!
for _ in $(seq 200); do  # ready once it has printed its port's path
    [ -s "$work/port" ] && break
    sleep 0.05
done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || { echo "ecrsim did not start:" >&2; cat "$work/ecrsim.log" >&2; exit 1; }
echo "virtual register on $port (process $sim_pid)"

# One ecrctl process for the whole receipt: the sequence value then advances from one
# command to the next. (Each new process starts again at 1, and a register takes a
# request with the same sequence value and code as the one before for a repeat.)
"$bin/ecrctl" --port "$port" script - <<SCRIPT
SetDateTime 1 $(date +%d.%m.%y) $(date +%H:%M:%S)
SetHeaderFooter 1 1 "ECRLINK DEMO SHOP" 0
SetHeaderFooter 1 9 "THANK YOU" 0
ProgrammingArticle 1 101 "Coffee beans" 1 1 0 4.20
OpenFiscalReceipt 1 1 0 0
# 2 x 4.20, then half a kilo of an article not programmed
SaleArticle 1 101 4.20 2
SaleArticle 1 7 12.50 0.5
# 10% off the last item
PercentDiscountArt 1 10
# 20.00 in cash
Total 1 0 20
CloseFiscalReceipt 1 0
# the X report
DoZXReport 1 1
SCRIPT

stop_register
echo
echo "---- paper tape ----"
cat "$work/tape.txt"
