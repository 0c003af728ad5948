"""ecrsim's register profile (tools/ecrsim/profile.json) and the profile's schema.

The schema takes the profile and refuses each kind of mistake the format forbids; the
profile's names are the catalogue's (ecrctl's call table, which /v1/calls is made from);
every text is there in English and in Russian; and on a running ecrsim the profile
covers exactly the calls it models, and its actions, clock and identity reads work.
"""
import copy
import datetime
import json
import os
import re
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

jsonschema = pytest.importorskip("jsonschema")

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from ready_line import ready_line  # noqa: E402

SCHEMA = json.loads((ROOT / "docs/profile.schema.json").read_text(encoding="utf-8"))
PROFILE = json.loads((ROOT / "tools/ecrsim/profile.json").read_text(encoding="utf-8"))
BIN = ROOT / "build/native/bin"
ECRSIM = os.environ.get("ECRSIM", str(BIN / "ecrsim"))
ECRCTL = os.environ.get("ECRCTL", str(BIN / "ecrctl"))
ECRLINKD = os.environ.get("ECRLINKD", str(BIN / "ecrlinkd"))
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)

TEXT_KEYS = ("label", "description", "confirm", "unit")
CYRILLIC = re.compile("[А-Яа-яЁё]")
LATIN = re.compile("[A-Za-z]")


# ---- the catalogue and the virtual register ------------------------------------------

@pytest.fixture(scope="module")
def catalogue():
    """{call: [(parameter, kind), ...]} from ecrctl's call table."""
    out = subprocess.run([ECRCTL, "--json", "list"], check=True, capture_output=True, text=True).stdout
    entries = [json.loads(line) for line in out.splitlines()]
    return {e["call"]: [(p["name"], p["kind"]) for p in e["parameters"]] for e in entries}


