"""The README's first-capture example, as a new user runs it: the stub
commands of its ```sh block and the program of its ```python block (the
first of each under "## Your first capture from Python"), run in a fresh
folder against the real server, twice in one server process; and what the
section says the program writes there, the data table's noise included."""

import csv
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.server import ServerProcess, program

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADING = "## Your first capture from Python"
DEADLINE = 120


def _block(language):
    """The first fenced block of `language` (empty: a block without one) in
    the README's section."""
    text = (ROOT / "README.md").read_text()
    assert text.count(HEADING) == 1
    section = text.split(HEADING, 1)[1].split("\n## ", 1)[0]
    # Fenced blocks one after another: an opening fence with its language,
    # the body, a closing fence.
    blocks = re.findall(r"^```(\w*)\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)
    bodies = [body for found, body in blocks if found == language]
    assert bodies, f"no ```{language} block under {HEADING!r}"
    return bodies[0]


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """A folder laid out as the checkout's top, with the stubs made by the
    README's own commands."""
    top = tmp_path_factory.mktemp("checkout")
    (top / "varnel" / "grpc").mkdir(parents=True)
    shutil.copy(ROOT / "varnel" / "grpc" / "varnel.proto", top / "varnel" / "grpc")
    made = subprocess.run(["bash", "-euo", "pipefail", "-c", _block("sh")], cwd=top, capture_output=True,
                          text=True, timeout=DEADLINE)
    assert made.returncode == 0, made.stderr
    assert {"varnel_pb2.py", "varnel_pb2_grpc.py"} <= set(os.listdir(top / "client"))
    (top / "client" / "first_capture.py").write_text(_block("python"))
    return top


def _run(checkout, server, cwd):
    # Only the system's paths: the example must not lean on the test's
    # PYTHONPATH (the build's own stubs).
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    return subprocess.run([sys.executable, str(checkout / "client" / "first_capture.py"),
                           f"127.0.0.1:{server.port}"], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=DEADLINE)


@pytest.mark.parametrize("run", ["first", "second"])
def test_the_readme_example_runs_and_writes_its_files(server, checkout, tmp_path, run):
    done = _run(checkout, server, tmp_path)
    assert done.returncode == 0, done.stderr
    assert "F4241 DEVICE_TYPE_KAVRO_PRO_16 (simulated)" in done.stdout.splitlines()
    out = tmp_path / "first-capture"

    with open(out / "raw" / "digital.csv", newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["Time [s]", "Channel 0", "Channel 1"]
    times = [float(row[0]) for row in rows[1:]]
    assert times[0] == pytest.approx(0.0, abs=1e-3) and times[-1] == pytest.approx(0.5, abs=1e-2)
    # One row per change, far fewer than the 5,000,000 samples.
    assert 3 <= len(times) < 100_000
    assert times == sorted(times)

    with open(out / "uart.csv", newline="") as file:
        table = list(csv.reader(file))
    assert table[0] == ["name", "type", "start_time", "duration", "value"]
    assert len(table) > 1 and all(row[0] == "uart" and row[4].startswith("0x") for row in table[1:])
    # "about 150 rows and nearly all of them read `0x00 (framing error)`",
    # one per fall of channel 0.
    frames = table[1:]
    assert 120 <= len(frames) <= 180
    assert sum(row[4] == "0x00 (framing error)" for row in frames) >= 0.9 * len(frames)
    falls = sum(1 for before, row in zip(rows[1:], rows[2:-1]) if before[1] == "1" and row[1] == "0")
    assert falls - 3 <= len(frames) <= falls
    # The README's sample rows are rows of this table's form.
    sample = _block("").splitlines()
    assert sample[0] == ",".join(table[0][:4]) + ',"value"'
    for line in sample[1:]:
        (cells,) = csv.reader([line])
        assert cells[:2] == ["uart", "v1frame"] and cells[3] == "0.0000867" and cells[4] == "0x00 (framing error)"
    assert {row[3] for row in frames} == {"0.0000867"}
    # The simulated channels draw the same numbers in a server's first
    # capture of every run (docs/simulated-devices.md): the sample rows are
    # the first rows of that capture's table, a later capture's differ.
    sample_rows = [next(csv.reader([line])) for line in sample[1:]]
    assert (frames[:len(sample_rows)] == sample_rows) == (run == "first")

    with zipfile.ZipFile(out / "first.cap") as package:
        names = package.namelist()
        meta = json.loads(package.read("meta.json"))
    assert names == ["meta.json", "digital-0.bin", "digital-1.bin", "trigger-store.bin"]
    assert meta["data"]["analyzers"][0]["type"] == "Async Serial"

    # The package is one that the server loads again, with its analyzer.
    loaded = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(out / "first.cap")), timeout=DEADLINE)
    server.stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(
        capture_id=loaded.capture_info.capture_id, filepath=str(tmp_path / "again.csv")), timeout=DEADLINE)
    with open(tmp_path / "again.csv", newline="") as file:
        assert len(list(csv.reader(file))) == len(table)
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=loaded.capture_info.capture_id), timeout=DEADLINE)
