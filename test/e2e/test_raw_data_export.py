"""Raw data exports end to end on simulated Kavro captures: CSV tables and
binary files of one capture agree with each other, and every refusal of
ExportRawDataCsv and ExportRawDataBinary answers its text and writes nothing."""

import csv
import http.server
import json
import math
import os
import re
import struct
import threading

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
PRO_16 = "F4241"
DIGITAL_RATE, ANALOG_RATE = 6_250_000, 781_250
ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00$")


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _start(server, capture):
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=[0, 1, 2], analog_channels=[0]),
        digital_sample_rate=DIGITAL_RATE, analog_sample_rate=ANALOG_RATE)
    request = pb.StartCaptureRequest(device_id=PRO_16, kavro_device_configuration=kavro,
                                     capture_configuration=capture)
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


@pytest.fixture(scope="module")
def capture(server):
    """A stopped 20 ms capture of digital channels 0 to 2 and analog channel 0."""
    capture_id = _start(server, pb.CaptureConfiguration(
        timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.02)))
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    yield capture_id
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _csv(server, capture_id, directory, ratio=1, iso=False, **channels):
    server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=ratio, iso8601_timestamp=iso,
        **channels), timeout=DEADLINE)


def _binary(server, capture_id, directory, ratio=1, **channels):
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=ratio, **channels),
        timeout=DEADLINE)


def _rows(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def _read_digital_bin(path):
    """(initial level, begin, end, transition times) of a version 0 file."""
    data = open(path, "rb").read()
    assert data[:8] == b"<VARNEL>"
    version, kind = struct.unpack_from("<ii", data, 8)
    assert (version, kind) == (0, 0)
    initial, begin, end, count = struct.unpack_from("<iddQ", data, 16)
    times = list(struct.unpack_from(f"<{count}d", data, 44))
    assert len(data) == 44 + 8 * count
    return initial, begin, end, times


def _read_analog_bin(path):
    data = open(path, "rb").read()
    assert data[:8] == b"<VARNEL>"
    version, kind, begin, rate, ratio, count = struct.unpack_from("<iidqqQ", data, 8)
    assert (version, kind) == (0, 1)
    assert len(data) == 48 + 4 * count
    return begin, rate, ratio, list(struct.unpack_from(f"<{count}f", data, 48))


def test_csv_and_binary_exports_of_one_capture_agree(server, capture, tmp_path):
    _csv(server, capture, tmp_path / "csv")
    _binary(server, capture, tmp_path / "bin")
    assert sorted(os.listdir(tmp_path / "csv")) == ["analog.csv", "digital.csv"]
    assert sorted(os.listdir(tmp_path / "bin")) == ["analog_0.bin", "digital_0.bin", "digital_1.bin",
                                                     "digital_2.bin"]

    digital = _rows(tmp_path / "csv" / "digital.csv")
    assert digital[0] == ["Time [s]", "Channel 0", "Channel 1", "Channel 2"]
    body = digital[1:]
    assert len(body) >= 3
    for column in range(1, 4):
        initial, begin, end, times = _read_digital_bin(tmp_path / "bin" / f"digital_{column - 1}.bin")
        assert body[0][column] == str(initial)
        assert float(body[0][0]) == pytest.approx(begin, abs=1e-9)
        assert float(body[-1][0]) <= end + 1e-9
        changes = [float(row[0]) for previous, row in zip(body, body[1:-1]) if row[column] != previous[column]]
        assert changes == pytest.approx(times, abs=1e-9), f"channel {column - 1}"

    analog = _rows(tmp_path / "csv" / "analog.csv")
    assert analog[0] == ["Time [s]", "Channel 0"]
    begin, rate, ratio, volts = _read_analog_bin(tmp_path / "bin" / "analog_0.bin")
    assert (rate, ratio) == (ANALOG_RATE, 1)
    assert len(analog) - 1 == len(volts) > 0
    assert float(analog[1][0]) == pytest.approx(begin, abs=1e-9)
    for row, value in zip(analog[1:], volts):
        assert float(row[1]) == pytest.approx(value, abs=5e-4 + 1e-6 * abs(value))
        assert -10.0 <= value <= 10.0


def test_selected_channels_downsampling_and_iso_times(server, capture, tmp_path):
    _csv(server, capture, tmp_path, ratio=4, iso=True,
         kavro_channels=pb.KavroChannels(digital_channels=[2, 0, 2], analog_channels=[0]))
    digital = _rows(tmp_path / "digital.csv")
    assert digital[0] == ["Time [s]", "Channel 2", "Channel 0"]
    assert all(ISO_TIME.match(row[0]) for row in digital[1:])
    analog = _rows(tmp_path / "analog.csv")
    _binary(server, capture, tmp_path / "bin", ratio=4,
            kavro_channels=pb.KavroChannels(digital_channels=[2, 0], analog_channels=[0]))
    assert sorted(os.listdir(tmp_path / "bin")) == ["analog_0.bin", "digital_0.bin", "digital_2.bin"]
    _, _, ratio, volts = _read_analog_bin(tmp_path / "bin" / "analog_0.bin")
    assert ratio == 4
    assert len(analog) - 1 == len(volts)
    assert all(ISO_TIME.match(row[0]) for row in analog[1:])


def test_a_saved_and_loaded_capture_exports_the_same_data(server, capture, tmp_path):
    path = tmp_path / "capture.vnl"
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture, filepath=str(path)), timeout=DEADLINE)
    loaded = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)), timeout=DEADLINE).capture_info.capture_id
    try:
        for call in (_csv, _binary):
            call(server, capture, tmp_path / "live" / call.__name__)
            call(server, loaded, tmp_path / "loaded" / call.__name__)
        for name in ["digital.csv", "analog.csv"]:
            assert (tmp_path / "loaded" / "_csv" / name).read_text() == (tmp_path / "live" / "_csv" / name).read_text()
        for name in os.listdir(tmp_path / "live" / "_binary"):
            assert (tmp_path / "loaded" / "_binary" / name).read_bytes() == \
                (tmp_path / "live" / "_binary" / name).read_bytes(), name
        assert sorted(os.listdir(tmp_path / "loaded" / "_binary")) == sorted(os.listdir(tmp_path / "live" / "_binary"))
        assert _refusal(lambda: _csv(server, loaded, tmp_path / "x", mso_channels=pb.MsoChannels())) == \
            "10: MSO channels were selected for a non-MSO capture."
    finally:
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=loaded), timeout=DEADLINE)


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _kavro(digital=(), analog=()):
    return {"kavro_channels": pb.KavroChannels(digital_channels=list(digital), analog_channels=list(analog))}


