"""AddHighLevelAnalyzer and RemoveHighLevelAnalyzer end to end with Python
high-level analyzers: a word joiner over "Async Serial" characters decoded from
a capture package that holds known serial text, the refusals in their order,
broken extensions, saving and loading, and a server stopped while an analyzer
loops."""

import csv
import io
import json
import os
import shutil
import signal
import struct
import time
import zipfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
PRO_16 = "F4241"
SERIAL = "Async Serial"
UNKNOWN = 999
WORDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hla_words")
TEXT = "hello kavro world "
SAMPLE_RATE = 10_000_000
BIT_RATE = 115200


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _recorded(server, seconds=0.1):
    """A stopped simulated capture of digital channel 0 at 10 MHz."""
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0]), digital_sample_rate=SAMPLE_RATE),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=seconds)))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return capture_id


def _close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _save(server, capture_id, path):
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)


def _load(server, path):
    return server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)), timeout=DEADLINE).capture_info.capture_id


def _add_serial(server, capture_id, label="uart"):
    settings = {"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                "Bit Rate": pb.AnalyzerSettingValue(int64_value=BIT_RATE)}
    request = pb.AddAnalyzerRequest(capture_id=capture_id, analyzer_name=SERIAL, analyzer_label=label,
                                    settings=settings)
    return server.stub.AddAnalyzer(request, timeout=DEADLINE).analyzer_id


def _words_settings(separator=" ", case="as is"):
    return {"separator": pb.HighLevelAnalyzerSettingValue(string_value=separator),
            "case": pb.HighLevelAnalyzerSettingValue(string_value=case)}


def _add_hla(server, capture_id, input_id, directory=WORDS, name="Words", label="words", settings=None,
             timeout=DEADLINE):
    request = pb.AddHighLevelAnalyzerRequest(
        capture_id=capture_id, extension_directory=str(directory), hla_name=name, hla_label=label,
        input_analyzer_id=input_id, settings=_words_settings() if settings is None else settings)
    return server.stub.AddHighLevelAnalyzer(request, timeout=timeout).analyzer_id


def _extension(directory, source, entry_point="hla.Analyzer", name="Test"):
    """An extension directory holding `source` as hla.py."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "extension.json").write_text(
        '{"extensions": {"%s": {"type": "HighLevelAnalyzer", "entryPoint": "%s"}}}' % (name, entry_point))
    (directory / "hla.py").write_text(source)
    return directory


# --- A capture package with known serial text --------------------------------

def _uart_runs(text, idle_bits=20):
    """Run lengths (samples) of a 115200 baud 8N1 line carrying `text`,
    starting high, and the total sample count."""
    levels = [1] * idle_bits
    for character in text.encode("ascii"):
        levels.append(0)
        levels.extend((character >> bit) & 1 for bit in range(8))
        levels.extend([1, 1])  # stop bit and one idle bit
    levels.extend([1] * idle_bits)
    samples_per_bit = SAMPLE_RATE / BIT_RATE
    edges = [round(i * samples_per_bit) for i in range(len(levels) + 1)]
    runs = []
    for i, level in enumerate(levels):
        length = edges[i + 1] - edges[i]
        if i > 0 and level == levels[i - 1]:
            runs[-1] += length
        else:
            runs.append(length)
    return runs, edges[-1]


def _run_entry(count):
    """The run-length entry of a run of `count` samples."""
    value = count - 1
    if value <= 63:
        return bytes([value])
    groups = [value & 0x7F]
    value >>= 7
    while value >= 0x40:
        groups.append(0x80 | (value & 0x7F))
        value >>= 7
    groups.append(0x40 | value)
    return bytes(reversed(groups))


def _digital_store(template, text):
    """A digital channel store with the template's sampling configuration
    whose only chunk carries `text` as serial data."""
    runs, total = _uart_runs(text)
    assert template[:8] == b"<VARNEL>"
    rate, whole, fraction = struct.unpack_from("<dqd", template, 17)
    entries = b"".join(_run_entry(run) for run in runs)
    body = struct.pack("<Bdqd", 1, rate, whole, fraction)
    body += struct.pack("<BqBq", 1, 0, 1, total)  # left and right trim
    body += struct.pack("<qqqBBq", 1, 0, total, 1, 0, len(entries)) + entries
    return template[:16] + body


@pytest.fixture(scope="module")
def uart_package(server, tmp_path_factory):
    """A capture package whose digital channel 0 carries TEXT."""
    folder = tmp_path_factory.mktemp("uart")
    capture_id = _recorded(server, seconds=0.01)
    recorded = folder / "recorded.cap"
    _save(server, capture_id, recorded)
    _close(server, capture_id)
    with zipfile.ZipFile(recorded) as package:
        entries = [(info.filename, package.read(info.filename)) for info in package.infolist()]
    path = folder / "uart.cap"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        for name, data in entries:
            package.writestr(name, _digital_store(data, TEXT) if name == "digital-0.bin" else data)
    return path


@pytest.fixture
def uart_capture(server, uart_package):
    """A loaded capture of TEXT with an "Async Serial" analyzer on it."""
    capture_id = _load(server, uart_package)
    analyzer_id = _add_serial(server, capture_id)
    yield capture_id, analyzer_id
    _close(server, capture_id)


@pytest.fixture
def simulated(server):
    """A simulated capture with one "Async Serial" analyzer."""
    capture_id = _recorded(server)
    analyzer_id = _add_serial(server, capture_id)
    yield capture_id, analyzer_id
    _close(server, capture_id)


# --- Requests ----------------------------------------------------------------

def test_ids_follow_the_analyzers_and_removal_is_once(server, simulated):
    capture_id, analyzer_id = simulated
    first = _add_hla(server, capture_id, analyzer_id)
    second = _add_hla(server, capture_id, analyzer_id, label="more")
    assert (first, second) == (analyzer_id + 1, analyzer_id + 2)
    assert _add_serial(server, capture_id, "next") == analyzer_id + 3

    remove = pb.RemoveHighLevelAnalyzerRequest(capture_id=capture_id, analyzer_id=first)
    server.stub.RemoveHighLevelAnalyzer(remove, timeout=DEADLINE)
    assert _refusal(lambda: server.stub.RemoveHighLevelAnalyzer(remove, timeout=DEADLINE)) == \
        f"10: Unknown analyzer id {first}."
    for capture, analyzer in [(capture_id, analyzer_id), (UNKNOWN, second)]:
        assert _refusal(lambda: server.stub.RemoveHighLevelAnalyzer(
            pb.RemoveHighLevelAnalyzerRequest(capture_id=capture, analyzer_id=analyzer), timeout=DEADLINE)) == \
            f"10: Unknown analyzer id {analyzer}."
    # The protocol analyzer was not removed by the refused call.
    server.stub.RemoveAnalyzer(pb.RemoveAnalyzerRequest(capture_id=capture_id, analyzer_id=analyzer_id),
                               timeout=DEADLINE)


def test_removing_the_input_analyzer_removes_its_high_level_analyzer(server, simulated):
    capture_id, analyzer_id = simulated
    other = _add_serial(server, capture_id, "other")
    reading = _add_hla(server, capture_id, analyzer_id)
    kept = _add_hla(server, capture_id, other)
    server.stub.RemoveAnalyzer(pb.RemoveAnalyzerRequest(capture_id=capture_id, analyzer_id=analyzer_id),
                               timeout=DEADLINE)
    assert _refusal(lambda: server.stub.RemoveHighLevelAnalyzer(
        pb.RemoveHighLevelAnalyzerRequest(capture_id=capture_id, analyzer_id=reading), timeout=DEADLINE)) == \
        f"10: Unknown analyzer id {reading}."
    server.stub.RemoveHighLevelAnalyzer(pb.RemoveHighLevelAnalyzerRequest(capture_id=capture_id, analyzer_id=kept),
                                        timeout=DEADLINE)


def test_refusals_in_their_order(server, simulated, tmp_path):
    capture_id, analyzer_id = simulated
    hla_id = _add_hla(server, capture_id, analyzer_id)
    missing = tmp_path / "missing"
    broken = _extension(tmp_path / "broken", "import nothing_called_this\n")
    empty_entry = _extension(tmp_path / "empty", "", entry_point="")
    raising = _extension(tmp_path / "raising", "def fail():\n    raise ValueError('no way')\nfail()\n")
    no_value = {"separator": pb.HighLevelAnalyzerSettingValue()}
    manifest = f"{missing}/extension.json"
    words_manifest = f"{WORDS}/extension.json"
    cases = [
        ("no directory, no name, no capture", dict(capture_id=UNKNOWN, extension_directory="", hla_name=""),
         "10: An extension directory is required."),
        ("no name, no capture", dict(capture_id=UNKNOWN, hla_name=""), "10: A high level analyzer name is required."),
        ("unknown capture", dict(capture_id=UNKNOWN, input_analyzer_id=UNKNOWN), "10: Unknown capture id 999."),
        ("a high-level input", dict(input_analyzer_id=hla_id, extension_directory=str(missing)),
         "10: High level analyzers cannot be used as inputs to other high level analyzers."),
        ("unknown input, missing manifest", dict(input_analyzer_id=UNKNOWN, extension_directory=str(missing)),
         "10: Unknown input analyzer id 999."),
        ("missing manifest, setting without value", dict(extension_directory=str(missing), settings=no_value),
         f'10: Could not read "{manifest}".'),
        ("unknown extension", dict(hla_name="words", settings=no_value),
         f'10: "{words_manifest}" has no extension called "words".'),
        ("not an analyzer", dict(hla_name="Not an analyzer"),
         f'10: "{words_manifest}" does not describe "Not an analyzer" as a high level analyzer.'),
        ("setting without value", dict(settings=no_value), '10: High level analyzer setting "separator" has no value.'),
        ("settings that do not fit", dict(settings={
            "case": pb.HighLevelAnalyzerSettingValue(string_value="Upper"),
            "extra": pb.HighLevelAnalyzerSettingValue(number_value=1)}),
         '10: "case" must be one of: as is, upper\n'
         'The high level analyzer has no setting called "extra".\n'
         "An entry for separator is required"),
        ("empty entry point", dict(extension_directory=str(empty_entry), hla_name="Test", settings={}),
         "1: Entry point is empty"),
    ]
    for name, fields, expected in cases:
        request = dict(capture_id=capture_id, extension_directory=WORDS, hla_name="Words", hla_label="x",
                       input_analyzer_id=analyzer_id, settings=_words_settings())
        request.update(fields)
        details = _refusal(lambda: server.stub.AddHighLevelAnalyzer(pb.AddHighLevelAnalyzerRequest(**request),
                                                                    timeout=DEADLINE))
        assert details == expected, name

    # Python failures name the exception and carry its traceback.
    for directory, text in [(broken, "ModuleNotFoundError"), (raising, "no way")]:
        details = _refusal(lambda: _add_hla(server, capture_id, analyzer_id, directory, "Test", settings={}))
        assert details.startswith("1: "), details
        assert text in details and 'hla.py", line' in details, details

    # Nothing refused took an id.
    assert _add_serial(server, capture_id, "next") == hla_id + 1


def test_a_home_without_the_varnel_package_is_an_internal_error(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"],
                       env={"VARNEL_PYTHONHOME": str(home)}) as server:
        capture_id = _recorded(server, seconds=0.01)
        analyzer_id = _add_serial(server, capture_id)
        for _ in range(2):
            details = _refusal(lambda: _add_hla(server, capture_id, analyzer_id))
            assert details.startswith("1: ModuleNotFoundError"), details
            assert "varnel" in details
        # The server still answers.
        assert _add_serial(server, capture_id, "next") == analyzer_id + 1
        _close(server, capture_id)


# --- Runs --------------------------------------------------------------------

def _table(server, path, capture_id, **fields):
    server.stub.ExportDataTableCsv(
        pb.ExportDataTableCsvRequest(capture_id=capture_id, filepath=str(path), **fields), timeout=DEADLINE)
    return list(csv.reader(io.StringIO(path.read_text(encoding="utf-8"), newline="")))


def _only(analyzer_id):
    return [pb.DataTableAnalyzerConfiguration(analyzer_id=analyzer_id, radix_type=pb.RADIX_TYPE_ASCII)]


def test_words_of_the_serial_text_in_time_order(server, uart_capture, tmp_path):
    capture_id, analyzer_id = uart_capture
    words = _add_hla(server, capture_id, analyzer_id)
    upper = _add_hla(server, capture_id, analyzer_id, label="upper", settings=_words_settings(case="upper"))
    assert (words, upper) == (analyzer_id + 1, analyzer_id + 2)

    rows = _table(server, tmp_path / "words.csv", capture_id, analyzers=_only(words))
    assert rows[0] == ["name", "type", "start_time", "duration", "text", "length"]
    assert [(r[0], r[1], r[4], r[5]) for r in rows[1:]] == [
        ("words", "word", "hello", "5"), ("words", "word", "kavro", "5"), ("words", "word", "world", "5")]
    starts = [float(r[2]) for r in rows[1:]]
    assert starts == sorted(starts) and starts[0] > 0
    assert [r[4] for r in _table(server, tmp_path / "upper.csv", capture_id, analyzers=_only(upper))[1:]] == \
        ["HELLO", "KAVRO", "WORLD"]

    # Without a selection: the serial characters first, then both word lists,
    # merged in time order; a word starts with its first character.
    everything = _table(server, tmp_path / "all.csv", capture_id, export_columns=["Start", "text", "value"])
    assert everything[0] == ["name", "start_time", "text", "value"]
    body = everything[1:]
    assert "".join(r[3] for r in body if r[0] == "uart") == TEXT
    assert [float(r[1]) for r in body] == sorted(float(r[1]) for r in body)
    assert [r[0] for r in body[:3]] == ["uart", "words", "upper"]
    assert [r[2] for r in body if r[0] == "words"] == ["hello", "kavro", "world"]

    # A second export reuses the analyzers' output.
    assert _table(server, tmp_path / "again.csv", capture_id, analyzers=_only(words)) == rows


def test_a_failing_decode_fails_the_export(server, uart_capture, tmp_path):
    capture_id, analyzer_id = uart_capture
    failing = _extension(tmp_path / "failing",
                         "from varnel.analyzers import HighLevelAnalyzer\n"
                         "class Analyzer(HighLevelAnalyzer):\n"
                         "    def decode(self, frame):\n"
                         "        raise ValueError('no words today')\n")
    _add_hla(server, capture_id, analyzer_id, failing, "Test", settings={})
    details = _refusal(lambda: _table(server, tmp_path / "x.csv", capture_id))
    assert details.startswith("21: ValueError('no words today')"), details
    assert 'hla.py", line 4, in decode' in details
    assert not (tmp_path / "x.csv").exists()


def test_saving_and_loading_imports_no_python(server, uart_capture, tmp_path):
    capture_id, analyzer_id = uart_capture
    marker = tmp_path / "imported"
    extension = tmp_path / "marked"
    shutil.copytree(WORDS, extension)
    source = extension / "words.py"
    source.write_text(f"open({str(marker)!r}, 'a').write('imported\\n')\n" + source.read_text())
    hla_id = _add_hla(server, capture_id, analyzer_id, extension, label="marked")
    assert marker.exists(), "adding loads the module"

    def saved_hlas(path):
        with zipfile.ZipFile(path) as package:
            return json.loads(package.read("meta.json"))["data"]["highLevelAnalyzers"]

    first = tmp_path / "first.cap"
    _save(server, capture_id, first)
    marker.unlink()
    loaded = _load(server, first)
    second = tmp_path / "second.cap"
    _save(server, loaded, second)
    _close(server, loaded)
    assert not marker.exists(), "saving or loading ran the extension"
    hlas = saved_hlas(first)
    assert [(h["name"], h["customName"], h["llaNodeId"]) for h in hlas] == [("Words", "marked", analyzer_id)]
    assert saved_hlas(second) == hlas
    assert hla_id == analyzer_id + 1


def test_a_loaded_capture_numbers_its_analyzers_from_1_in_saved_order(server, uart_package, tmp_path):
    capture_id = _load(server, uart_package)
    scratch = _add_serial(server, capture_id, "scratch")
    first, second = _add_serial(server, capture_id, "first"), _add_serial(server, capture_id, "second")
    words = _add_hla(server, capture_id, second)
    assert (scratch, first, second, words) == (1, 2, 3, 4)
    server.stub.RemoveAnalyzer(pb.RemoveAnalyzerRequest(capture_id=capture_id, analyzer_id=scratch), timeout=DEADLINE)
    saved = tmp_path / "saved.cap"
    _save(server, capture_id, saved)
    _close(server, capture_id)

    def labels(capture, analyzer_id):
        rows = _table(server, tmp_path / "labels.csv", capture, analyzers=_only(analyzer_id))
        return {row[0] for row in rows[1:]}

    def high_level(path):
        with zipfile.ZipFile(path) as package:
            return [(h["customName"], h["llaNodeId"])
                    for h in json.loads(package.read("meta.json"))["data"]["highLevelAnalyzers"]]

    # Each load is a new capture: the saved protocol analyzers take ids 1
    # and 2 in their saved order, and the high-level analyzer, kept but not
    # run, takes none, so the next analyzer added gets 3.
    for load in range(2):
        loaded = _load(server, saved)
        assert (labels(loaded, 1), labels(loaded, 2)) == ({"first"}, {"second"}), load
        assert {row[0] for row in _table(server, tmp_path / "all.csv", loaded)[1:]} == {"first", "second"}
        assert _refusal(lambda: _table(server, tmp_path / "x.csv", loaded, analyzers=_only(3))) == \
            "10: Unknown analyzer id 3."
        again = _add_hla(server, loaded, 2, label="again")
        assert again == 3, load
        assert [r[4] for r in _table(server, tmp_path / "again.csv", loaded, analyzers=_only(again))[1:]] == \
            ["hello", "kavro", "world"]
        resaved = tmp_path / f"resaved-{load}.cap"
        _save(server, loaded, resaved)
        _close(server, loaded)
        # The kept one names its input by the input's new id.
        assert high_level(resaved) == [("again", 2), ("words", 2)]
    assert high_level(saved) == [("words", 3)]


def test_sigterm_ends_an_export_whose_analyzer_loops(uart_package, tmp_path):
    entered = tmp_path / "entered"
    looping = _extension(tmp_path / "looping",
                         "from varnel.analyzers import HighLevelAnalyzer\n"
                         "class Analyzer(HighLevelAnalyzer):\n"
                         "    def decode(self, frame):\n"
                         f"        open({str(entered)!r}, 'w').close()\n"
                         "        while True:\n"
                         "            pass\n")
    server = ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"])
    server.start()
    try:
        capture_id = _load(server, uart_package)
        analyzer_id = _add_serial(server, capture_id)
        _add_hla(server, capture_id, analyzer_id, looping, "Test", settings={})
        export = server.stub.ExportDataTableCsv.future(
            pb.ExportDataTableCsvRequest(capture_id=capture_id, filepath=str(tmp_path / "x.csv")), timeout=DEADLINE)
        deadline = time.monotonic() + DEADLINE
        while not entered.exists():
            assert time.monotonic() < deadline, "decode() was never called"
            assert not export.done(), "the export ended by itself"
            time.sleep(0.01)
        # A decode() that was not cancelled would hold the shutdown for good:
        # the server stops within the deadline only when it was.
        server.process.send_signal(signal.SIGTERM)
        code = server.process.wait(timeout=DEADLINE)
        assert code == 0
    finally:
        server.stop()
