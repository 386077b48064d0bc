"""Kavro captures end to end on the simulated devices: the refusals of
StartCapture, manual, timed and digital-trigger captures on every model,
where edge and pulse triggers fire, and what StopCapture, WaitCapture and
CloseCapture answer in each state."""

import bisect
import http.server
import json
import math
import threading
import time
import zipfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.server import ServerProcess, program
from test_formats_doc import read_export

DEADLINE = 30
KAVRO_8, PRO_8, PRO_16 = "F4243", "F4244", "F4241"
MODELS = [KAVRO_8, PRO_8, PRO_16]
RATE = 10_000_000


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _kavro(digital=(0, 1), analog=(), rate=RATE, analog_rate=0, threshold=0.0, glitch=()):
    return pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=list(digital), analog_channels=list(analog)),
        digital_sample_rate=rate, analog_sample_rate=analog_rate, digital_threshold_volts=threshold,
        glitch_filters=[pb.GlitchFilterEntry(channel_index=c, pulse_width_seconds=w) for c, w in glitch])


def _manual(trim=0.0):
    return pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode(trim_data_seconds=trim))


def _timed(duration, trim=0.0):
    return pb.CaptureConfiguration(
        timed_capture_mode=pb.TimedCaptureMode(duration_seconds=duration, trim_data_seconds=trim))


def _trigger(channel=0, kind=pb.DIGITAL_TRIGGER_TYPE_RISING, after=0.05, linked=(), trim=0.0, widths=(0.0, 0.0)):
    return pb.CaptureConfiguration(digital_capture_mode=pb.DigitalTriggerCaptureMode(
        trigger_type=kind, after_trigger_seconds=after, trim_data_seconds=trim, trigger_channel_index=channel,
        min_pulse_width_seconds=widths[0], max_pulse_width_seconds=widths[1],
        linked_channels=[pb.DigitalTriggerLinkedChannel(channel_index=c, state=s) for c, s in linked]))


def _start(server, device=PRO_16, kavro=None, capture=None):
    request = pb.StartCaptureRequest(device_id=device, kavro_device_configuration=kavro or _kavro(),
                                     capture_configuration=capture or _manual())
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _stop(server, capture_id):
    return server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _wait(server, capture_id, timeout=DEADLINE):
    return server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=timeout)


def _close(server, capture_id):
    return server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


NAN = math.nan
INF = math.inf
WRONG_RATE = ("10: Invalid supplied sample rate. Allowed sample rates with channel configuration, "
              "as { digital hz, analog hz }: { 100000000, 0 }, { 50000000, 0 }")

