"""Refusals reach the client whole and with the text of their case: the
allowed sample rates of every simulated model, request values of a megabyte
quoted cut inside their texts, a save whose package file cannot be created,
analyzer exports that cannot write their file, and a package entry that holds
less data than its headers declare."""

import os
import re
import shutil
import struct
import tempfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
MODELS = ["F4243", "F4244", "F4241"]
SERIAL = "Async Serial"
HUGE = "x" * 1_000_000
HUGE_PATH = "/" + HUGE
# A quoted outside value keeps this many bytes, "..." included; a whole
# status message keeps at most STATUS_BYTES.
ECHO_BYTES = 256
STATUS_BYTES = 4096
ALLOWED_RATES = re.compile(
    r"10: A sample rate is required for every enabled channel type\. Allowed sample rates with channel "
    r"configuration, as \{ digital hz, analog hz \}: (\{ \d+, \d+ \}(?:, \{ \d+, \d+ \})*)\.")


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


@pytest.fixture(scope="module")
def capture(server):
    """A stopped 0.1 s capture of digital channels 0 and 1 with "Async Serial"
    on channel 0: its capture id and analyzer id."""
    capture_id = server.stub.StartCapture(_kavro_start("F4241", digital_rate=10_000_000, duration=0.1),
                                          timeout=DEADLINE).capture_info.capture_id
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    analyzer_id = server.stub.AddAnalyzer(pb.AddAnalyzerRequest(
        capture_id=capture_id, analyzer_name=SERIAL, analyzer_label="uart", settings=_serial_settings()),
        timeout=DEADLINE).analyzer_id
    yield capture_id, analyzer_id
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _kavro_start(device, digital=(0, 1), analog=(), digital_rate=0, analog_rate=0, duration=None):
    capture = (pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=duration))
               if duration else pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode()))
    return pb.StartCaptureRequest(
        device_id=device,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=list(digital), analog_channels=list(analog)),
            digital_sample_rate=digital_rate, analog_sample_rate=analog_rate),
        capture_configuration=capture)


def _serial_settings(**extra):
    settings = {"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                "Bit Rate": pb.AnalyzerSettingValue(int64_value=115200)}
    settings.update(extra)
    return settings


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _echoed(value):
    """An ASCII value as a refusal quotes it."""
    return value if len(value) <= ECHO_BYTES else value[:ECHO_BYTES - 3] + "..."


@pytest.mark.parametrize("device", MODELS)
def test_allowed_sample_rates_arrive_whole(server, device):
    for analog in ((), (0,)):
        request = _kavro_start(device, digital=(0,), analog=analog)
        first, second = (_refusal(lambda: server.stub.StartCapture(request, timeout=DEADLINE)) for _ in range(2))
        assert first == second
        listed = ALLOWED_RATES.fullmatch(first)
        assert listed, first[-200:]
        if analog:
            assert len(first) > 512
        # The last option of the list is whole: a capture starts with it.
        digital_rate, analog_rate = (int(rate) for rate in re.findall(r"\{ (\d+), (\d+) \}", listed.group(1))[-1])
        started = server.stub.StartCapture(
            _kavro_start(device, digital=(0,), analog=analog, digital_rate=digital_rate,
                         analog_rate=analog_rate if analog else 0), timeout=DEADLINE).capture_info.capture_id
        server.stub.StopCapture(pb.StopCaptureRequest(capture_id=started), timeout=DEADLINE)
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=started), timeout=DEADLINE)


