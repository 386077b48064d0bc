"""docs/simulated-devices.md's capture buffer section against a simulated
Kavro Pro 16: a 100 MB buffer, filled by a timed and by a manual capture of
analog and digital channels, holds the raw analog samples the section says
one megabyte holds."""

import re
import struct
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import document, section
from varnel_e2e.mso import SANITIZED
from varnel_e2e.server import ServerProcess, program

DEADLINE = 120 if SANITIZED else 60
PRO_16 = "F4241"
# A sanitizer build fills a smaller buffer, of which the device data waiting
# to be processed, which the buffer counts too, may take a quarter.
BUFFER_MB = 20 if SANITIZED else 100
WAITING_MB = 5 if SANITIZED else 0
ANALOG = (0, 1)
# The rates: a sanitizer build keeps up with the device's slowest pair
# only, and fills its smaller buffer in about 3 s.
DIGITAL_RATE = 6_250_000 if SANITIZED else 500_000_000
ANALOG_RATE = 1_562_500 if SANITIZED else 12_500_000
CHECK_SECONDS = 0.1
# Every export averages this many samples into one value: the file tells
# the count without holding every sample.
RATIO = 1000


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _per_megabyte():
    text = section(document("simulated-devices.md"), "## Capture buffer")
    match = re.search(r"one megabyte \(1,048,576 bytes\) holds ([\d,]+) samples", text)
    assert match, text
    return int(match.group(1).replace(",", ""))


def _start(server, capture):
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=[0, 1], analog_channels=list(ANALOG)),
        digital_sample_rate=DIGITAL_RATE, analog_sample_rate=ANALOG_RATE)
    request = pb.StartCaptureRequest(device_id=PRO_16, kavro_device_configuration=kavro,
                                     capture_configuration=capture)
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


def _held(server, capture_id, directory):
    """The analog samples the capture holds, summed over its channels, and
    the time of its first one."""
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=RATIO,
        kavro_channels=pb.KavroChannels(analog_channels=list(ANALOG))), timeout=DEADLINE)
    total, first = 0, None
    for channel in ANALOG:
        header = (directory / f"analog_{channel}.bin").read_bytes()[:48]
        begin, _, ratio, count = struct.unpack("<dqqQ", header[16:48])
        assert ratio == RATIO
        total += count * ratio
        first = begin if first is None else min(first, begin)
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return total, first


def test_a_full_buffer_holds_what_its_size_says(server, tmp_path):
    size = BUFFER_MB * _per_megabyte()
    # The samples the buffer holds besides the waiting data.
    floor = (BUFFER_MB - WAITING_MB) * _per_megabyte()
    # What may come past the size: a check's span of every channel (a
    # timed capture keeps only the transfer each channel was writing), and
    # the export's rounding down to whole values.
    extra = CHECK_SECONDS * ANALOG_RATE * len(ANALOG) + RATIO * len(ANALOG)

    # It fills in under 2 s (3 s in a sanitizer build); digital channels and
    # the data waiting to be processed take their share of the buffer.
    capture_id = _start(server, pb.CaptureConfiguration(
        buffer_size_megabytes=BUFFER_MB, timed_capture_mode=pb.TimedCaptureMode(duration_seconds=60)))
    with pytest.raises(grpc.RpcError) as filled:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    assert filled.value.details().startswith("52: The capture buffer filled before the capture finished.")
    held, _ = _held(server, capture_id, tmp_path / "timed")
    assert 0.9 * floor <= held <= size + extra, (held, size)

    # Twice the time the buffer takes to fill: it has dropped its oldest
    # data at least once and keeps from 90% of it, less the waiting data.
    capture_id = _start(server, pb.CaptureConfiguration(buffer_size_megabytes=BUFFER_MB,
                                                        manual_capture_mode=pb.ManualCaptureMode()))
    time.sleep(8 if SANITIZED else 4)
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    held, first = _held(server, capture_id, tmp_path / "manual")
    assert first > 0.5, "the manual capture kept its oldest data"
    assert 0.8 * floor <= held <= size + extra, (held, size)
