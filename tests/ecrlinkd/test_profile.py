"""The register profile: loaded and checked at start (a bad one stops it, naming the member
at fault), served as written, feeding /v1/calls, the journal export and the OpenAPI
document; and the service's own facts."""
import copy
import csv
import io
import json
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from conftest import WINE_PREFIX, receipt, run_ecrlinkd

PROFILE = Path(__file__).resolve().parent / "fixtures" / "profile_small.json"
DOCUMENT = json.loads(PROFILE.read_text(encoding="utf-8"))


def ecrlinkd(folder, *args: str) -> subprocess.CompletedProcess:
    return run_ecrlinkd([*args], cwd=folder, stdin=subprocess.DEVNULL,
                        capture_output=True, timeout=60)


def today() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%d")


def unix_path(reported: str) -> str:
    """A path the service reports, as this side names it (under Wine Z:\\tmp\\... is /tmp/...)."""
    if WINE_PREFIX and len(reported) > 2 and reported[1] == ":":
        return reported[2:].replace("\\", "/")
    return reported


def in_order(raw: bytes):
    """JSON with every object as its list of members, so that their order counts."""
    return json.loads(raw, object_pairs_hook=list)


def merged(document, patch):
    """An RFC 7386 merge patch: null removes a member."""
    if not isinstance(patch, dict):
        return patch
    out = dict(document) if isinstance(document, dict) else {}
    for key, value in patch.items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = merged(out.get(key), value)
    return out


def test_a_profile_is_served_as_written_and_gives_the_calls_its_words(start_sim, start_daemon):
    sim = start_sim()
    daemon = start_daemon({"till-1": sim.link}, ["--profile", str(PROFILE)])
    served = daemon.get("/v1/profile")
    assert served.status == 200 and served.headers["content-type"].startswith("application/json"), served
    assert in_order(served.raw) == in_order(PROFILE.read_bytes())

    listed = daemon.get("/v1/calls")
    calls = {c["name"]: c for c in listed.json}
    sell = calls["SellItem"]
    assert sell["label"] == DOCUMENT["calls"]["SellItem"]["label"] and sell["reads"] is False
    assert sell["details"] == "Sells quantity × price of an article"
    assert sell["description"].startswith("Команда 64h")  # the library's stays
    assert sell["answer"] == DOCUMENT["calls"]["SellItem"]["answer"]
    parameters = {p["name"]: p for p in sell["parameters"]}
    assert [p["name"] for p in sell["parameters"]] == ["s1", "i1", "s2", "s3"]
    assert parameters["s1"] == {"name": "s1", "kind": "text"}
    assert parameters["s3"] == {"name": "s3", "kind": "text", "label": "price", "unit": "RUB", "min": 1, "max": 12}
    assert parameters["s2"]["default"] == "1"
    total = {p["name"]: p for p in calls["Total"]["parameters"]}
    assert total["x1"]["decimals"] == 2 and total["i1"]["role"] == "payment-type"
    assert calls["GetDateTime"]["reads"] is True
    assert calls["DoZXReport"]["confirm"] == DOCUMENT["calls"]["DoZXReport"]["confirm"]
    assert calls["DoZXReport"]["confirm_with_id"] is True
    # A call the profile does not name is as the library has it.
    assert set(calls["OpenDrawer"]) == {"name", "code", "description", "parameters"}
    # Texts keep their languages in the file's order: the console's "first language".
    by_order = {dict(c)["name"]: dict(c) for c in in_order(listed.raw)}
    assert [tag for tag, _ in by_order["GetDateTime"]["label"]] == ["ru", "en"]
    values = dict(by_order["SellItem"]["parameters"][1])["values"]
    assert [key for key, _ in values] == ["100", "101"]