class Register:
    """One ecrsim on a pseudo-terminal, with its tape in a file; stopped by its pid."""

    def __init__(self, work: Path):
        self.tape = work / "tape.txt"
        self.process = subprocess.Popen([ECRSIM, "--tape", str(self.tape)], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.port = ready_line(self.process, "ecrsim")

    def run(self, steps):
        """Sends [(call, [argument, ...]), ...] through one ecrctl process: its records."""
        script = "".join(call + "".join(" " + word(a) for a in args) + "\n" for call, args in steps)
        done = subprocess.run([ECRCTL, "--port", self.port, "--json", "script", "-"], input=script,
                              capture_output=True, text=True, timeout=60)
        records = [json.loads(line) for line in done.stdout.splitlines()]
        assert len(records) == len(steps), done.stderr
        return records

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def word(value):
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return str(value)


@pytest.fixture
def register(tmp_path):
    r = Register(tmp_path)
    yield r
    r.stop()


def refusals():
    return {name for name, flag in PROFILE["flags"].items() if flag["severity"] == "refusal"}


def steps_of(invocation, catalogue):
    """A profile's {call, args} as the register's steps, {"now": FORMAT} put in."""
    args = invocation["args"]
    values = []
    for name, _ in catalogue[invocation["call"]]:
        value = args[name]
        values.append(time.strftime(value["now"]) if isinstance(value, dict) else value)
    return [(invocation["call"], values)]


def action_steps(action_id, catalogue):
    action = PROFILE["actions"][action_id]
    invocations = action["calls"] if "calls" in action else [action]
    return [step for invocation in invocations for step in steps_of(invocation, catalogue)]


def answered(records):
    """Every record went to the line and none has a flag the profile calls a refusal."""
    for r in records:
        assert r["error_word"] == 0, r
        assert not set(r["status"]["flags"]) & refusals(), r
        assert set(r["status"]["flags"]) <= PROFILE["flags"].keys(), f"a flag the profile does not name: {r}"
    return records


# ---- the schema -------------------------------------------------------------------

def test_the_schema_is_a_2020_12_schema_and_takes_ecrsims_profile():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    errors = [f"{list(e.absolute_path)}: {e.message}" for e in VALIDATOR.iter_errors(PROFILE)]
    assert errors == []


MINIMAL = {"format": 1, "register": {"label": "Till"}}

FULL = {
    "$schema": "https://example.invalid/profile.schema.json",
    "$comment": "a shop's own",
    "format": 1,
    "register": {"label": {"en": "Till", "pt-BR": "Caixa"}, "description": "front desk"},
    "calls": {
        "DoZXReport": {
            "label": {"en": "Z or X report", "ru": "Z- или X-отчёт"}, "reads": False,
            "confirm": "Closes the day", "confirm_with_id": True,
            "params": {"s1": {"label": "Password"},
                       "i1": {"label": "Report", "min": 0, "max": 1, "values": {"0": "Z", "1": "X"}, "default": 1}},
            "answer": [{"label": "Day", "role": "receipt-number"}],
        },
        "Total": {
            "label": "Payment", "confirm_with_id": False,
            "params": {"i1": {"label": "Type", "role": "payment-type"},
                       "x1": {"label": "Amount", "unit": "EUR", "decimals": 2, "min": 0, "role": "payment-amount"}},
            "answer": [{"label": "Due", "role": "due"}, {"label": "Change", "role": "change"}],
        },
        "GetDateTime": {"label": "Clock", "reads": True},
    },
    "flags": {"S0.B2": {"label": "Not now", "severity": "refusal"}, "S1.B3": {"label": "Day open", "severity": "info"}},
    "actions": {
        "z-report": {"label": "Z", "confirm": "Closes the day", "confirm_with_id": True,
                     "call": "DoZXReport", "args": {"s1": "1", "i1": 0}},
        "set-clock": {"label": "Clock", "call": "SetDateTime",
                      "args": {"s1": "1", "s2": {"now": "%d.%m.%Y"}, "s3": {"now": "%H:%M"}}},
        "test-print": {"label": "Test", "calls": [{"call": "OpenNonFiscalReceipt", "args": {"s1": "1"}},
                                                  {"call": "CloseNonFiscalReceipt", "args": {"s1": "1"}}]},
        "shop-2nd-button": {"label": "Extra", "call": "OpenDrawer", "args": {"s1": "1"}},
    },
    "identity": [{"label": "Serial", "call": "GetSerialNumber", "args": {"s1": "1"}, "field": 0}],
    "clock": {"call": "GetDateTime", "args": {"s1": "1"}, "date_field": 0, "time_field": 1,
              "date_format": "%d.%m.%y", "time_format": "%H:%M:%S", "set": "set-clock"},
    "status": {"call": "GetDateTime", "args": {"s1": "1"}},
    "receipt": {"opens": ["OpenFiscalReceipt"], "closes": ["CloseFiscalReceipt"], "cancel": "cancel-receipt"},
}


@pytest.mark.parametrize("document", [MINIMAL, FULL], ids=["minimal", "every-member"])
def test_the_schema_takes_a_sound_document(document):
    assert [e.message for e in VALIDATOR.iter_errors(document)] == []


def put(path, value):
    """A change to FULL: the value at path (a missing key is added); None removes it."""
    def change(document):
        *parents, last = path
        node = document
        for key in parents:
            node = node[key]
        if value is None:
            del node[last]
        else:
            node[last] = value
    return change


# (why, change to FULL, where the schema must name the fault)
BAD = [
    ("format other than 1", put(["format"], 2), ["format"]),
    ("format missing", put(["format"], None), []),
    ("register without label", put(["register", "label"], None), ["register"]),
    ("unknown top-level member", put(["call"], {}), []),
    ("$comment below the top", put(["register", "$comment"], "x"), ["register"]),
    ("unknown member in a call", put(["calls", "GetDateTime", "lable"], "x"), ["calls", "GetDateTime"]),
    ("unknown member in a parameter", put(["calls", "Total", "params", "x1", "precision"], 2),
     ["calls", "Total", "params", "x1"]),
    ("text in no language", put(["register", "label"], {}), ["register", "label"]),
    ("language tag in capitals", put(["register", "label"], {"EN": "Till"}), ["register", "label"]),
    ("language tag with an underscore", put(["register", "label"], {"pt_BR": "Caixa"}), ["register", "label"]),
    ("text that is a number", put(["register", "label"], {"en": 5}), ["register", "label"]),
    ("call name with a space", put(["calls", "Do ZX"], {"label": "x"}), ["calls"]),
    ("reads not a boolean", put(["calls", "GetDateTime", "reads"], "yes"), ["calls", "GetDateTime", "reads"]),
    ("confirm_with_id without confirm", put(["calls", "DoZXReport", "confirm"], None), ["calls", "DoZXReport"]),
    ("parameter name not of the catalogue's form", put(["calls", "Total", "params", "price"], {"label": "x"}),
     ["calls", "Total", "params"]),
    ("parameter without label", put(["calls", "Total", "params", "x1", "label"], None),
     ["calls", "Total", "params", "x1"]),
    ("more than 3 decimals", put(["calls", "Total", "params", "x1", "decimals"], 4),
     ["calls", "Total", "params", "x1", "decimals"]),
    ("min not a number", put(["calls", "Total", "params", "x1", "min"], "0"),
     ["calls", "Total", "params", "x1", "min"]),
    ("unknown parameter role", put(["calls", "Total", "params", "x1", "role"], "price"),
     ["calls", "Total", "params", "x1", "role"]),
    ("default neither text nor number", put(["calls", "DoZXReport", "params", "i1", "default"], True),
     ["calls", "DoZXReport", "params", "i1", "default"]),
    ("answer not a list", put(["calls", "Total", "answer"], {"label": "Due"}), ["calls", "Total", "answer"]),
    ("unknown answer role", put(["calls", "Total", "answer", 0, "role"], "subtotal"),
     ["calls", "Total", "answer", 0, "role"]),
    ("flag name out of S0.B0..S5.B7", put(["flags", "S6.B0"], {"label": "x", "severity": "info"}), ["flags"]),
    ("flag without severity", put(["flags", "S0.B2", "severity"], None), ["flags", "S0.B2"]),
    ("unknown severity", put(["flags", "S0.B2", "severity"], "fatal"), ["flags", "S0.B2", "severity"]),
    ("action id with a capital", put(["actions", "Z-report"], {"label": "x", "call": "A", "args": {}}), ["actions"]),
    ("action with call and calls", put(["actions", "z-report", "calls"], [{"call": "A", "args": {}}]),
     ["actions", "z-report"]),
    ("action with neither call nor calls", put(["actions", "z-report", "call"], None), ["actions", "z-report"]),
    ("action call without args", put(["actions", "z-report", "args"], None), ["actions", "z-report"]),
    ("action with an empty batch", put(["actions", "test-print", "calls"], []), ["actions", "test-print", "calls"]),
    ("argument true", put(["actions", "z-report", "args", "i1"], True), ["actions", "z-report", "args", "i1"]),
    ("argument a list", put(["actions", "z-report", "args", "i1"], [0]), ["actions", "z-report", "args", "i1"]),
    ("now with a conversion not offered", put(["actions", "set-clock", "args", "s2"], {"now": "%d.%m.%Q"}),
     ["actions", "set-clock", "args", "s2"]),
    ("now with a member besides", put(["actions", "set-clock", "args", "s2"], {"now": "%d", "utc": True}),
     ["actions", "set-clock", "args", "s2"]),
    ("identity read without field", put(["identity", 0, "field"], None), ["identity", 0]),
    ("answer field below 0", put(["identity", 0, "field"], -1), ["identity", 0, "field"]),
    ("answer field as text", put(["clock", "date_field"], "0"), ["clock", "date_field"]),
    ("clock format with a lone %", put(["clock", "time_format"], "%H:%M:%"), ["clock", "time_format"]),
    ("status without args", put(["status", "args"], None), ["status"]),
    ("receipt opens not a list", put(["receipt", "opens"], "OpenFiscalReceipt"), ["receipt", "opens"]),
    ("receipt cancel not an action id", put(["receipt", "cancel"], "OperationCancel"), ["receipt", "cancel"]),
]


def error_paths(errors):
    """Every path the errors and the errors under them name."""
    paths = set()
    for e in errors:
        paths.add(tuple(e.absolute_path))
        paths |= error_paths(e.context)
    return paths


@pytest.mark.parametrize("why,change,where", BAD, ids=[b[0] for b in BAD])
def test_the_schema_refuses_a_bad_document_at_its_fault(why, change, where):
    document = copy.deepcopy(FULL)
    change(document)
    errors = list(VALIDATOR.iter_errors(document))
    assert errors, f"taken: {why}"
    assert tuple(where) in error_paths(errors), [f"{list(e.absolute_path)}: {e.message}" for e in errors]


# ---- the profile's names and texts ----------------------------------------------------

def invocations():
    """(where, {call, args}) of every call the profile sends."""
    for action_id, action in PROFILE.get("actions", {}).items():
        if "calls" in action:
            for i, step in enumerate(action["calls"]):
                yield f"actions.{action_id}.calls[{i}]", step
        else:
            yield f"actions.{action_id}", action
    for i, read in enumerate(PROFILE.get("identity", [])):
        yield f"identity[{i}]", read
    for member in ("clock", "status"):
        if member in PROFILE:
            yield member, PROFILE[member]


def test_every_name_is_the_catalogues_and_every_argument_fits(catalogue):
    faults = []
    for call, entry in PROFILE["calls"].items():
        if call not in catalogue:
            faults.append(f"calls.{call}: not in the catalogue")
            continue
        names = [name for name, _ in catalogue[call]]
        faults += [f"calls.{call}.params.{p}: not a parameter" for p in entry.get("params", {}) if p not in names]
    receipt = PROFILE.get("receipt", {})
    faults += [f"receipt: {c} not in the catalogue" for c in receipt.get("opens", []) + receipt.get("closes", [])
               if c not in catalogue]
    for where, invocation in invocations():
        parameters = catalogue.get(invocation["call"])
        if parameters is None:
            faults.append(f"{where}: {invocation['call']} not in the catalogue")
            continue
        args = invocation["args"]
        faults += [f"{where}.args.{a}: not a parameter" for a in args if a not in dict(parameters)]
        for name, kind in parameters:
            value = args.get(name)
            fits = {"text": isinstance(value, (str, dict)),
                    "integer": isinstance(value, int) and not isinstance(value, bool),
                    "amount": isinstance(value, (int, float)) and not isinstance(value, bool)}[kind]
            if not fits:
                faults.append(f"{where}.args.{name}: {value!r} for a {kind} parameter")
    assert faults == []


def test_reads_and_references_are_what_the_console_relies_on():
    calls, actions = PROFILE["calls"], PROFILE["actions"]
    reads = [read["call"] for read in PROFILE["identity"]] + [PROFILE["clock"]["call"], PROFILE["status"]["call"]]
    assert [c for c in reads if not calls.get(c, {}).get("reads")] == []
    assert PROFILE["clock"]["set"] in actions and PROFILE["receipt"]["cancel"] in actions
    # a call that may close the fiscal day or change the register's identity asks for the id
    for call in ("DoZXReport", "FiscalClosure", "SetSerialNumber", "SetFiscalNumber", "SetTaxIdNumber"):
        assert calls[call].get("confirm_with_id") and calls[call].get("confirm"), call
    assert actions["z-report"].get("confirm_with_id") and actions["z-report"].get("confirm")
    assert [c for c, e in calls.items() if e.get("reads") and "confirm" in e] == []


def texts_in(node, where=""):
    """(where, TEXT) for every text the profile gives people."""
    if isinstance(node, list):
        for i, item in enumerate(node):
            yield from texts_in(item, f"{where}[{i}]")
        return
    if not isinstance(node, dict):
        return
    for key, value in node.items():
        here = f"{where}.{key}" if where else key
        if key in TEXT_KEYS:
            yield here, value
        elif key == "values":
            for v, text in value.items():
                yield f"{here}.{v}", text
        elif key != "args":
            yield from texts_in(value, here)


def test_every_text_is_in_english_and_in_russian():
    faults = []
    texts = list(texts_in(PROFILE))
    assert texts
    for where, text in texts:
        if not isinstance(text, dict) or set(text) != {"en", "ru"} or not all(text.values()):
            faults.append(f"{where}: {text!r}")
        elif CYRILLIC.search(text["en"]) or (LATIN.search(text["en"]) and not CYRILLIC.search(text["ru"])):
            faults.append(f"{where}: not English and Russian: {text!r}")
    assert faults == []


def test_every_parameter_of_a_call_is_labelled(catalogue):
    faults = []
    for call, entry in PROFILE["calls"].items():
        missing = [name for name, _ in catalogue[call] if name not in entry.get("params", {})]
        if missing:
            faults.append(f"calls.{call}: no label for {missing}")
    assert faults == []


# ---- on the running register ------------------------------------------------------

def test_the_profile_covers_exactly_the_calls_ecrsim_models(register, catalogue):
    # Any arguments will do: a call ecrsim does not model answers S0.B0 whatever they are;
    # twelve digits pass the library's checks for every text (PrintEAN13Code's too).
    steps = [(call, ["123456789012" if kind == "text" else 1 for _, kind in parameters])
             for call, parameters in catalogue.items()]
    records = register.run(steps)
    assert [r for r in records if r["error_word"] != 0] == []
    modelled = {r["call"] for r in records if "S0.B0" not in r["status"]["flags"]}
    assert sorted(modelled - PROFILE["calls"].keys()) == []
    assert sorted(PROFILE["calls"].keys() - modelled) == []
    assert {f for r in records for f in r["status"]["flags"]} <= PROFILE["flags"].keys()


def test_the_actions_do_what_they_say_on_the_register(register, catalogue):
    def action(name):
        return answered(register.run(action_steps(name, catalogue)))

    action("read-status")
    action("set-clock")
    action("test-print")
    answered(register.run([("OpenFiscalReceipt", ["1", 1, 0, 0]), ("SaleArticle", ["1", 7, 2.5, 2])]))
    action("cancel-receipt")
    action("open-drawer")
    x_report = action("x-report")
    z_report = action("z-report")
    assert x_report[0]["fields"] == z_report[0]["fields"] == ["1"]  # the same day: X shows it, Z closes it
    tape = register.tape.read_text(encoding="utf-8")
    for printed in ("NON-FISCAL RECEIPT\nTEST PRINT\n", "*** CANCELLED ***", "(cash drawer opened)",
                    "X REPORT", "Z REPORT"):
        assert printed in tape
    assert re.search(r"CANCELLED +1\n", tape)  # the cancelled receipt, counted in the report


def test_the_clock_reads_as_the_profile_says_and_set_clock_sets_it(register, catalogue):
    clock = PROFILE["clock"]
    register.run([("SetDateTime", ["1", "01.02.21", "03:04:05"])])
    before = register.run(steps_of(clock, catalogue))[0]["fields"]
    # The register's clock runs on between the two requests: a second may have passed.
    set_at = datetime.datetime(2021, 2, 1, 3, 4, 5)
    read_back = datetime.datetime.strptime(before[clock["date_field"]] + " " + before[clock["time_field"]],
                                           clock["date_format"] + " " + clock["time_format"])
    assert datetime.timedelta(0) <= read_back - set_at <= datetime.timedelta(seconds=2), before

    answered(register.run(action_steps(clock["set"], catalogue)))
    fields = answered(register.run(steps_of(clock, catalogue)))[0]["fields"]
    read = datetime.datetime.strptime(fields[clock["date_field"]] + " " + fields[clock["time_field"]],
                                      clock["date_format"] + " " + clock["time_format"])
    assert abs((read - datetime.datetime.now()).total_seconds()) < 120


def test_the_identity_reads_name_answer_fields(register, catalogue):
    register.run([("SetTaxIdNumber", ["1", "7701234567", "770101001"]), ("SetFiscalNumber", ["1", "FN42"])])
    shown = {}
    for read in PROFILE["identity"]:
        fields = answered(register.run(steps_of(read, catalogue)))[0]["fields"]
        shown[read["label"]["en"]] = fields[read["field"]]
    assert shown == {"Serial number": "SIM00000001", "Fiscal number": "FN42",
                     "Tax identification": "7701234567", "Tax identification, second part": "770101001"}


def test_ecrlinkd_loads_ecrsims_profile_and_serves_it(tmp_path):
    help_text = subprocess.run([ECRLINKD, "--help"], capture_output=True, text=True).stdout
    if "--profile" not in help_text:
        pytest.skip("this ecrlinkd has no --profile")
    log = tmp_path / "ecrlinkd.log"
    with log.open("w") as stderr:
        service = subprocess.Popen([ECRLINKD, "--listen", "127.0.0.1:0", "--journal", str(tmp_path / "j.db"),
                                    "--register", f"t={tmp_path / 'none'}", "--profile",
                                    str(ROOT / "tools/ecrsim/profile.json")],
                                   stdout=subprocess.PIPE, stderr=stderr, text=True)
    try:
        first = ready_line(service, "ecrlinkd")
        assert first.startswith("listening on http://"), log.read_text()
        with urllib.request.urlopen(first.split()[-1] + "/v1/profile", timeout=10) as answer:
            assert json.load(answer) == PROFILE
    finally:
        service.terminate()
        service.wait(timeout=30)
