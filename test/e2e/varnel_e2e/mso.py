"""What the MSO end-to-end tests share: the test server's simulated MSO
"F424C" with its probe on port_index 0, one configuration of scope and probe
channels, the trigger captures, and readers of what they export."""

import contextlib
import json
import os
import re
import shutil
import time
import zipfile

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.build import SANITIZED, in_this_build
from varnel_e2e.exports import absolute_seconds, digital_chunks_of, waveform_records_of
from varnel_e2e.server import ServerProcess, program

MSO = "F424C"
# Bounds on answers that come by themselves: far above their usual tenth of
# a second, for a loaded machine.
DEADLINE = in_this_build(60)
RATE = 25_000_000
PRE, POST = 0.01, 0.02
# The text of error 52, a timed or trigger capture's full buffer.
FULL_BUFFER = ("The capture buffer filled before the capture finished. The partial capture is still available to "
               "export or save; reduce the sample rates or capture duration, or increase the capture buffer size.")
# A few sample periods of the slowest recorded stream, and the rounding of
# the times in the files.
SLACK = 1e-6


def wait_for_probe(server):
    """Until F424C lists its probe port: the probe appears a while after the
    device is ready."""
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        devices = server.stub.GetDevices(pb.GetDevicesRequest(include_simulation_devices=True),
                                         timeout=DEADLINE).devices
        if any(d.device_id == MSO and d.mso_device_info.connected_probe_ports for d in devices):
            return
        time.sleep(0.1)
    pytest.fail("F424C did not list its probe port")


def mso_configuration(rate=RATE):
    """Scope channel 0 (10 V, DC, 350 MHz, digital thresholds 1.6/0.9 V) and
    2 (centre 1 V, 4 V, AC, 20 MHz) analog at `rate`, probe channels 0 to 3
    at 1.25 V."""
    channels = [
        pb.MsoScopeChannelConfiguration(
            index=0,
            analog=pb.MsoScopeAnalogChannelConfiguration(voltage_range=10.0, probe_attenuation=1.0,
                                                         coupling=pb.COUPLING_DC,
                                                         bandwidth_limit=pb.BANDWIDTH_LIMIT_350MHZ),
            digital=pb.MsoScopeDigitalChannelConfiguration(threshold_high_voltage=1.6, threshold_low_voltage=0.9)),
        pb.MsoScopeChannelConfiguration(
            index=2,
            analog=pb.MsoScopeAnalogChannelConfiguration(voltage_range=4.0, center_voltage=1.0, probe_attenuation=1.0,
                                                         coupling=pb.COUPLING_AC,
                                                         bandwidth_limit=pb.BANDWIDTH_LIMIT_20MHZ)),
    ]
    probe = pb.MsoDigitalProbeConfiguration(port_index=0, configuration=pb.MsoSingleEndedDigitalProbeConfiguration(
        threshold_voltage=1.25, channels=[pb.MsoDigitalProbeChannelConfiguration(index=c) for c in range(4)]))
    return pb.MsoDeviceConfiguration(
        oscilloscope=pb.MsoOscilloscopeConfiguration(channels=channels, analog_sample_rate=rate),
        digital_probes=[probe])


def scope_analog_configuration(rate, analog=(0,), probes=False, digital=()):
    """The scope's analog channels `analog` (centre 0 V, range 2 V, DC,
    350 MHz, attenuation 1: the simulated 1 kHz, 1 V sine) at `rate`, its
    digital channels `digital` (thresholds 0.6/0.4 V), with `probes` the
    probe's channels 0 to 3 at 1.25 V."""
    channels = []
    for i in sorted(set(analog) | set(digital)):
        channel = pb.MsoScopeChannelConfiguration(index=i)
        if i in analog:
            channel.analog.CopyFrom(pb.MsoScopeAnalogChannelConfiguration(
                center_voltage=0.0, voltage_range=2.0, probe_attenuation=1.0, coupling=pb.COUPLING_DC,
                bandwidth_limit=pb.BANDWIDTH_LIMIT_350MHZ))
        if i in digital:
            channel.digital.CopyFrom(pb.MsoScopeDigitalChannelConfiguration(
                threshold_high_voltage=0.6, threshold_low_voltage=0.4))
        channels.append(channel)
    scope = pb.MsoOscilloscopeConfiguration(analog_sample_rate=rate, channels=channels)
    configuration = pb.MsoDeviceConfiguration(oscilloscope=scope)
    if probes:
        configuration.digital_probes.append(pb.MsoDigitalProbeConfiguration(
            port_index=0, configuration=pb.MsoSingleEndedDigitalProbeConfiguration(
                threshold_voltage=1.25, channels=[pb.MsoDigitalProbeChannelConfiguration(index=c) for c in range(4)])))
    return configuration