def test_the_service_tells_its_facts_and_which_profile_it_has(folder, start_sim, start_daemon):
    token = folder / "token"
    token.write_text("profile-test-token-0123456789")
    token.chmod(0o600)
    config = folder / "config.json"
    # The command line's profile wins: the file's is never read.
    config.write_text(json.dumps({"profile": str(folder / "missing.json"), "allow_origin": ["http://pos.shop.lan"],
                                  "allow_host": ["till-1.shop.lan"]}))
    sim = start_sim()
    before = time.time()
    daemon = start_daemon({"till-1": sim.link}, ["--config", str(config), "--profile", str(PROFILE),
                                                "--token-file", str(token)],
                          headers={"Authorization": "Bearer profile-test-token-0123456789"})
    facts = daemon.get("/v1/service").json
    assert facts["version"] == daemon.get("/healthz").json["version"]
    assert facts["listen"] == f"{daemon.host}:{daemon.port}"
    assert unix_path(facts["journal"]["path"]) == str(daemon.journal)
    on_disk = sum(p.stat().st_size for p in (daemon.journal, Path(f"{daemon.journal}-wal")) if p.exists())
    assert 0 < facts["journal"]["bytes"] and abs(facts["journal"]["bytes"] - on_disk) < 1 << 20, (facts, on_disk)
    assert facts["origins"] == ["http://pos.shop.lan"] and facts["hosts"] == ["till-1.shop.lan"]
    assert facts["token"] is True
    assert before - 1 <= facts["started"] <= time.time() and facts["uptime"] >= 0
    assert unix_path(facts["profile"]["path"]) == str(PROFILE) and facts["profile"]["label"] == DOCUMENT["register"]["label"]
    time.sleep(0.2)
    assert daemon.get("/v1/service").json["uptime"] > facts["uptime"]


def test_without_a_profile_there_is_none_to_serve_and_the_calls_are_the_librarys(one_register):
    _, daemon = one_register
    r = daemon.get("/v1/profile")
    assert r.status == 404 and r.headers["content-type"].startswith("application/problem+json"), r
    assert r.json["type"] == "/problems/no-profile"
    assert r.json["detail"] == "no register profile: start ecrlinkd with --profile FILE"
    assert all(set(c) == {"name", "code", "description", "parameters"} for c in daemon.get("/v1/calls").json)
    facts = daemon.get("/v1/service").json
    assert facts["profile"] is None and facts["token"] is False and facts["origins"] == [] and facts["hosts"] == []


# Each row: a merge patch of the test profile (or the file's text as it is) and how the one
# line goes on after "ecrlinkd: profile FILE: ".
BAD_PROFILES = [
    ('{"format": 1,\n "register": {"label": "Till"},,}', "not valid JSON: parse error at line 2, column 32: "),
    ({"format": 2}, "format: must be 1"),
    ({"register": None}, "register: missing"),
    ({"calls": {"SellItem": {"lable": "Sale"}}},
     "calls.SellItem.lable: unknown member (label, description, reads, confirm, confirm_with_id, params, answer)"),
    ({"calls": {"DoZReport": {"label": "Z"}}}, "calls.DoZReport: unknown call DoZReport"),
    ({"calls": {"DoZXReport": {"params": {"i9": {"label": "x"}}}}},
     "calls.DoZXReport.params.i9: DoZXReport has no parameter i9"),
    ({"flags": {"S9.B1": {"label": "x", "severity": "info"}}}, "flags.S9.B1: not a device flag"),
    ({"actions": {"z-report": {"args": {"i1": "0"}}}}, "actions.z-report.args.i1: must be an integer"),
    ({"actions": {"set-clock": {"args": {"s2": {"now": "%d.%m.%y %Z"}}}}},
     "actions.set-clock.args.s2.now: '%d.%m.%y %Z': % goes with one of d m y Y H M S"),
    ({"identity": [{"label": "Z", "call": "DoZXReport", "args": {"s1": "1", "i1": 1}, "field": 0}]},
     'identity[0].call: DoZXReport is not marked "reads": true under calls; only a call that changes nothing may read'),
    ({"receipt": {"cancel": "cancel"}}, "receipt.cancel: no action cancel under actions"),
]


