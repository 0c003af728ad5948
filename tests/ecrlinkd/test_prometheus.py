"""A real Prometheus (Debian's) scrapes two ecrlinkd with the alert rules of packaging/: a
register taken down shows as down through Prometheus's HTTP API within a few scrapes, and
a batch in doubt fires EcrlinkdBatchInDoubt."""
import json
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

RULES = Path(__file__).resolve().parents[2] / "packaging" / "ecrlinkd-alerts.yml"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    def __init__(self, folder: Path, targets: list[str]):
        self.port = free_port()
        config = folder / "prometheus.yml"
        config.write_text(json.dumps({  # JSON is YAML
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "rule_files": [str(RULES)],
            "scrape_configs": [{"job_name": "ecrlinkd", "static_configs": [{"targets": targets}]}]}))
        self.log = open(folder / "prometheus.log", "wb")
        self.process = subprocess.Popen(
            [shutil.which("prometheus"), f"--config.file={config}", f"--storage.tsdb.path={folder / 'tsdb'}",
             f"--web.listen-address=127.0.0.1:{self.port}"], stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=subprocess.STDOUT)

    def api(self, path: str, **query) -> dict:
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if query:
            url += "?" + urllib.parse.urlencode(query)
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.load(r)["data"]

    def wait(self, condition, what: str, timeout: float = 30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                found = condition()
                if found:
                    return found
            except OSError:
                pass  # not listening yet
            time.sleep(0.2)
        raise AssertionError(f"{what} within {timeout:.0f} s")

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


@pytest.fixture
def prometheus(folder):
    if shutil.which("prometheus") is None:
        pytest.skip("prometheus is not installed (apt-get install prometheus)")
    started: list[Prometheus] = []

    def start(targets: list[str]) -> Prometheus:
        started.append(Prometheus(folder, targets))
        return started[-1]

    yield start
    for p in started:
        p.stop()


def test_prometheus_sees_a_register_go_down_and_a_batch_in_doubt_fire(folder, start_sim, start_daemon, prometheus):
    steady = start_sim("till-a")
    # The drawer opens and its answer never comes back: the call is in doubt.
    lossy = start_sim("till-b", script="code 0x83: silence\n")
    down_later = start_daemon({"till-1": steady.link}, ["--probe-interval", "1"], journal=folder / "a.db")
    doubting = start_daemon({"till-1": lossy.link}, ["--repeats", "1"], journal=folder / "b.db")
    targets = {d: f"{d.host}:{d.port}" for d in (down_later, doubting)}
    prom = prometheus(list(targets.values()))
    prom.wait(lambda: len([r for r in prom.api("query", query="up == 1")["result"]]) == 2, "both scraped")

    steady.stop()
    down = prom.wait(lambda: prom.api("query", query="ecrlinkd_register_up == 0")["result"], "the register down")
    assert [r["metric"]["instance"] for r in down] == [targets[down_later]]

    assert doubting.call("till-1", "OpenDrawer", ["1"]).status == 504

    def firing():
        return [a for a in prom.api("alerts")["alerts"]
                if a["labels"]["alertname"] == "EcrlinkdBatchInDoubt" and a["state"] == "firing"]

    fired = prom.wait(firing, "EcrlinkdBatchInDoubt firing")
    assert [a["labels"]["instance"] for a in fired] == [targets[doubting]]