# Every channel of mso_configuration with its binary export file.
RECORDED = [
    (pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)), "analog_0.bin"),
    (pb.MsoChannel(scope_channel=pb.ScopeChannel(index=2, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)), "analog_2.bin"),
    (pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL)), "digital_0.bin"),
] + [(pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=c)), f"digital_1_{c}.bin")
     for c in range(4)]


def trigger_capture(analog=None, digital=None, pre=PRE, post=POST):
    mode = pb.MsoTriggerCaptureMode(pre_trigger_seconds=pre, post_trigger_seconds=post)
    if analog is not None:
        mode.analog.CopyFrom(analog)
    if digital is not None:
        mode.digital.CopyFrom(digital)
    return pb.CaptureConfiguration(mso_trigger_capture_mode=mode)


SCOPE_ANALOG_0 = pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)
ANALOG_EDGE = trigger_capture(analog=pb.MsoAnalogTriggerConfiguration(
    channel=SCOPE_ANALOG_0, threshold_voltage=0.0, edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING))
ANALOG_PULSE = trigger_capture(analog=pb.MsoAnalogTriggerConfiguration(
    channel=SCOPE_ANALOG_0, threshold_voltage=0.2,
    pulse=pb.MsoAnalogTriggerPulse(pulse_type=pb.MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE, minimum_width_seconds=1e-6)))
PROBE_EDGE = trigger_capture(digital=pb.MsoDigitalTriggerConfiguration(
    trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING,
    trigger_channel=pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=0))))


def record(server, capture):
    """Starts a capture and returns its id once it has ended by itself."""
    capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=MSO, mso_device_configuration=mso_configuration(), capture_configuration=capture),
        timeout=DEADLINE).capture_info.capture_id
    try:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    except Exception:
        close(server, capture_id)
        raise
    return capture_id


def close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def trigger_seconds(server, capture_id, path):
    """The trigger's time after the capture's start, as the saved package
    records it."""
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    with zipfile.ZipFile(path) as package:
        meta = json.loads(package.read("meta.json"))
    path.unlink()
    return meta["data"]["digitalTriggerTime"]


def each_channel_binary(server, capture_id, directory, deadline=DEADLINE, channels=None):
    """Yields (file name, bytes) of the binary export of every recorded
    channel (or of every (channel, file name) of `channels`). Channels are exported one by one: an export of several covers
    only the time they all share, and a trigger capture's waveform may end
    before the digital streams begin."""
    for channel, name in RECORDED if channels is None else channels:
        target = directory / name.removesuffix(".bin")
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
            mso_channels=pb.MsoChannels(channels=[channel])), timeout=deadline)
        assert os.listdir(target) == [name]
        data = (target / name).read_bytes()
        # An analog file takes 20 MB per waveform.
        shutil.rmtree(target)
        yield name, data


def channel_spans(server, capture_id, directory):
    """(file name, first begin, last end) of every recorded channel, in
    seconds from the trigger."""
    spans = []
    for name, data in each_channel_binary(server, capture_id, directory):
        if name.startswith("analog"):
            waveforms = waveform_records_of(data)
            assert len(waveforms) == 1, name
            begin, trigger, rate, _, samples = waveforms[0]
            assert abs(trigger) <= SLACK, (name, trigger)
            spans.append((name, begin, begin + samples / rate))
        else:
            chunks = digital_chunks_of(data)
            assert chunks, name
            spans.append((name, chunks[0][2], chunks[-1][3]))
    return spans


@contextlib.contextmanager
def mso_server(prefix=()):
    """The test server, started through the command `prefix` when one is
    given (e.g. taskset), answering once F424C lists its probe."""
    running = ServerProcess(program("VARNEL_MSO_TEST_SERVER"), args=["--no-usb-scan"], prefix=prefix)
    running.start()
    try:
        wait_for_probe(running)
        yield running
    finally:
        running.stop()


@pytest.fixture(scope="module")
def server():
    """The test server of a test file (which imports this fixture)."""
    with mso_server() as running:
        yield running


