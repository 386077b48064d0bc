"""Refusals reach the client whole and with the text of their case: the
allowed sample rates of every simulated model, request values of a megabyte
quoted cut inside their texts, a save whose package file cannot be created,
analyzer exports that cannot write their file, and a package entry that holds
less data than its headers declare. MSO StartCapture refusals (rates with and
without an analog trigger, trigger windows, digital trigger channels that are
missing or not recorded, settings the device cannot take) each answer a text
that docs/errors.md lists for the call, the first failing check of a request
that fails two. Several failing entries answer in the order errors.md gives
for entries, an MSO edge trigger takes the pulse bounds a pulse type refuses,
a probe channel takes widths up to the bound listed, and a request with a
probe waits for it before it finds no MSO."""

import concurrent.futures
import math
import os
import re
import shutil
import struct
import tempfile
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import document, section
from varnel_e2e.mso import MSO, wait_for_probe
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


def test_the_allowed_pairs_are_every_rate_option_of_the_device_in_its_order(server):
    """The list of a refused rate names a pair as often as the device's
    options give it: the Kavro Pro 8's count that errors.md gives, the same
    list in both refusals."""
    (entry,) = [line for line in section(ERRORS, "### StartCapture").splitlines()
                if line.startswith("- `10` `Invalid supplied sample rate.")]
    entry = " ".join(entry.split())
    count, different = (int(n) for n in re.search(
        r"a Kavro Pro 8 with one digital and one analog channel lists (\d+) pairs, (\d+) of them different",
        entry).groups())
    invalid = _refusal(lambda: server.stub.StartCapture(
        _kavro_start("F4244", digital=(0,), analog=(0,), digital_rate=1, analog_rate=1), timeout=DEADLINE))
    missing = _refusal(lambda: server.stub.StartCapture(
        _kavro_start("F4244", digital=(0,), analog=(0,)), timeout=DEADLINE))
    assert invalid.startswith("10: Invalid supplied sample rate. Allowed sample rates"), invalid[:100]
    pairs = re.findall(r"\{ (\d+), (\d+) \}", invalid)
    assert re.findall(r"\{ (\d+), (\d+) \}", ALLOWED_RATES.fullmatch(missing).group(1)) == pairs
    assert (len(pairs), len(set(pairs))) == (count, different), (len(pairs), len(set(pairs)))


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


# ---- MSO StartCapture refusals against docs/errors.md ----------------------

ERRORS = document("errors.md")


@pytest.fixture(scope="module")
def mso_server():
    with ServerProcess(program("VARNEL_MSO_TEST_SERVER"), args=["--no-usb-scan"]) as running:
        wait_for_probe(running)
        yield running


def _slug(heading):
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def _listed(call):
    """Every "<code>: <text>" errors.md lists for `call`, in its order, then
    those of the shared sections it links; each with its pattern, a
    `<name>` standing for any value."""
    shared = section(ERRORS, "## Shared refusals")
    headings = {_slug(h): h for h in re.findall(r"^### (.+)$", shared, re.MULTILINE)}
    body = section(ERRORS, f"### {call}")
    (also,) = [line for line in body.splitlines() if line.startswith("Also:")]
    bodies = [body] + [section(shared, f"### {headings[anchor]}") for anchor in re.findall(r"\]\(#([a-z0-9-]+)\)", also)]
    listed = []
    for text in bodies:
        for code, entry in re.findall(r"`(\d+)` `([^`]+)`", text):
            pattern = "".join(".+?" if re.fullmatch(r"<[^>]+>", part) else re.escape(part)
                              for part in re.split(r"(<[^>]+>)", entry))
            listed.append((f"{code}: {entry}", re.compile(f"{code}: {pattern}", re.S)))
    return listed


def _position(listed, details):
    """The place of the first listed text `details` is."""
    found = [k for k, (_, pattern) in enumerate(listed) if pattern.fullmatch(details)]
    assert found, f"errors.md lists no text the server answered: {details!r}"
    return found[0]


def _scope_analog(index=0):
    return pb.MsoScopeChannelConfiguration(index=index, analog=pb.MsoScopeAnalogChannelConfiguration(
        voltage_range=2.0, probe_attenuation=1.0, coupling=pb.COUPLING_DC, bandwidth_limit=pb.BANDWIDTH_LIMIT_20MHZ))


