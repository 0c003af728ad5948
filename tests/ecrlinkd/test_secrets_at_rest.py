"""No secret at rest: the journal keeps a request's body masked and matches a replay by a
keyed digest of the whole body."""
import json
import sqlite3

from conftest import EARLIER_JOURNAL_SCHEMA

PASSWORDS = ["PSW-71830264", "PSW-55012937", "PSW-90417736"]
PATH = "/v1/registers/till-1/calls/SetModePsw"


def journal_bytes(journal) -> bytes:
    """Every file of the journal: the database, its WAL and shared memory, the lock."""
    return b"".join(f.read_bytes() for f in sorted(journal.parent.glob(journal.name + "*")) if f.is_file())


def assert_no_password(journal):
    everything = journal_bytes(journal)
    for p in PASSWORDS:
        assert p.encode() not in everything, p


def test_passwords_are_nowhere_in_the_journal_and_a_replay_matches_by_digest(one_register, start_daemon):
    sim, daemon = one_register
    key = {"Idempotency-Key": "passwords-1"}
    body = {"args": ["1", *PASSWORDS]}
    first = daemon.post(PATH, body, headers=key)
    assert first.status == 200, first
    again = daemon.post(PATH, body, headers=key)
    assert again.status == 200 and again.headers.get("idempotent-replayed") == "true"
    guessed = daemon.post(PATH, {"args": ["1", PASSWORDS[0], PASSWORDS[1], "PSW-00000000"]}, headers=key)
    assert guessed.status == 422
    assert_no_password(daemon.journal)  # the WAL holds it all while running

    assert daemon.stop() == 0
    assert_no_password(daemon.journal)
    db = sqlite3.connect(daemon.journal)
    (shown,) = db.execute("SELECT body FROM requests WHERE key = 'passwords-1'").fetchone()
    db.close()
    assert shown == PATH + "\n" + json.dumps({"args": ["1", "***", "***", "***"]}, separators=(",", ":"))
    daemon = start_daemon({"till-1": sim.link})
    after = daemon.post(PATH, body, headers=key)
    assert after.status == 200 and after.headers.get("idempotent-replayed") == "true"
    assert daemon.post(PATH, {"args": {"s1": "1", "s2": "x", "s3": "y", "s4": "z"}}, headers=key).status == 422


def test_a_journal_from_before_keeps_its_replays_and_loses_its_passwords(folder, start_sim, start_daemon):
    # Its requests table kept each body whole, as the service wrote it: the path and the
    # body's compact JSON.
    body = {"args": ["1", *PASSWORDS]}
    db = sqlite3.connect(folder / "journal.db")
    db.executescript(EARLIER_JOURNAL_SCHEMA)
    db.execute("INSERT INTO requests VALUES ('old-key', ?, 'old-key', 'call', 1.0)",
               (PATH + "\n" + json.dumps(body, separators=(",", ":")),))
    db.execute("INSERT INTO batches (id, register, kind, state, stop_on_flags, created, ended) "
               "VALUES ('old-key', 'till-1', 'call', 'done', 0, 1.0, 2.0)")
    record = {"command": 43, "status": {"word": 0, "flags": []}, "fields": [], "error_word": 0}
    db.execute("INSERT INTO steps (batch, idx, name, args, secret, state, attempts, record, started, ended) "
               "VALUES ('old-key', 0, 'SetModePsw', '[\"1\",\"***\",\"***\",\"***\"]', 1, 'answered', 1, ?, 1.0, 2.0)",
               (json.dumps(record),))
    db.commit()
    db.close()

    sim = start_sim()
    daemon = start_daemon({"till-1": sim.link})
    assert "1 requests now kept as digests" in daemon.stderr()
    replay = daemon.post(PATH, body, headers={"Idempotency-Key": "old-key"})
    assert replay.status == 200 and replay.headers.get("idempotent-replayed") == "true", replay
    assert replay.json["batch"] == "old-key"
    other = daemon.post(PATH, {"args": ["1", "a", "b", "c"]}, headers={"Idempotency-Key": "old-key"})
    assert other.status == 422
    assert_no_password(daemon.journal)
    assert sim.tape() == ""