def test_a_bad_profile_stops_the_start_naming_the_member_at_fault(folder):
    journal = folder / "j.db"
    profile = folder / "profile.json"
    for given, said in BAD_PROFILES:
        text = given if isinstance(given, str) else json.dumps(merged(copy.deepcopy(DOCUMENT), given))
        profile.write_text(text, encoding="utf-8")
        r = ecrlinkd(folder, "--journal", str(journal), "--register", "till-1=/dev/ecr-test-a", "--profile", str(profile))
        assert (r.returncode, r.stdout) == (2, b""), (given, r.stderr)
        line = r.stderr.decode().replace("\r\n", "\n")
        assert line.startswith(f"ecrlinkd: profile {profile}: {said}") and line.count("\n") == 1, (given, line)
        assert said.endswith(": ") or line.endswith(f": {said}\n"), (given, line)
        assert not journal.exists(), given


def test_every_way_to_a_profile_checks_it_the_same(folder):
    """The config's "profile", `openapi --profile` and `journal export --profile` stop as the start does."""
    profile = folder / "profile.json"
    profile.write_text(json.dumps({**DOCUMENT, "format": 2}))
    said = f"ecrlinkd: profile {profile}: format: must be 1\n"
    config = folder / "config.json"
    config.write_text(json.dumps({"registers": [{"id": "till-1", "port": "/dev/ecr-test-a"}], "profile": str(profile)}))
    journal = folder / "j.db"
    for args in (["--journal", str(journal), "--config", str(config)],
                 ["openapi", "--profile", str(profile)],
                 ["journal", "export", "--journal", str(journal), "--from", today(), "--to", today(), "--profile", str(profile)],
                 ["journal", "export", "--config", str(config), "--from", today(), "--to", today()]):
        r = ecrlinkd(folder, *args)
        assert (r.returncode, r.stdout, r.stderr.decode().replace("\r\n", "\n")) == (2, b"", said), args
    missing = folder / "missing.json"
    r = ecrlinkd(folder, "--journal", str(journal), "--register", "till-1=/dev/ecr-test-a", "--profile", str(missing))
    assert (r.returncode, r.stderr.decode().strip()) == (2, f"ecrlinkd: profile {missing}: cannot be read")
    config.write_text(json.dumps({"registers": [{"id": "till-1", "port": "/dev/ecr-test-a"}], "profile": 1}))
    r = ecrlinkd(folder, "--journal", str(journal), "--config", str(config))
    assert r.returncode == 2 and '"profile" must be a string' in r.stderr.decode(), r.stderr
    assert not journal.exists()


def export_rows(jsonl: bytes) -> list[dict]:
    return [json.loads(line) for line in jsonl.decode().splitlines()]


