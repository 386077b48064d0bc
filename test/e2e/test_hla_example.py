"""The Serial Lines example of docs/hla.md end to end. The page's client
program runs as a new user runs it (stubs made by protoc, the checkout's
examples/ folder, a running server), twice in one server process, and must
print what the page shows. Then the example analyzer reads serial text in
two captures of one server, with other line ends, a line cut at its longest
and a character with a framing error: its lines and their times must be
those of the text sent."""

import csv
import io
import os
import shutil
import subprocess
import sys

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import ROOT, document, fenced, section
from varnel_e2e.server import ServerProcess, program

sys.path.insert(0, str(ROOT / "examples" / "hla"))
from serial_text_capture import write_serial_capture  # noqa: E402

DEADLINE = 120
PRO_16 = "F4241"
SAMPLE_RATE = 10_000_000
BIT_RATE = 115200
EXTENSION = ROOT / "examples" / "hla" / "serial_lines"
# An 8N1 character lasts 10 bit times; its frame ends one sample before.
CHARACTER_SECONDS = (round(10 * SAMPLE_RATE / BIT_RATE) - 1) / SAMPLE_RATE


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


# --- The page's program ------------------------------------------------------

def _example():
    """The ```python and ```text blocks of the page's "Try the example"."""
    text = section(document("hla.md"), "## Try the example")
    programs, outputs = fenced(text, "python"), fenced(text, "text")
    assert len(programs) == 1 and len(outputs) == 1
    return programs[0], outputs[0]


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """A folder laid out as the checkout's top: the .proto, the examples and
    the stubs made as the README makes them, with the page's program saved
    as client/serial_lines.py."""
    top = tmp_path_factory.mktemp("checkout")
    (top / "varnel" / "grpc").mkdir(parents=True)
    shutil.copy(ROOT / "varnel" / "grpc" / "varnel.proto", top / "varnel" / "grpc")
    shutil.copytree(ROOT / "examples", top / "examples")
    (top / "client").mkdir()
    made = subprocess.run(
        ["protoc", "-I", "varnel/grpc", "--python_out=client", "--grpc_python_out=client",
         "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", "varnel/grpc/varnel.proto"],
        cwd=top, capture_output=True, text=True, timeout=DEADLINE)
    assert made.returncode == 0, made.stderr
    (top / "client" / "serial_lines.py").write_text(_example()[0])
    return top


@pytest.mark.parametrize("run", ["first", "second"])
def test_the_pages_program_prints_the_pages_lines(server, checkout, run):
    shutil.rmtree(checkout / "serial-lines", ignore_errors=True)
    # Only the system's paths: the program must not lean on the test's
    # PYTHONPATH (the build's own stubs).
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "client/serial_lines.py", f"127.0.0.1:{server.port}"], cwd=checkout,
                          env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    assert done.stdout == _example()[1]
    with open(checkout / "serial-lines" / "lines.csv", newline="") as table:
        rows = list(csv.reader(table))
    assert rows[0] == ["name", "type", "start_time", "duration", "text", "framing_errors"]
    assert [row[:2] for row in rows[1:]] == [["lines", "line"]] * 3
    # The page's "What decode() returns" shows the table's first line.
    shown = fenced(section(document("hla.md"), "## What decode() returns"), "")[0]
    assert (checkout / "serial-lines" / "lines.csv").read_text().splitlines()[:2] == shown.splitlines()


# --- The example with other settings -----------------------------------------

# The text sent, the settings, the characters without a stop bit, and the
# lines expected: text, index of the first and of the last character (the
# line end's last one, or the character that reached the longest line) and
# framing errors. Characters after the last line end make no line.
CASES = [
    ("line feeds", b"hello\nkavro world\n\nno end", "\n", 80, set(),
     [("hello", 0, 5, 0), ("kavro world", 6, 17, 0), ("", 18, 18, 0)]),
    ("CR LF, a cut line and a framing error", b"AT\r\nOK\r\n0123456789", "\r\n", 4, {1},
     [("AT", 0, 3, 1), ("OK", 4, 7, 0), ("0123", 8, 11, 0), ("4567", 12, 15, 0)]),
]


def _record(server, folder):
    """A saved 20 ms simulated capture of digital channel 0 at 10 MHz."""
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0]), digital_sample_rate=SAMPLE_RATE),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.02)))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    path = folder / "recorded.cap"
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return path


def _lines_table(server, capture_id, lines_id, path):
    server.stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(
        capture_id=capture_id, filepath=str(path),
        analyzers=[pb.DataTableAnalyzerConfiguration(analyzer_id=lines_id, radix_type=pb.RADIX_TYPE_ASCII)]),
        timeout=DEADLINE)
    return list(csv.reader(io.StringIO(path.read_text(encoding="utf-8"), newline="")))


def test_lines_of_two_captures_in_one_server(server, tmp_path):
    for name, text, line_end, longest, missing_stop, expected in CASES:
        folder = tmp_path / name.replace(" ", "-").replace(",", "")
        folder.mkdir()
        starts = write_serial_capture(_record(server, folder), folder / "serial.cap", text,
                                      missing_stop=missing_stop)
        capture_id = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(folder / "serial.cap")),
                                             timeout=DEADLINE).capture_info.capture_id
        serial_id = server.stub.AddAnalyzer(pb.AddAnalyzerRequest(
            capture_id=capture_id, analyzer_name="Async Serial", analyzer_label="uart",
            settings={"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                      "Bit Rate": pb.AnalyzerSettingValue(int64_value=BIT_RATE)}), timeout=DEADLINE).analyzer_id
        lines_id = server.stub.AddHighLevelAnalyzer(pb.AddHighLevelAnalyzerRequest(
            capture_id=capture_id, extension_directory=str(EXTENSION), hla_name="Serial Lines",
            hla_label="lines", input_analyzer_id=serial_id,
            settings={"line_end": pb.HighLevelAnalyzerSettingValue(string_value=line_end),
                      "longest_line": pb.HighLevelAnalyzerSettingValue(number_value=longest)}),
            timeout=DEADLINE).analyzer_id

        rows = _lines_table(server, capture_id, lines_id, folder / "lines.csv")
        assert rows[0] == ["name", "type", "start_time", "duration", "text", "framing_errors"], name
        assert [(row[0], row[1], row[4], int(row[5])) for row in rows[1:]] == \
            [("lines", "line", line, errors) for line, _, _, errors in expected], name
        # A line runs from its first character's start to its last
        # character's end (the table's times have 9 decimals).
        for row, (_, first, last, _) in zip(rows[1:], expected):
            assert float(row[2]) == pytest.approx(starts[first], abs=1e-9), name
            assert float(row[2]) + float(row[3]) == pytest.approx(starts[last] + CHARACTER_SECONDS, abs=2e-9), name

        # A second export of the capture gives the same lines.
        assert _lines_table(server, capture_id, lines_id, folder / "again.csv") == rows, name
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
