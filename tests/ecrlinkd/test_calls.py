"""Single calls, the catalogue, the registers and what bad input gets."""
import pytest

def test_catalogue_lists_every_entry_point_with_parameters(one_register):
    _, daemon = one_register
    r = daemon.get("/v1/calls")
    assert r.status == 200
    calls = {c["name"]: c for c in r.json}
    assert len(calls) == 92
    sell = calls["SellItem"]
    assert sell["code"] == 0x64
    assert [(p["name"], p["kind"]) for p in sell["parameters"]] == [
        ("s1", "text"), ("i1", "integer"), ("s2", "text"), ("s3", "text")]
    assert sell["description"].startswith("Команда 64h")  # Windows-1251 in the library, UTF-8 here
    assert calls["SaleArticle"]["parameters"][2] == {"name": "x1", "kind": "amount"}


def test_register_list_and_one_register(one_register):
    sim, daemon = one_register
    listing = daemon.get("/v1/registers")
    assert listing.status == 200
    (reg,) = listing.json
    assert reg["id"] == "till-1" and reg["port"] == sim.port and reg["baud"] == 9600
    assert reg["state"] == "ready" and reg["queue"] == 0
    assert reg["last_answer"] is not None  # the worker's priming read
    assert daemon.get("/v1/registers/till-1").json == reg
    assert daemon.get("/v1/registers/nope").status == 404


def test_a_call_answers_the_decoded_record(one_register):
    _, daemon = one_register
    r = daemon.call("till-1", "GetHeaderFooter", {"s1": "1", "i1": 3})
    # ecrsim: header line 3 was never set, "not found" (S0.B4) is a refusal: 422 with the record
    assert r.status == 422, r
    body = r.json
    assert body["outcome"] == "answered" and body["state"] == "refused" and body["attempts"] == 1
    assert body["command"] == 0x23 and body["request"] == "1;3;"
    assert "S0.B4" in body["status"]["flags"]
    assert body["error_word"] == 0 and body["error_word_name"] == "ECR_OK"
    assert set(body) >= {"description", "status_bytes", "prefix", "fields", "answer"}

    ok = daemon.call("till-1", "SetHeaderFooter", ["1", 1, "Магазин", 0])
    assert ok.status == 200 and ok.json["request"] == "1;1;Магазин;0;"
    back = daemon.call("till-1", "GetHeaderFooter", ["1", 1]).json
    assert back["fields"] == ["Магазин", "0"]


def test_passwords_are_masked_in_answer_and_journal(one_register):
    _, daemon = one_register
    r = daemon.call("till-1", "SetModePsw", ["1", "secret-a", "secret-b", "secret-c"])
    assert r.status == 200, r
    assert "secret" not in r.raw.decode()
    journal = daemon.get("/v1/journal?register=till-1").raw.decode()
    assert "SetModePsw" in journal and "secret" not in journal
    # Every file of the journal (the steps table has a column named "secret").
    stored = b"".join(f.read_bytes() for f in daemon.journal.parent.glob(daemon.journal.name + "*") if f.is_file())
    assert not any(p in stored for p in (b"secret-a", b"secret-b", b"secret-c"))


LONG = "x" * 300

