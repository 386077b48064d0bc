"""docs/simulated-devices.md's capture buffer section against a simulated
Kavro Pro 16: a 100 MB buffer, filled by a timed and by a manual capture of
analog and digital channels, holds the raw analog samples the section says
one megabyte holds; a manual capture of the heaviest analog set-up ends full
by itself in a buffer too small for its waiting data, and in the buffer the
section asks for runs on and keeps the samples it says."""

import re
import struct
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import bounds, document, section
from varnel_e2e.mso import DEADLINE, SANITIZED
from varnel_e2e.server import ServerProcess, program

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
    least, past = bounds(section(document("simulated-devices.md"), "## Capture buffer"),
                         r"a full timed capture holds the analog samples of at least (\d+)% of its buffer less the "
                         r"waiting data, and at most its buffer and (\S+) s of every channel more")
    assert past == CHECK_SECONDS
    size = BUFFER_MB * _per_megabyte()
    # The samples the buffer holds besides the waiting data.
    floor = (BUFFER_MB - WAITING_MB) * _per_megabyte()
    # What may come past the size: a check's span of every channel (a
    # timed capture keeps only the transfer each channel was writing), and
    # the export's rounding down to whole values.
    extra = CHECK_SECONDS * ANALOG_RATE * len(ANALOG) + RATIO * len(ANALOG)

    # It fills in under 2 s (3 s in a sanitizer build); digital channels and
    # the data waiting to be processed take their share of the buffer.
    began = time.monotonic()
    capture_id = _start(server, pb.CaptureConfiguration(
        buffer_size_megabytes=BUFFER_MB, timed_capture_mode=pb.TimedCaptureMode(duration_seconds=60)))
    with pytest.raises(grpc.RpcError) as filled:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    assert filled.value.details().startswith("52: The capture buffer filled before the capture finished.")
    fill = time.monotonic() - began
    held, _ = _held(server, capture_id, tmp_path / "timed")
    assert least / 100 * floor <= held <= size + extra, (held, size)

    # Twice the time the buffer took to fill, here and now (a loaded machine
    # slows the simulated device down): it has dropped its oldest data at
    # least once and keeps from 90% of it, less the waiting data.
    capture_id = _start(server, pb.CaptureConfiguration(buffer_size_megabytes=BUFFER_MB,
                                                        manual_capture_mode=pb.ManualCaptureMode()))
    time.sleep(max(8 if SANITIZED else 4, 2 * fill))
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    held, first = _held(server, capture_id, tmp_path / "manual")
    assert first > 0.5, "the manual capture kept its oldest data"
    assert 0.8 * floor <= held <= size + extra, (held, size)


# The heaviest analog set-up of the Pro 16: it leaves the most device data
# waiting to be processed.
HEAVIEST_ANALOG = tuple(range(16))
HEAVIEST_RATE = 12_500_000


def _manual_figures():
    text = " ".join(section(document("simulated-devices.md"), "## Capture buffer").split())
    waiting = int(re.search(r"leave up to about (\d+) MB waiting", text).group(1))
    ends = int(re.search(r"a manual capture of them into (\d+) MB or less may end so", text).group(1))
    needs = int(re.search(r"Give a manual capture of these set-ups a buffer of at least (\d+) MB", text).group(1))
    kept = re.search(r"holds the analog samples of at least (\d+)% of its buffer less (\d+) MB", text).groups()
    assert "analog channels 0 to 15 at 12.5 MHz" in text
    assert ends == waiting and int(kept[1]) == waiting
    return waiting, needs, int(kept[0]) / 100


def _start_heaviest(server, megabytes):
    kavro = pb.KavroDeviceConfiguration(kavro_channels=pb.KavroChannels(analog_channels=list(HEAVIEST_ANALOG)),
                                        analog_sample_rate=HEAVIEST_RATE)
    return server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=PRO_16, kavro_device_configuration=kavro, capture_configuration=pb.CaptureConfiguration(
            buffer_size_megabytes=megabytes, manual_capture_mode=pb.ManualCaptureMode())),
        timeout=DEADLINE).capture_info.capture_id


def test_a_manual_capture_ends_full_only_when_its_buffer_cannot_take_the_waiting_data(server, tmp_path):
    """Analog channels 0 to 15 at 12.5 MHz, twice: into 1 MB the capture ends
    by itself with the full-buffer error; into the buffer the page asks for
    it runs on until stopped and holds the samples the page says."""
    waiting, needs, kept = _manual_figures()
    for attempt in range(2):
        capture_id = _start_heaviest(server, 1)
        with pytest.raises(grpc.RpcError) as filled:
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        assert filled.value.details().startswith("52: The capture buffer filled before the capture finished."), \
            attempt
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        if SANITIZED:
            # A sanitizer build cannot process these rates as fast as the
            # device sends them: the waiting data grows past any buffer.
            continue

        capture_id = _start_heaviest(server, needs)
        with pytest.raises(grpc.RpcError) as running:
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=2.0)
        assert running.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED, running.value.details()
        server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        held = 0
        for channel in HEAVIEST_ANALOG:
            directory = tmp_path / f"{attempt}-{channel}"
            server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                capture_id=capture_id, directory=str(directory), analog_downsample_ratio=RATIO,
                kavro_channels=pb.KavroChannels(analog_channels=[channel])), timeout=DEADLINE)
            begin, _, ratio, count = struct.unpack("<dqqQ", (directory / f"analog_{channel}.bin").read_bytes()[16:48])
            assert begin > 0.5, (attempt, channel, "the manual capture kept its oldest data")
            held += count * ratio
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        size = needs * _per_megabyte()
        extra = CHECK_SECONDS * HEAVIEST_RATE * len(HEAVIEST_ANALOG)
        assert (kept * needs - waiting) * _per_megabyte() <= held <= size + extra, (attempt, held, size)
