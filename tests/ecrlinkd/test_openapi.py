"""The OpenAPI document names the routes the live service has."""
import re
from pathlib import Path

import pytest

DOCUMENT = Path(__file__).resolve().parents[2] / "docs" / "openapi.yaml"
SAMPLE = {"id": "till-1", "name": "GetDateTime"}


def test_every_documented_route_is_served(one_register):
    yaml = pytest.importorskip("yaml")
    _, daemon = one_register
    document = yaml.safe_load(DOCUMENT.read_text())
    assert document["openapi"].startswith("3.")
    routes = [(method.upper(), path) for path, item in document["paths"].items() for method in item
              if method in ("get", "post")]
    assert ("POST", "/v1/registers/{id}/batches") in routes
    for method, path in routes:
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
