"""MSO captures end to end on the test server's simulated MSO "F424C" (a
digital probe on port_index 0, the default signal on every scope channel):
the device listing, manual, timed and trigger captures with every channel
filled, each kind twice in one server process after a low-rate capture and
once more with every core busy, a probe pulse trigger at the pulse's
leading edge, save and load exporting the same bytes, an analyzer on a
probe channel, and the refusals of StartCapture with their texts."""

import os
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of, read_waveform_bin, run_start, waveforms_of
from varnel_e2e.mso import each_channel_binary, trigger_capture
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
MSO = "F424C"
KAVRO = ["F4243", "F4244", "F4241"]
RATE = 25_000_000
NAN = float("nan")
INF = float("inf")
SERIAL = "Async Serial"
LOW_RATE = 12_500


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_MSO_TEST_SERVER"), args=["--no-usb-scan"]) as running:
        # Every test here runs after a low-rate capture: its continuous
        # waveform reaches 400 s past its trigger, and the simulated scope
        # once dropped every later waveform until then.
        _close(running, _record(running, _timed(0.02), _mso(scope=((0, RANGE_10V, False),), probes=(),
                                                             rate=LOW_RATE)))
        yield running


ANALOG = pb.MsoScopeAnalogChannelConfiguration(voltage_range=4.0, probe_attenuation=1.0, coupling=pb.COUPLING_DC,
                                               bandwidth_limit=pb.BANDWIDTH_LIMIT_20MHZ)
DIGITAL = pb.MsoScopeDigitalChannelConfiguration(threshold_high_voltage=0.1, threshold_low_voltage=-0.1)
RANGE_10V = pb.MsoScopeAnalogChannelConfiguration(voltage_range=10.0, probe_attenuation=1.0, coupling=pb.COUPLING_DC,
                                                  bandwidth_limit=pb.BANDWIDTH_LIMIT_20MHZ)


def _scope(entries, rate=RATE):
    """entries: (index, analog?, digital?)."""
    channels = []
    for index, analog, digital in entries:
        channel = pb.MsoScopeChannelConfiguration(index=index)
        if analog:
            channel.analog.CopyFrom(analog if isinstance(analog, pb.MsoScopeAnalogChannelConfiguration) else ANALOG)
        if digital:
            channel.digital.CopyFrom(DIGITAL)
        channels.append(channel)
    return pb.MsoOscilloscopeConfiguration(channels=channels, analog_sample_rate=rate)


def _probe(port=0, channels=(0, 1, 2, 3), threshold=1.2, widths=None):
    return pb.MsoDigitalProbeConfiguration(port_index=port, configuration=pb.MsoSingleEndedDigitalProbeConfiguration(
        threshold_voltage=threshold,
        channels=[pb.MsoDigitalProbeChannelConfiguration(index=c, minimum_pulse_width_seconds=(widths or {}).get(c, 0))
                  for c in channels]))


def _mso(scope=((0, True, True), (2, True, False)), probes=(0,), rate=RATE):
    configuration = pb.MsoDeviceConfiguration(digital_probes=[_probe(p) if isinstance(p, int) else p for p in probes])
    if scope is not None:
        configuration.oscilloscope.CopyFrom(_scope(scope, rate))
    return configuration


SCOPE_DIGITAL_0 = pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))
SCOPE_ANALOG_0 = pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)


def _probe_channel(index, port=0):
    return pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=port, index=index))


def _manual(trim=0.0):
    return pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode(trim_data_seconds=trim))


def _timed(duration, trim=0.0):
    return pb.CaptureConfiguration(
        timed_capture_mode=pb.TimedCaptureMode(duration_seconds=duration, trim_data_seconds=trim))


# A post-trigger window of 0.5 s: test_mso_trigger_window.py checks a short
# window (0.02 s) on every channel.
def _mso_trigger(digital=None, analog=None, pre=0.5, post=0.5):
    return trigger_capture(analog, digital, pre, post)


def _analog_edge(edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING, channel=SCOPE_ANALOG_0, threshold=0.0,
                 hysteresis=0.05):
    return _mso_trigger(analog=pb.MsoAnalogTriggerConfiguration(
        channel=channel, threshold_voltage=threshold, hysteresis_voltage=hysteresis, edge=edge))


