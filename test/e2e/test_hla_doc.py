"""docs/hla.md against the server: a probe extension, written as the page
says, reads serial characters and records what it is given: the fields and
times of the "Async Serial" frames, the setting values by kind, the process
it runs in; the server must take what its decode() returns in each
documented form, refuse each result of the page's table of refusals with its
text, drop what the class prints and report an exception as the page shows,
and find an extension folder given relative to its working directory. The
example's settings table is held to the example class's own setting
declarations."""

import csv
import datetime
import io
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import ROOT, document, fenced, quoted, section, table
from varnel_e2e.server import ServerProcess, program

sys.path.insert(0, str(ROOT / "examples" / "hla"))
from serial_text_capture import write_serial_capture  # noqa: E402

DEADLINE = 60
PRO_16 = "F4241"
SAMPLE_RATE = 10_000_000
BIT_RATE = 115200
# "A", a line feed, and "A" without its stop bit: the page's three columns.
TEXT = b"A\nA"
MISSING_STOP = {2}
MARKER = "probe-output-marker"
EXAMPLE = ROOT / "examples" / "hla" / "serial_lines"

PROBE = '''
import json
import os

from varnel.analyzers import AnalyzerFrame, ChoicesSetting, HighLevelAnalyzer, NumberSetting, StringSetting

LOG = {log!r}
print("{marker} at import")


def record(entry):
    with open(LOG, "a", encoding="utf-8") as log:
        log.write(json.dumps(entry) + "\\n")


class Probe(HighLevelAnalyzer):
    text = StringSetting()
    number = NumberSetting(min_value=-2, max_value=2)
    choice = ChoicesSetting(["one", "two"])

    def __init__(self, settings):
        super().__init__(settings)
        record({{"settings": {{name: [type(getattr(self, name)).__name__, getattr(self, name)]
                              for name in ("text", "number", "choice")}}, "process": os.getpid()}})
        self.count = 0

    def decode(self, frame):
        delta = frame.end_time - frame.start_time
        record({{"type": frame.type, "start": str(frame.start_time), "seconds": float(delta),
                "data": {{key: [type(value).__name__, value] for key, value in frame.data.items()}},
                "types": [type(value).__name__ for value in
                          (frame.start_time, delta, frame.start_time + delta, frame.end_time - delta)],
                "utc": frame.start_time.as_datetime().utcoffset().total_seconds()}})
        print("{marker} in decode")
        self.count += 1
        # The three forms of a result: nothing, one frame, an iterable.
        if self.count == 1:
            return None
        if self.count == 2:
            return AnalyzerFrame("one", frame.start_time, frame.end_time,
                                 {{"s": "x", "i": -1, "f": 0.5, "b": True, "y": b"\\x00\\x01"}})
        middle = frame.start_time + delta / 2
        return (half for half in [AnalyzerFrame("first half", frame.start_time, middle),
                                  AnalyzerFrame("second half", middle, frame.end_time, None)])
'''

# The first "Probe" counts; the other members are ignored.
MANIFEST = '''{"name": "Probe", "version": "0.1",
 "extensions": {"Probe": {"type": "HighLevelAnalyzer", "entryPoint": "probes.probe.Probe", "colour": "red"},
                "Probe": {"type": "Something else"}}}'''


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


@pytest.fixture(scope="module")
def serial_package(server, tmp_path_factory):
    """A package whose digital channel 0 carries TEXT; the characters'
    start times (seconds after sample zero) and the channel's sample-zero
    time (whole and fractional milliseconds)."""
    folder = tmp_path_factory.mktemp("serial")
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0]), digital_sample_rate=SAMPLE_RATE),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.01)))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(folder / "recorded.cap")),
                            timeout=DEADLINE)
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    path = folder / "serial.cap"
    starts = write_serial_capture(folder / "recorded.cap", path, TEXT, missing_stop=MISSING_STOP)
    with zipfile.ZipFile(path) as package:
        zero = struct.unpack_from("<qd", package.read("digital-0.bin"), 25)
    return path, starts, zero