def _mso_request(rate=25_000_000, channels=None, probe_channels=(0, 1, 2, 3), capture=None):
    """Scope channel 0 analog and digital (or `channels`) at `rate`, the
    probe on port_index 0 with `probe_channels`; a 0.05 s timed capture
    unless `capture` is given."""
    if channels is None:
        channel = _scope_analog()
        channel.digital.CopyFrom(pb.MsoScopeDigitalChannelConfiguration(threshold_high_voltage=0.1,
                                                                        threshold_low_voltage=-0.1))
        channels = [channel]
    mso = pb.MsoDeviceConfiguration(oscilloscope=pb.MsoOscilloscopeConfiguration(
        channels=channels, analog_sample_rate=rate))
    if probe_channels:
        mso.digital_probes.append(pb.MsoDigitalProbeConfiguration(
            port_index=0, configuration=pb.MsoSingleEndedDigitalProbeConfiguration(
                threshold_voltage=1.25,
                channels=[pb.MsoDigitalProbeChannelConfiguration(index=c) for c in probe_channels])))
    if capture is None:
        capture = pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.05))
    return pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=mso, capture_configuration=capture)


def _analog_edge(pre=1e-6, post=1e-6, pulse=None):
    trigger = pb.MsoAnalogTriggerConfiguration(
        channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG), threshold_voltage=0.5)
    if pulse is None:
        trigger.edge = pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING
    else:
        trigger.pulse.CopyFrom(pulse)
    return pb.CaptureConfiguration(mso_trigger_capture_mode=pb.MsoTriggerCaptureMode(
        pre_trigger_seconds=pre, post_trigger_seconds=post, analog=trigger))


def _scope_digital(index):
    return pb.MsoChannel(scope_channel=pb.ScopeChannel(index=index, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))


def _probe(index, port=0):
    return pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=port, index=index))


def _digital_trigger(channel, linked=()):
    return pb.CaptureConfiguration(mso_trigger_capture_mode=pb.MsoTriggerCaptureMode(
        pre_trigger_seconds=0.001, post_trigger_seconds=0.01, digital=pb.MsoDigitalTriggerConfiguration(
            trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING, trigger_channel=channel,
            linked_channels=[pb.MsoDigitalTriggerLinkedChannel(
                channel=c, state=pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH) for c in linked])))


DIVIDES_NOT = [1230, 1249, 1251, 24_999_999, 25_000_001, 266_666_666, 266_666_667]
UNSUPPORTED_RATIO = [1000, 32_000_000, 320_000_000]
NOT_RECORDED = "10: The capture does not record the trigger's channel."


