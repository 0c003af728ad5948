"""The OpenAPI document: current with the program that makes it, accepted by the linter,
and naming the routes the live service has."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import run_ecrlinkd

ROOT = Path(__file__).resolve().parents[2]
DOCUMENT = ROOT / "docs" / "openapi.yaml"
LINT = ROOT / "tests" / "openapi"
SAMPLE = {"id": "till-1", "name": "GetDateTime"}
# Node's oldest release the pinned linter runs on.
LINTER_NODE = (20, 19)


def test_the_document_is_what_ecrlinkd_makes():
    made = run_ecrlinkd(["openapi"], capture_output=True, timeout=120, check=True)
    assert made.stdout.decode() == DOCUMENT.read_text(encoding="utf-8"), "docs/openapi.yaml is stale: run make openapi"


def _node_version(node: str) -> tuple[int, ...]:
    text = subprocess.run([node, "--version"], capture_output=True, text=True, timeout=30).stdout.strip()
    return tuple(int(part) for part in text.lstrip("v").split(".")[:2])


def test_the_linter_finds_nothing():
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed: the OpenAPI linter cannot run (scripts/install-deps.sh)")
    if _node_version(node) < LINTER_NODE:
        pytest.skip(f"node {_node_version(node)} is older than the linter's {LINTER_NODE}")
    redocly = LINT / "node_modules" / ".bin" / "redocly"
    if not redocly.is_file():
        pytest.skip(f"the linter is not installed: npm ci in {LINT}")
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true")
    lint = subprocess.run([str(redocly), "lint", "--config", str(LINT / "redocly.yaml"), "--format", "stylish",
                           str(DOCUMENT)], capture_output=True, text=True, timeout=240, env=env, cwd=ROOT)
    said = lint.stdout + lint.stderr
    assert lint.returncode == 0, said
    assert not re.search(r"\bwarning\b", said.replace("Deprecation warning", "")), said


def test_every_documented_route_is_served(one_register):
    yaml = pytest.importorskip("yaml")
    _, daemon = one_register
    document = yaml.safe_load(DOCUMENT.read_text())
    assert document["openapi"].startswith("3.1")
    routes = [(method.upper(), path) for path, item in document["paths"].items() for method in item
              if method in ("get", "post")]
    assert ("POST", "/v1/registers/{id}/batches") in routes
    calls = {path.rsplit("/", 1)[1] for _, path in routes if "/calls/" in path}
    assert calls == {c["name"] for c in daemon.get("/v1/calls").json}
    for method, path in routes:
        # The calls' routes are one pattern: GetDateTime stands for them.
        if "/calls/" in path and not path.endswith("/" + SAMPLE["name"]):
            continue
        concrete = re.sub(r"\{(\w+)\}", lambda m: SAMPLE[m.group(1)], path)
        if path == "/v1/events":
            conn = daemon.connection(timeout=10)
            conn.request("GET", concrete)
            assert conn.getresponse().status == 200
            conn.sock.close()
            conn.close()
            continue
        r = daemon.request(method, concrete, body={"args": ["1"]} if method == "POST" else None)
        # The router's own 404 says "no such resource"; a route's 404 names what it lacks.
        assert not (r.status == 404 and "no such resource" in r.json["error"]), (method, path, r)
        assert r.status < 500, (method, path, r)
    assert daemon.get("/v1/nothing").json["error"].startswith("no such resource")