# The analog CSV files at the full rate are tens of MB a capture; every
# tenth sample shows the same times.
CSV_RATIO = 10


def exports(server, capture_id, directory):
    """{relative path: bytes} of the raw CSV (relative and ISO 8601 times)
    and binary exports of every channel."""
    requests = {
        "csv": lambda target: server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
            capture_id=capture_id, directory=target, analog_downsample_ratio=CSV_RATIO,
            mso_channels=pb.MsoChannels()), timeout=DEADLINE),
        "iso": lambda target: server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
            capture_id=capture_id, directory=target, analog_downsample_ratio=CSV_RATIO, iso8601_timestamp=True,
            mso_channels=pb.MsoChannels()), timeout=DEADLINE),
        "bin": lambda target: server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=target, analog_downsample_ratio=1,
            mso_channels=pb.MsoChannels()), timeout=DEADLINE),
    }
    files = {}
    for kind, export in requests.items():
        target = directory / kind
        export(str(target))
        for name in sorted(os.listdir(target)):
            files[f"{kind}/{name}"] = (target / name).read_bytes()
            (target / name).unlink()
    return files


def check_saved_and_loaded(server, capture, repeats, directory):
    """Yields the rows of the live digital CSV of each of `repeats`
    captures, each saved, loaded and exported again: every file byte for
    byte."""
    for attempt in range(repeats):
        attempt_directory = directory / str(attempt)
        capture_id = record(server, capture)
        live = exports(server, capture_id, attempt_directory / "live")
        assert sorted(live) == sorted(
            [f"{kind}/{name}" for kind in ("csv", "iso") for name in ("analog.csv", "digital.csv")] +
            [f"bin/{name}" for name in ("analog_0.bin", "analog_2.bin", "digital_0.bin")] +
            [f"bin/digital_1_{c}.bin" for c in range(4)])
        path = attempt_directory / "capture.kvc"
        server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
        close(server, capture_id)
        loaded_id = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)),
                                            timeout=DEADLINE).capture_info.capture_id
        loaded = exports(server, loaded_id, attempt_directory / "loaded")
        close(server, loaded_id)
        assert sorted(loaded) == sorted(live)
        for name, data in live.items():
            assert loaded[name] == data, (attempt, name)
        # Times count from the trigger, and none is a negative zero.
        rows = live["csv/digital.csv"].decode().splitlines()
        assert not any(row.startswith("-0.000000000,") for row in rows)
        yield rows


def zero_time(server, capture_id, target, channel, begin):
    """The capture's zero time in seconds since the epoch, from the ISO time
    of the first sample of `channel` (analog, or digital: its first row),
    which lies `begin` seconds after it."""
    server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=1_000_000, iso8601_timestamp=True,
        mso_channels=pb.MsoChannels(channels=[channel])), timeout=DEADLINE)
    (name,) = [path.name for path in target.iterdir()]
    rows = (target / name).read_text().splitlines()
    header = rows[0].split(",")
    assert "Time [s]" in header, (name, rows[0])
    return absolute_seconds(rows[1].split(",")[header.index("Time [s]")]) - begin


# What the server logs when the last step (a simulated MSO's) or transfer
# (a simulated Kavro's) before a stop ends short of the stop: its simulation
# could not keep the clock (a loaded machine).
_STOP_LAG = re.compile(r"last (?:step|transfer) before a stop ended behind the clock by ([0-9.]+) s")


def stop_lag(lines):
    """The seconds the last steps or transfers of one stop ended behind the
    clock, in the server's log `lines` of that capture, added up (the probe's
    step goes no further than the scope's); 0 when none did. The capture's
    channels then end that much before the stop, as
    docs/simulated-devices.md says."""
    return sum(float(found.group(1)) for line in lines for found in [_STOP_LAG.search(line)] if found)


def export_alone(server, capture_id, channel, target, ratio=1):
    """The binary export of one channel alone into `target`, at `ratio`:
    its file's path."""
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=ratio,
        mso_channels=pb.MsoChannels(channels=[channel])), timeout=DEADLINE)
    (path,) = target.iterdir()
    return path


def lines_through_stop(server, said):
    """The server's lines from line `said` on, through its line on the
    outcome of the StopCapture after it: the stop's own lines, its lag line
    among them, come before that outcome."""
    return server.lines_through_answer(said, "StopCapture", DEADLINE)