def _mso(*channels):
    return {"mso_channels": pb.MsoChannels(channels=list(channels))}


SCOPE_0 = pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG))

# (what, capture id or None for the test's capture, directory under the test
# folder or None for "", ratio, channel selection, expected text)
REFUSALS = [
    ("unknown capture", 999_999, "out", 1, {}, '10: Capture Id "999999" does not exist.'),
    ("unknown capture before an empty directory", 999_999, None, 1, {}, '10: Capture Id "999999" does not exist.'),
    ("empty directory", None, None, 1, {}, "10: Export directory is required."),
    ("ratio 0", None, "out", 0, {}, "10: Analog downsample ratio must be between 1 and 1000000."),
    ("ratio 0 without analog channels", None, "out", 0, _kavro(digital=[0]),
     "10: Analog downsample ratio must be between 1 and 1000000."),
    ("ratio above the largest", None, "out", 1_000_001, {},
     "10: Analog downsample ratio must be between 1 and 1000000."),
    ("digital channel beyond the device", None, "out", 1, _kavro(digital=[0, 16]),
     "10: The capture does not contain digital channel 16."),
    ("analog channel beyond the device", None, "out", 1, _kavro(analog=[16]),
     "10: The capture does not contain analog channel 16."),
    ("channels without data", None, "out", 1, _kavro(digital=[0, 7], analog=[3]),
     "10: The capture does not contain the requested channels: Channel 7, Channel 3."),
    ("MSO channels on a Kavro capture", None, "out", 1, _mso(SCOPE_0),
     "10: MSO channels were selected for a non-MSO capture."),
    ("empty MSO list on a Kavro capture", None, "out", 1, _mso(),
     "10: MSO channels were selected for a non-MSO capture."),
    ("directory below a file", None, "file/out", 1, {}, '21: Could not create export directory "{root}/file/out": '),
    ("NUL in the directory", None, "new\0/out", 1, {}, "10: The path must not contain a NUL character."),
    ("NUL after a new folder", None, "new/out\0", 1, {}, "10: The path must not contain a NUL character."),
]


