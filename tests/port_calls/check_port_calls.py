"""Runs port_calls.exe under Wine's relay trace and checks the kernel32 calls that the
DLL makes between the program's markers: their order and their arguments, for opening
the port, one exchange that nobody answers, and closing it.

Usage: check_port_calls.py PORT_CALLS_EXE   (ECR_WINE names the loader, as for the suite)
"""
from __future__ import annotations

import os
import re
import subprocess
import sys

CALL = re.compile(r"^(?P<tid>[0-9a-f]+):Call KERNEL32\.(?P<name>\w+)\((?P<args>.*)\) ret=[0-9a-f]+$")
SILENCE_READS = 50  # empty reads of 100 ms before the exchange gives up

H = "handle"  # the port's handle, the same in every call
ANY = "any"   # a pointer into the caller's memory


class Dword(int):
    """A 32-bit argument. On 64-bit Windows it travels in a 64-bit register or stack slot
    whose upper half the caller need not clear (the callee reads 32 bits), and the trace
    shows the whole slot: only the low half is the value."""


def expected_calls(port: str) -> list[tuple[str, list]]:
    opening = [
        ("VirtualLock", [ANY, 0x2000]),
        # no sharing, OPEN_EXISTING
        ("CreateFileA", [f'"\\\\\\\\.\\\\{port}"', Dword(0xC0000000), Dword(0), 0, Dword(3), Dword(0), 0]),
        ("SetupComm", [H, Dword(1024), Dword(1024)]),
        ("GetCommState", [H, ANY]),
        ("SetCommState", [H, ANY]),
        ("SetCommTimeouts", [H, ANY]),
        ("PurgeComm", [H, Dword(0x0F)]),
    ]
    request = [
        ("FlushFileBuffers", [H]),
        ("PurgeComm", [H, Dword(0x0C)]),
        ("WriteFile", [H, ANY, Dword(12), ANY, 0]),  # the frame of "1;"
    ]
    silence = [("ReadFile", [H, ANY, Dword(1), ANY, 0]), ("GetLastError", [])] * SILENCE_READS
    closing = [
        ("FlushFileBuffers", [H]),
        ("PurgeComm", [H, Dword(0x0F)]),
        ("CloseHandle", [H]),
    ]
    return opening + request + silence + closing


def split_args(text: str) -> list[str]:
    # A quoted text is the only argument that may hold a comma; the port name holds none.
    return [a for a in text.split(",") if a] if text else []


def traced_calls(trace: str) -> list[tuple[str, list[str]]]:
    calls, inside, paused, tid = [], False, False, None
    for line in trace.splitlines():
        m = CALL.match(line)
        if not m:
            continue
        if m["name"] == "OutputDebugStringA":
            marker = m["args"].split('"')[1] if '"' in m["args"] else ""
            if marker == "port calls: begin":
                inside, tid = True, m["tid"]
            elif marker == "port calls: end":
                break
            elif marker == "port calls: pause":
                paused = True
            elif marker == "port calls: resume":
                paused = False
            continue
        if inside and not paused and m["tid"] == tid:
            calls.append((m["name"], split_args(m["args"])))
    return calls


def matches(expected: list, got: list[str], handle: list) -> bool:
    if len(expected) != len(got):
        return False
    for want, arg in zip(expected, got):
        if want == ANY:
            continue
        if want == H:
            if not handle:
                handle.append(arg)
            if arg != handle[0]:
                return False
        elif isinstance(want, str):
            if arg.split(" ", 1)[-1] != want:
                return False
        elif isinstance(want, Dword):
            if int(arg, 16) & 0xFFFFFFFF != want:
                return False
        elif int(arg, 16) != want:
            return False
    return True


def main() -> int:
    exe = sys.argv[1]
    port = os.environ.get("ECR_TEST_PORT", "COM21")
    env = dict(os.environ, WINEDEBUG="+relay")
    run = subprocess.run([os.environ.get("ECR_WINE", "wine"), exe], env=env, capture_output=True,
                         text=True, errors="replace", cwd=os.path.dirname(exe), timeout=100)
    if run.returncode != 0:
        print(f"port_calls.exe exited with {run.returncode}:\n{run.stdout}")
        return 1
    if run.stdout.split() != ["timeouts", "0", "0", "100", "0", "0"]:
        print(f"the port's time-outs read back as {run.stdout.strip()!r}, not 0 0 100 0 0")
        return 1
    got = traced_calls(run.stderr)
    want = expected_calls(port)
    handle: list = []
    for i, (name, args) in enumerate(want):
        if i >= len(got):
            print(f"call {i}: expected {name}, the trace ends")
            return 1
        if got[i][0] != name or not matches(args, got[i][1], handle):
            print(f"call {i}: expected {name}{args}, got {got[i][0]}({','.join(got[i][1])})")
            return 1
    if len(got) > len(want):
        print(f"{len(got) - len(want)} calls more than expected, from {got[len(want)][0]}")
        return 1
    print(f"{len(got)} kernel32 calls in the expected order with the expected arguments")
    return 0


if __name__ == "__main__":
    sys.exit(main())