# (what, device, device configuration or None, capture configuration, expected text or its start)
REFUSALS = [
    ("no device configuration", PRO_16, None, _manual(), "10: Missing kavro device configuration."),
    ("no channel message", PRO_16, pb.KavroDeviceConfiguration(digital_sample_rate=RATE), _manual(),
     "10: Missing enabled kavro channels."),
    ("trigger channel not enabled", PRO_16, _kavro(), _trigger(channel=5, kind=0),
     "10: Trigger channel 5 is not an enabled digital channel."),
    ("linked channel not enabled", PRO_16, _kavro(), _trigger(linked=[(1, 2), (7, 0)]),
     "10: Trigger linked channel 7 is not an enabled digital channel."),
    ("linked channel without state", PRO_16, _kavro(), _trigger(linked=[(1, 0)]),
     "10: Trigger linked channel 1 requires a state."),
    ("trigger channel linked", PRO_16, _kavro(), _trigger(channel=0, linked=[(1, 2), (0, 1)]),
     "10: The primary trigger channel cannot also be used as a condition channel"),
    ("channel linked twice", PRO_16, _kavro(), _trigger(linked=[(1, 1), (1, 2)]),
     "10: Condition channel DataId(1000001/digital/1) is listed more than once"),
    ("trigger type missing", PRO_16, _kavro(), _trigger(kind=0), "10: A digital trigger type is required."),
    ("trigger type 99", PRO_16, _kavro(), _trigger(kind=99), "10: Unknown digital trigger type 99."),
    ("trigger type -1", PRO_16, _kavro(), _trigger(kind=-1), "10: Unknown digital trigger type -1."),
    ("trigger type 2^31-1", PRO_16, _kavro(), _trigger(kind=2**31 - 1), "10: Unknown digital trigger type 2147483647."),
] + [
    (f"pulse widths {widths}", PRO_16, _kavro(), _trigger(kind=kind, widths=widths),
     "10: Pulse widths must be finite and non-negative.")
    for kind in (pb.DIGITAL_TRIGGER_TYPE_PULSE_HIGH, pb.DIGITAL_TRIGGER_TYPE_PULSE_LOW)
    for widths in ((NAN, 0.0), (0.0, NAN), (INF, 0.0), (0.0, -INF), (-1e-6, 0.0), (0.0, -1e-6))
] + [
    ("pulse minimum above maximum", PRO_16, _kavro(), _trigger(kind=pb.DIGITAL_TRIGGER_TYPE_PULSE_HIGH,
                                                              widths=(2e-6, 1e-6)),
     "10: The minimum pulse width must not exceed the maximum pulse width."),
    ("post-trigger negative", PRO_16, _kavro(), _trigger(after=-0.1),
     "10: Post-trigger duration must be finite and non-negative."),
    ("post-trigger NaN", PRO_16, _kavro(), _trigger(after=NAN),
     "10: Post-trigger duration must be finite and non-negative."),
    ("timed duration zero", PRO_16, _kavro(), _timed(0.0), "10: Capture duration must be greater than zero."),
    ("timed duration NaN", PRO_16, _kavro(), _timed(NAN), "10: Capture duration must be greater than zero."),
    ("trim negative", PRO_16, _kavro(), _manual(trim=-1e-300),
     "10: Capture trim duration must be finite and non-negative."),
    ("trim infinite", PRO_16, _kavro(), _timed(1.0, trim=INF),
     "10: Capture trim duration must be finite and non-negative."),
    ("unparsable device id", "0x1A2B", _kavro(), _manual(),
     '50: Unknown device id "0x1A2B". Available device ids: F4243, F4244, F4241'),
    ("device id of no device", "abc", _kavro(), _manual(),
     '50: Unknown device id "abc". Available device ids: F4243, F4244, F4241'),
    ("1 MB device id", "a" * 1_000_000, _kavro(), _manual(), '50: Unknown device id "aaaa'),
    ("no channels", PRO_16, _kavro(digital=()), _manual(),
     "10: At least 1 digital or analog channel must be enabled."),
    ("digital channel out of range", PRO_16, _kavro(digital=(0, 16)), _manual(),
     "10: Digital channel 16 is not available on this device."),
    ("analog channel out of range", PRO_8, _kavro(analog=(8,)), _manual(),
     "10: Analog channel 8 is not available on this device."),
    ("unknown digital rate", KAVRO_8, _kavro(rate=1), _manual(), WRONG_RATE),
    ("missing analog rate", KAVRO_8, _kavro(analog=(0,)), _manual(),
     "10: A sample rate is required for every enabled channel type. Allowed sample rates"),
    ("threshold not offered", PRO_16, _kavro(threshold=5), _manual(),
     '10: Invalid digital threshold "5", available options: 1.2, 1.8, and 3.3.'),
    ("threshold near an option", PRO_16, _kavro(threshold=1.80000001), _manual(),
     '10: Invalid digital threshold "1.80000001", available options: 1.2, 1.8, and 3.3.'),
    ("threshold on a model without options", KAVRO_8, _kavro(threshold=1.8), _manual(),
     '10: Digital threshold "1.8" requested, but the requested device does not support that threshold voltage.'),
    ("glitch channel not digital", PRO_16, _kavro(glitch=[(3, 1e-6)]), _manual(),
     "10: Glitch filter channel 3 is not enabled as a digital channel."),
    ("glitch width zero", PRO_16, _kavro(glitch=[(0, 0.0)]), _manual(),
     "10: Glitch filter pulse width must be greater than 0."),
    ("glitch width infinite", PRO_16, _kavro(glitch=[(0, INF)]), _manual(),
     "10: Glitch filter pulse width must be greater than 0."),
    ("glitch width too large", PRO_16, _kavro(glitch=[(0, 1e12)]), _manual(),
     "10: Glitch filter pulse width is too large."),
    ("glitch width below a sample", PRO_16, _kavro(rate=100_000_000, glitch=[(0, 1e-9)]), _manual(),
     "10: Glitch filter pulse width is too small for the selected sample rate."),
    ("glitch filter twice", PRO_16, _kavro(glitch=[(1, 1e-6), (1, 2e-6)]), _manual(),
     "10: Duplicate glitch filter for channel 1."),
]


