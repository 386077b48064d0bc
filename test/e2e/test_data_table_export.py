"""ExportDataTableCsv and LegacyExportAnalyzer end to end on a simulated
Kavro capture decoded by "Async Serial": the data table's columns, radixes,
filter and refusals, the analyzer's own export, and both exports asked for
while the capture still records."""

import csv
import io

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.server import ServerProcess, program

DEADLINE = 30
PRO_16 = "F4241"
SERIAL = "Async Serial"
UNKNOWN = 999


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


@pytest.fixture(scope="module")
def capture(server):
    """A stopped 0.1 s capture with two "Async Serial" analyzers on channel 0."""
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0, 1]), digital_sample_rate=10_000_000),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.1)))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    ids = []
    for label in ("uart", "second"):
        settings = {"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                    "Bit Rate": pb.AnalyzerSettingValue(int64_value=115200)}
        added = server.stub.AddAnalyzer(pb.AddAnalyzerRequest(
            capture_id=capture_id, analyzer_name=SERIAL, analyzer_label=label, settings=settings), timeout=DEADLINE)
        ids.append(added.analyzer_id)
    yield capture_id, ids
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _table(server, path, capture_id, **fields):
    server.stub.ExportDataTableCsv(
        pb.ExportDataTableCsvRequest(capture_id=capture_id, filepath=str(path), **fields), timeout=DEADLINE)
    data = path.read_bytes()
    assert b"\r" not in data
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


def _analyzer(analyzer_id, radix):
    return pb.DataTableAnalyzerConfiguration(analyzer_id=analyzer_id, radix_type=radix)


def test_all_analyzers_in_time_order_by_default(server, capture, tmp_path):
    capture_id, ids = capture
    rows = _table(server, tmp_path / "deep" / "er" / "all.csv", capture_id)
    assert rows[0][:4] == ["name", "type", "start_time", "duration"]
    body = rows[1:]
    assert body, "the simulated serial data decodes into frames"
    assert {row[0] for row in body} == {"uart", "second"}
    # Equal frames of the two analyzers: the one with the lower id first.
    assert [row[0] for row in body[:2]] == ["uart", "second"]
    starts = [float(row[2]) for row in body]
    assert starts == sorted(starts)


def test_radix_selects_the_value_field(server, capture, tmp_path):
    capture_id, ids = capture
    values = {}
    for radix in (pb.RADIX_TYPE_HEXADECIMAL, pb.RADIX_TYPE_BINARY, pb.RADIX_TYPE_DECIMAL, pb.RADIX_TYPE_ASCII,
                  pb.RADIX_TYPE_UNSPECIFIED):
        rows = _table(server, tmp_path / "radix.csv", capture_id, analyzers=[_analyzer(ids[0], radix)],
                      export_columns=["Type", "value"])
        assert rows[0] == ["name", "type", "value"]
        values[radix] = rows[1][2]
    # The simulated line decodes as zero bytes with framing errors; each radix
    # shows the analyzer's own text of that radix.
    assert values[pb.RADIX_TYPE_HEXADECIMAL] == "0x00 (framing error)"
    assert values[pb.RADIX_TYPE_BINARY] == "00000000 (framing error)"
    assert values[pb.RADIX_TYPE_DECIMAL] == "0 (framing error)"
    assert values[pb.RADIX_TYPE_UNSPECIFIED] == values[pb.RADIX_TYPE_ASCII]


def test_requested_columns_and_an_empty_filter_query(server, capture, tmp_path):
    capture_id, ids = capture
    everything = _table(server, tmp_path / "a.csv", capture_id, analyzers=[_analyzer(ids[0], pb.RADIX_TYPE_ASCII)])
    filtered = _table(server, tmp_path / "b.csv", capture_id, analyzers=[_analyzer(ids[0], pb.RADIX_TYPE_ASCII)],
                      filter=pb.DataTableFilter(query="", columns=["missing"]))
    assert filtered == everything
    none = _table(server, tmp_path / "c.csv", capture_id, analyzers=[_analyzer(ids[0], pb.RADIX_TYPE_ASCII)],
                  export_columns=["End", "end", "Start"], iso8601_timestamp=True,
                  filter=pb.DataTableFilter(query="x", columns=["missing"]))
    assert none == [["name", "end_time", "start_time"]]


@pytest.mark.parametrize("fields, expected", [
    ({"filepath": ""}, "10: A filepath is required."),
    ({"capture_id": UNKNOWN}, "10: Unknown capture id 999."),
    ({"analyzers": [_analyzer(UNKNOWN, pb.RADIX_TYPE_DECIMAL)]}, "10: Unknown analyzer id 999."),
    ({"filepath": "{root}/x.csv\0.txt"}, "10: The path must not contain a NUL character."),
    ({"filepath": "{root}/new/x.csv\0.txt"}, "10: The path must not contain a NUL character."),
] + [
    ({"analyzers": [_analyzer(UNKNOWN, radix)]}, f"10: Unknown radix type {radix}.") for radix in (99, -1, 2**31 - 1)
])
def test_data_table_refusals(server, capture, tmp_path, fields, expected):
    capture_id, _ = capture
    request = dict({"capture_id": capture_id, "filepath": str(tmp_path / "x.csv")}, **fields)
    request["filepath"] = request["filepath"].replace("{root}", str(tmp_path))
    assert _refusal(lambda: server.stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(**request),
                                                           timeout=DEADLINE)) == expected
    assert not list(tmp_path.iterdir())