def _huge_value_cases(stub, capture_id, analyzer_id):
    """(name, call, the whole refusal) for requests that carry a megabyte value."""
    mso = pb.MsoDeviceConfiguration(digital_probes=[pb.MsoDigitalProbeConfiguration(
        port_index=0, configuration=pb.MsoSingleEndedDigitalProbeConfiguration(
            threshold_voltage=1.2, channels=[pb.MsoDigitalProbeChannelConfiguration(index=0)]))])
    manual = pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode())

    def add(**fields):
        return lambda: stub.AddAnalyzer(pb.AddAnalyzerRequest(
            capture_id=capture_id, analyzer_label="uart", **fields), timeout=DEADLINE)

    kavro = _kavro_start("F4241", digital_rate=10_000_000)
    kavro.device_id = HUGE
    text = _echoed(HUGE)
    path = _echoed(HUGE_PATH)
    return [
        ("Kavro device id", lambda: stub.StartCapture(kavro, timeout=DEADLINE),
         f'50: Unknown device id "{text}". Available device ids: F4243, F4244, F4241'),
        ("MSO device id", lambda: stub.StartCapture(pb.StartCaptureRequest(
            device_id=HUGE, mso_device_configuration=mso, capture_configuration=manual), timeout=DEADLINE),
         f'50: Unknown device id "{text}".'),
        ("analyzer name", add(analyzer_name=HUGE),
         f'10: There is no analyzer called "{text}". Available analyzers: Async Serial'),
        ("setting name", add(analyzer_name=SERIAL,
                             settings=_serial_settings(**{HUGE: pb.AnalyzerSettingValue(int64_value=1)})),
         f"10: Invalid setting name: {text}, available settings: Input Channel, Bit Rate, Bits per Frame, Invert"),
        ("setting option", add(analyzer_name=SERIAL, settings=_serial_settings(
            **{"Bits per Frame": pb.AnalyzerSettingValue(string_value=HUGE)})),
         f'10: Analyzer setting "Bits per Frame" has no option "{text}".'),
        ("setting without a value", add(analyzer_name=SERIAL, settings={HUGE: pb.AnalyzerSettingValue()}),
         f'10: Analyzer setting "{text}" has no value.'),
        ("save path", lambda: stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=HUGE_PATH),
                                               timeout=DEADLINE),
         f'10: The capture could not be written to "{path}". The archive could not be created: File name too long'),
        ("load path", lambda: stub.LoadCapture(pb.LoadCaptureRequest(filepath=HUGE_PATH), timeout=DEADLINE),
         f'10: "{path}" could not be read as a capture. The archive could not be opened: Read error: '
         f"File name too long"),
        ("raw export directory", lambda: stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
            capture_id=capture_id, directory=HUGE_PATH, kavro_channels=pb.KavroChannels(digital_channels=[0]),
            analog_downsample_ratio=1), timeout=DEADLINE),
         f'21: Could not create export directory "{path}": File name too long.'),
        ("data table path", lambda: stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(
            capture_id=capture_id, filepath=HUGE_PATH), timeout=DEADLINE),
         f'21: Could not write "{path}".'),
        ("extension directory", lambda: stub.AddHighLevelAnalyzer(pb.AddHighLevelAnalyzerRequest(
            capture_id=capture_id, extension_directory=HUGE_PATH, hla_name="x", input_analyzer_id=analyzer_id),
            timeout=DEADLINE),
         f'10: Could not read "{path}".'),
    ]


def test_megabyte_request_values_are_quoted_cut_in_their_whole_texts(server, capture):
    capture_id, analyzer_id = capture
    for _ in range(2):
        for name, call, expected in _huge_value_cases(server.stub, capture_id, analyzer_id):
            assert _refusal(call) == expected, name
    # A text that quotes a value whole (the analyzer's own export text) is
    # cut at the last-resort bound, counted as gRPC sends the text: "%" and
    # bytes outside printable ASCII as three.
    for character in ("x", "\u00e9", "%"):
        details = _refusal(lambda: server.stub.LegacyExportAnalyzer(pb.LegacyExportAnalyzerRequest(
            capture_id=capture_id, filepath="/" + character * 500_000, analyzer_id=analyzer_id), timeout=DEADLINE))
        sent = sum(1 if 0x20 <= byte <= 0x7E and byte != ord("%") else 3 for byte in details.encode())
        head = "21: cannot open export file /"
        assert details == head + character * ((len(details) - len(head) - 3) // len(character)) + "...", character
        assert STATUS_BYTES - 6 < sent <= STATUS_BYTES, character


def test_a_save_whose_package_file_cannot_be_created_says_so(server, capture, tmp_path):
    capture_id, _ = capture
    # No file can be created in /proc, not even by root.
    for _ in range(2):
        assert _refusal(lambda: server.stub.SaveCapture(pb.SaveCaptureRequest(
            capture_id=capture_id, filepath="/proc/x.cap"), timeout=DEADLINE)) == \
            '10: The capture could not be written to "/proc/x.cap". The archive could not be created: ' \
            'No such file or directory'
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(tmp_path / "x.cap")),
                            timeout=DEADLINE)
    assert os.listdir(tmp_path) == ["x.cap"]