def _mso_cases():
    """(what, request, the text of a later check the request also fails or
    None)."""
    cases = []
    for rate in DIVIDES_NOT + UNSUPPORTED_RATIO:
        cases.append((f"{rate} Hz with an analog trigger", _mso_request(rate, capture=_analog_edge()), None))
        cases.append((f"{rate} Hz without", _mso_request(rate), None))
    long_filter = _scope_analog(1)
    long_filter.ClearField("analog")
    long_filter.digital.CopyFrom(pb.MsoScopeDigitalChannelConfiguration(minimum_pulse_width_seconds=3.0))
    tiny_attenuation = _scope_analog(2)
    tiny_attenuation.analog.probe_attenuation = 1e-306
    # Both ends of the span are the same number.
    far_centre = _scope_analog(3)
    far_centre.analog.center_voltage = 1e20
    far_centre.analog.voltage_range = 1.0
    cases += [
        ("a window of nothing at 25 MHz", _mso_request(capture=_analog_edge(0.0, 0.0)), None),
        ("a window of 1 ns at 25 MHz", _mso_request(capture=_analog_edge(0.0, 1e-9)), None),
        ("a window of nothing at 1 MHz", _mso_request(1_000_000, capture=_analog_edge(0.0, 0.0)), None),
        ("a window of 7 samples at 1 MHz", _mso_request(1_000_000, capture=_analog_edge(3e-6, 4e-6)), None),
        ("a window of 100 s at 25 MHz", _mso_request(capture=_analog_edge(0.001, 100.0)), None),
        ("a window beyond any count", _mso_request(capture=_analog_edge(1e300, 1e300)), None),
        # The rate is checked before the window.
        ("a rate that does not divide and a window of nothing", _mso_request(24_999_999, capture=_analog_edge(0, 0)),
         "10: The MSO trigger window of pre_trigger_seconds <pre> and post_trigger_seconds <post> holds <samples> "
         "samples at <rate> Hz; it needs at least <least> (<seconds> s) at that rate, each time counted to the "
         "nearest sample."),
        ("an analog pulse width of 200 s at 25 MHz", _mso_request(capture=_analog_edge(
            pulse=pb.MsoAnalogTriggerPulse(pulse_type=pb.MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE,
                                           minimum_width_seconds=200.0))), None),
        ("a scope glitch filter of 3 s", _mso_request(channels=[_scope_analog(), long_filter]), None),
        ("a probe attenuation of 1e-306", _mso_request(channels=[_scope_analog(), tiny_attenuation]), None),
        ("a centre of 1e20 V with a range of 1 V", _mso_request(channels=[_scope_analog(), far_centre]), None),
        ("a trigger on scope channel 5", _mso_request(capture=_digital_trigger(_scope_digital(5))), None),
        ("a trigger on a probe port_index not configured", _mso_request(capture=_digital_trigger(_probe(0, port=2))),
         None),
        ("a linked channel on a probe port_index not configured, the trigger's channel not recorded",
         _mso_request(capture=_digital_trigger(_scope_digital(2), linked=[_probe(1, port=3)])), NOT_RECORDED),
        ("a trigger on unrecorded scope digital channel 2", _mso_request(capture=_digital_trigger(_scope_digital(2))),
         None),
        ("a trigger on unrecorded probe channel 2",
         _mso_request(probe_channels=(0, 1), capture=_digital_trigger(_probe(2))), None),
        ("a linked unrecorded scope digital channel 3",
         _mso_request(capture=_digital_trigger(_probe(0), linked=[_scope_digital(3)])), None),
    ]
    return cases


def test_mso_start_refusals_answer_texts_errors_md_lists_in_its_order(mso_server):
    listed = _listed("StartCapture")
    texts = [text for text, _ in listed]
    answered = {}
    for _ in range(2):
        for what, request, later in _mso_cases():
            details = _refusal(lambda: mso_server.stub.StartCapture(request, timeout=DEADLINE))
            position = _position(listed, details)
            assert answered.setdefault(what, details) == details, what
            if later is not None:
                # Its last listing: the Kavro part may list it as well.
                assert position < max(k for k, text in enumerate(texts) if text == later), (what, details, later)
    # The rate refusals carry the cap clause exactly without an analog
    # trigger, and the listed text they match says so.
    for rate in DIVIDES_NOT + UNSUPPORTED_RATIO:
        for what, capped in ((f"{rate} Hz with an analog trigger", False), (f"{rate} Hz without", True)):
            details = answered[what]
            assert f"sample rate of {rate} Hz" in details, what
            assert ("exempt from the cap" in details) == capped, what
            assert ("exempt from the cap" in texts[_position(listed, details)]) == capped, what
    # The window refusals name the request's fields and no field of the
    # device's configuration.
    for what, details in answered.items():
        assert not re.search(r"[a-z]+[A-Z]\w*(Index|Samples|Configuration|Seconds)\b|\w+\[\d\]", details), \
            (what, details)
        if what.startswith("a window"):
            assert "pre_trigger_seconds" in details and "post_trigger_seconds" in details, what
    # A refused start leaves the MSO free.
    capture_id = mso_server.stub.StartCapture(_mso_request(), timeout=DEADLINE).capture_info.capture_id
    mso_server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    mso_server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


# ---- Several failing entries, edge triggers' bounds, the probe's bound -----

def _reading_the_lists():
    return " ".join(section(ERRORS, "## Reading the lists").split())


