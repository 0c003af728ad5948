"""A stop of the whole process group finishes the call in progress; a worker is ready only
once the register answered its first read."""
import os
import re
import signal
import threading
import time

import pytest

from conftest import STOP_SIGNAL, WINE_PREFIX


def test_a_stop_of_the_whole_process_group_finishes_the_call_in_progress(start_sim, start_daemon):
    # systemd without KillMode=mixed, and Ctrl-C in a terminal, signal every process of the
    # group: the workers too. (Under Wine, SIGINT: Wine hands it to each process as Ctrl-C.)
    sim = start_sim(script="code 0x61: delay 3s\n")
    daemon = start_daemon({"till-1": sim.link}, new_session=True)
    key = {"Idempotency-Key": "slow-text"}
    answers = []
    caller = threading.Thread(target=lambda: answers.append(
        daemon.call("till-1", "PrintText", ["1", "STOPPED IN THE MIDDLE"], headers=key)))
    caller.start()
    deadline = time.monotonic() + 10
    while not any(e["state"] == "sending" for e in daemon.get("/v1/journal").json):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    workers = daemon.worker_pids()
    os.killpg(daemon.process.pid, STOP_SIGNAL)
    if WINE_PREFIX:
        # Wine starts each process in a group of its own: the workers get the signal as
        # every process on a Windows console gets its Ctrl-C.
        for pid in workers:
            os.kill(pid, STOP_SIGNAL)
    assert daemon.process.wait(timeout=30) == 0, daemon.stderr()
    caller.join()
    assert answers[0].status == 200 and answers[0].json["outcome"] == "answered", answers[0]
    assert not set(workers) & set(daemon.worker_pids())  # they left with it

    daemon = start_daemon({"till-1": sim.link})
    assert daemon.get("/v1/batches/slow-text").json["state"] == "done"
    again = daemon.call("till-1", "PrintText", ["1", "STOPPED IN THE MIDDLE"], headers=key)
    assert again.status == 200 and again.headers.get("idempotent-replayed") == "true"
    assert sim.tape().count("STOPPED IN THE MIDDLE") == 1


def test_a_register_that_naks_the_first_read_is_never_ready(start_sim, start_daemon):
    sim = start_sim(script="code 0x21: nak\n")
    daemon = start_daemon({"till-1": sim.link}, wait_ready=False)
    seen = set()
    deadline = time.monotonic() + 20
    while "did not answer its first read (nak); trying again in 2 s" not in daemon.stderr():
        assert time.monotonic() < deadline, daemon.stderr()
        seen.add(daemon.get("/v1/registers/till-1").json["state"])
        time.sleep(0.05)
    assert seen <= {"starting", "offline"} and "offline" in seen, seen
    r = daemon.call("till-1", "PrintText", ["1", "never"])
    assert r.status == 503
    assert "never" not in sim.tape()


@pytest.fixture
def one_register_naking_third(start_sim, start_daemon):
    sim = start_sim(script="request 3: nak\n")
    return sim, start_daemon({"till-1": sim.link})


def test_a_new_worker_whose_first_read_was_naked_reads_again_before_the_next_call(one_register_naking_third):
    # Requests: 1 the first worker's read, 2 FIRST, 3 the next worker's read (NAKed). Had
    # that worker been ready, SECOND would go out with FIRST's sequence value and code:
    # the register would take it for a repeat and answer with FIRST's stored answer.
    sim, daemon = one_register_naking_third
    first = daemon.call("till-1", "PrintText", ["1", "FIRST"])
    assert first.status == 200
    os.kill(daemon.worker_of("till-1"), signal.SIGKILL)
    daemon.wait_state("till-1", {"starting", "offline"}, timeout=5)
    daemon.wait_state("till-1", {"ready"}, timeout=20)
    assert "did not answer its first read (nak)" in daemon.stderr()
    second = daemon.call("till-1", "PrintText", ["1", "SECOND"])
    assert second.status == 200 and second.json["attempts"] == 1, second
    assert re.findall(r"FIRST|SECOND", sim.tape()) == ["FIRST", "SECOND"]