def test_exports_that_cannot_write_their_file_answer_export_failed(server, capture, tmp_path):
    capture_id, analyzer_id = capture
    folder = tmp_path / "folder"
    folder.mkdir()
    targets = [
        ("no file can be created there", "/proc/x.csv"),
        ("full device", "/dev/full"),
        ("existing folder", str(folder)),
    ]
    if os.geteuid() != 0:  # root writes into a read-only folder anyway
        read_only = tmp_path / "read-only"
        read_only.mkdir(mode=0o500)
        targets.append(("read-only folder", str(read_only / "x.csv")))
    for name, target in targets:
        legacy = _refusal(lambda: server.stub.LegacyExportAnalyzer(pb.LegacyExportAnalyzerRequest(
            capture_id=capture_id, filepath=target, analyzer_id=analyzer_id), timeout=DEADLINE))
        verb = "write" if target == "/dev/full" else "open"
        assert legacy == f"21: cannot {verb} export file {target}", name
        table = _refusal(lambda: server.stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(
            capture_id=capture_id, filepath=target), timeout=DEADLINE))
        assert table == f'21: Could not write "{target}".', name
    # The analyzer exports again afterwards.
    good = tmp_path / "uart.csv"
    server.stub.LegacyExportAnalyzer(pb.LegacyExportAnalyzerRequest(
        capture_id=capture_id, filepath=str(good), analyzer_id=analyzer_id), timeout=DEADLINE)
    assert good.stat().st_size > 0


# Where a zip header of each kind carries its name length, its name and the
# uncompressed size of its entry.
ZIP_HEADERS = {b"PK\x03\x04": (26, 30, 22), b"PK\x01\x02": (28, 46, 24)}


def _declare_size(package, name, size):
    """The package bytes with entry `name` declaring `size` bytes uncompressed
    in its local header and its central record; also its true size."""
    data = bytearray(package)
    true_sizes = []
    for signature, (length_at, name_at, size_at) in ZIP_HEADERS.items():
        found = [at for at in (m.start() for m in re.finditer(re.escape(signature), data))
                 if struct.unpack_from("<H", data, at + length_at)[0] == len(name)
                 and data[at + name_at:at + name_at + len(name)] == name.encode()]
        assert len(found) == 1, signature
        true_sizes.append(struct.unpack_from("<I", data, found[0] + size_at)[0])
        struct.pack_into("<I", data, found[0] + size_at, size)
    assert true_sizes[0] == true_sizes[1]
    return bytes(data), true_sizes[0]


def test_an_entry_holding_less_data_than_it_declares_is_refused(server, capture, tmp_path):
    capture_id, _ = capture
    saved = tmp_path / "saved.cap"
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(saved)), timeout=DEADLINE)
    _, true_size = _declare_size(saved.read_bytes(), "digital-0.bin", 0)
    declared = [true_size + 1]
    # The size of the package found in use; the check before extraction
    # refuses it with another text when the disk has no room for it.
    if shutil.disk_usage(tempfile.gettempdir()).free > 2 * 4_294_967_280:
        declared.append(4_294_967_280)
    for size in declared:
        damaged = tmp_path / f"declares-{size}.cap"
        damaged.write_bytes(_declare_size(saved.read_bytes(), "digital-0.bin", size)[0])
        for _ in range(2):
            assert _refusal(lambda: server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(damaged)),
                                                            timeout=DEADLINE)) == \
                f'10: "{damaged}" could not be read as a capture. "digital-0.bin" could not be read from the ' \
                'archive: it holds less data than it declares.'
    # The package as saved loads.
    loaded = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(saved)),
                                     timeout=DEADLINE).capture_info.capture_id
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=loaded), timeout=DEADLINE)
