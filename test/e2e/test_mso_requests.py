"""Requests the MSO test server must refuse and survive, end to end on its
simulated MSO "F424C" (a digital probe on port_index 0): digital triggers the
trigger search cannot run, trigger windows longer than any count of samples,
capture packages that name channels the MSO lacks; and how fast the server
shuts down with a client connected, idle and with every core busy."""

import contextlib
import json
import os
import re
import signal
import time
import zipfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.build import SANITIZED
from varnel_e2e.load import every_core_busy
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
MSO = "F424C"
HIGH = pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH
LOW = pb.DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_LOW


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_MSO_TEST_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _probe_channel(index):
    return pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=index))


SCOPE_DIGITAL_0 = pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))
SCOPE_ANALOG_0 = pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)


def _mso():
    """Scope channel 0 analog (10 V, DC) and digital, probe channels 0 to 3 at 1.25 V."""
    return pb.MsoDeviceConfiguration(
        oscilloscope=pb.MsoOscilloscopeConfiguration(analog_sample_rate=25_000_000, channels=[
            pb.MsoScopeChannelConfiguration(
                index=0,
                analog=pb.MsoScopeAnalogChannelConfiguration(voltage_range=10.0, probe_attenuation=1.0,
                                                             coupling=pb.COUPLING_DC,
                                                             bandwidth_limit=pb.BANDWIDTH_LIMIT_350MHZ),
                digital=pb.MsoScopeDigitalChannelConfiguration(threshold_high_voltage=0.1,
                                                               threshold_low_voltage=-0.1))]),
        digital_probes=[pb.MsoDigitalProbeConfiguration(
            port_index=0, configuration=pb.MsoSingleEndedDigitalProbeConfiguration(
                threshold_voltage=1.25,
                channels=[pb.MsoDigitalProbeChannelConfiguration(index=i) for i in range(4)]))])


def _digital(channel, linked=(), pre=0.001, post=0.01):
    return pb.CaptureConfiguration(mso_trigger_capture_mode=pb.MsoTriggerCaptureMode(
        pre_trigger_seconds=pre, post_trigger_seconds=post,
        digital=pb.MsoDigitalTriggerConfiguration(
            trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING, trigger_channel=channel,
            linked_channels=[pb.MsoDigitalTriggerLinkedChannel(channel=c, state=s) for c, s in linked])))


def _analog(pre, post):
    return pb.CaptureConfiguration(mso_trigger_capture_mode=pb.MsoTriggerCaptureMode(
        pre_trigger_seconds=pre, post_trigger_seconds=post,
        analog=pb.MsoAnalogTriggerConfiguration(channel=SCOPE_ANALOG_0, threshold_voltage=0.5,
                                                hysteresis_voltage=0.1,
                                                edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)))


def _timed(duration):
    return pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=duration))


def _start(server, capture):
    request = pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=_mso(), capture_configuration=capture)
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


def _wait(server, capture_id):
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _answers(server):
    """The server is up: it lists the MSO, and a timed capture of it ends."""
    devices = server.stub.GetDevices(pb.GetDevicesRequest(), timeout=DEADLINE).devices
    assert MSO in [device.device_id for device in devices]
    capture_id = _start(server, _timed(0.05))
    _wait(server, capture_id)
    _close(server, capture_id)


LISTED_TWICE = r"10: Condition channel DataId\(.+/digital/1\) is listed more than once"
# (what, capture, the refusal's text as a regular expression)
REFUSED = [
    ("probe channel 1 linked high and high", _digital(_probe_channel(0), [(_probe_channel(1), HIGH)] * 2),
     LISTED_TWICE),
    ("probe channel 1 linked high and low",
     _digital(_probe_channel(0), [(_probe_channel(1), HIGH), (_probe_channel(1), LOW)]), LISTED_TWICE),
    ("the trigger channel linked", _digital(_probe_channel(0), [(_probe_channel(2), LOW), (_probe_channel(0), HIGH)]),
     re.escape("10: The primary trigger channel cannot also be used as a condition channel")),
    ("the scope trigger channel linked", _digital(SCOPE_DIGITAL_0, [(SCOPE_DIGITAL_0, LOW)]),
     re.escape("10: The primary trigger channel cannot also be used as a condition channel")),
    # More samples than an int64 holds: refused by the check of the window
    # in the request's words, never rounded out of range.
    ("a pre-trigger time of 1e300 s", _analog(1e300, 0.01),
     re.escape("10: The MSO trigger window of pre_trigger_seconds 1e+300 and post_trigger_seconds 0.01 holds more "
               "than the 1048559616 samples (41.94238464 s) this device records around a trigger at 25000000 Hz.")),
    ("a post-trigger time of 1e300 s", _analog(0.001, 1e300),
     re.escape("10: The MSO trigger window of pre_trigger_seconds 0.001 and post_trigger_seconds 1e+300 holds more "
               "than the 1048559616 samples (41.94238464 s) this device records around a trigger at 25000000 Hz.")),
]


