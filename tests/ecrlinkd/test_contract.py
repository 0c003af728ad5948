"""The live service against its OpenAPI document: every call's examples and requests that
Hypothesis draws from the request schemas go to ecrlinkd with ecrsim, and each answer must
be one the document declares for its operation, of the declared media type and schema."""
import json
import re
from datetime import datetime, timezone
from pathlib import Path

import pytest

yaml = pytest.importorskip("yaml")
jsonschema = pytest.importorskip("jsonschema")
hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

DOCUMENT = yaml.safe_load((Path(__file__).resolve().parents[2] / "docs" / "openapi.yaml").read_text(encoding="utf-8"))
COMPONENTS = DOCUMENT["components"]
CALL_PATH = "/v1/registers/{id}/calls/"
CALLS = {path[len(CALL_PATH):]: item["post"] for path, item in DOCUMENT["paths"].items() if path.startswith(CALL_PATH)}
# Calls that read, or show and sound, and leave the register's state as it was: the
# generated requests use these, so that each finds the register as the last left it.
SAFE = sorted(n for n in CALLS if n.startswith(("Get", "Read")) or n in ("DoSound", "DisplayText"))
# The register restarts: it is silent meanwhile, and each call after it would wait out the repeats.
RESTARTS = {"ReBootECR"}
BOUNDED = settings(max_examples=50, deadline=None, derandomize=True, database=None,
                   suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


def resolved(node: dict) -> dict:
    while "$ref" in node:
        section, name = node["$ref"].split("/")[2:]
        node = COMPONENTS[section][name]
    return node


def validator(schema: dict):
    # The components at the root, so that the document's own references resolve.
    return jsonschema.Draft202012Validator({**schema, "components": COMPONENTS})


def check(operation: dict, r, what) -> None:
    """The answer is declared for the operation, with its media type, schema and headers."""
    declared = operation["responses"].get(str(r.status))
    assert declared is not None, f"{what}: {r.status} is not declared: {r!r}"
    declared = resolved(declared)
    for header in ("Location", "Retry-After"):
        if header in declared.get("headers", {}) and r.status in (202, 503):
            assert header.lower() in r.headers, f"{what}: {r.status} without {header}"
    if "content" not in declared:
        assert not r.raw, f"{what}: {r.status} has a body it does not declare: {r!r}"
        return
    media = r.headers.get("content-type", "").split(";")[0].strip()
    assert media in declared["content"], f"{what}: {r.status} as {media}, not {sorted(declared['content'])}"
    schema = declared["content"][media]["schema"]
    if not media.endswith("json"):
        assert schema == {"type": "string"} and r.raw, f"{what}: {r!r}"
        return
    errors = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator(schema).iter_errors(r.json)]
    assert not errors, f"{what}: {r.status} does not fit its schema: {errors[:5]} in {r!r}"


def post_call(daemon, name: str, body):
    r = daemon.post(f"/v1/registers/till-1/calls/{name}?while_held=true", body, timeout=120)
    check(CALLS[name], r, f"{name} {json.dumps(body, ensure_ascii=False)[:200]}")
    return r


def examples(name: str) -> list:
    media = CALLS[name]["requestBody"]["content"]["application/json"]
    return [example["value"] for example in media.get("examples", {}).values()]


def test_every_call_has_examples_in_both_forms():
    for name in CALLS:
        forms = [e["args"] for e in examples(name)]
        assert any(isinstance(a, dict) for a in forms) and any(isinstance(a, list) for a in forms), name


def test_every_calls_examples_answer_as_documented(one_register, start_sim, start_daemon):
    _, daemon = one_register
    for name in sorted(set(CALLS) - RESTARTS):
        for body in examples(name):
            post_call(daemon, name, body)
    for name in RESTARTS:
        sim = start_sim("till-2")
        other = start_daemon({"till-1": sim.link}, journal=daemon.folder / "restarts.db")
        for body in examples(name):
            r = other.post(f"/v1/registers/till-1/calls/{name}?while_held=true", body, timeout=120)
            check(CALLS[name], r, name)


# Strategies for the kinds of value the document's request schemas use.
def text_strategy(schema: dict):
    ranges = re.findall(r"\\u([0-9A-F]{4})(?:-\\u([0-9A-F]{4}))?", schema["pattern"])
    alphabet = st.sampled_from([chr(c) for low, high in ranges for c in range(int(low, 16), int(high or low, 16) + 1)])
    return st.text(alphabet, max_size=12)