def _analog_pulse(kind=pb.MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE, minimum=None, maximum=None):
    pulse = pb.MsoAnalogTriggerPulse(pulse_type=kind)
    if minimum is not None:
        pulse.minimum_width_seconds = minimum
    if maximum is not None:
        pulse.maximum_width_seconds = maximum
    return _mso_trigger(analog=pb.MsoAnalogTriggerConfiguration(
        channel=SCOPE_ANALOG_0, threshold_voltage=0.0, hysteresis_voltage=0.05, pulse=pulse))


def _digital(channel, kind=pb.DIGITAL_TRIGGER_TYPE_RISING, widths=(0.0, 0.0), linked=()):
    return _mso_trigger(digital=pb.MsoDigitalTriggerConfiguration(
        trigger_type=kind, trigger_channel=channel, min_pulse_width_seconds=widths[0],
        max_pulse_width_seconds=widths[1],
        linked_channels=[pb.MsoDigitalTriggerLinkedChannel(channel=c, state=s) for c, s in linked]))


def _request(mso=None, capture=None, device=MSO):
    request = pb.StartCaptureRequest(device_id=device, mso_device_configuration=mso or _mso())
    if capture is not None:
        request.capture_configuration.CopyFrom(capture)
    return request


def _start(server, mso=None, capture=None, device=MSO):
    return server.stub.StartCapture(_request(mso, capture, device), timeout=DEADLINE).capture_info.capture_id


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _stop(server, capture_id):
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _wait(server, capture_id):
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _recording_seconds(server):
    """How long a manual capture records: twice as long as a short timed
    capture of the same channels takes to end once started, and at least
    1 s. A manual capture has no event to wait for, and on a saturated
    machine (a sanitizer build under load) no fixed time is sure to see a
    waveform; the timed capture shows how long the device takes right now to
    deliver one on every channel."""
    capture_id = _start(server, capture=_timed(0.05))
    began = time.monotonic()
    _wait(server, capture_id)
    took = time.monotonic() - began
    _close(server, capture_id)
    return max(1.0, 2 * took)


def _record(server, capture, mso=None):
    """Starts a capture and returns its id once it has ended; a manual one is
    stopped after its recording time."""
    recording = _recording_seconds(server) if capture.HasField("manual_capture_mode") else 0
    capture_id = _start(server, mso, capture)
    try:
        if recording:
            # The length of the recording, not a wait for an event.
            time.sleep(recording)
            _stop(server, capture_id)
        _wait(server, capture_id)
    except grpc.RpcError:
        # A capture that did not end keeps the device from the next test.
        _close(server, capture_id)
        raise
    return capture_id


def _exports(server, capture_id, directory):
    return each_channel_binary(server, capture_id, directory, deadline=DEADLINE)


def _check_filled(files):
    """Every recorded channel holds data: the 1 kHz sine from the start of
    every waveform of the analog ones on, transitions on the digital ones,
    every 1024 samples on the probe's. `files`: (file name, bytes) pairs."""
    samples_a_period = RATE // 1000
    for name, data in files:
        if name.startswith("analog"):
            # The first full period of each waveform; a capture without an
            # analog trigger records one run of waveforms, so a waveform
            # shorter than a period goes on in the next ones. Only those at
            # the end may leave less than a period.
            waveforms = waveforms_of(data, most=samples_a_period)
            assert waveforms, name
            for index, (_, _, rate, ratio, _) in enumerate(waveforms):
                assert (rate, ratio) == (RATE, 1), name
                period = run_start(waveforms[index:], samples_a_period)
                if len(period) < samples_a_period:
                    assert index > 0, name
                    break
                # It swings both ways.
                assert max(period) > 0.5 and min(period) < -0.5, name
        else:
            chunks = digital_chunks_of(data)
            assert sum(len(chunk[4]) for chunk in chunks) >= 2, name
            if name.startswith("digital_1_"):
                for _, rate, _, _, times in chunks:
                    odd = sum(abs((b - a) * rate - 1024) >= 0.5 for a, b in zip(times, times[1:]))
                    # A simulated probe more than 2 s behind (a busy machine
                    # or a sanitizer build) delivers the pattern that ends at
                    # the current time: one seam per late delivery.
                    seams = (len(times) - 1) // 100
                    assert odd <= seams, name