def test_malformed_starts_are_refused_with_their_texts_and_leave_no_capture(server):
    for what, device, kavro, capture, expected in REFUSALS:
        request = pb.StartCaptureRequest(device_id=device, capture_configuration=capture)
        if kavro is not None:
            request.kavro_device_configuration.CopyFrom(kavro)
        details = _refusal(lambda: server.stub.StartCapture(request, timeout=DEADLINE))
        assert details.startswith(expected), what
        assert len(details) <= 4096, what
        if not expected.endswith(("F4241", "Allowed sample rates", "{ 50000000, 0 }", "aaaa")):
            assert details == expected, what
    # Nothing was held: every model still starts.
    for device in MODELS:
        _close(server, _start(server, device))


@pytest.mark.parametrize("device", MODELS)
def test_manual_timed_and_trigger_captures_run_on_every_model(server, device):
    manual = _start(server, device, _kavro(digital=(0, 1, 2)))
    _stop(server, manual)
    _wait(server, manual)
    _close(server, manual)

    timed = _start(server, device, capture=_timed(0.2))
    _wait(server, timed)
    _close(server, timed)

    triggered = _start(server, device, capture=_trigger(channel=0, after=0.05, linked=[(1, 1)]))
    _wait(server, triggered)
    _close(server, triggered)


HIGH, LOW = pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH, pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_LOW
# (trigger type, the trigger channel's level after the edge, pulse-width
# bounds, linked channels). The simulated channels hold a level for up to
# 3.3 ms at 10 MHz; the pulses are long enough that a linked channel often
# changes during one.
TRIGGERS = [
    (pb.DIGITAL_TRIGGER_TYPE_RISING, 1, (0.0, 0.0), [(1, HIGH)]),
    (pb.DIGITAL_TRIGGER_TYPE_FALLING, 0, (0.0, 0.0), [(1, LOW), (2, HIGH)]),
    (pb.DIGITAL_TRIGGER_TYPE_PULSE_HIGH, 1, (0.002, 0.0), [(1, HIGH)]),
    (pb.DIGITAL_TRIGGER_TYPE_PULSE_LOW, 0, (0.0015, 0.003), [(2, LOW)]),
]


def _transitions(server, directory, capture_id):
    """Per digital channel: its level at the first recorded sample, that
    sample's number and the sample numbers of its level changes, counted from
    the zero time (the trigger), from a binary export."""
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1), timeout=DEADLINE)
    channels = {}
    for path in directory.iterdir():
        (chunk,) = read_export(path)["chunks"]
        channels[int(path.stem.split("_")[1])] = (chunk["initial"], round(chunk["begin"] * RATE),
                                                  [round(t * RATE) for t in chunk["times"]])
    return channels


def _level(channel, sample):
    initial, _, changes = channel
    return initial ^ (bisect.bisect_right(changes, sample) % 2)


