"""A Kavro capture holds what it recorded at its edges.

A digital trigger capture of a Pro 16 whose buffer fills at once (digital 0
at 500 MHz with analog 0 to 15 at 12.5 MHz into 16 MB, a rising edge on
digital 0, 1 s after it) holds its trigger, with or without a trim of
5 ms, ten times each in one server: it ends full, counts its times from the
trigger (digital 0 begins before time 0, within the trim when there is
one) and its saved package records the trigger's time. Once, a stop looked
for the trigger before the data its source handed over as it stopped: 5
of 16 such captures counted from their start, and their trims kept the
last 5 ms of data.

A manual capture of a Pro 16 with heavy data waiting (digital 0, 1, 2, 5,
6, 9, 11, 12, 14 at 125 MHz with analog 0, 1, 2, 3, 5, 7, 10, 11, 12, 13,
15 at 6.25 MHz into 8 MB, trim 0.8675 s), stopped 0.10 to 0.36 s in beside
a busy loop on every core, 24 times: a capture that answers OK, or 52 with
"The partial capture is still available", exports whole with every channel
holding data; one stopped before its first transfer answers OK holding
nothing. Once, the buffer's trim left the analog channels that lagged with
nothing while the stop said the partial capture was still available."""

import json
import time
import zipfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.mso import DEADLINE, SANITIZED, close
from varnel_e2e.server import ServerProcess, program
from test_formats_doc import read_export
from test_mso_full_captures import outcome

PRO_16 = "F4241"
TRIGGER_RUNS = 4 if SANITIZED else 10
TRIM = 0.005
STOP_RUNS = 8 if SANITIZED else 24
HEAVY_DIGITAL = (0, 1, 2, 5, 6, 9, 11, 12, 14)
HEAVY_ANALOG = (0, 1, 2, 3, 5, 7, 10, 11, 12, 13, 15)
STILL_AVAILABLE = "52: The capture buffer filled before the capture finished. The partial capture is still available"
NO_DATA = "21: No exportable raw data is available for the requested channels."


@pytest.fixture(scope="module")
def kavro_server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _start(server, kavro, capture):
    return server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=PRO_16, kavro_device_configuration=kavro, capture_configuration=capture),
        timeout=DEADLINE).capture_info.capture_id


def _export(server, capture_id, directory, digital=(), analog=()):
    """The binary exports of the channels, read, or the refusal's text."""
    try:
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1,
            kavro_channels=pb.KavroChannels(digital_channels=list(digital), analog_channels=list(analog))),
            timeout=DEADLINE)
    except grpc.RpcError as refused:
        return refused.details()
    return [read_export(path) for path in sorted(directory.iterdir())]


def _span(export):
    if export["kind"] == "digital":
        return export["chunks"][0]["begin"], export["chunks"][-1]["end"]
    return export["begin"], export["begin"] + len(export["volts"]) * export["ratio"] / export["rate"]


def test_a_trigger_capture_that_fills_its_buffer_at_once_holds_its_trigger(kavro_server, tmp_path):
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=[0], analog_channels=list(range(16))),
        digital_sample_rate=500_000_000, analog_sample_rate=12_500_000)
    for trim in (0.0, TRIM):
        for run in range(TRIGGER_RUNS):
            where = (trim, run)
            capture = pb.CaptureConfiguration(buffer_size_megabytes=16, digital_capture_mode=pb.DigitalTriggerCaptureMode(
                trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING, after_trigger_seconds=1.0, trigger_channel_index=0,
                trim_data_seconds=trim))
            capture_id = _start(kavro_server, kavro, capture)
            try:
                assert outcome(kavro_server, capture_id) == "52", where
                directory = tmp_path / f"{trim}_{run}"
                (digital,) = _export(kavro_server, capture_id, directory / "digital", digital=[0])
                begin, end = _span(digital)
                assert begin < 0 < end, (where, "counted from the trigger", begin, end)
                if trim:
                    assert begin >= -trim - 1e-9, (where, "the trim before the trigger", begin)
                package = directory / "capture.cap"
                kavro_server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(package)),
                                              timeout=DEADLINE)
                with zipfile.ZipFile(package) as saved:
                    meta = json.loads(saved.read("meta.json"))
                assert meta["data"]["digitalTriggerTime"] >= 0, (where, meta["data"]["digitalTriggerTime"])
            finally:
                close(kavro_server, capture_id)


def test_a_stopped_manual_capture_that_says_it_holds_data_exports_every_channel(kavro_server, tmp_path,
                                                                                busy_cores):
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=list(HEAVY_DIGITAL), analog_channels=list(HEAVY_ANALOG)),
        digital_sample_rate=125_000_000, analog_sample_rate=6_250_000)
    capture = pb.CaptureConfiguration(buffer_size_megabytes=8,
                                      manual_capture_mode=pb.ManualCaptureMode(trim_data_seconds=0.8675))
    for run in range(STOP_RUNS):
        stop_after = 0.10 + 0.26 * run / max(1, STOP_RUNS - 1)
        capture_id = _start(kavro_server, kavro, capture)
        try:
            time.sleep(stop_after)
            try:
                kavro_server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
                said = "OK"
            except grpc.RpcError as ended:
                said = ended.details()
                assert said.startswith("52: "), said
            where = (run, round(stop_after, 3), said)
            directory = tmp_path / str(run)
            whole = _export(kavro_server, capture_id, directory / "all", HEAVY_DIGITAL, HEAVY_ANALOG)
            if said == "OK" and whole == NO_DATA:
                # Stopped before its first transfer reached the session: it
                # holds nothing on any channel.
                for channel in HEAVY_DIGITAL[:1]:
                    assert _export(kavro_server, capture_id, directory / f"d{channel}", digital=[channel]) == NO_DATA
                continue
            if said != "OK" and not said.startswith(STILL_AVAILABLE):
                continue  # a capture that says it holds nothing to export
            assert not isinstance(whole, str), (where, whole)
            for channel in HEAVY_ANALOG:
                found = _export(kavro_server, capture_id, directory / f"a{channel}", analog=[channel])
                assert not isinstance(found, str), (where, "analog", channel, found)
                begin, end = _span(found[0])
                assert begin < end, (where, "analog", channel, begin, end)
        finally:
            close(kavro_server, capture_id)