def _probe_entry(port, channels=(), threshold=1.25, configured=True):
    """A probe on `port` with `channels`, each (index, minimum width)."""
    entry = pb.MsoDigitalProbeConfiguration(port_index=port)
    if configured:
        entry.configuration.CopyFrom(pb.MsoSingleEndedDigitalProbeConfiguration(
            threshold_voltage=threshold, channels=[pb.MsoDigitalProbeChannelConfiguration(
                index=index, minimum_pulse_width_seconds=width) for index, width in channels]))
    return entry


def _with_probes(probes, channels=None):
    """_mso_request with `probes` in place of its probe."""
    request = _mso_request(channels=channels, probe_channels=())
    request.mso_device_configuration.digital_probes.extend(probes)
    return request


def _entry_order_cases():
    """(what, entries in the request's order, the text each order answers:
    the first, then the reversed). Each pair has its entries fail two
    checks, the later entry's check listed first."""
    no_range = _scope_analog(0)
    no_range.analog.voltage_range = 0.0
    neither = pb.MsoScopeChannelConfiguration(index=3)
    far_centre = _scope_analog(0)
    far_centre.analog.center_voltage = 1e20
    far_centre.analog.voltage_range = 1.0
    long_filter = pb.MsoScopeChannelConfiguration(index=2, digital=pb.MsoScopeDigitalChannelConfiguration(
        minimum_pulse_width_seconds=3.0))
    scope = lambda *channels: _mso_request(channels=list(channels))  # noqa: E731
    return [
        ("scope channels", (no_range, neither), scope,
         ("10: MSO scope channel 0 has invalid analog scaling.",
          "10: MSO scope channel 3 enables neither analog nor digital capture.")),
        ("probes", (_probe_entry(1, threshold=math.inf), _probe_entry(2, configured=False)),
         lambda *probes: _with_probes(probes),
         ("10: MSO digital probe port_index 1 has an invalid threshold.",
          "10: MSO digital probe port_index 2 has no configuration.")),
        ("a probe's channels", ((1, -1.0), (7, 0.0)),
         lambda *channels: _with_probes([_probe_entry(0, channels)]),
         ("10: MSO digital probe port_index 0 channel 1 has an invalid minimum pulse width.",
          "10: MSO digital probe port_index 0 channel 7 is not available.")),
        # After the start, by channel number in both orders.
        ("scope settings after the start", (long_filter, far_centre), scope,
         ("10: MSO scope channel 0 has invalid analog scaling.",) * 2),
    ]


def test_several_failing_entries_answer_in_the_order_reading_the_lists_gives(mso_server):
    text = _reading_the_lists()
    assert "the order of the checks goes entry by entry" in text
    assert "go channel by channel in ascending channel number, whatever the order of the request" in text
    listed = _listed("StartCapture")
    for _ in range(2):
        for what, entries, request, answers in _entry_order_cases():
            for order, answer in zip((entries, entries[::-1]), answers):
                details = _refusal(lambda: mso_server.stub.StartCapture(request(*order), timeout=DEADLINE))
                assert details == answer, (what, details)
            # The list alone would name the other entry's text first.
            if answers[0] != answers[1]:
                first, second = (_position(listed, answer) for answer in answers)
                assert first > second, what
    # The MSO is left free.
    capture_id = mso_server.stub.StartCapture(_mso_request(), timeout=DEADLINE).capture_info.capture_id
    mso_server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    mso_server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _kavro_trigger(linked=(), filters=(), digital=(0, 1, 2)):
    request = _kavro_start("F4241", digital=digital, digital_rate=10_000_000)
    request.capture_configuration.digital_capture_mode.CopyFrom(pb.DigitalTriggerCaptureMode(
        trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING, trigger_channel_index=0,
        linked_channels=[pb.DigitalTriggerLinkedChannel(channel_index=c, state=s) for c, s in linked]))
    request.kavro_device_configuration.glitch_filters.extend(
        pb.GlitchFilterEntry(channel_index=c, pulse_width_seconds=w) for c, w in filters)
    return request


