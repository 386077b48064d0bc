"""Protocol analyzers end to end on a simulated Kavro capture: AddAnalyzer
with typed settings, its refusals with their texts, ids used up by failed
adds, the most analyzers a capture holds, and RemoveAnalyzer."""

import signal

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.server import ServerProcess, program

DEADLINE = 30
# Loading or closing a capture full of analyzers starts or ends 256 of them,
# which takes sanitizer builds far longer than the usual deadline; this one
# stands for a hang.
FULL_CAPTURE_DEADLINE = 10 * DEADLINE
PRO_16 = "F4241"
SERIAL = "Async Serial"


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _start(server):
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0, 1]), digital_sample_rate=10_000_000),
        capture_configuration=pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode()))
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


def _close(server, capture_id, timeout=DEADLINE):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=timeout)


@pytest.fixture
def capture(server):
    capture_id = _start(server)
    yield capture_id
    _close(server, capture_id)


def _value(value):
    if isinstance(value, pb.MsoChannel):
        return pb.AnalyzerSettingValue(mso_channel_value=value)
    if value is None:
        return pb.AnalyzerSettingValue()
    if isinstance(value, bool):
        return pb.AnalyzerSettingValue(bool_value=value)
    if isinstance(value, int):
        return pb.AnalyzerSettingValue(int64_value=value)
    if isinstance(value, float):
        return pb.AnalyzerSettingValue(double_value=value)
    return pb.AnalyzerSettingValue(string_value=value)


def _add(server, capture_id, settings, name=SERIAL, label="uart"):
    request = pb.AddAnalyzerRequest(capture_id=capture_id, analyzer_name=name, analyzer_label=label,
                                    settings={key: _value(value) for key, value in settings.items()})
    return server.stub.AddAnalyzer(request, timeout=DEADLINE)


def _remove(server, capture_id, analyzer_id):
    request = pb.RemoveAnalyzerRequest(capture_id=capture_id, analyzer_id=analyzer_id)
    return server.stub.RemoveAnalyzer(request, timeout=DEADLINE)


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


UNKNOWN = 999
PROBE = pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=3))
SERIAL_SETTINGS = {"Input Channel": 0, "Bit Rate": 115200, "Bits per Frame": "8 Bits", "Invert": False}

# (capture, name, settings, details, reaches the analyzer system)
REFUSALS = [
    (UNKNOWN, "", {"Bit Rate": None}, "10: An analyzer name is required.", False),
    (UNKNOWN, SERIAL, {"Bit Rate": None, "Input Channel": 0}, '10: Analyzer setting "Bit Rate" has no value.', False),
    (UNKNOWN, SERIAL, {"Input Channel": PROBE},
     '10: Analyzer setting "Input Channel": Capture Id "999" does not exist.', False),
    (None, SERIAL, {"Input Channel": PROBE},
     '10: Analyzer setting "Input Channel": MSO channel settings require an MSO capture.', False),
    (UNKNOWN, SERIAL, {"Input Channel": 0}, "10: Unknown capture id 999.", False),
    (None, "Nope", {}, '10: There is no analyzer called "Nope". Available analyzers: Async Serial', True),
    (None, "async serial", {}, '10: There is no analyzer called "async serial". Available analyzers: Async Serial',
     True),
    (None, SERIAL, dict(SERIAL_SETTINGS, **{"Bit Rate": 0}),
     '10: Analyzer setting "Bit Rate" must be between 1 and 6000000.', True),
    (None, SERIAL, dict(SERIAL_SETTINGS, **{"Bit Rate": 9600.0}), '10: Analyzer setting "Bit Rate" needs a whole number.',
     True),
    (None, SERIAL, dict(SERIAL_SETTINGS, **{"Bits per Frame": 8.5}),
     '10: Analyzer setting "Bits per Frame" has no option with value 8.5.', True),
    (None, SERIAL, dict(SERIAL_SETTINGS, **{"Bits per Frame": "Nine"}),
     '10: Analyzer setting "Bits per Frame" has no option "Nine".', True),
    (None, SERIAL, dict(SERIAL_SETTINGS, **{"Invert": "yes"}), '10: Analyzer setting "Invert" needs true or false.',
     True),
    (None, SERIAL, dict(SERIAL_SETTINGS, Parity="None", Zeta=1),
     "10: Invalid setting name: Parity, available settings: Input Channel, Bit Rate, Bits per Frame, Invert", True),
    (None, SERIAL, {"Bit Rate": 9600}, '10: Analyzer setting "Input Channel" requires a channel.', True),
    (None, SERIAL, dict(SERIAL_SETTINGS, **{"Input Channel": 99}),
     '10: Analyzer setting "Input Channel" names channel 99, which this capture does not have.', True),
    (None, SERIAL, dict(SERIAL_SETTINGS, **{"Input Channel": -1}),
     '10: Analyzer setting "Input Channel" names channel -1, which this capture does not have.', True),
    (None, SERIAL, dict(SERIAL_SETTINGS, **{"Input Channel": "digital-0"}),
     '10: Analyzer setting "Input Channel" needs a channel.', True),
]