@pytest.mark.parametrize("binary", [False, True], ids=["csv", "binary"])
@pytest.mark.parametrize("what,capture_id,directory,ratio,channels,expected", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_refusals_answer_their_text_and_write_nothing(server, capture, tmp_path, binary, what, capture_id,
                                                      directory, ratio, channels, expected):
    (tmp_path / "file").write_text("x")
    target = "" if directory is None else str(tmp_path / directory)
    call = _binary if binary else _csv
    text = _refusal(lambda: call(server, capture if capture_id is None else capture_id, target, ratio, **channels))
    assert text.startswith(expected.format(root=tmp_path)), text
    assert sorted(os.listdir(tmp_path)) == ["file"]


def test_a_running_capture_is_refused_until_it_ends(server, tmp_path):
    # Long enough to be running when the refusals arrive; its end is awaited.
    capture_id = _start(server, pb.CaptureConfiguration(
        timed_capture_mode=pb.TimedCaptureMode(duration_seconds=2.0)))
    try:
        for call in (_csv, _binary):
            assert _refusal(lambda: call(server, capture_id, tmp_path / "out")) == \
                "10: Capture must be stopped before export."
        assert os.listdir(tmp_path) == []
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        _binary(server, capture_id, tmp_path / "out", kavro_channels=pb.KavroChannels(digital_channels=[1]))
        assert os.listdir(tmp_path / "out") == ["digital_1.bin"]
        initial, begin, end, times = _read_digital_bin(tmp_path / "out" / "digital_1.bin")
        assert initial in (0, 1) and begin < end and all(begin < t <= end for t in times)
        assert not math.isnan(end)
    finally:
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


class _BatchHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with self.server.arrived:
            self.server.events.extend(json.loads(body)["batch"])
            self.server.arrived.notify_all()
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def test_export_calls_record_their_properties(tmp_path):
    receiver = http.server.HTTPServer(("127.0.0.1", 0), _BatchHandler)
    receiver.events = []
    receiver.arrived = threading.Condition()
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    env = {"VARNEL_ANALYTICS_ENDPOINT": f"http://127.0.0.1:{receiver.server_port}/v1/batch",
           "VARNEL_ANALYTICS_WRITE_KEY": "testkey"}
    names = ["automation::ExportRawDataCsv", "automation::ExportRawDataBinary"]
    try:
        with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan", "--report-analytics"], env=env) as running:
            capture_id = _start(running, pb.CaptureConfiguration(
                timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.01)))
            running.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            _csv(running, capture_id, tmp_path / "a", ratio=2, iso=True,
                 kavro_channels=pb.KavroChannels(digital_channels=[0, 1], analog_channels=[0]))
            _binary(running, capture_id, tmp_path / "b", ratio=3)
            _refusal(lambda: _csv(running, capture_id, tmp_path / "c", kavro_channels=pb.KavroChannels(
                digital_channels=[16])))
            _refusal(lambda: _binary(running, capture_id, tmp_path / "d", ratio=0))
            with receiver.arrived:
                assert receiver.arrived.wait_for(
                    lambda: sum(e["event"] in names for e in receiver.events) >= 4, timeout=DEADLINE)
                events = [e for e in receiver.events if e["event"] in names]
    finally:
        receiver.shutdown()
        receiver.server_close()
    keys = ["digitalChannelCount", "analogChannelCount", "analogDownsampleRatio", "exportFormat",
            "iso8601Timestamp"]
    recorded = [(e["event"], {k: e["properties"][k] for k in keys if k in e["properties"]}) for e in events]
    assert recorded == [
        (names[0], {"digitalChannelCount": 2, "analogChannelCount": 1, "analogDownsampleRatio": 2,
                    "exportFormat": "csv", "iso8601Timestamp": 1}),
        (names[1], {"analogDownsampleRatio": 3, "exportFormat": "binary"}),
        (names[0], {"digitalChannelCount": 1, "analogChannelCount": 0}),
        (names[1], {"analogDownsampleRatio": 0, "exportFormat": "binary"}),
    ]