BAD_INPUTS = [
    # (what, path, raw body, status, words the message must hold)
    ("malformed JSON", "/v1/registers/till-1/calls/SellItem", b'{"args": [', 400, ["SellItem", "JSON"]),
    ("not UTF-8", "/v1/registers/till-1/calls/PrintText", b'{"args": ["1", "\xff"]}', 400, ["PrintText"]),
    ("missing argument", "/v1/registers/till-1/calls/SellItem", b'{"args": {"s1": "1", "i1": 1, "s2": "1"}}', 400, ["SellItem", "s3"]),
    ("extra argument", "/v1/registers/till-1/calls/DoSound", b'{"args": {"s1": "1", "i1": 1, "i9": 2}}', 400, ["DoSound", "i9"]),
    ("too many in order", "/v1/registers/till-1/calls/DoSound", b'{"args": ["1", 1, 2]}', 400, ["DoSound"]),
    ("text for a number", "/v1/registers/till-1/calls/DoSound", b'{"args": ["1", "1"]}', 400, ["DoSound", "i1"]),
    ("number for a text", "/v1/registers/till-1/calls/PrintText", b'{"args": ["1", 5]}', 400, ["PrintText", "s2"]),
    ("fraction for an integer", "/v1/registers/till-1/calls/DoSound", b'{"args": ["1", 1.5]}', 400, ["DoSound", "i1"]),
    ("over 32 bits", "/v1/registers/till-1/calls/DoSound", b'{"args": ["1", 2147483648]}', 400, ["DoSound", "i1", "32-bit"]),
    ("under 32 bits", "/v1/registers/till-1/calls/DoSound", b'{"args": ["1", -2147483649]}', 400, ["DoSound", "i1"]),
    ("infinite amount", "/v1/registers/till-1/calls/SaleArticle", b'{"args": ["1", 1, 1e999, 1]}', 400, ["SaleArticle", "1e999"]),
    ("no Windows-1251 form", "/v1/registers/till-1/calls/PrintText", '{"args": ["1", "日本"]}'.encode(), 400, ["PrintText", "s2"]),
    ("data over 219 bytes", "/v1/registers/till-1/calls/PrintText", ('{"args": ["1", "%s"]}' % LONG).encode(), 400, ["PrintText", "219"]),
    ("bad EAN-13", "/v1/registers/till-1/calls/PrintEAN13Code", b'{"args": ["1", 0, "12"]}', 400, ["PrintEAN13Code", "EAN13"]),
    ("unknown field", "/v1/registers/till-1/calls/DoSound", b'{"args": ["1", 1], "x": 1}', 400, ["DoSound", "x"]),
    ("unknown call", "/v1/registers/till-1/calls/NoSuchCall", b'{"args": []}', 404, ["NoSuchCall"]),
    ("unknown register", "/v1/registers/till-9/calls/DoSound", b'{"args": ["1", 1]}', 404, ["till-9"]),
    ("batch step named", "/v1/registers/till-1/batches", b'{"calls": [{"name": "DoSound", "args": ["1", 1]}, {"name": "DoSound", "args": ["1"]}]}', 400, ["calls[1]", "DoSound"]),
    ("batch without calls", "/v1/registers/till-1/batches", b'{"calls": []}', 400, ["calls"]),
    ("unknown stop flag", "/v1/registers/till-1/batches", b'{"calls": [{"name": "DoSound", "args": ["1", 1]}], "stop_on_flags": ["S9.B9"]}', 400, ["S9.B9"]),
    ("bad key", "/v1/registers/till-1/calls/DoSound", b'{"args": ["1", 1]}', 400, ["Idempotency-Key"]),
    # A text sits inside a frame between field separators: no control character, no ';'.
    ("NUL in a text", "/v1/registers/till-1/calls/PrintText", b'{"args": ["1", "cut\\u0000here"]}', 400, ["PrintText", "s2", "U+0000"]),
    ("a frame in a text", "/v1/registers/till-1/calls/PrintText",
     '{"args": ["1", "\\u0001(~\u040e1;0;\\u00050223\\u0003"]}'.encode(), 400, ["PrintText", "s2", "U+0001"]),
    ("newline in a text", "/v1/registers/till-1/calls/PrintText", b'{"args": ["1", "a\\nb"]}', 400, ["PrintText", "s2", "U+000A"]),
    ("tab in a text", "/v1/registers/till-1/calls/PrintText", b'{"args": ["1", "a\\tb"]}', 400, ["PrintText", "s2", "U+0009"]),
    ("field separator in a text", "/v1/registers/till-1/calls/PrintText", b'{"args": ["1", "a;b"]}', 400, ["PrintText", "s2", "';'"]),
    ("field separator in the operator", "/v1/registers/till-1/calls/PrintText", b'{"args": ["1;2", "ab"]}', 400, ["PrintText", "s1", "';'"]),
    ("control in a batch step", "/v1/registers/till-1/batches",
     b'{"calls": [{"name": "PrintText", "args": {"s1": "1", "s2": "x\\u0003"}}]}', 400, ["calls[0]", "PrintText", "s2"]),
]


def test_bad_input_is_refused_before_anything_is_sent(one_register):
    sim, daemon = one_register
    tape_before = sim.tape()
    journal_before = daemon.get("/v1/journal").json
    for what, path, raw, status, words in BAD_INPUTS:
        headers = {"Idempotency-Key": "has space"} if what == "bad key" else {}
        r = daemon.request("POST", path, raw=raw, headers=headers)
        assert r.status == status, (what, r)
        message = r.json["error"]
        for word in words:
            assert word in message, (what, message)
    assert sim.tape() == tape_before
    assert daemon.get("/v1/journal").json == journal_before


def test_an_offline_register_answers_503_at_once(folder, start_daemon):
    daemon = start_daemon({"gone": folder / "no-such-port"}, wait_ready=False)
    daemon.wait_state("gone", {"offline"})
    r = daemon.call("gone", "GetDateTime", ["1"], timeout=5)
    assert r.status == 503 and "gone" in r.json["error"]
    assert daemon.get("/v1/journal").json == []


def test_first_line_and_clean_stop(one_register):
    _, daemon = one_register
    workers = daemon.worker_pids()
    assert len(workers) == 1
    assert daemon.stop() == 0
    assert daemon.worker_pids() == []