def test_the_export_route_gives_the_rows_of_journal_export_with_the_profiles_labels(folder, start_sim, start_daemon):
    sim = start_sim()
    daemon = start_daemon({"till-1": sim.link}, ["--profile", str(PROFILE)])
    done = daemon.post("/v1/registers/till-1/batches?wait=10000", {"calls": receipt()}, headers={"Idempotency-Key": "r-1"})
    assert done.json["state"] == "done", done
    day = today()
    cli = ["journal", "export", "--journal", str(daemon.journal), "--from", day, "--to", day, "--profile", str(PROFILE)]

    jsonl = daemon.get(f"/v1/journal/export?from={day}&to={day}")
    assert jsonl.status == 200, jsonl
    assert jsonl.headers["content-type"].startswith("application/jsonl")
    assert jsonl.headers["content-disposition"] == f'attachment; filename="ecrlinkd-journal-{day}-to-{day}.jsonl"'
    assert jsonl.raw == ecrlinkd(folder, *cli).stdout
    rows = export_rows(jsonl.raw)
    assert list(rows[0]) == ["seq", "accepted", "started", "ended", "register", "batch", "kind", "index", "call", "label",
                             "args", "state", "outcome", "attempts", "flags", "fields", "labelled", "resolved"]
    by_call = {r["call"]: r for r in rows}
    sale = by_call["SellItem"]
    assert sale["label"] == "Sell an article" and sale["args"] == {"s1": "1", "i1": 100, "s2": "1", "s3": "2.50"}
    assert sale["labelled"] == {"price": "2.50", "quantity": "1", "article": 100, "sum": sale["fields"][0],
                                "subtotal": sale["fields"][1]}
    assert list(sale["labelled"]) == ["price", "quantity", "article", "sum", "subtotal"]  # the profile's order
    assert by_call["OpenFiscalReceipt"]["label"] is None and by_call["OpenFiscalReceipt"]["labelled"] == {}

    as_csv = daemon.get(f"/v1/journal/export?from={day}&to={day}&format=csv")
    assert as_csv.status == 200 and as_csv.headers["content-type"].startswith("text/csv"), as_csv
    assert as_csv.headers["content-disposition"].endswith('.csv"')
    assert as_csv.raw == ecrlinkd(folder, *cli, "--format", "csv").stdout
    table = list(csv.DictReader(io.StringIO(as_csv.raw.decode(), newline="")))
    assert [line["label"] for line in table] == [r["label"] or "" for r in rows]
    assert [json.loads(line["labelled"]) for line in table] == [r["labelled"] for r in rows]

    # Without --profile the command line keeps the columns it always had.
    plain = export_rows(ecrlinkd(folder, *cli[:-2]).stdout)
    assert "label" not in plain[0] and "labelled" not in plain[0] and len(plain) == len(rows)

    # A period without batches: no rows, and CSV's header alone.
    assert daemon.get("/v1/journal/export?from=2020-01-01&to=2020-01-02").raw == b""
    assert daemon.get("/v1/journal/export?from=2020-01-01&to=2020-01-02&format=csv").raw.count(b"\r\n") == 1


@pytest.mark.parametrize("query, parameter, words", [
    ("to=2026-12-19", "from", "from is required"),
    ("from=2026-12-19", "to", "to is required"),
    ("from=19.12.2026&to=2026-12-19", "from", "from '19.12.2026' is not a date"),
    ("from=2026-12-19&to=2026-12-19T25:00Z", "to", "to '2026-12-19T25:00Z' is not"),
    ("from=2026-12-19&to=2026-12-18", "to", "to is not after from"),
    ("from=2026-12-19&to=2026-12-19&format=xml", "format", "format 'xml': jsonl or csv"),
])
def test_export_mistakes_are_400_naming_the_parameter(one_register, query, parameter, words):
    _, daemon = one_register
    r = daemon.get("/v1/journal/export?" + query)
    assert r.status == 400 and r.json["type"] == "/problems/invalid-query", r
    assert r.json["parameter"] == parameter and words in r.json["detail"], r
    assert "content-disposition" not in r.headers


def test_openapi_with_a_profile_carries_its_words_and_leaves_the_other_calls(folder):
    yaml = pytest.importorskip("yaml")
    plain = yaml.safe_load(ecrlinkd(folder, "openapi").stdout)
    made = ecrlinkd(folder, "openapi", "--profile", str(PROFILE))
    assert made.returncode == 0, made.stderr
    worded = yaml.safe_load(made.stdout)
    sell = worded["paths"]["/v1/registers/{id}/calls/SellItem"]["post"]
    assert sell["summary"] == "SellItem (0x64): Sell an article"
    assert sell["description"].startswith("Sell an article: Sells quantity × price of an article")
    assert "s3 price (RUB)" in sell["description"] and "Команда 64h" in sell["description"]
    report = worded["paths"]["/v1/registers/{id}/calls/DoZXReport"]["post"]["description"]
    assert "Dangerous: Prints a report; 0 closes the fiscal day" in report
    assert "It only reads" in worded["paths"]["/v1/registers/{id}/calls/GetDateTime"]["post"]["description"]
    drawer = "/v1/registers/{id}/calls/OpenDrawer"
    assert worded["paths"][drawer] == plain["paths"][drawer]
    assert worded["components"] == plain["components"]
