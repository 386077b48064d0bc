"""The simulated Kavro Pro 16 keeps the clock: a timed capture's WaitCapture
returns no earlier than its duration after StartCapture was called, and on
an idle machine about one transfer later at most; no capture holds a sample
from a time the clock had not reached when the call that ended it returned,
and on an idle machine a manual capture's data ends up to one transfer
before its stop. Times are taken on the client, around the calls; the
samples' times are mapped onto the wall clock through the capture start
that the saved package records."""

import json
import struct
import time
import zipfile

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.build import in_this_build
from varnel_e2e.load import IDLE_SHARE, IdleShare
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
PRO_16 = "F4241"
DIGITAL, ANALOG = (0, 1), (0, 1)
DIGITAL_RATE, ANALOG_RATE = 6_250_000, 781_250
# A device transfer carries 33.5 ms of data at these rates.
TRANSFER_SECONDS = 0.0336
# What the server takes to hand a transfer on to the capture, and the calls
# around it: on an idle machine a manual capture's data ends at most one
# transfer and this before the stop.
HANDED_ON = in_this_build(0.015)
# ... and on a busy one, whose driver thread waits for a core before it
# hands on the last transfer, at most one transfer and this.
HANDED_ON_BUSY = in_this_build(0.1)
# "About one transfer" after a timed capture's duration: its last transfer,
# which ends at or after the duration, and half a transfer for the calls.
ABOUT_ONE_TRANSFER = in_this_build(1.5 * TRANSFER_SECONDS)


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _start(server, capture):
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=list(DIGITAL), analog_channels=list(ANALOG)),
        digital_sample_rate=DIGITAL_RATE, analog_sample_rate=ANALOG_RATE)
    request = pb.StartCaptureRequest(device_id=PRO_16, kavro_device_configuration=kavro,
                                     capture_configuration=capture)
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


def _zero_time(server, capture_id, directory):
    """The capture's zero time as seconds since 1970, from its package."""
    path = directory / "capture.kvr"
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    with zipfile.ZipFile(path) as package:
        data = json.loads(package.read("meta.json"))["data"]
    start = data["captureStartTime"]
    zero = (start["unixTimeMilliseconds"] + start["fractionalMilliseconds"]) / 1000.0
    trigger = data.get("digitalTriggerTime", -1)
    return zero + trigger if trigger >= 0 else zero


def _last_samples(server, capture_id, directory):
    """Per channel, the time of its last sample in seconds from the zero
    time, each channel exported on its own with every sample."""
    last = {}
    for channel in ANALOG:
        target = directory / f"analog_{channel}"
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
            kavro_channels=pb.KavroChannels(analog_channels=[channel])), timeout=DEADLINE)
        header = (target / f"analog_{channel}.bin").read_bytes()[:48]
        begin, rate, ratio, count = struct.unpack("<dqqQ", header[16:48])
        assert (rate, ratio) == (ANALOG_RATE, 1) and count > 0
        last[f"analog {channel}"] = begin + (count - 1) / rate
    for channel in DIGITAL:
        target = directory / f"digital_{channel}"
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
            kavro_channels=pb.KavroChannels(digital_channels=[channel])), timeout=DEADLINE)
        data = (target / f"digital_{channel}.bin").read_bytes()
        (version,) = struct.unpack("<i", data[8:12])
        assert version == 0
        # One chunk; its end is where the recorded data ends, one sample
        # after the last one.
        _, _, end = struct.unpack("<idd", data[16:36])
        last[f"digital {channel}"] = end - 1.0 / DIGITAL_RATE
    return last


def _close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


@pytest.mark.parametrize("durations", [[0.05] * 5 + [0.2] * 3], ids=["0.05s x5, 0.2s x3"])
def test_a_timed_capture_ends_no_earlier_than_its_duration(server, tmp_path, durations):
    for index, duration in enumerate(durations):
        with IdleShare() as measured:
            called = time.monotonic()
            capture_id = _start(server, pb.CaptureConfiguration(
                timed_capture_mode=pb.TimedCaptureMode(duration_seconds=duration)))
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            returned, wall = time.monotonic(), time.time()
        assert returned - called >= duration, (index, duration, returned - called)
        # A busy machine delays the answer by as long as the server waits
        # for a core.
        if measured.share >= IDLE_SHARE:
            assert returned - called <= duration + ABOUT_ONE_TRANSFER, (index, duration, returned - called,
                                                                        measured.share)

        # It holds its whole duration on every channel, all of it from
        # before WaitCapture returned.
        directory = tmp_path / f"timed_{index}"
        zero = _zero_time(server, capture_id, directory)
        for name, last in _last_samples(server, capture_id, directory).items():
            assert duration - 2.0 / ANALOG_RATE <= last < duration, (index, name, last)
            assert zero + last <= wall, (index, name, zero + last - wall)
        _close(server, capture_id)


def test_a_manual_capture_holds_no_sample_from_after_its_stop(server, tmp_path):
    for index in range(3):
        with IdleShare() as measured:
            capture_id = _start(server, pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode()))
            time.sleep(0.3)
            stopping = time.time()
            server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            stopped = time.time()
        handed_on = HANDED_ON if measured.share >= IDLE_SHARE else HANDED_ON_BUSY

        directory = tmp_path / f"manual_{index}"
        zero = _zero_time(server, capture_id, directory)
        for name, last in _last_samples(server, capture_id, directory).items():
            assert zero + last <= stopped, (index, name, zero + last - stopped)
            # Recorded up to the last transfer before the stop.
            assert zero + last >= stopping - TRANSFER_SECONDS - handed_on, (index, name, stopping - zero - last,
                                                                             measured.share)
        _close(server, capture_id)