def value_strategy(schema: dict):
    schema = resolved(schema)
    if schema.get("type") == "string":
        return text_strategy(schema)
    if schema.get("type") == "integer":
        return st.integers(schema["minimum"], schema["maximum"])
    return st.floats(allow_nan=False, allow_infinity=False)


def args_strategy(name: str):
    by_name, in_order = resolved({"$ref": f"#/components/schemas/{name}Args"})["oneOf"]
    named = st.fixed_dictionaries({k: value_strategy(v) for k, v in by_name["properties"].items()})
    ordered = st.tuples(*[value_strategy(item) for item in in_order["prefixItems"]]).map(list)
    return st.one_of(named, ordered)


safe_call = st.sampled_from(SAFE).flatmap(lambda name: st.tuples(st.just(name), args_strategy(name)))
# Any JSON where the arguments go: what does not fit is refused as documented.
any_json = st.recursive(st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False)
                        | st.text(max_size=8), lambda inner: st.lists(inner, max_size=4)
                        | st.dictionaries(st.text(max_size=4), inner, max_size=4), max_leaves=8)


def test_generated_calls_answer_as_documented(one_register):
    _, daemon = one_register

    @BOUNDED
    @given(safe_call)
    def run(call):
        name, args = call
        r = post_call(daemon, name, {"args": args})
        # Arguments the schema takes are refused only for the length of the command data.
        assert r.status != 400 or "219" in r.json["detail"], r

    run()


def test_generated_malformed_arguments_answer_as_documented(one_register):
    _, daemon = one_register

    @BOUNDED
    @given(st.sampled_from(SAFE), any_json)
    def run(name, args):
        post_call(daemon, name, {"args": args})

    run()


def test_generated_batches_answer_as_documented(one_register):
    _, daemon = one_register
    operation = DOCUMENT["paths"]["/v1/registers/{id}/batches"]["post"]
    step = safe_call.map(lambda c: {"name": c[0], "args": c[1]})

    @BOUNDED
    @given(st.lists(step, min_size=1, max_size=3), st.sampled_from(["", "?wait=10000"]))
    def run(calls, wait):
        r = daemon.post(f"/v1/registers/till-1/batches{wait}", {"calls": calls}, timeout=120)
        check(operation, r, f"batch {calls}")
        assert r.status in (200, 202), r
        got = daemon.get(r.headers["location"]) if r.status == 202 else None
        if got is not None:
            check(DOCUMENT["paths"]["/v1/batches/{id}"]["get"], got, "the batch")

    run()


TODAY = datetime.now(timezone.utc).strftime("%Y-%m-%d")
READS = [
    ("/", "/"), ("/healthz", "/healthz"), ("/readyz", "/readyz"), ("/metrics", "/metrics"), ("/v1/calls", "/v1/calls"),
    ("/v1/registers", "/v1/registers"), ("/v1/registers/{id}", "/v1/registers/till-1"),
    ("/v1/registers/{id}", "/v1/registers/nothing"), ("/v1/batches", "/v1/batches"),
    ("/v1/batches", "/v1/batches?limit=0"), ("/v1/batches/{id}", "/v1/batches/nothing"),
    ("/v1/journal", "/v1/journal"), ("/v1/journal", "/v1/journal?from=yesterday"),
    ("/v1/profile", "/v1/profile"), ("/v1/service", "/v1/service"),
    ("/v1/journal/export", f"/v1/journal/export?from={TODAY}&to={TODAY}"),
    ("/v1/journal/export", "/v1/journal/export?from=2020-01-01&to=2020-01-01&format=csv"),
    ("/v1/journal/export", "/v1/journal/export?from=yesterday&to=2020-01-01"),
]


