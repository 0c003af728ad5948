"""The command line and the config file."""
import json
import re
import subprocess
from pathlib import Path

from conftest import program


def test_the_config_file_gives_registers_and_the_command_line_wins(folder, start_sim, start_daemon):
    sim = start_sim("cfg")
    config = folder / "config.json"
    config.write_text(json.dumps({"listen": "127.0.0.1:1", "repeats": 1, "allow_host": ["till.shop.lan"],
                                  "registers": [{"id": "cfg", "port": sim.port, "baud": 19200}]}))
    daemon = start_daemon({}, ["--config", str(config)], wait_ready=False)  # its --listen wins
    daemon.wait_state("cfg", {"ready"})
    reg = daemon.get("/v1/registers/cfg").json
    assert reg["baud"] == 19200 and reg["port"] == sim.port
    assert daemon.get("/healthz", headers={"Host": f"till.shop.lan:{daemon.port}"}).status == 200
    assert daemon.get("/healthz", headers={"Host": f"other.shop.lan:{daemon.port}"}).status == 421


MISTAKES = [
    (["--register", "till-1"], "ID=PORT"),
    (["--register", "a=/dev/x@fast"], "baud"),
    (["--register", "a=/dev/x", "--register", "a=/dev/y"], "twice"),
    (["--listen", "127.0.0.1:99999"], "port"),
    (["--repeats", "11"], "repeats"),
    (["--token-file", "/nonexistent/token"], "token-file"),
    (["--config", "/nonexistent/config.json"], "config"),
    (["--allow-host", "till.lan:8765"], "without port"),
]


def test_mistakes_in_the_settings_stop_it_with_status_2(folder):
    ecrlinkd = program("ECRLINKD", "ecrlinkd")
    short = folder / "short-token"
    short.write_text("abc")
    for args, word in MISTAKES + [(["--token-file", str(short)], "16 characters")]:
        r = subprocess.run([*ecrlinkd, "--journal", str(folder / "j.db"), *args],
                           capture_output=True, text=True, timeout=30, cwd=folder)
        assert r.returncode == 2 and word in r.stderr and r.stdout == "", (args, r.stderr)


def test_the_example_config_shipped_with_the_windows_build_is_taken(start_sim, start_daemon):
    example = Path(__file__).resolve().parents[2] / "examples" / "ecrlinkd.json"
    sim = start_sim("till-1")
    # The command line wins: the example's COM3 becomes the sim's port here.
    daemon = start_daemon({"till-1": sim.link}, ["--config", str(example)])
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200
    origin = json.loads(example.read_text())["allow_origin"][0]
    r = daemon.get("/v1/registers", headers={"Origin": origin})
    assert r.headers["access-control-allow-origin"] == origin


def test_version_is_the_projects():
    ecrlinkd = program("ECRLINKD", "ecrlinkd")
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(ecrlink VERSION (\S+)", cmake).group(1)
    r = subprocess.run([*ecrlinkd, "--version"], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout.strip()) == (0, f"ecrlinkd {version}"), r.stderr