@pytest.fixture
def capture(server, serial_package):
    """The serial package loaded, with "Async Serial" on channel 0."""
    capture_id = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(serial_package[0])),
                                         timeout=DEADLINE).capture_info.capture_id
    serial_id = server.stub.AddAnalyzer(pb.AddAnalyzerRequest(
        capture_id=capture_id, analyzer_name="Async Serial", analyzer_label="uart",
        settings={"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                  "Bit Rate": pb.AnalyzerSettingValue(int64_value=BIT_RATE)}), timeout=DEADLINE).analyzer_id
    yield capture_id, serial_id
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


@pytest.fixture
def probe(tmp_path):
    """The probe extension, in a package folder, and the file it records to."""
    extension = tmp_path / "probe"
    (extension / "probes").mkdir(parents=True)
    (extension / "extension.json").write_text(MANIFEST)
    (extension / "probes" / "__init__.py").write_text("")
    log = tmp_path / "probe.jsonl"
    (extension / "probes" / "probe.py").write_text(PROBE.format(log=str(log), marker=MARKER))
    return extension, log


def _records(log):
    return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _add(server, capture, directory, name, settings):
    capture_id, serial_id = capture
    return server.stub.AddHighLevelAnalyzer(pb.AddHighLevelAnalyzerRequest(
        capture_id=capture_id, extension_directory=str(directory), hla_name=name, hla_label="probe",
        input_analyzer_id=serial_id, settings=settings), timeout=DEADLINE).analyzer_id


def _export(server, capture_id, path, analyzer_id=None, radix=pb.RADIX_TYPE_ASCII):
    selection = [] if analyzer_id is None else [
        pb.DataTableAnalyzerConfiguration(analyzer_id=analyzer_id, radix_type=radix)]
    server.stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(capture_id=capture_id, filepath=str(path),
                                                                analyzers=selection), timeout=DEADLINE)
    return list(csv.reader(io.StringIO(path.read_text(encoding="utf-8"), newline="")))


# --- Settings ----------------------------------------------------------------

# The probe's setting of each kind, and a value of it the page accepts: the
# empty text, a whole number on a bound, one of the choices.
PROBE_SETTINGS = {"StringSetting": ("text", ""), "NumberSetting": ("number", 2), "ChoicesSetting": ("choice", "two")}


def _kinds():
    """(class, member, Python type) of each row of the page's kinds table."""
    rows = table(section(document("hla.md"), "## Settings"), "declared as")
    return [(quoted(row["declared as"])[0].split("(")[0], quoted(row["passed as (`HighLevelAnalyzerSettingValue`)"])[0],
             quoted(row["the value the class gets"])[0]) for row in rows]


def _value(member, value):
    return pb.HighLevelAnalyzerSettingValue(**{member: value})


def test_each_setting_kind_reaches_the_class_as_the_page_says(server, capture, probe, tmp_path):
    kinds = _kinds()
    assert sorted(kind for kind, _, _ in kinds) == sorted(PROBE_SETTINGS)
    settings = {PROBE_SETTINGS[kind][0]: _value(member, PROBE_SETTINGS[kind][1]) for kind, member, _ in kinds}
    _add(server, capture, probe[0], "Probe", settings)
    _export(server, capture[0], tmp_path / "table.csv")
    received = _records(probe[1])[0]
    assert received["settings"] == \
        {PROBE_SETTINGS[kind][0]: [python, PROBE_SETTINGS[kind][1]] for kind, _, python in kinds}
    # Inside the server's own process.
    assert received["process"] == server.process.pid

    # The other member, a value out of range or choice, and a setting left
    # out are refused with the texts of errors.md, one line each.
    other = {"string_value": ("number_value", 1), "number_value": ("string_value", "2")}
    expected = {"text": '"text" must be a text value.', "number": '"number" must be a valid number.',
                "choice": '"choice" must be a text value.'}
    wrong = {PROBE_SETTINGS[kind][0]: _value(*other[member]) for kind, member, _ in kinds}
    assert _refusal(lambda: _add(server, capture, probe[0], "Probe", wrong)) == \
        "10: " + "\n".join(expected[name] for name in sorted(expected))
    outside = dict(settings, number=_value("number_value", 2.5), choice=_value("string_value", "Two"))
    del outside["text"]
    assert _refusal(lambda: _add(server, capture, probe[0], "Probe", outside)) == \
        '10: "choice" must be one of: one, two\n"number" must be in the range [-2, 2]\nAn entry for text is required'


def test_the_example_settings_table_is_its_class(server, capture):
    rows = table(section(document("hla.md"), "## Try the example"), "setting")
    # The class's own declarations, read as the server reads them, by the
    # plain package outside the server as the page says one can.
    read = subprocess.run(
        [sys.executable, "-c",
         "import json, sys\n"
         "from varnel.analyzers import ChoicesSetting, NumberSetting, StringSetting\n"
         "from serial_lines import SerialLines\n"
         "declared = {name: eval(text)._serialized(name) for name, text in json.loads(sys.argv[1]).items()}\n"
         "print(json.dumps([SerialLines._get_settings_serialized(), declared]))",
         json.dumps({quoted(row["setting"])[0]: quoted(row["declared as"])[0] for row in rows})],
        env={"PATH": os.environ["PATH"],
             "PYTHONPATH": f"{ROOT / 'core' / 'varnel_python' / 'site-packages'}:{EXAMPLE}"},
        capture_output=True, text=True, timeout=DEADLINE)
    assert read.returncode == 0, read.stderr
    actual, documented = json.loads(read.stdout)
    assert documented == actual
    members = {"string": "string_value", "number": "number_value"}
    assert {quoted(row["setting"])[0]: quoted(row["passed as"])[0] for row in rows} == \
        {name: members[entry["type"]] for name, entry in actual.items()}

    # The refusal the page's "Settings" shows for this class.
    shown = fenced(section(document("hla.md"), "## Settings"), "")[0].rstrip("\n")
    details = _refusal(lambda: _add(server, capture, EXAMPLE, "Serial Lines", {
        "line_end": _value("number_value", 1), "longest_line": _value("number_value", 0)}))
    assert details == shown


# --- decode()'s input --------------------------------------------------------

def _picoseconds(text):
    """An ISO time with 12 decimals and a Z, as picoseconds since 1970."""
    match = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{12})Z", text)
    assert match, text
    seconds = datetime.datetime.fromisoformat(match.group(1)).replace(tzinfo=datetime.timezone.utc).timestamp()
    return round(seconds) * 10**12 + int(match.group(2))


def test_decode_gets_the_fields_and_times_the_page_shows(server, capture, probe, serial_package, tmp_path):
    settings = {"text": _value("string_value", "t"), "number": _value("number_value", 0),
                "choice": _value("string_value", "one")}
    _add(server, capture, probe[0], "Probe", settings)
    _export(server, capture[0], tmp_path / "table.csv")
    frames = _records(probe[1])[1:]
    assert len(frames) == len(TEXT)

    text = section(document("hla.md"), "## What decode() receives")
    assert '`type` `"v1frame"`' in text and all(frame["type"] == "v1frame" for frame in frames)
    rows = table(text, "field")
    columns = list(rows[0])[2:]
    assert len(columns) == len(frames)
    for frame, column in zip(frames, columns):
        assert frame["data"] == {quoted(row["field"])[0].strip('"'): [quoted(row["type"])[0], quoted(row[column])[0]]
                                 for row in rows}, column

    # Absolute times: sample zero plus the start bit's first sample; the
    # frame ends on its last sample, 10 bit times less one sample later.
    _, starts, (whole, fraction) = serial_package
    for frame, start in zip(frames, starts):
        expected = whole * 10**9 + round(fraction * 10**9) + round(start * 10**12)
        assert abs(_picoseconds(frame["start"]) - expected) <= 10
        assert frame["seconds"] == pytest.approx((round(10 * SAMPLE_RATE / BIT_RATE) - 1) / SAMPLE_RATE, abs=1e-12)
        assert frame["types"] == ["VarnelTime", "VarnelTimeDelta", "VarnelTime", "VarnelTime"]
        assert frame["utc"] == 0.0


# --- decode()'s results, print() and errors ----------------------------------

def _log_text(server, pattern):
    """The server's log file once it holds `pattern` (it is flushed about
    once a second)."""
    path = os.path.join(server.appdata, "KavroAutomation", "crashes", "kavro_automation_server.log")
    deadline = time.monotonic() + 10
    while True:
        with open(path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        if re.search(pattern, text):
            return text
        assert time.monotonic() < deadline, f"{pattern!r} not in the log file"
        time.sleep(0.05)


def test_results_of_each_form_are_taken_and_print_is_dropped(server, capture, probe, tmp_path):
    settings = {"text": _value("string_value", "t"), "number": _value("number_value", -2),
                "choice": _value("string_value", "one")}
    probe_id = _add(server, capture, probe[0], "Probe", settings)
    rows = _export(server, capture[0], tmp_path / "table.csv", probe_id)
    assert rows[0] == ["name", "type", "start_time", "duration", "s", "i", "f", "b", "y"]
    assert [row[1] for row in rows[1:]] == ["one", "first half", "second half"]
    assert rows[1][4:] == ["x", "-1", "0.5", "true", "\\0."]
    # The integer and the bytes in the other radixes: "0x" and "0b" before
    # their digits, the bytes one by one in decimal.
    for radix, integer, data in [(pb.RADIX_TYPE_HEXADECIMAL, "0x" + "F" * 16, "0x0001"),
                                 (pb.RADIX_TYPE_BINARY, "0b" + "1" * 64, "0b" + "0" * 15 + "1"),
                                 (pb.RADIX_TYPE_DECIMAL, "-1", "0 1")]:
        cells = _export(server, capture[0], tmp_path / "radix.csv", probe_id, radix)[1][4:]
        assert cells == ["x", integer, "0.5", "true", data], radix
    # The second half starts where the first ends.
    assert float(rows[2][2]) + float(rows[2][3]) == pytest.approx(float(rows[3][2]), abs=2e-9)

    # A refused call with a text of its own marks where this test's lines
    # end in the log file.
    end = f"no analyzer {probe_id} {time.monotonic_ns()}"
    _refusal(lambda: server.stub.AddAnalyzer(pb.AddAnalyzerRequest(capture_id=capture[0], analyzer_name=end),
                                             timeout=DEADLINE))
    log = _log_text(server, re.escape(end))
    assert MARKER not in log
    assert not any(MARKER in line for line in server.output)


def test_exceptions_reach_the_client_as_the_page_shows(server, capture, tmp_path):
    missing = tmp_path / "missing"
    missing.mkdir()
    (missing / "extension.json").write_text(
        '{"extensions": {"Missing": {"type": "HighLevelAnalyzer", "entryPoint": "missing.Missing"}}}')
    (missing / "missing.py").write_text("import nothing_called_this\n")
    details = _refusal(lambda: _add(server, capture, missing, "Missing", {}))
    assert details.startswith('1: ModuleNotFoundError("No module named \'nothing_called_this\'")\n'
                              f'  File "{missing / "missing.py"}", line 1, in <module>\n'), details

    # The example with an empty line end fails in __init__, at the export,
    # with the text the page shows; so does every later export of the
    # capture, one that does not select it too, until it is removed.
    capture_id, serial_id = capture
    failing = _add(server, capture, EXAMPLE, "Serial Lines",
                   {"line_end": _value("string_value", ""), "longest_line": _value("number_value", 5)})
    shown = fenced(section(document("hla.md"), "## Where print() and errors go"), "")[0]
    source = EXAMPLE / "serial_lines.py"
    line = source.read_text().splitlines().index('            raise ValueError("line_end must not be empty")') + 1
    expected = shown.replace("/home/me/examples/hla/serial_lines/serial_lines.py", str(source)) \
        .replace("line 27,", f"line {line},")
    for selection in [None, serial_id]:
        before = len(server.lines())
        assert _refusal(lambda: _export(server, capture_id, tmp_path / "x.csv", selection)) == expected
        assert not (tmp_path / "x.csv").exists()
        # An exception of __init__ prints nothing on the server's output.
        printed = _lines_until(server, before, re.escape("ExportDataTableCsv -> ABORTED (21: ValueError("))
        assert not any("Error while processing frames" in line for line in printed)
    _log_text(server, r"ExportDataTableCsv -> ABORTED \(21: ValueError\('line_end must not be empty'\)")
    server.stub.RemoveHighLevelAnalyzer(pb.RemoveHighLevelAnalyzerRequest(capture_id=capture_id, analyzer_id=failing),
                                        timeout=DEADLINE)
    assert len(_export(server, capture_id, tmp_path / "x.csv", serial_id)) == 1 + len(TEXT)


# The class of the refusals: its first result is a frame, every later one
# the value of its expression.
RESULTS = '''
from varnel.analyzers import AnalyzerFrame, HighLevelAnalyzer, StringSetting


class Results(HighLevelAnalyzer):
    expression = StringSetting()

    def __init__(self, settings):
        super().__init__(settings)
        self.previous = None

    def decode(self, frame):
        if self.previous is None:
            self.previous = AnalyzerFrame("t", frame.start_time, frame.end_time)
            return self.previous
        return eval(self.expression, {"AnalyzerFrame": AnalyzerFrame, "previous": self.previous,
                                      "start": frame.start_time, "end": frame.end_time})
'''

FRAME_LINE = '  File "frame.cpp", line 0, in varnel.data.frame.ParseFrameV2Object\n'
VALUE_LINE = '  File "frame.cpp", line 0, in varnel.data.frame.ParseFrameV2Value\n'
# Each text of the page's table, with results that get it and the lines of
# the traceback it comes with.
REFUSED_RESULTS = {
    "Expected AnalyzerFrame or iterable list of dictionaries from decode()": (["5"], ""),
    "TypeError('AnalyzerFrame object expected for frame')": (["[1]", "'t'"], FRAME_LINE),
    "TypeError('frame \"type\" field must be a string')": (["AnalyzerFrame(5, start, end)"], FRAME_LINE),
    "TypeError('frame \"start_time\" field must be a VarnelTime')": (["AnalyzerFrame('t', 0.5, end)"], FRAME_LINE),
    "TypeError('frame \"end_time\" field must be a VarnelTime')": (["AnalyzerFrame('t', start, 0.5)"], FRAME_LINE),
    "Invalid begin/end time for frame type '<type>', begin must be less than end.":
        (["AnalyzerFrame('t', end, start)", "AnalyzerFrame('t', start, start)"], ""),
    "Invalid begin time for frame type '<type>', begin must start after the previous frame.":
        (["AnalyzerFrame('t', previous.start_time, end)"], ""),
    "TypeError('frame \"data\" field must be a dictionary or None')": (["AnalyzerFrame('t', start, end, [1])"],
                                                                       FRAME_LINE),
    "TypeError('frame \"data\" field keys must be strings')": (["AnalyzerFrame('t', start, end, {1: 'x'})"],
                                                               FRAME_LINE),
    "TypeError('frame data value of unsupported type NoneType')": (["AnalyzerFrame('t', start, end, {'k': None})"],
                                                                  FRAME_LINE + "\n" + VALUE_LINE),
    "OverflowError('int too big to convert')": (["AnalyzerFrame('t', start, end, {'k': 2 ** 63})"],
                                               FRAME_LINE + "\n" + VALUE_LINE),
}


def _lines_until(server, after, pattern):
    """The server's output lines after the first `after`, up to the first
    that matches `pattern`, once it has come."""
    deadline = time.monotonic() + DEADLINE
    while True:
        lines = server.lines()[after:]
        for number, line in enumerate(lines):
            if re.search(pattern, line):
                return lines[:number]
        assert time.monotonic() < deadline, f"{pattern!r} not in the server's output"
        time.sleep(0.05)


def test_each_refused_result_is_answered_with_the_pages_text(server, capture, tmp_path):
    text = section(document("hla.md"), "## What decode() returns")
    rows = table(text, "the result")
    assert sorted(quoted(row["the text"])[0] for row in rows) == sorted(REFUSED_RESULTS)
    extension = tmp_path / "results"
    extension.mkdir()
    (extension / "extension.json").write_text(
        '{"extensions": {"Results": {"type": "HighLevelAnalyzer", "entryPoint": "results.Results"}}}')
    (extension / "results.py").write_text(RESULTS)
    # The page's example is one of them.
    (shown,) = [block for block in fenced(text, "") if block.startswith("21: ")]
    first, _, rest = shown.partition("\n")
    assert REFUSED_RESULTS[first.removeprefix("21: ")][1] == rest
    for refused, (expressions, traceback) in REFUSED_RESULTS.items():
        expected = "21: " + refused.replace("<type>", "t") + "\n" + traceback if traceback else \
            "21: " + refused.replace("<type>", "t")
        for expression in expressions:
            analyzer_id = _add(server, capture, extension, "Results",
                               {"expression": _value("string_value", expression)})
            before = len(server.lines())
            assert _refusal(lambda: _export(server, capture[0], tmp_path / "x.csv")) == expected, expression
            assert not (tmp_path / "x.csv").exists()
            # The line on the server's standard output comes before the
            # call's outcome, for the refusals that name an exception only.
            printed = _lines_until(server, before, re.escape("ExportDataTableCsv -> ABORTED (21: " +
                                                             expected.splitlines()[0][4:]))
            assert ("Error while processing frames: ModuleRuntimeError - " + expected.splitlines()[0][4:] in printed) \
                == bool(traceback), expression
            server.stub.RemoveHighLevelAnalyzer(pb.RemoveHighLevelAnalyzerRequest(
                capture_id=capture[0], analyzer_id=analyzer_id), timeout=DEADLINE)


def test_a_class_its_module_lacks_is_refused_with_pythons_text_alone(server, capture, tmp_path):
    page = section(document("hla.md"), "## An extension on disk")
    (shown,) = re.findall(r"`(1: AttributeError\(.*?\))`", page)
    module, missing = re.fullmatch(r"""1: AttributeError\("module '(\w+)' has no attribute '(\w+)'"\)""",
                                   shown).groups()
    extension = tmp_path / "lacking"
    extension.mkdir()
    (extension / "extension.json").write_text(json.dumps(
        {"extensions": {"Lacking": {"type": "HighLevelAnalyzer", "entryPoint": f"{module}.{missing}"}}}))
    (extension / f"{module}.py").write_text((EXAMPLE / "serial_lines.py").read_text())
    assert _refusal(lambda: _add(server, capture, extension, "Lacking", {})) == shown


def test_a_relative_extension_directory_counts_from_the_servers_working_directory(server, capture, serial_package,
                                                                                 tmp_path):
    started = tmp_path / "started here"
    shutil.copytree(EXAMPLE, started / "serial_lines")
    settings = {"line_end": _value("string_value", "\n"), "longest_line": _value("number_value", 80)}
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"], cwd=started) as elsewhere:
        for run in range(2):
            capture_id = elsewhere.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(serial_package[0])),
                                                    timeout=DEADLINE).capture_info.capture_id
            serial_id = elsewhere.stub.AddAnalyzer(pb.AddAnalyzerRequest(
                capture_id=capture_id, analyzer_name="Async Serial", analyzer_label="uart",
                settings={"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                          "Bit Rate": pb.AnalyzerSettingValue(int64_value=BIT_RATE)}), timeout=DEADLINE).analyzer_id
            lines_id = _add(elsewhere, (capture_id, serial_id), "serial_lines", "Serial Lines", settings)
            rows = _export(elsewhere, capture_id, tmp_path / f"lines-{run}.csv", lines_id)
            assert [row[4] for row in rows[1:]] == ["A"]
            elsewhere.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    # This test's server was started in another folder.
    assert not (pathlib.Path.cwd() / "serial_lines").exists()
    assert _refusal(lambda: _add(server, capture, "serial_lines", "Serial Lines", settings)) == \
        '10: Could not read "serial_lines/extension.json".'


# --- Links -------------------------------------------------------------------

def _anchors(text):
    """The anchors a Markdown renderer gives the headings of `text`."""
    prose = re.sub(r"^ *```.*?^ *```$", "", text, flags=re.MULTILINE | re.DOTALL)
    headings = re.findall(r"^#+ (.*)$", prose, re.MULTILINE)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-") for heading in headings}


@pytest.mark.parametrize("name", ["hla.md", "analyzers.md"])
def test_every_link_of_the_page_leads_somewhere(name):
    text = document(name)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        path, _, anchor = target.partition("#")
        linked = (ROOT / "docs" / path).resolve() if path else ROOT / "docs" / name
        assert linked.exists(), target
        if anchor:
            assert anchor in _anchors(linked.read_text(encoding="utf-8")), target