def test_the_other_routes_answer_as_documented(one_register):
    _, daemon = one_register
    post_call(daemon, "GetDateTime", {"args": ["1"]})
    for path, concrete in READS:
        check(DOCUMENT["paths"][path]["get"], daemon.get(concrete), concrete)
    batch = daemon.get("/v1/batches").json[-1]["id"]
    get_batch = DOCUMENT["paths"]["/v1/batches/{id}"]["get"]
    finished = daemon.get(f"/v1/batches/{batch}")
    check(get_batch, finished, "a finished batch")
    unchanged = daemon.get(f"/v1/batches/{batch}", headers={"If-None-Match": finished.headers["etag"]})
    assert unchanged.status == 304, unchanged
    check(get_batch, unchanged, "a finished batch unchanged")
    reopen = DOCUMENT["paths"]["/v1/registers/{id}/reopen"]["post"]
    check(reopen, daemon.post("/v1/registers/till-1/reopen", {}), "reopen of a ready register")
    resolve = DOCUMENT["paths"]["/v1/batches/{id}/resolve"]["post"]
    check(resolve, daemon.post(f"/v1/batches/{batch}/resolve", {"as": "done"}), "resolve of a batch not in doubt")
    check(resolve, daemon.post(f"/v1/batches/{batch}/resolve", {"as": 1}), "a malformed resolution")
    # The gate's answers.
    check(CALLS["GetDateTime"], daemon.request("POST", "/v1/registers/till-1/calls/GetDateTime", raw=b"{}",
                                                headers={"Content-Type": "text/plain"}), "not JSON")
    check(CALLS["GetDateTime"], daemon.request("POST", "/v1/registers/till-1/calls/GetDateTime", {"args": ["1"]},
                                                headers={"Origin": "http://elsewhere.example"}), "a foreign origin")
    check(DOCUMENT["paths"]["/healthz"]["get"], daemon.request("GET", "/healthz", headers={"Host": "elsewhere"}),
          "a foreign host")
    check(CALLS["GetDateTime"], daemon.request("POST", "/v1/registers/till-1/calls/Nothing", {"args": []}),
          "an unknown call")


def test_the_profiles_routes_answer_as_documented(start_sim, start_daemon):
    profile = Path(__file__).resolve().parent / "fixtures" / "profile_small.json"
    daemon = start_daemon({"till-1": start_sim("till-1").link}, ["--profile", str(profile)])
    for path in ("/v1/calls", "/v1/profile", "/v1/service"):
        check(DOCUMENT["paths"][path]["get"], daemon.get(path), f"{path} with a profile")
    post_call(daemon, "GetDateTime", {"args": ["1"]})
    export = f"/v1/journal/export?from={TODAY}&to={TODAY}"
    check(DOCUMENT["paths"]["/v1/journal/export"]["get"], daemon.get(export), "the export with a profile")


def test_idempotent_retries_answer_as_documented(one_register):
    _, daemon = one_register
    operation, batches = CALLS["GetDateTime"], DOCUMENT["paths"]["/v1/registers/{id}/batches"]["post"]
    for key, path, body, other, op in (
        ("contract-call", "/v1/registers/till-1/calls/GetDateTime", {"args": ["1"]}, {"args": ["2"]}, operation),
        ("contract-batch", "/v1/registers/till-1/batches?wait=10000", {"calls": [{"name": "GetDateTime", "args": ["1"]}]},
         {"calls": [{"name": "GetDateTime", "args": ["2"]}]}, batches),
    ):
        first = daemon.post(path, body, headers={"Idempotency-Key": key})
        again = daemon.post(path, body, headers={"Idempotency-Key": key})
        check(op, first, key)
        check(op, again, key + " again")
        assert again.headers.get("idempotent-replayed") == "true", again
        check(op, daemon.post(path, other, headers={"Idempotency-Key": key}), key + " with another body")
        check(op, daemon.post(path, body, headers={"Idempotency-Key": ""}), key + " empty")


def test_without_the_token_answers_as_documented(start_sim, start_daemon, folder):
    token = folder / "token"
    token.write_text("contract-test-token-0123456789")
    token.chmod(0o600)
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, extra=["--token-file", str(token)], wait_ready=False)
    check(DOCUMENT["paths"]["/v1/registers"]["get"], daemon.get("/v1/registers"), "no token")
    check(CALLS["GetDateTime"], daemon.post("/v1/registers/till-1/calls/GetDateTime", {"args": ["1"]},
                                             headers={"Authorization": "Bearer wrong-token-0123456789"}), "a wrong token")
    check(DOCUMENT["paths"]["/healthz"]["get"], daemon.get("/healthz"), "health needs none")
