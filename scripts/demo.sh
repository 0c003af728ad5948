#!/usr/bin/env bash
# A demo receipt: the virtual register on a pseudo-terminal, the sale through ecrctl,
# each decoded answer, the register's identity through ecrlinkd in its profile's words,
# then the paper tape.
#   demo.sh [BIN_DIR]   (default build/native/bin)
set -euo pipefail
bin=${1:-build/native/bin}
work=$(mktemp -d)
sim_pid=""
daemon_pid=""
stop_service() {
    if [ -n "$daemon_pid" ]; then
        kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
        daemon_pid=""
    fi
}
stop_register() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
}
trap 'stop_service; stop_register; rm -rf "$work"' EXIT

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
SetFiscalNumber 1 FN0000000042
SetTaxIdNumber 1 7701234567 770101001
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

# The same register through ecrlinkd with the virtual register's profile: what identifies
# it, read by the profile's calls and told in the profile's words.
"$bin/ecrlinkd" --listen 127.0.0.1:0 --journal "$work/journal.db" --register demo="$port" \
    --profile "$bin/ecrsim-profile.json" --probe-interval 0 >"$work/ecrlinkd.out" 2>"$work/ecrlinkd.log" &
daemon_pid=$!
for _ in $(seq 200); do
    grep -q '^listening on ' "$work/ecrlinkd.out" 2>/dev/null && break
    sleep 0.05
done
url=$(sed -n 's/^listening on //p' "$work/ecrlinkd.out")
[ -n "$url" ] || { echo "ecrlinkd did not start:" >&2; cat "$work/ecrlinkd.log" >&2; exit 1; }
echo
echo "---- through ecrlinkd ($url), in the profile's words ----"
/usr/bin/env python3 - "$url" <<'PYTHON'
import json, sys, uuid, urllib.request

url = sys.argv[1]

def call(method, path, body=None):
    request = urllib.request.Request(url + path, method=method, data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", "Idempotency-Key": str(uuid.uuid4())})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.load(answer)

def english(text):
    return text if isinstance(text, str) else text.get("en", next(iter(text.values())))

profile = call("GET", "/v1/profile")
print(english(profile["register"]["label"]))
for read in profile.get("identity", []):
    record = call("POST", f"/v1/registers/demo/calls/{read['call']}", {"args": read["args"]})
    fields = record.get("fields", [])
    print(f"  {english(read['label'])}: {fields[read['field']] if read['field'] < len(fields) else '(no answer)'}")
PYTHON
stop_service

stop_register
echo
echo "---- paper tape ----"
cat "$work/tape.txt"