def test_triggers_that_cannot_run_are_refused_and_the_server_goes_on(server):
    for _ in range(2):
        for what, capture, expected in REFUSED:
            details = _refusal(lambda: _start(server, capture))
            assert re.fullmatch(expected, details), (what, details)
        # Refused before anything started: the device is free.
        _answers(server)
        # Linked channels that name other channels still trigger. Every probe
        # line carries the same square wave, so only equal states can meet.
        capture_id = _start(server, _digital(SCOPE_DIGITAL_0, [(_probe_channel(1), HIGH), (_probe_channel(2), HIGH)]))
        _wait(server, capture_id)
        _close(server, capture_id)


def _edited_package(source, target, edit):
    """A copy of the package `source` whose meta.json is edited by `edit`."""
    with zipfile.ZipFile(source) as package:
        entries = [(info.filename, package.read(info.filename)) for info in package.infolist()]
    with zipfile.ZipFile(target, "w") as package:
        for name, data in entries:
            if name == "meta.json":
                document = json.loads(data)
                edit(document["binData"])
                data = json.dumps(document)
            package.writestr(name, data)
    return target


def _set(instrument_port, instrument_channel, kind, member, value):
    """Sets `member` of the binData entry of the given channel."""
    def edit(bin_data):
        for entry in bin_data:
            if (entry.get("instrumentPort"), entry.get("instrumentChannel"), entry.get("type")) == \
                    (instrument_port, instrument_channel, kind):
                entry[member] = value
                return
        raise AssertionError(f"no entry for {instrument_port}/{instrument_channel}/{kind}: {bin_data}")
    return edit


LACKS = 'which its device does not have.'
# (what, edit of binData, the refusal's text)
DAMAGED = [
    ("scope digital channel 4", _set(0, 0, "Digital", "instrumentChannel", 4),
     f'10: The capture holds channel "scope-digital-4", {LACKS}'),
    ("scope analog channel 8", _set(0, 0, "Analog", "instrumentChannel", 8),
     f'10: The capture holds channel "scope-analog-8", {LACKS}'),
    ("probe channel 4", _set(1, 3, "Digital", "instrumentChannel", 4), f'10: The capture holds channel "probe-1-4", {LACKS}'),
    ("probe port 6", _set(1, 0, "Digital", "instrumentPort", 6), f'10: The capture holds channel "probe-6-0", {LACKS}'),
    ("instrument type Foo", _set(0, 0, "Analog", "instrumentType", "Foo"),
     "10: The capture holds a channel its device cannot have."),
    ("a probe's type on a scope channel", _set(0, 0, "Digital", "instrumentType", "LogicAnalyzer"),
     "10: The capture holds a channel its device cannot have."),
]


def test_packages_naming_channels_the_mso_lacks_are_refused_whole(server, tmp_path):
    capture_id = _start(server, _timed(0.1))
    _wait(server, capture_id)
    saved = tmp_path / "mso.kvc"
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(saved)), timeout=DEADLINE)
    _close(server, capture_id)

    for _ in range(2):
        for what, edit, expected in DAMAGED:
            damaged = _edited_package(saved, tmp_path / "damaged.kvc", edit)
            details = _refusal(lambda: server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(damaged)),
                                                               timeout=DEADLINE))
            assert details == expected, what
        # The package as saved still loads, and its channels export as they
        # are named.
        loaded = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(saved)),
                                         timeout=DEADLINE).capture_info.capture_id
        target = tmp_path / f"export-{loaded}"
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=loaded, directory=str(target), analog_downsample_ratio=1), timeout=DEADLINE)
        assert sorted(os.listdir(target)) == \
            ["analog_0.bin", "digital_0.bin"] + [f"digital_1_{i}.bin" for i in range(4)]
        _close(server, loaded)
        _answers(server)


# A client stays connected, as a user's script would; the shutdown ends in a
# fraction of a second when idle, within 2 s with every core busy. Sanitizer
# builds take seconds to shut down: there only the clean exit is checked.
@pytest.mark.parametrize("busy,bound", [(False, 1.0), (True, 2.0)], ids=["idle", "every core busy"])
def test_sigterm_shuts_the_server_down_promptly_with_a_client_connected(busy, bound):
    with ServerProcess(program("VARNEL_MSO_TEST_SERVER"), args=["--no-usb-scan"]) as running:
        running.stub.GetDevices(pb.GetDevicesRequest(include_simulation_devices=True), timeout=DEADLINE)
        # The server idles with the client connected: a connection that has
        # been idle for a moment held gRPC's own shutdown until its deadline.
        time.sleep(1.0)
        with every_core_busy() if busy else contextlib.nullcontext():
            began = time.monotonic()
            running.process.send_signal(signal.SIGTERM)
            assert running.process.wait(timeout=DEADLINE) == 0
            took = time.monotonic() - began
        assert "Shutting down." in running.lines()
        if not SANITIZED:
            assert took < bound, took