def _check_save_and_load(server, capture_id, live, directory):
    """A saved and loaded capture exports the same bytes as the live one."""
    path = directory / "mso.kvc"
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    loaded = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)), timeout=DEADLINE).capture_info.capture_id
    assert loaded != capture_id
    names = []
    for name, data in _exports(server, loaded, directory / "loaded"):
        assert data == live[name], (name, len(data), len(live[name]))
        names.append(name)
    assert sorted(names) == sorted(live)
    _close(server, loaded)
    path.unlink()


def test_get_devices_lists_the_mso_with_its_probe(server):
    devices = server.stub.GetDevices(pb.GetDevicesRequest(include_simulation_devices=True), timeout=DEADLINE).devices
    by_id = {device.device_id: device for device in devices}
    assert sorted(by_id) == sorted(KAVRO + [MSO])
    assert all(by_id[kavro].is_simulation for kavro in KAVRO)
    mso = by_id[MSO]
    assert mso.device_type == pb.DEVICE_TYPE_KAVRO_MSO
    assert not mso.is_simulation
    ports = list(mso.mso_device_info.connected_probe_ports)
    assert len(ports) == 1
    assert ports[0].port_index == 0
    assert ports[0].probe_type == pb.PROBE_TYPE_DIGITAL_SINGLE_ENDED


# The probe's pattern stays high for 1024 samples (853 ns at 1.2 GHz): every
# high run passes a 0.5 us minimum.
LINKED_PULSE = _digital(_probe_channel(0), pb.DIGITAL_TRIGGER_TYPE_PULSE_HIGH, widths=(5e-7, 0.0),
                        linked=[(_probe_channel(1), pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH)])
# Every capture kind; the trigger captures end by themselves, the manual one
# when stopped.
CAPTURES = [
    ("manual", _manual()),
    ("timed 0.2 s", _timed(0.2)),
    ("analog edge", _analog_edge()),
    ("analog pulse", _analog_pulse(minimum=1e-4)),
    ("scope digital edge", _digital(SCOPE_DIGITAL_0)),
    ("probe digital pulse with a linked channel", LINKED_PULSE),
]


# Twice in a row: the second capture of a kind must behave as the first
# (once, the second identical analog trigger capture never triggered).
@pytest.mark.parametrize("what,capture", CAPTURES, ids=[c[0] for c in CAPTURES])
def test_each_capture_kind_twice_ends_as_its_mode_says_with_every_channel_filled(server, tmp_path, what, capture):
    for attempt in range(2):
        capture_id = _record(server, capture)
        files = list(_exports(server, capture_id, tmp_path / str(attempt)))
        _check_filled(files)
        if capture is LINKED_PULSE:
            _check_rises_at_the_trigger(dict(files)["digital_1_0.bin"])
        # The device is free again at once: the next start finds it.
        _close(server, capture_id)


def _check_rises_at_the_trigger(data):
    """A high pulse trigger's time is the pulse's leading edge: the trigger
    channel rises at time 0."""
    for initial, rate, _, _, times in digital_chunks_of(data):
        for number, time_of_change in enumerate(times):
            if abs(time_of_change) <= 2 / rate:
                # Levels alternate from the chunk's initial one.
                assert (initial == 0) == (number % 2 == 0), "the change at the trigger is a rise"
                return
    pytest.fail("no level change at the trigger")


def test_every_capture_kind_and_a_save_with_every_core_busy(server, busy_cores, tmp_path):
    for what, capture in CAPTURES:
        capture_id = _record(server, capture)
        if what.startswith("timed"):
            live = dict(_exports(server, capture_id, tmp_path / what))
            _check_filled(live.items())
            _check_save_and_load(server, capture_id, live, tmp_path)
        else:
            _check_filled(_exports(server, capture_id, tmp_path / what))
        _close(server, capture_id)