def test_refusals_name_the_fault_and_failed_adds_use_up_their_ids(server, capture):
    for capture_id, name, settings, details, _ in REFUSALS:
        target = capture if capture_id is None else capture_id
        assert _refusal(lambda: _add(server, target, settings, name=name)) == details, details
    used = sum(1 for *_, reaches in REFUSALS if reaches)
    # Every refused add that reached the analyzer system took an id and left nothing behind.
    for analyzer_id in range(1, used + 1):
        assert _refusal(lambda: _remove(server, capture, analyzer_id)) == f"10: Unknown analyzer id {analyzer_id}."
    assert _add(server, capture, SERIAL_SETTINGS).analyzer_id == used + 1


def test_add_answers_the_first_id_and_remove_takes_it_away(server, capture):
    settings = {"Input Channel": 1, "Bit Rate": 9600, "Bits per Frame": 8.0, "Invert": True}
    assert _add(server, capture, settings, label="").analyzer_id == 1
    assert _add(server, capture, SERIAL_SETTINGS).analyzer_id == 2
    _remove(server, capture, 1)
    assert _refusal(lambda: _remove(server, capture, 1)) == "10: Unknown analyzer id 1."
    _remove(server, capture, 2)


def test_remove_refuses_unknown_captures_and_analyzers(server, capture):
    assert _refusal(lambda: _remove(server, UNKNOWN, 1)) == "10: Unknown analyzer id 1."
    assert _refusal(lambda: _remove(server, capture, 7)) == "10: Unknown analyzer id 7."


def test_analyzers_of_a_closed_capture_are_unknown(server):
    capture_id = _start(server)
    assert _add(server, capture_id, SERIAL_SETTINGS).analyzer_id == 1
    _close(server, capture_id)
    assert _refusal(lambda: _remove(server, capture_id, 1)) == "10: Unknown analyzer id 1."


MOST_ANALYZERS = 256
FULL = f"10: A capture holds at most {MOST_ANALYZERS} analyzers; remove one before adding another."


def test_a_capture_holds_at_most_the_stated_number_of_analyzers_and_saves_them_loadably(server, tmp_path):
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0, 1]), digital_sample_rate=10_000_000),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.01)))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    loaded = None
    try:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        for index in range(MOST_ANALYZERS):
            _add(server, capture_id, dict(SERIAL_SETTINGS, **{"Input Channel": index % 2}))
        assert _refusal(lambda: _add(server, capture_id, SERIAL_SETTINGS)) == FULL
        # The limit is checked first, and a refused add takes no id.
        assert _refusal(lambda: _add(server, capture_id, {}, name="Nope")) == FULL
        _remove(server, capture_id, 1)
        assert _add(server, capture_id, SERIAL_SETTINGS).analyzer_id == MOST_ANALYZERS + 1

        # A full capture saves into a package that loads again, every analyzer with it.
        path = tmp_path / "full.cap"
        server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
        loaded = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)),
                                         timeout=FULL_CAPTURE_DEADLINE).capture_info.capture_id
        assert _refusal(lambda: _add(server, loaded, SERIAL_SETTINGS)) == FULL
        _remove(server, loaded, 1)
        _add(server, loaded, SERIAL_SETTINGS)
    finally:
        _close(server, capture_id, timeout=FULL_CAPTURE_DEADLINE)
        if loaded is not None:
            _close(server, loaded, timeout=FULL_CAPTURE_DEADLINE)


def test_sigterm_stops_the_server_cleanly_while_analyses_run():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        capture_id = _start(running)
        for channel in (0, 1):
            _add(running, capture_id, dict(SERIAL_SETTINGS, **{"Input Channel": channel}))
        running.process.send_signal(signal.SIGTERM)
        assert running.process.wait(timeout=DEADLINE) == 0