def test_kavro_entries_go_entry_by_entry_and_its_channel_lists_check_by_check(server):
    high, unspecified = pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH, pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_UNSPECIFIED
    text = _reading_the_lists()
    assert "a Kavro trigger's linked channels and its glitch filters" in text
    assert "A Kavro's `digital_channels` and `analog_channels` go check by check instead" in text
    cases = [
        ("linked channels", ((1, unspecified), (5, high)), lambda *linked: _kavro_trigger(linked=linked),
         ("10: Trigger linked channel 1 requires a state.",
          "10: Trigger linked channel 5 is not an enabled digital channel.")),
        ("glitch filters", ((1, 0.0), (5, 1e-6)), lambda *filters: _kavro_trigger(filters=filters),
         ("10: Glitch filter pulse width must be greater than 0.",
          "10: Glitch filter channel 5 is not enabled as a digital channel.")),
        # Every listed digital channel's number before any analog channel's.
        ("channel lists", (0, 99), lambda *digital: _kavro_start("F4241", digital=digital, analog=(98,)),
         ("10: Digital channel 99 is not available on this device.",) * 2),
    ]
    for _ in range(2):
        for what, entries, request, answers in cases:
            for order, answer in zip((entries, entries[::-1]), answers):
                details = _refusal(lambda: server.stub.StartCapture(request(*order), timeout=DEADLINE))
                assert details == answer, (what, details)


def _never_answered(call, text):
    """The entry of `call`'s list in errors.md that names `text`, which it
    marks as never answered."""
    entries = [line for line in section(ERRORS, f"### {call}").splitlines()
               if line.startswith("- ") and f"`{text}`" in line]
    assert len(entries) == 1, (call, text)
    assert "never answered" in entries[0], entries[0]
    return entries[0]


def test_the_kavro_refusals_listed_as_never_answered_are_refused_first_as_the_list_says(server):
    """A glitch filter without a digital rate, and trigger channels the device
    lacks: errors.md lists their texts as never answered, and each request
    that would reach them answers the earlier text it names, on every
    model."""
    entries = [_never_answered("StartCapture", text) for text in (
        "Glitch filters require a digital sample rate.", "Trigger channel <index> is not available on this device.",
        "Trigger linked channel <index> is not available on this device.")]
    assert '"A sample rate is required for every enabled channel type. …"' in entries[0]
    assert '"Digital channel <index> is not available on this device."' in entries[1]

    def trigger(device, channels, channel, linked=()):
        request = _kavro_start(device, digital=channels, digital_rate=10_000_000)
        request.capture_configuration.digital_capture_mode.CopyFrom(pb.DigitalTriggerCaptureMode(
            trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING, trigger_channel_index=channel,
            linked_channels=[pb.DigitalTriggerLinkedChannel(
                channel_index=c, state=pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH) for c in linked]))
        return request

    def filtered(device, digital, analog, digital_rate, analog_rate):
        request = _kavro_start(device, digital=digital, analog=analog, digital_rate=digital_rate,
                               analog_rate=analog_rate)
        request.kavro_device_configuration.glitch_filters.append(
            pb.GlitchFilterEntry(channel_index=0, pulse_width_seconds=1e-6))
        return request

    # (model, its last digital channel, an analog rate it takes)
    for device, last, analog_rate in (("F4243", 7, 10_000_000), ("F4244", 7, 12_500_000), ("F4241", 15, 12_500_000)):
        beyond = last + 1
        cases = [
            (filtered(device, (0,), (), 0, 0), "10: A sample rate is required for every enabled channel type."),
            (filtered(device, (0,), (0,), 0, analog_rate),
             "10: A sample rate is required for every enabled channel type."),
            (filtered(device, (), (0,), 0, analog_rate),
             "10: Glitch filter channel 0 is not enabled as a digital channel."),
            (trigger(device, (0, beyond), beyond), f"10: Digital channel {beyond} is not available on this device."),
            (trigger(device, (0,), beyond), f"10: Trigger channel {beyond} is not an enabled digital channel."),
            (trigger(device, (0, beyond), 0, (beyond,)),
             f"10: Digital channel {beyond} is not available on this device."),
            (trigger(device, (0,), 0, (beyond,)),
             f"10: Trigger linked channel {beyond} is not an enabled digital channel."),
        ]
        for request, answer in cases:
            details = _refusal(lambda: server.stub.StartCapture(request, timeout=DEADLINE))
            assert details.startswith(answer), (device, details[:200])