# The rates of the capture before do not hold up the next one (once, after
# a low-rate capture, no timed capture with an analog channel ended again).
@pytest.mark.parametrize("rate", [LOW_RATE, 1_000_000, RATE, 6_250_000])
def test_a_timed_capture_ends_after_one_at_another_rate(server, rate):
    scope_0 = _mso(scope=((0, RANGE_10V, False),), probes=(), rate=rate)
    _close(server, _record(server, _timed(0.1), scope_0))
    _close(server, _record(server, _timed(0.1), _mso(scope=((0, RANGE_10V, False),), probes=())))


def test_a_timed_capture_of_scope_channel_2_alone_ends(server, tmp_path):
    capture_id = _start(server, _mso(scope=((2, True, False),), probes=()), _timed(0.2))
    _wait(server, capture_id)
    target = tmp_path / "analog"
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=1), timeout=DEADLINE)
    assert os.listdir(target) == ["analog_2.bin"]
    assert read_waveform_bin(target / "analog_2.bin")
    _close(server, capture_id)


def _one_probe(**kwargs):
    return _mso(scope=None, probes=(_probe(**kwargs),))


ANALOG_NO_COUPLING = pb.MsoScopeAnalogChannelConfiguration(voltage_range=1, probe_attenuation=1,
                                                           bandwidth_limit=pb.BANDWIDTH_LIMIT_20MHZ)
RATE_TEXT = "10: The requested MSO analog sample rate of {} Hz does not exactly divide the device's base rate. "
BASE = _mso(scope=((0, True, False),), probes=())
EDGE = pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING
PULSE_HIGH = pb.DIGITAL_TRIGGER_TYPE_PULSE_HIGH
LINK_HIGH = pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH

