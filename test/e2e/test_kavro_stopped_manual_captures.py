"""What stopped manual captures on the simulated Kavros hold, read from
their exports, many times in one server.

A Pro 16's heaviest analog set-up (analog channels 0 to 15 at 12.5 MHz)
into 16 MB, stopped after 3 s, 20 times (and 10 times into 13 MB):
StopCapture answers OK with data on every channel, or 52, which
docs/errors.md allows for a manual capture whose buffer the device data
waiting takes. Once, about 1 in 10 (7 of 12 into 13 MB) answered OK and
then held nothing to export ("21: No exportable raw data is available for
the requested channels."): with the waiting data taking nearly all of the
buffer, the buffer's trim cut past the end of the channels whose
processing lagged the others', which then showed nothing of what they
took up to the cut. And once more in a sanitizer build beside another
test suite (1 of 5): a channel that held nothing yet when the buffer
trimmed the others took no part in the stop's check.

A Pro 8's digital channels 0 to 7 at 250 MHz with analog channels 0 to 7 at
3.125 MHz into 64 MB, stopped after 15.8 s, 10 times: the binary export of
all channels holds every change of each digital channel that the CSV
export of the same channels shows, and ends at or after the CSV's end.
Once, a range that ended just after a channel's last change (the channels'
shared end lies on the analog grid, between two digital samples) lost that
change from the binary file (1 of 17)."""

import csv
import io
import struct
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.mso import DEADLINE, FULL_BUFFER, SANITIZED
from varnel_e2e.server import ServerProcess, program

PRO_8, PRO_16 = "F4244", "F4241"


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _start(server, device, digital, analog, digital_rate, analog_rate, megabytes):
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=list(digital), analog_channels=list(analog)),
        digital_sample_rate=digital_rate, analog_sample_rate=analog_rate)
    return server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=device, kavro_device_configuration=kavro, capture_configuration=pb.CaptureConfiguration(
            buffer_size_megabytes=megabytes, manual_capture_mode=pb.ManualCaptureMode())),
        timeout=DEADLINE).capture_info.capture_id


def _stop(server, capture_id):
    """None when StopCapture answers OK, else its error's text."""
    try:
        server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        return None
    except grpc.RpcError as error:
        return error.details()


HEAVIEST_ANALOG = range(16)
# (buffer MB, captures): the set-up's 16 MB, and 13 MB, which the device
# data waiting takes nearly all of at most checks (the fault showed in 7 of
# 12 captures there). A sanitizer build cannot process these rates as fast
# as the device sends them (the waiting data takes the buffer: 52), and runs
# fewer captures.
HEAVIEST_BUFFERS = [(16, 5), (13, 3)] if SANITIZED else [(16, 20), (13, 10)]


@pytest.mark.parametrize("megabytes, runs", HEAVIEST_BUFFERS, ids=[f"{mb}MB" for mb, _ in HEAVIEST_BUFFERS])
def test_a_stopped_manual_capture_that_answers_ok_holds_data_on_every_channel(server, tmp_path, megabytes, runs):
    answers = {"ok": 0, "52": 0}
    for attempt in range(runs):
        said = len(server.lines())
        capture_id = _start(server, PRO_16, (), HEAVIEST_ANALOG, 0, 12_500_000, megabytes)
        try:
            time.sleep(3)
            error = _stop(server, capture_id)
            if error is not None:
                assert error == f"52: {FULL_BUFFER}", (attempt, error)
                answers["52"] += 1
                continue
            answers["ok"] += 1
            target = tmp_path / str(attempt)
            try:
                server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                    capture_id=capture_id, directory=str(target), analog_downsample_ratio=1000,
                    kavro_channels=pb.KavroChannels(analog_channels=list(HEAVIEST_ANALOG))), timeout=DEADLINE)
                for channel in HEAVIEST_ANALOG:
                    path = target / f"analog_{channel}.bin"
                    _, _, ratio, count = struct.unpack("<dqqQ", path.read_bytes()[16:48])
                    assert ratio == 1000 and count > 0, (attempt, channel, count)
                    path.unlink()
            except Exception:
                # What the server said about the capture, for the failure's report.
                print(attempt, "\n".join(server.lines()[said:]))
                raise
        finally:
            server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    print(answers)