def test_the_mso_channel_refusals_listed_as_never_answered_are_refused_first_as_the_list_says(mso_server):
    """A scope channel above 3, analog or digital, and a probe channel above
    3: errors.md lists the texts of the device's own check as never
    answered, and each such request answers the text of the request's check
    the entry names, twice in one server."""
    scope_entry = _never_answered("StartCapture", "A configured MSO scope analog channel is not available on this "
                                                  "device.")
    assert "`A configured MSO scope digital channel is not available on this device.`" in scope_entry
    assert "a scope channel index above 3 first" in scope_entry
    probe_entry = _never_answered("StartCapture", "A configured MSO digital probe channel is not available on the "
                                                  "connected probe.")
    assert "a probe channel above 3 first" in probe_entry
    digital = pb.MsoScopeChannelConfiguration(index=4, digital=pb.MsoScopeDigitalChannelConfiguration(
        threshold_high_voltage=0.1, threshold_low_voltage=-0.1))
    cases = [
        (_mso_request(channels=[_scope_analog(0), _scope_analog(4)]), "10: MSO scope channel 4 is not available."),
        (_mso_request(channels=[_scope_analog(0), digital]), "10: MSO scope channel 4 is not available."),
        (_mso_request(probe_channels=(0, 4)), "10: MSO digital probe port_index 0 channel 4 is not available."),
    ]
    for _ in range(2):
        for request, answer in cases:
            assert _refusal(lambda: mso_server.stub.StartCapture(request, timeout=DEADLINE)) == answer


def _linked_trigger(*linked):
    """An MSO request whose digital trigger watches probe channel 0 and links
    `linked`, each (channel, state)."""
    capture = _digital_trigger(_probe(0))
    capture.mso_trigger_capture_mode.digital.linked_channels.extend(
        pb.MsoDigitalTriggerLinkedChannel(channel=channel, state=state) for channel, state in linked)
    return _mso_request(capture=capture)


def test_an_mso_triggers_linked_channels_go_entry_by_entry_within_each_place_of_the_list(mso_server):
    """Through the trigger check, a channel linked twice before the trigger's
    own answers first, and the trigger's own before a channel linked twice;
    the places of the list that name linked channels run one after the other,
    in both orders of the entries."""
    high, unspecified = pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH, pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_UNSPECIFIED
    text = _reading_the_lists()
    assert "and an MSO digital trigger's linked channels" in text
    assert ("an MSO digital trigger that links its own channel and then a channel without a state answers "
            "`MSO digital trigger has an invalid linked channel.`, listed first, in either order") in text
    listed = _listed("StartCapture")
    own, other = (_probe(0), high), (_probe(1), high)
    primary = "10: The primary trigger channel cannot also be used as a condition channel"
    cases = [
        ("the trigger check", (other, other, own),
         ("10: Condition channel DataId(1000012p0/digital/1) is listed more than once", primary)),
        ("the request's check, then the trigger check", (own, (_probe(1), unspecified)),
         ("10: MSO digital trigger has an invalid linked channel.",) * 2),
        ("the channels the MSO has, then the trigger check", (own, (_scope_digital(5), high)),
         ("10: An MSO digital trigger linked channel is not recorded.",) * 2),
        # Scope digital channel 3 is not recorded: refused after the start.
        ("the trigger check, then the channels recorded", (own, (_scope_digital(3), high)), (primary,) * 2),
    ]
    for _ in range(2):
        for what, entries, answers in cases:
            for order, answer in zip((entries, entries[::-1]), answers):
                details = _refusal(lambda: mso_server.stub.StartCapture(_linked_trigger(*order), timeout=DEADLINE))
                assert details == answer, (what, details)
    # The list alone would name the trigger's own channel first.
    assert _position(listed, cases[0][2][0]) > _position(listed, primary)
    capture_id = mso_server.stub.StartCapture(_mso_request(), timeout=DEADLINE).capture_info.capture_id
    mso_server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    mso_server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def test_an_edge_trigger_takes_any_pulse_bounds_that_a_pulse_type_refuses(mso_server, tmp_path):
    entry = " ".join(re.search(r"^- `10` `MSO digital trigger has invalid pulse-width bounds\.`(.*)$",
                               section(ERRORS, "### StartCapture"), re.MULTILINE).group(1).split())
    assert "for a pulse type" in entry and "An edge type does not use the bounds" in entry, entry
    bounds = [(-1.0, 0.0), (math.inf, 0.0), (0.002, 0.001)]
    for _ in range(2):
        for minimum, maximum in bounds:
            capture = _digital_trigger(_probe(0))
            trigger = capture.mso_trigger_capture_mode.digital
            trigger.min_pulse_width_seconds, trigger.max_pulse_width_seconds = minimum, maximum
            # An edge: the capture triggers, ends and holds the window.
            capture_id = mso_server.stub.StartCapture(_mso_request(capture=capture),
                                                      timeout=DEADLINE).capture_info.capture_id
            mso_server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            directory = tmp_path / "edge"
            mso_server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1,
                mso_channels=pb.MsoChannels(channels=[_probe(0)])), timeout=DEADLINE)
            assert any(directory.iterdir()), (minimum, maximum)
            shutil.rmtree(directory)
            mso_server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            # A pulse type refuses the same bounds.
            for pulse in (pb.DIGITAL_TRIGGER_TYPE_PULSE_HIGH, pb.DIGITAL_TRIGGER_TYPE_PULSE_LOW):
                trigger.trigger_type = pulse
                details = _refusal(lambda: mso_server.stub.StartCapture(_mso_request(capture=capture),
                                                                        timeout=DEADLINE))
                assert details == "10: MSO digital trigger has invalid pulse-width bounds.", (minimum, maximum)