def test_a_trigger_fires_at_the_first_edge_or_pulse_whose_linked_channels_hold(server, tmp_path):
    skipped = 0
    for kind, level, (shortest, longest), linked in TRIGGERS:
        for capture in range(2):
            what = (pb.DigitalTriggerType.Name(kind), capture)
            # Longer after the trigger than any pulse: the pulse ends in the
            # data.
            capture_id = _start(server, PRO_16, _kavro(digital=(0, 1, 2)),
                                _trigger(kind=kind, after=0.005, widths=(shortest, longest), linked=linked))
            _wait(server, capture_id)
            channels = _transitions(server, tmp_path / f"{kind}-{capture}", capture_id)
            _close(server, capture_id)

            def meets(begin, end):
                """The linked levels hold at `begin` and, up to `end`, stay."""
                return all(_level(channels[n], begin) == (state == HIGH) and
                           not any(begin < change < end for change in channels[n][2]) for n, state in linked)

            first = max(begin for _, begin, _ in channels.values())
            changes = channels[0][2]
            # Every edge into the trigger's level after the data starts: for
            # an edge trigger the edge alone, for a pulse trigger the pulse
            # up to the next edge, when its width is within the bounds.
            candidates = []
            for i, edge in enumerate(changes):
                if edge <= first or _level(channels[0], edge) != level:
                    continue
                if kind in (pb.DIGITAL_TRIGGER_TYPE_RISING, pb.DIGITAL_TRIGGER_TYPE_FALLING):
                    candidates.append((edge, edge + 1))
                elif i + 1 < len(changes) and shortest * RATE <= changes[i + 1] - edge <= (longest * RATE or math.inf):
                    candidates.append((edge, changes[i + 1]))
            fired = [edge for edge, end in candidates if meets(edge, end)]
            # The trigger time is the edge, a pulse's leading one.
            assert fired and fired[0] == 0, what
            # Pulses whose linked channels had their levels at the leading
            # edge but changed before the pulse's end do not trigger.
            skipped += sum(1 for edge, end in candidates if edge < 0 and meets(edge, edge + 1))
    assert skipped > 0


def test_glitch_filters_and_thresholds_that_fit_the_device_start(server):
    # 1 ns at 500 MHz is half a sample, which rounds up to one.
    kavro = _kavro(digital=(0, 1), rate=500_000_000, threshold=1.8, glitch=[(0, 1e-9), (1, 1e-6)])
    _close(server, _start(server, PRO_16, kavro, _timed(0.05)))


def _saved_threshold(server, directory, device, volts):
    """The digital threshold that a short capture with `volts` records in its
    saved package; None when the package names none."""
    capture_id = _start(server, device, _kavro(threshold=volts), _timed(0.05))
    _wait(server, capture_id)
    path = directory / f"{capture_id}.cap"
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    _close(server, capture_id)
    with zipfile.ZipFile(path) as package:
        threshold = json.loads(package.read("meta.json"))["data"]["legacySettings"].get("digitalThreshold")
    return None if threshold is None else threshold["description"]


def test_threshold_zero_takes_the_models_default_not_the_one_before(server, tmp_path):
    # The capture before chose another threshold on the same device: 0 does
    # not keep it.
    for device, chosen in [(PRO_8, 1.8), (PRO_16, 1.2)]:
        assert _saved_threshold(server, tmp_path, device, chosen) == f"{chosen} Volts", device
        assert _saved_threshold(server, tmp_path, device, 0.0) == "3.3+ Volts", device
    # The Kavro 8 has no threshold to choose.
    assert _saved_threshold(server, tmp_path, KAVRO_8, 0.0) is None


def test_stop_wait_and_close_refuse_an_unknown_capture(server):
    for name, call in [("stop", _stop), ("wait", _wait), ("close", _close)]:
        assert _refusal(lambda: call(server, 987654)) == "10: Unknown capture id 987654.", name


def test_a_held_device_refuses_a_second_capture_until_closed(server):
    first = _start(server, PRO_8)
    assert _refusal(lambda: _start(server, PRO_8)) == "51: Device is currently in use by another session."
    _stop(server, first)
    _stop(server, first)  # a second stop repeats the first one's outcome
    _close(server, first)
    for name, call in [("stop", _stop), ("wait", _wait), ("close", _close)]:
        assert _refusal(lambda: call(server, first)) == f"10: Unknown capture id {first}.", name
    second = _start(server, PRO_8)
    assert second > first
    _close(server, second)


