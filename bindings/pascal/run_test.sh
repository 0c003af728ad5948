#!/bin/sh
# run_test.sh ECRSIM TEST_PROGRAM: starts the virtual register, hands its port to the
# test program and stops the register again, by its process id.
set -u
ecrsim=$1
program=$2

work=$(mktemp -d)
fifo=$work/stdout
mkfifo "$fifo"
sim_pid=
drain_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -n "$drain_pid" ] && wait "$drain_pid" 2>/dev/null
    exec 3<&- 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$ecrsim" >"$fifo" 2>"$work/stderr" &
sim_pid=$!
exec 3<"$fifo"

# The first line is the register's port; it is printed once the port is ready.
port=
if ! IFS= read -r port <&3 || [ -z "$port" ]; then
    echo "ecrsim printed no port" >&2
    cat "$work/stderr" >&2
    exit 1
fi
# Whatever the register prints later (its paper tape) is drained, so it never blocks.
cat <&3 >/dev/null &
drain_pid=$!

"$program" "$port"