# (what, device id, MSO configuration, capture configuration, expected text or
# its start when it ends with "...")
REFUSALS = [
    ("scope channel 4", MSO, _mso(scope=((4, True, False),)), None, "10: MSO scope channel 4 is not available."),
    ("scope channel twice", MSO, _mso(scope=((2, False, True), (2, True, False))), None,
     "10: MSO scope channel 2 is configured twice."),
    ("neither part", MSO, _mso(scope=((1, False, False),)), None,
     "10: MSO scope channel 1 enables neither analog nor digital capture."),
    ("range 0", MSO, _mso(scope=((0, pb.MsoScopeAnalogChannelConfiguration(
        probe_attenuation=1, coupling=pb.COUPLING_DC, bandwidth_limit=pb.BANDWIDTH_LIMIT_20MHZ), False),)), None,
     "10: MSO scope channel 0 has invalid analog scaling."),
    ("no coupling", MSO, _mso(scope=((3, ANALOG_NO_COUPLING, True),)), None,
     "10: MSO scope channel 3 requires a coupling."),
    ("no bandwidth limit", MSO, _mso(scope=((0, pb.MsoScopeAnalogChannelConfiguration(
        voltage_range=1, probe_attenuation=1, coupling=pb.COUPLING_AC), False),)), None,
     "10: MSO scope channel 0 requires a bandwidth limit."),
    ("high below low", MSO, pb.MsoDeviceConfiguration(oscilloscope=pb.MsoOscilloscopeConfiguration(channels=[
        pb.MsoScopeChannelConfiguration(index=0, digital=pb.MsoScopeDigitalChannelConfiguration(
            threshold_high_voltage=1.0, threshold_low_voltage=1.4))])), None,
     "10: MSO scope channel 0 has invalid digital thresholds."),
    ("pulse width NaN", MSO, pb.MsoDeviceConfiguration(oscilloscope=pb.MsoOscilloscopeConfiguration(channels=[
        pb.MsoScopeChannelConfiguration(index=1, digital=pb.MsoScopeDigitalChannelConfiguration(
            minimum_pulse_width_seconds=NAN))])), None,
     "10: MSO scope channel 1 has an invalid minimum pulse width."),
    ("port 4294967295", MSO, _one_probe(port=4294967295), None,
     "10: An MSO digital probe port_index must be between 0 and 4."),
    ("port twice", MSO, _mso(scope=None, probes=(0, 0)), None,
     "10: MSO digital probe port_index 0 is configured twice."),
    ("no configuration", MSO, pb.MsoDeviceConfiguration(digital_probes=[pb.MsoDigitalProbeConfiguration(
        port_index=2)]), None, "10: MSO digital probe port_index 2 has no configuration."),
    ("threshold infinite", MSO, _one_probe(threshold=INF), None,
     "10: MSO digital probe port_index 0 has an invalid threshold."),
    ("probe channel 4", MSO, _one_probe(channels=(4,)), None,
     "10: MSO digital probe port_index 0 channel 4 is not available."),
    ("probe channel twice", MSO, _one_probe(channels=(1, 1)), None,
     "10: MSO digital probe port_index 0 channel 1 is configured twice."),
    ("probe pulse width 2e7", MSO, _one_probe(channels=(2,), widths={2: 2e7}), None,
     "10: MSO digital probe port_index 0 channel 2 has an invalid minimum pulse width."),
    ("nothing", MSO, pb.MsoDeviceConfiguration(), None, "10: At least one MSO channel must be enabled."),
    ("duration infinite", MSO, BASE, _timed(INF), "10: Capture duration must be finite and greater than zero."),
    ("pre-trigger negative", MSO, BASE, _mso_trigger(
        analog=pb.MsoAnalogTriggerConfiguration(channel=SCOPE_ANALOG_0, edge=EDGE), pre=-1.0),
     "10: MSO trigger durations must be finite and non-negative."),
    ("analog scope channel", MSO, BASE, _digital(pb.MsoChannel(scope_channel=SCOPE_ANALOG_0)),
     "10: MSO digital trigger requires a digital scope or probe channel."),
    ("minimum above maximum", MSO, BASE, _digital(SCOPE_DIGITAL_0, PULSE_HIGH, widths=(5e-6, 1e-6)),
     "10: MSO digital trigger has invalid pulse-width bounds."),
    ("no trigger type", MSO, BASE, _digital(SCOPE_DIGITAL_0, kind=0),
     "10: MSO digital trigger requires a trigger type."),
    ("linked channel without state", MSO, BASE, _digital(SCOPE_DIGITAL_0, linked=[(_probe_channel(1), 0)]),
     "10: MSO digital trigger has an invalid linked channel."),
    ("no sample rate", MSO, _mso(scope=((0, True, False),), probes=(), rate=0), _analog_edge(),
     "10: MSO analog trigger requires an enabled analog scope channel."),
    ("negative hysteresis", MSO, BASE, _analog_edge(hysteresis=-0.1), "10: MSO analog trigger has an invalid voltage."),
    ("edge unspecified", MSO, BASE, _analog_edge(edge=0), "10: MSO analog edge trigger requires an edge type."),
    ("pulse type unspecified", MSO, BASE, _analog_pulse(kind=0, minimum=1e-6),
     "10: MSO analog pulse trigger requires a pulse type."),
    ("no bound", MSO, BASE, _analog_pulse(), "10: MSO analog pulse trigger requires at least one pulse-width bound."),
    ("minimum 1e12 s", MSO, BASE, _analog_pulse(minimum=1e12),
     "10: MSO analog pulse trigger has an invalid minimum width."),
    ("maximum NaN", MSO, BASE, _analog_pulse(maximum=NAN),
     "10: MSO analog pulse trigger has an invalid maximum width."),
    ("minimum above maximum", MSO, BASE, _analog_pulse(minimum=2e-6, maximum=1e-6),
     "10: MSO analog pulse trigger has an invalid width range."),
    ("neither edge nor pulse", MSO, BASE, _mso_trigger(analog=pb.MsoAnalogTriggerConfiguration(
        channel=SCOPE_ANALOG_0)), "10: MSO analog trigger requires an edge or pulse condition."),
    ("no trigger", MSO, BASE, _mso_trigger(), "10: MSO trigger capture mode requires a digital or analog trigger."),
    ("digital capture mode", MSO, BASE, pb.CaptureConfiguration(digital_capture_mode=pb.DigitalTriggerCaptureMode()),
     "10: DigitalTriggerCaptureMode applies only to Kavro devices."),
    ("trim negative", MSO, BASE, _manual(trim=-1.0), "10: Capture trim duration must be finite and non-negative."),
    ("checks before the device id", "xyz", _mso(scope=((4, True, False),)), None,
     "10: MSO scope channel 4 is not available."),
    ("scope checks before probe checks", MSO, _mso(scope=((7, True, False),), probes=(_probe(port=9),)), None,
     "10: MSO scope channel 7 is not available."),
    ("unparsable device id", "xyz", None, None, '50: Unknown device id "xyz".'),
    ("a Kavro device", "F4243", None, None, "10: MsoDeviceConfiguration requires a Kavro MSO device."),
    ("a device that is not connected", "ABCDEF", None, None,
     "50: Device is not connected to the system. Please connect a device and try again."),
    ("a rate that does not divide the base rate", MSO, _mso(rate=30_000_000), None, RATE_TEXT.format(30_000_000) + "..."),
    ("a probe port_index 260 trigger", MSO, BASE, _digital(_probe_channel(0, port=260)),
     "10: MSO digital trigger requires a digital scope or probe channel."),
    ("a linked probe port_index 4294967295", MSO, BASE,
     _digital(SCOPE_DIGITAL_0, linked=[(_probe_channel(0, port=4294967295), LINK_HIGH)]),
     "10: MSO digital trigger has an invalid linked channel."),
    ("an analog pulse width above the device's count", MSO, BASE, _analog_pulse(minimum=200.0),
     "10: MSO analog pulse trigger has an invalid minimum width."),
]