def test_a_pending_wait_answers_once_another_client_stops_the_capture(server):
    capture = _start(server, KAVRO_8)
    outcome = {}

    def wait():
        try:
            _wait(server, capture)
            outcome["status"] = "OK"
        except grpc.RpcError as error:
            outcome["status"] = error.code()

    waiter = threading.Thread(target=wait)
    waiter.start()
    _stop(server, capture)
    waiter.join(timeout=DEADLINE)
    assert outcome == {"status": "OK"}
    _wait(server, capture)  # ended captures answer at once
    _close(server, capture)


def test_a_pending_wait_answers_when_another_client_closes_the_capture(server):
    capture = _start(server, KAVRO_8)
    future = server.stub.WaitCapture.future(pb.WaitCaptureRequest(capture_id=capture), timeout=DEADLINE)
    _close(server, capture)
    future.result(timeout=DEADLINE)


def test_a_wait_given_up_by_its_client_leaves_the_capture_running(server):
    capture = _start(server, KAVRO_8)
    with pytest.raises(grpc.RpcError) as error:
        _wait(server, capture, timeout=0.3)
    assert error.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    future = server.stub.WaitCapture.future(pb.WaitCaptureRequest(capture_id=capture), timeout=DEADLINE)
    future.cancel()
    _stop(server, capture)
    _wait(server, capture)
    _close(server, capture)


@pytest.mark.parametrize("duration", [math.inf, 1e16, 1.7e308])
def test_a_timed_capture_without_a_representable_end_runs_until_stopped(server, duration):
    capture = _start(server, KAVRO_8, capture=_timed(duration))
    # Data arrives within the wait; a capture that ended on it would answer.
    with pytest.raises(grpc.RpcError) as error:
        _wait(server, capture, timeout=1.0)
    assert error.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    _stop(server, capture)
    _wait(server, capture)
    _close(server, capture)


class _BatchHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.events.extend(json.loads(body)["batch"])
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def _events_of(receiver, name, count):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        events = [e for e in list(receiver.events) if e["event"] == name]
        if len(events) >= count:
            return events
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {count} {name} events")


def test_captures_record_data_for_their_whole_duration_on_every_model():
    receiver = http.server.HTTPServer(("127.0.0.1", 0), _BatchHandler)
    receiver.events = []
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    env = {"VARNEL_ANALYTICS_ENDPOINT": f"http://127.0.0.1:{receiver.server_port}/v1/batch",
           "VARNEL_ANALYTICS_WRITE_KEY": "testkey"}
    try:
        with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan", "--report-analytics"], env=env) as running:
            for device in MODELS:
                timed = _start(running, device, _kavro(digital=(0, 1, 2, 3)), _timed(0.3))
                _wait(running, timed)
                _close(running, timed)
            trimmed = _start(running, PRO_16, capture=_timed(0.3, trim=0.1))
            _wait(running, trimmed)
            _close(running, trimmed)
            waits = _events_of(receiver, "automation::WaitCapture", len(MODELS) + 1)
            starts = _events_of(receiver, "automation::StartCapture", len(MODELS) + 1)
    finally:
        receiver.shutdown()
        receiver.server_close()
    durations = [e["properties"].get("captureDurationSeconds") for e in waits]
    for device, duration in zip(MODELS + ["trimmed"], durations):
        assert duration is not None, device
    for device, duration in zip(MODELS, durations):
        assert duration == pytest.approx(0.3, abs=0.02), device
    assert durations[-1] == pytest.approx(0.1, abs=0.02)
    started = starts[-1]["properties"]
    assert {k: started[k] for k in ["deviceSerial", "deviceType", "deviceRequested", "digitalChannelCount",
                                    "analogChannelCount", "digitalSampleRate", "captureMode", "durationSeconds",
                                    "trimDataSeconds", "bufferSizeMegabytes", "bufferSizeDefaulted"]} == {
        "deviceSerial": PRO_16, "deviceType": "KavroPro16", "deviceRequested": 1, "digitalChannelCount": 2,
        "analogChannelCount": 0, "digitalSampleRate": RATE, "captureMode": "timed", "durationSeconds": 0.3,
        "trimDataSeconds": 0.1, "bufferSizeMegabytes": 3072, "bufferSizeDefaulted": 1}