def test_a_probe_channel_takes_widths_up_to_the_bound_listed(mso_server):
    entry = re.search(r"^- `10` `MSO digital probe port_index <port> channel <index> has an invalid minimum pulse "
                      r"width\.`(.*)$", section(ERRORS, "### StartCapture"), re.MULTILINE).group(1)
    bound = float(re.search(r"above 2\^64 ps \(([\d.]+) s\)", entry).group(1))
    assert bound == pytest.approx(2 ** 64 / 1e12, rel=1e-15)
    for _ in range(2):
        for width in (18446744.0737, bound):
            request = _with_probes([_probe_entry(0, [(1, width)])])
            capture_id = mso_server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
            mso_server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            mso_server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        for width in (math.nextafter(bound, math.inf), 18446744.0738):
            details = _refusal(lambda: mso_server.stub.StartCapture(_with_probes([_probe_entry(0, [(1, width)])]),
                                                                    timeout=DEADLINE))
            assert details == "10: MSO digital probe port_index 0 channel 1 has an invalid minimum pulse width.", width


def test_a_request_with_a_probe_waits_for_it_before_it_finds_no_mso(server):
    """The plain server has no MSO: a probe's request waits the listed time
    for its probe, one without a probe answers at once; each answers the
    text its device_id takes."""
    text = " ".join(section(ERRORS, "### StartCapture").split())
    waited = float(re.search(r"for a probe to appear on each of their ports, polling for at most (\d+) s",
                             text).group(1))
    assert "(an unknown id such as `ABCDE`, or a Kavro's)" in text
    not_connected = "50: Device is not connected to the system. Please connect a device and try again."
    cases = [("ABCDE", not_connected), ("", not_connected),
             ("F4241", "10: MsoDeviceConfiguration requires a Kavro MSO device.")]

    def answer(device_id, probe):
        request = _mso_request(probe_channels=(0,) if probe else ())
        request.device_id = device_id
        began = time.monotonic()
        details = _refusal(lambda: server.stub.StartCapture(request, timeout=DEADLINE))
        return details, time.monotonic() - began

    # The waits run side by side, twice each: the test takes one wait.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2 * len(cases)) as pool:
        waits = [(device_id, expected, pool.submit(answer, device_id, True))
                 for device_id, expected in cases for _ in range(2)]
        for device_id, expected in cases:
            details, seconds = answer(device_id, False)
            assert details == expected and seconds < waited / 3, (device_id, details, seconds)
        for device_id, expected, future in waits:
            details, seconds = future.result()
            assert details == expected and seconds >= waited, (device_id, details, seconds)