def test_malformed_starts_are_refused_with_their_texts_and_leave_no_capture(server):
    for what, device, mso, capture, expected in REFUSALS:
        details = _refusal(lambda: _start(server, mso, capture, device))
        if expected.endswith("..."):
            assert details.startswith(expected[:-3]), (what, details)
        else:
            assert details == expected, what
    # Nothing was held, and the server is still up: the MSO starts.
    _close(server, _start(server, capture=_timed(0.05)))


def test_a_kavro_configuration_on_the_mso_is_refused(server):
    request = pb.StartCaptureRequest(device_id=MSO, kavro_device_configuration=pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=[0]), digital_sample_rate=10_000_000))
    assert _refusal(lambda: server.stub.StartCapture(request, timeout=DEADLINE)) == \
        "51: Device does not support capturing."


def test_a_missing_probe_is_refused_after_the_wait_and_leaves_no_capture(server):
    began = time.monotonic()
    details = _refusal(lambda: _start(server, _mso(probes=(_probe(port=2),)), _manual()))
    # The start waits about 15 s for the probe to appear.
    assert time.monotonic() - began >= 10
    assert details == ("51: No digital probe is connected on port_index 2. Probes can take several seconds to "
                       "appear after the device becomes ready.")
    # The session made for it is closed: the device is free.
    _close(server, _start(server, capture=_timed(0.05)))


# Several captures in one process (with the one under load, three): once,
# the captures after the first exported fewer bytes after saving and loading.
def test_saved_and_loaded_captures_export_the_same_bytes_and_take_an_analyzer(server, tmp_path):
    for attempt in range(2):
        capture_id = _record(server, _timed(0.2))
        live = dict(_exports(server, capture_id, tmp_path / "live"))
        _check_filled(live.items())
        _check_save_and_load(server, capture_id, live, tmp_path)
        settings = {"Input Channel": pb.AnalyzerSettingValue(mso_channel_value=_probe_channel(3)),
                    "Bit Rate": pb.AnalyzerSettingValue(int64_value=115200)}
        analyzer = server.stub.AddAnalyzer(pb.AddAnalyzerRequest(
            capture_id=capture_id, analyzer_name=SERIAL, analyzer_label="uart", settings=settings), timeout=DEADLINE)
        assert analyzer.analyzer_id > 0
        _close(server, capture_id)


def test_without_the_mso_an_mso_request_finds_no_device():
    path = os.environ.get("VARNEL_SERVER")
    if not path:
        pytest.skip("VARNEL_SERVER is not set: run the tests through CTest")
    with ServerProcess(path, args=["--no-usb-scan"]) as plain:
        # Only simulated Kavro devices: none is chosen without an id.
        assert _refusal(lambda: _start(plain, device="")) == \
            "50: Device is not connected to the system. Please connect a device and try again."
        assert _refusal(lambda: _start(plain, device="F4243")) == \
            "10: MsoDeviceConfiguration requires a Kavro MSO device."