def test_a_file_under_a_file_cannot_be_written(server, capture, tmp_path):
    capture_id, _ = capture
    blocker = tmp_path / "blocker"
    blocker.write_text("x")
    details = _refusal(lambda: server.stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(
        capture_id=capture_id, filepath=str(blocker / "x.csv")), timeout=DEADLINE))
    assert details.startswith(f'21: Could not create "{blocker}": ')


def test_a_capture_without_analyzers_is_refused(server, tmp_path):
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0]), digital_sample_rate=10_000_000),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.01)))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    try:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        assert _refusal(lambda: server.stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(
            capture_id=capture_id, filepath=str(tmp_path / "x.csv")), timeout=DEADLINE)) == \
            "10: Exporting the data table requires at least one analyzer."
        assert not (tmp_path / "x.csv").exists()
    finally:
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def test_legacy_export_writes_the_analyzers_file_creating_its_folder(server, capture, tmp_path):
    capture_id, ids = capture
    path = tmp_path / "not" / "yet" / "legacy.csv"
    server.stub.LegacyExportAnalyzer(pb.LegacyExportAnalyzerRequest(
        capture_id=capture_id, filepath=str(path), analyzer_id=ids[0], radix_type=pb.RADIX_TYPE_HEXADECIMAL),
        timeout=DEADLINE)
    assert path.stat().st_size > 0


@pytest.mark.parametrize("fields, expected", [
    ({"filepath": "", "capture_id": UNKNOWN}, "10: A filepath is required."),
    ({"capture_id": UNKNOWN}, "10: Unknown capture id 999."),
    ({"analyzer_id": UNKNOWN}, "10: Unknown analyzer id 999."),
    ({"analyzer_id": UNKNOWN, "filepath": "{root}/new/x.csv"}, "10: Unknown analyzer id 999."),
    ({"filepath": "{root}/x.csv\0.txt"}, "10: The path must not contain a NUL character."),
    ({"filepath": "{root}/new/x.csv\0.txt"}, "10: The path must not contain a NUL character."),
] + [({"radix_type": radix}, f"10: Unknown radix type {radix}.") for radix in (99, -1, 2**31 - 1)])
def test_legacy_export_refusals(server, capture, tmp_path, fields, expected):
    capture_id, ids = capture
    request = dict({"capture_id": capture_id, "filepath": str(tmp_path / "x.csv"), "analyzer_id": ids[0]}, **fields)
    request["filepath"] = request["filepath"].replace("{root}", str(tmp_path))
    assert _refusal(lambda: server.stub.LegacyExportAnalyzer(pb.LegacyExportAnalyzerRequest(**request),
                                                             timeout=DEADLINE)) == expected
    assert not list(tmp_path.iterdir())


def _recording(server):
    """A manual capture of channel 0, still recording, with "Async Serial"
    on it."""
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0]), digital_sample_rate=10_000_000))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    settings = {"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                "Bit Rate": pb.AnalyzerSettingValue(int64_value=115200)}
    serial_id = server.stub.AddAnalyzer(pb.AddAnalyzerRequest(
        capture_id=capture_id, analyzer_name=SERIAL, analyzer_label="uart", settings=settings),
        timeout=DEADLINE).analyzer_id
    return capture_id, serial_id


def _waiting_exports(server, capture_id, serial_id, folder):
    """Both analyzer exports, asked for at once: (call, file) pairs."""
    table = folder / "table.csv"
    legacy = folder / "legacy.csv"
    return [
        (server.stub.ExportDataTableCsv.future(pb.ExportDataTableCsvRequest(
            capture_id=capture_id, filepath=str(table)), timeout=DEADLINE), table),
        (server.stub.LegacyExportAnalyzer.future(pb.LegacyExportAnalyzerRequest(
            capture_id=capture_id, filepath=str(legacy), analyzer_id=serial_id), timeout=DEADLINE), legacy),
    ]


def test_analyzer_exports_of_a_recording_capture_wait_for_its_stop(server, tmp_path):
    for run in range(2):
        capture_id, serial_id = _recording(server)
        exports = _waiting_exports(server, capture_id, serial_id, tmp_path / str(run))
        # The raw exports refuse the running capture at once.
        assert _refusal(lambda: server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
            capture_id=capture_id, directory=str(tmp_path / "raw"), analog_downsample_ratio=1),
            timeout=DEADLINE)) == "10: Capture must be stopped before export."
        assert _refusal(lambda: server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(tmp_path / "raw"), analog_downsample_ratio=1),
            timeout=DEADLINE)) == "10: Capture must be stopped before export."
        for call, _ in exports:
            with pytest.raises(grpc.FutureTimeoutError):
                call.result(timeout=0.5)
        server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        for call, _ in exports:
            call.result(timeout=DEADLINE)
        # They wrote the whole capture, up to the stop: the files of exports
        # asked for after it.
        again = _waiting_exports(server, capture_id, serial_id, tmp_path / f"{run}-again")
        for (_, waited), (call, stopped) in zip(exports, again):
            call.result(timeout=DEADLINE)
            assert waited.read_text() == stopped.read_text()
        rows = list(csv.reader(io.StringIO(exports[0][1].read_text(), newline="")))
        assert float(rows[-1][2]) > 0.4
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)

    # A capture closed while they wait is unknown to them.
    capture_id, serial_id = _recording(server)
    exports = _waiting_exports(server, capture_id, serial_id, tmp_path / "closed")
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    for call, written in exports:
        assert _refusal(lambda: call.result(timeout=DEADLINE)) == f"10: Unknown capture id {capture_id}."
        assert not written.exists()
