"""Where the analog channels of the simulated Kavros begin and end on the
capture's time line, read from exports of each channel alone, several
captures in one server.

An analog sample is taken a fixed time before the digital sample that comes
with it (the converter's pipeline, and two sample periods at the lower
rates), so each analog channel's data begins that long before the
capture's start and ends that long before the digital channels' data.

A timed capture of analog channels alone held its duration less that
delay: a Kavro 8's analog 1 at 2.5 MHz timed 0.083 s held 207,494 samples
of 207,500, a Pro 16's analog 0 at 12.5 MHz timed 0.05 s 7 short, at
625 kHz (0.1 s) and at 781,250 Hz (0.064 s) 3 short (every run): the duration counted
from the channel's first sample, before the start, while the capture kept
nothing before its start.

A stopped Pro 8 capture of digital 0 to 7 at 250 MHz and analog 0 to 7 at
3.125 MHz with a trim of 0.01 s kept 0.01 s of digital data but the analog
channels ended 1.04 us before them (the delay) and held 4 samples
less than the trim (31,246 of 31,250): the trim counted back from the digital end."""

import csv
import io
import struct
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.mso import FULL_BUFFER, SANITIZED
from varnel_e2e.server import ServerProcess, program

DEADLINE = 120 if SANITIZED else 60
NO_DATA = "21: No exportable raw data is available for the requested channels."
KAVRO_8, PRO_8, PRO_16 = "F4243", "F4244", "F4241"


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _start(server, device, capture, digital=(), analog=(), digital_rate=0, analog_rate=0):
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=list(digital), analog_channels=list(analog)),
        digital_sample_rate=digital_rate, analog_sample_rate=analog_rate)
    return server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=device, kavro_device_configuration=kavro, capture_configuration=capture),
        timeout=DEADLINE).capture_info.capture_id


def _close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _holds_nothing(server, capture_id, directory):
    """The capture holds no data on any channel: its export of them all
    answers that."""
    try:
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(directory / f"whole_{capture_id}"), analog_downsample_ratio=1,
            kavro_channels=pb.KavroChannels(digital_channels=list(DIGITAL), analog_channels=list(ANALOG))),
            timeout=DEADLINE)
    except grpc.RpcError as refused:
        if refused.details() != NO_DATA:
            raise
        for channel in DIGITAL:
            try:
                _digital_span(server, capture_id, channel, directory)
            except grpc.RpcError as alone:
                assert alone.details() == NO_DATA, alone.details()
                continue
            return False
        return True
    return False


def _analog_span(server, capture_id, channel, directory):
    """(begin, sample count, rate) of one analog channel exported alone,
    every sample kept."""
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1,
        kavro_channels=pb.KavroChannels(analog_channels=[channel])), timeout=DEADLINE)
    path = directory / f"analog_{channel}.bin"
    data = path.read_bytes()
    path.unlink()
    assert data[:8] == b"<VARNEL>" and struct.unpack_from("<ii", data, 8) == (0, 1)
    begin, rate, ratio, count = struct.unpack_from("<dqqQ", data, 16)
    assert ratio == 1 and len(data) == 48 + 4 * count
    return begin, count, rate


def _digital_span(server, capture_id, channel, directory):
    """(begin, end) of one digital channel exported alone: the first and the
    last row of its CSV table."""
    server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1,
        kavro_channels=pb.KavroChannels(digital_channels=[channel])), timeout=DEADLINE)
    path = directory / "digital.csv"
    rows = list(csv.reader(io.StringIO(path.read_text())))
    path.unlink()
    return float(rows[1][0]), float(rows[-1][0])


# (device, analog channel, rate, duration): the two set-ups that showed it
# and two more rates, on each model.
TIMED = [(KAVRO_8, 1, 2_500_000, 0.083), (PRO_16, 0, 12_500_000, 0.05),
         (KAVRO_8, 1, 625_000, 0.1), (PRO_16, 0, 781_250, 0.064)]


@pytest.mark.parametrize("device, channel, rate, duration", TIMED,
                         ids=[f"{d}_{r}Hz_{s}s" for d, _, r, s in TIMED])
def test_an_analog_only_timed_capture_holds_its_duration(server, tmp_path, device, channel, rate, duration):
    expected = round(duration * rate)
    for attempt in range(2):
        capture_id = _start(server, device, pb.CaptureConfiguration(
            buffer_size_megabytes=64, timed_capture_mode=pb.TimedCaptureMode(duration_seconds=duration)),
            analog=[channel], analog_rate=rate)
        try:
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            begin, count, held_rate = _analog_span(server, capture_id, channel, tmp_path)
            assert held_rate == rate
            assert abs(count - expected) <= 1, (attempt, count, expected)
            # What it holds begins at the capture's start: within its first
            # sample period.
            assert 0.0 <= begin < 1.0 / rate + 1e-9, (attempt, begin)
        finally:
            _close(server, capture_id)


# A sanitizer build takes rates it keeps up with.
DIGITAL, ANALOG = range(8), range(8)
DIGITAL_RATE = 6_250_000 if SANITIZED else 250_000_000
ANALOG_RATE = 1_562_500 if SANITIZED else 3_125_000
TRIM = 0.01


def test_a_stopped_capture_ends_its_analog_and_digital_channels_together_keeping_its_trim(server, tmp_path):
    period = 1.0 / ANALOG_RATE
    expected = round(TRIM * ANALOG_RATE)
    attempt, runs = 0, 0.25
    while attempt < 4:
        capture_id = _start(server, PRO_8, pb.CaptureConfiguration(
            buffer_size_megabytes=16, manual_capture_mode=pb.ManualCaptureMode(trim_data_seconds=TRIM)),
            DIGITAL, ANALOG, DIGITAL_RATE, ANALOG_RATE)
        try:
            time.sleep(runs)
            try:
                server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            except grpc.RpcError as error:
                # On a loaded machine the 250 MHz data may wait unprocessed
                # until it takes the buffer: a full capture keeps its trim
                # of what it held, every channel ending together all the same.
                assert error.details() == f"52: {FULL_BUFFER}", (attempt, error.details())
            if _holds_nothing(server, capture_id, tmp_path):
                # Stopped before its first transfer reached the session (a
                # loaded sanitizer build's): it holds nothing on any
                # channel, as docs/formats.md says. Again, running longer.
                assert runs < 4.0, (attempt, "no data after", runs)
                runs *= 2
                continue
            attempt += 1
            ends = {}
            for channel in ANALOG:
                begin, count, _ = _analog_span(server, capture_id, channel, tmp_path)
                assert abs(count - expected) <= 1, (attempt, channel, count, expected)
                ends[f"analog {channel}"] = begin + count * period
            for channel in DIGITAL:
                begin, end = _digital_span(server, capture_id, channel, tmp_path)
                assert abs(end - begin - TRIM) <= period, (attempt, channel, begin, end)
                ends[f"digital {channel}"] = end
            assert max(ends.values()) - min(ends.values()) <= period + 1e-9, (attempt, ends)
        finally:
            _close(server, capture_id)
