"""A manual capture's memory follows its buffer: once its buffer has filled,
the server's resident memory (VmRSS) stays where it is however long the
capture runs. A Kavro Pro 16 capture of its sixteen digital channels at
1 MHz into 1 MB, whose buffer fills within its first 20 s (stopped then,
every channel has dropped its oldest data), grows by at most 2 MB between
its 60th and its 300th second, and it still delivers the newest seconds of
every channel when it stops.

Once, each trim of such a capture gave back only the system pages that the
data it dropped filled whole, never the page the trim before had cut into:
its sixteen channels drop a few KB each at a trim, and nearly every page
they filled stayed in memory, 0.05 MB/s without end (62.5 MB at 60 s,
68.4 MB at 180 s, 70.6 MB at 300 s, 99.1 MB at 900 s)."""

import os
import re
import struct
import time

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.build import SANITIZER, in_this_build
from varnel_e2e.documents import bounds, document, section
from varnel_e2e.mso import DEADLINE
from varnel_e2e.server import ServerProcess, program, vm_rss_megabytes


PRO_16 = "F4241"
CHANNELS = list(range(16))
RATE = 1_000_000
BUFFER_MB = 1
# The seconds of the capture between which its memory is compared, and
# what it may grow by in between: the page's figures. A sanitizer build
# compares its 60th and 180th seconds: a run of its suite on six cores holds
# no test over 300 s.
MOST_GROWTH_MB, FROM, TO = bounds(section(document("simulated-devices.md"), "## Capture buffer"),
                                  r"grows the server's resident memory by at most (\S+) MB between its (\d+)th and "
                                  r"its (\d+)th second")
(FILLS_WITHIN,) = bounds(section(document("simulated-devices.md"), "## Capture buffer"),
                         r"into 1 MB, whose buffer fills within its first (\d+) s, grows")
FROM, TO = int(FROM), 180 if SANITIZER else int(TO)
TRIM = re.compile(r"Manual capture (\d+) past its buffer")


def _server_environment():
    """The address sanitizer holds freed blocks back, 256 MB of them by
    default: through this capture its VmRSS grew by 0.47 MB/s for as long as
    that took. Held to 4 MB, blocks freed shortly before are still caught,
    and its VmRSS stays (252.4 MB at 60 s, 253.4 MB at 180 s, 253.3 MB at
    300 s)."""
    if SANITIZER != "address":
        return {}
    options = [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4", "thread_local_quarantine_size_kb=256"]
    return {"ASAN_OPTIONS": ":".join(option for option in options if option)}


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"], env=_server_environment()) as running:
        yield running


def _trims(server, capture_id):
    return sum(1 for match in map(TRIM.search, server.lines()) if match and int(match.group(1)) == capture_id)


def _channel_spans(server, capture_id, directory):
    """(first, last) time of each channel of a binary export, in seconds from
    the capture's start."""
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1,
        kavro_channels=pb.KavroChannels(digital_channels=CHANNELS)), timeout=DEADLINE)
    spans = []
    for channel in CHANNELS:
        _, begin, end, _ = struct.unpack_from("<iddQ", (directory / f"digital_{channel}.bin").read_bytes(), 16)
        spans.append((begin, end))
    return spans


def _start(server):
    kavro = pb.KavroDeviceConfiguration(kavro_channels=pb.KavroChannels(digital_channels=CHANNELS),
                                        digital_sample_rate=RATE)
    request = pb.StartCaptureRequest(device_id=PRO_16, kavro_device_configuration=kavro)
    request.capture_configuration.CopyFrom(pb.CaptureConfiguration(
        buffer_size_megabytes=BUFFER_MB, manual_capture_mode=pb.ManualCaptureMode()))
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


def test_pro_16_digital_capture_fills_its_buffer_within_its_first_seconds(server, tmp_path):
    """The set-up stopped once its first seconds the page gives have passed,
    twice: every channel has dropped its oldest data, held to its buffer at
    the stop, so its buffer had filled."""
    for attempt in range(2):
        capture_id = _start(server)
        try:
            time.sleep(FILLS_WITHIN)
            server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            spans = _channel_spans(server, capture_id, tmp_path / str(attempt))
        finally:
            server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        for channel, (begin, end) in zip(CHANNELS, spans):
            assert begin > 0, (attempt, channel, begin, end)


def test_pro_16_digital_capture_memory_stays_once_its_buffer_has_filled(server, tmp_path):
    if SANITIZER == "thread":
        pytest.skip("the thread sanitizer's own memory (its shadow and its record of the threads' accesses) "
                    "grows by some 0.2 MB/s through this capture, however little the capture keeps")
    capture_id = _start(server)
    began = time.monotonic()
    try:
        figures = {}
        while (elapsed := time.monotonic() - began) < TO:
            time.sleep(min(1.0, max(0.0, TO - elapsed)))
            elapsed = time.monotonic() - began
            if FROM not in figures and elapsed >= FROM:
                figures[FROM] = vm_rss_megabytes(server)
                trims = {FROM: _trims(server, capture_id)}
                # The buffer had filled: the figure is that of a full buffer.
                assert trims[FROM] > 0, "the buffer had not filled by its 60th second"
        figures[TO] = vm_rss_megabytes(server)
        trims[TO] = _trims(server, capture_id)
        server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        ran = time.monotonic() - began
        growth = figures[TO] - figures[FROM]
        assert growth <= MOST_GROWTH_MB, (figures, trims)
        spans = _channel_spans(server, capture_id, tmp_path)
    finally:
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    # The capture trimmed its buffer all along (every 2 s or so), and every
    # channel kept its newest seconds: the 15 s or so that 1 MB holds, up to
    # the last second or two of the run (a sanitizer build's simulation may
    # lag behind the clock).
    assert trims[TO] - trims[FROM] > 50 * (TO - FROM) / 240, trims
    for channel, (begin, end) in zip(CHANNELS, spans):
        assert end > ran - in_this_build(3), (channel, begin, end, ran)
        assert end - begin > 5, (channel, begin, end)
