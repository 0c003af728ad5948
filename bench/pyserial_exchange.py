#!/usr/bin/python3
"""The pyserial baseline: frame the request, write it, read the answer with a
time-out, check its checksum. Plain code, as a script would do it.

    pyserial_exchange.py PORT COUNT
"""
import resource
import sys
import time

import serial

SOH, ETX, ENQ = 0x01, 0x03, 0x05


def request_frame(seq, cmd, data):
    body = bytes([len(data) + 0x24, seq % 95 + 0x20, cmd]) + data + bytes([ENQ])
    s = sum(body)
    checksum = bytes(0x30 + ((s >> shift) & 0xF) for shift in (12, 8, 4, 0))
    return bytes([SOH]) + body + checksum + bytes([ETX])


def read_answer(port):
    answer = bytearray()
    while ETX not in answer:
        chunk = port.read(max(1, port.in_waiting))
        if not chunk:
            raise TimeoutError("no answer")
        answer += chunk
    return bytes(answer)


def checksum_ok(answer):
    enq = answer.rindex(ENQ)
    expected = 0
    for c in answer[enq + 1:enq + 5]:
        expected = expected * 16 + c - 0x30
    return sum(answer[1:enq + 1]) == expected


def exchange(port, seq):
    port.write(request_frame(seq, 0x28, b"1;"))
    return checksum_ok(read_answer(port))


def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime, u.ru_stime


def main():
    name, count = sys.argv[1], int(sys.argv[2])
    port = serial.Serial(name, 115200, timeout=0.1)
    port.reset_input_buffer()
    failures = sum(not exchange(port, seq) for seq in range(20))
    wall0, cpu0 = time.perf_counter(), cpu()
    failures += sum(not exchange(port, seq) for seq in range(count))
    wall, (user, system) = time.perf_counter() - wall0, cpu()
    user, system = user - cpu0[0], system - cpu0[1]
    print(f"exchanges={count} seconds={wall:.6f} per_second={count / wall:.1f} "
          f"cpu_us={(user + system) / count * 1e6:.3f} user_us={user / count * 1e6:.3f} "
          f"sys_us={system / count * 1e6:.3f} failures={failures}")
    port.close()


if __name__ == "__main__":
    main()
