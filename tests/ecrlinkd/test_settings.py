"""The command line and the config file."""
import json
import re
import subprocess
from pathlib import Path

from conftest import run_ecrlinkd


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


# A register the refused settings below would serve: none of them gets as far as its port.
TILL = {"id": "till-1", "port": "/dev/ecr-test-a"}

# Each row: the command line, or the config file (a JSON value, or text as it is), and the
# words the refusal must hold.
REFUSED = [
    (["--register", "till-1"], "ID=PORT"),
    (["--register", "a=/dev/x@fast"], "baud"),
    (["--register", "a=/dev/x@12345"], "baud rate '12345' is not a line rate"),
    (["--register", "a=/dev/x", "--register", "a=/dev/y"], "twice"),
    (["--register", "a=/dev/x", "--register", "b=/dev/x"], "both on port /dev/x"),
    (["--register", "till 1=/dev/x"], "register id 'till 1'"),
    (["--register", 'till"1=/dev/x'], "register id 'till\"1'"),
    (["--register", "t" * 65 + "=/dev/x"], "1 to 64"),
    ([], "no register"),
    (["--register", "a=/dev/x", "--listen", "127.0.0.1:99999"], "port"),
    (["--register", "a=/dev/x", "--repeats", "11"], "repeats"),
    (["--register", "a=/dev/x", "--repeats", "-1"], "repeats"),
    (["--register", "a=/dev/x", "--worker-limit", "0"], "worker-limit"),
    (["--register", "a=/dev/x", "--keep-days", "-1"], "--keep-days: 0 to 36500 days"),
    (["--token-file", "/nonexistent/token"], "token-file"),
    (["--config", "/nonexistent/config.json"], "config"),
    (["--register", "a=/dev/x", "--allow-host", "till.lan:8765"], "without port"),
    (["--register", "a=/dev/x", "--here"], "--here goes with install-service only"),
    ({"registres": [TILL]}, '"registres" is not a setting'),
    ({"registers": [{**TILL, "speed": 9600}]}, 'registers[0]: "speed" is not a setting of a register'),
    ({"registers": [{"port": "/dev/x"}]}, 'registers[0]: "id" is missing'),
    ({"registers": [TILL, {"id": "till-2"}]}, 'registers[1]: "port" is missing'),
    ({"registers": [{**TILL, "baud": 12345}]}, "registers[0]: baud rate 12345 is not a line rate"),
    ({"registers": [{**TILL, "baud": "9600"}]}, '"baud" must be a whole number'),
    ({"registers": [{**TILL, "id": "till 1"}]}, "register id 'till 1'"),
    ({"registers": [{**TILL, "id": ""}]}, "register id ''"),
    ({"registers": [TILL, {**TILL, "id": "till-2"}]}, "both on port /dev/ecr-test-a"),
    ({"registers": [TILL, TILL]}, "twice"),
    ({"registers": []}, "no register"),
    ({"registers": TILL}, '"registers" must be a list of objects'),
    ({"registers": [TILL], "repeats": "2"}, '"repeats" must be a whole number'),
    ({"registers": [TILL], "repeats": 2.5}, '"repeats" must be a whole number'),
    ({"registers": [TILL], "repeats": 11}, '"repeats": 0 to 10'),
    ({"registers": [TILL], "repeats": -1}, '"repeats": 0 to 10'),
    ({"registers": [TILL], "worker_limit": 0}, '"worker_limit": 1 to 3600'),
    ({"registers": [TILL], "worker_limit": 2 ** 40}, '"worker_limit": 1 to 3600'),
    ({"registers": [TILL], "probe_interval": -1}, '"probe_interval": 0 to 3600'),
    ({"registers": [TILL], "probe_interval": "10"}, '"probe_interval" must be a whole number'),
    ({"registers": [TILL], "keep_days": 36501}, '"keep_days": 0 to 36500'),
    ({"registers": [TILL], "listen": 8765}, '"listen" must be a string'),
    ({"registers": [TILL], "allow_origin": "https://pos.shop.lan"}, '"allow_origin" must be a list of strings'),
    ({"registers": [TILL], "allow_host": [1]}, '"allow_host" must be a list of strings'),
    (["--register", "a=/dev/x", "--log-format", "bogus"], "--log-format 'bogus': text or json"),
    ({"registers": [TILL], "log_format": "logfmt"}, "\"log_format\" 'logfmt': text or json"),
    ({"registers": [TILL], "log_format": 1}, '"log_format" must be a string'),
    ([TILL], "not a JSON object"),
    ('{"registers": [{"id": "till-1",\n', "parse error at line 2, column 1"),
    ('{"registers": [{"id": "till-1" "port": "x"}]}', "parse error at line 1, column 37"),
    ("", "parse error at line 1, column 1"),
]


def test_refused_settings_stop_it_with_status_2_and_start_nothing(folder):
    short = folder / "short-token"
    short.write_text("abc")
    journal = folder / "j.db"
    for given, words in REFUSED + [(["--token-file", str(short)], "16 characters")]:
        args = given
        if not isinstance(given, list) or (given and not isinstance(given[0], str)):
            config = folder / "config.json"
            config.write_text(given if isinstance(given, str) else json.dumps(given))
            args = ["--config", str(config)]
        r = run_ecrlinkd(["--journal", str(journal), *args],
                         capture_output=True, text=True, timeout=30, cwd=folder)
        assert (r.returncode, r.stdout) == (2, ""), (given, r.stderr)
        assert r.stderr.startswith("ecrlinkd: ") and words in r.stderr, (given, r.stderr)
        assert not journal.exists(), given


def test_the_command_line_gives_what_the_file_lacks_and_auto_may_repeat(folder, start_sim, start_daemon,
                                                                        monkeypatch):
    # Registers from the command line replace the file's empty list; two registers may both
    # scan for theirs ("auto"), here in an empty folder, so both stay without a line.
    monkeypatch.setenv("ECRCTL_SCAN_FOLDER", str(folder / "no-ports"))
    (folder / "no-ports").mkdir()
    sim = start_sim("till-1")
    config = folder / "config.json"
    config.write_text(json.dumps({"registers": [], "repeats": 0, "worker_limit": 3600}))
    daemon = start_daemon({"till-1": sim.link, "scan.a": "auto", "scan_b": "auto"}, ["--config", str(config)],
                          wait_ready=False)
    daemon.wait_state("till-1", {"ready"})
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200
    listed = {r["id"]: r["port"] for r in daemon.get("/v1/registers").json}
    assert listed == {"till-1": sim.port, "scan.a": "auto", "scan_b": "auto"}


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
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(ecrlink VERSION (\S+)", cmake).group(1)
    r = run_ecrlinkd(["--version"], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout.strip()) == (0, f"ecrlinkd {version}"), r.stderr