# A sanitizer build takes rates it keeps up with, a smaller buffer and
# fewer captures.
DIGITAL, ANALOG = range(8), range(8)
DIGITAL_RATE = 6_250_000 if SANITIZED else 250_000_000
ANALOG_RATE = 1_562_500 if SANITIZED else 3_125_000
EXPORT_MB = 16 if SANITIZED else 64
EXPORT_RUNS = 3 if SANITIZED else 10
EXPORT_SECONDS = 5.0 if SANITIZED else 15.8
# What the server logs when a capture ends full: at a check of its buffer,
# or at its stop.
WHY_FULL = ("memory limit reached", "it ends full")
# What the server logs when its device data waiting took the buffer.
WAITING_TOOK_IT = "Capture memory limit reached"
# The times of the CSV file, to 9 decimals.
ROUNDING = 1.5e-9


def _kavro_digital(data):
    """(begin, end, transition times) of a version 0 digital file, a
    Kavro's: one chunk."""
    assert data[:8] == b"<VARNEL>" and struct.unpack_from("<ii", data, 8) == (0, 0)
    _, begin, end, count = struct.unpack_from("<iddQ", data, 16)
    assert len(data) == 44 + 8 * count
    return begin, end, memoryview(data)[44:].cast("d")


def _csv_changes(text):
    """The CSV's end time and, per channel label, the times at which its
    level changes (rows between the first and the last)."""
    rows = list(csv.reader(io.StringIO(text)))
    labels = rows[0][1:]
    changes = {label: [] for label in labels}
    previous = rows[1][1:]
    for row in rows[2:-1]:
        for label, before, level in zip(labels, previous, row[1:]):
            if level != before:
                changes[label].append(float(row[0]))
        previous = row[1:]
    return float(rows[-1][0]), labels, changes


def test_binary_and_csv_exports_of_a_stopped_capture_agree_on_every_change(server, tmp_path):
    request = pb.KavroChannels(digital_channels=list(DIGITAL), analog_channels=list(ANALOG))
    for attempt in range(EXPORT_RUNS):
        said = len(server.lines())
        capture_id = _start(server, PRO_8, DIGITAL, ANALOG, DIGITAL_RATE, ANALOG_RATE, EXPORT_MB)
        try:
            time.sleep(EXPORT_SECONDS)
            error = _stop(server, capture_id)
            # On a loaded machine the 250 MHz data may wait unprocessed until it
            # alone takes the buffer, which ends the capture full as the error
            # page says; what it holds still exports, and the two files agree.
            why = [line for line in server.lines_through_answer(said, "StopCapture", DEADLINE)
                   if any(reason in line for reason in WHY_FULL)]
            assert error is None or (error == f"52: {FULL_BUFFER}" and why and
                                     all(WAITING_TOOK_IT in line for line in why)), (attempt, error, why)
            binary, text = tmp_path / f"{attempt}_bin", tmp_path / f"{attempt}_csv"
            server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                capture_id=capture_id, directory=str(binary), analog_downsample_ratio=1000,
                kavro_channels=request), timeout=DEADLINE)
            server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
                capture_id=capture_id, directory=str(text), analog_downsample_ratio=100_000,
                kavro_channels=request), timeout=DEADLINE)
            end, labels, changes = _csv_changes((text / "digital.csv").read_text())
            assert len(labels) == len(DIGITAL), labels
            for label, channel in zip(labels, DIGITAL):
                _, last, held = _kavro_digital((binary / f"digital_{channel}.bin").read_bytes())
                assert last >= end - ROUNDING, (attempt, channel, last, end)
                # Every change the CSV shows, and none more before its end.
                shown = changes[label]
                assert len(held) >= len(shown), (attempt, channel, len(held), len(shown), end)
                assert len(held) == len(shown) or held[len(shown)] >= end - ROUNDING, \
                    (attempt, channel, list(held[len(shown):len(shown) + 2]), end)
                for time_held, time_shown in zip(held, shown):
                    assert abs(time_held - time_shown) <= ROUNDING, (attempt, channel, time_held, time_shown)
            for directory in (binary, text):
                for path in directory.iterdir():
                    path.unlink()
        finally:
            server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
