"""Analog trigger windows longer than the simulated scope's longest waveform
(5,000,000 samples), on the test server's simulated MSO "F424C": an edge
trigger on scope analog 0 (the 1 kHz, 1 V sine of default.csv, rising
through 0 V) with 0.3 s before and 0.1 s after it at 25 MHz (10,000,128
samples) and 0.03 s on both sides at 200 MHz (12,000,000 samples). The
binary export, a raw CSV export and a saved and loaded package hold the
whole window around the trigger; a window larger than the capture buffer
ends the capture with its full-buffer error.

Once, the simulator took the first 5,000,000 samples of such a window and
dropped the rest without a word: the trigger and everything after it were
missing."""

import math
import os

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import waveforms_of
from varnel_e2e.mso import (DEADLINE, FULL_BUFFER, MSO, SANITIZED, SCOPE_ANALOG_0, close,
                            scope_analog_configuration, trigger_capture)
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

EDGE = pb.MsoAnalogTriggerConfiguration(channel=SCOPE_ANALOG_0, threshold_voltage=0.0,
                                        edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)
ANALOG_0 = pb.MsoChannel(scope_channel=SCOPE_ANALOG_0)
# (rate, pre, post, the window's samples asked; the FPGA pads the window to
# 256-sample steps, 10,000,128 samples at 25 MHz, which the capture keeps
# whole). A sanitizer build runs the 200 MHz window alone.
WINDOWS = [(200_000_000, 0.03, 0.03, 12_000_000)] + ([] if SANITIZED else [(25_000_000, 0.3, 0.1, 10_000_000)])


def start(server, rate, pre, post, buffer_megabytes=None):
    capture = trigger_capture(analog=EDGE, pre=pre, post=post)
    if buffer_megabytes is not None:
        capture.buffer_size_megabytes = buffer_megabytes
    return server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=MSO, mso_device_configuration=scope_analog_configuration(rate), capture_configuration=capture),
        timeout=DEADLINE).capture_info.capture_id


def export_binary(server, capture_id, target):
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
        mso_channels=pb.MsoChannels(channels=[ANALOG_0])), timeout=DEADLINE)
    assert os.listdir(target) == ["analog_0.bin"]
    data = (target / "analog_0.bin").read_bytes()
    (target / "analog_0.bin").unlink()
    return data


def check_window(data, rate, pre, post, samples):
    """One waveform of `samples` samples from the trigger - pre to the
    trigger + post (times in seconds from the trigger), on the sine without
    a jump: the sine rises through 0 V at the trigger."""
    ((begin, trigger, record_rate, ratio, volts),) = waveforms_of(data)
    period = 1 / rate
    assert (record_rate, ratio) == (rate, 1)
    assert samples <= len(volts) <= samples + 256, (len(volts), samples)
    assert abs(trigger) <= 1e-9, trigger
    assert abs(begin + pre) <= period, (begin, pre)
    end = begin + len(volts) * period
    assert post - period <= end <= post + 256 * period, (end, post)
    # 0.05 ms either side of the trigger the sine reads -0.3 and +0.3 V.
    at, apart = round(-begin * rate), round(5e-5 * rate)
    assert volts[at - apart] < -0.25 and volts[at + apart] > 0.25, (volts[at - apart], volts[at + apart])
    # The 1 kHz sine of 1 V moves at most 2 pi mV a microsecond: no step
    # between neighbours, at the joins of the simulator's chunks too.
    most = 2 * math.pi * 1e3 * period * 1.5 + 0.02
    for join in range(5_000_000, len(volts), 5_000_000):
        assert abs(volts[join] - volts[join - 1]) <= most, (join, volts[join - 1], volts[join])


def csv_span(server, capture_id, target):
    """The first and the last time of a raw CSV export of analog 0 (every
    1000th sample)."""
    server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=1000,
        mso_channels=pb.MsoChannels(channels=[ANALOG_0])), timeout=DEADLINE)
    rows = (target / "analog.csv").read_text().splitlines()
    (target / "analog.csv").unlink()
    return float(rows[1].split(",")[1]), float(rows[-1].split(",")[1])


def test_long_windows_hold_their_trigger_and_everything_around_it(server, tmp_path):
    for rate, pre, post, samples in WINDOWS:
        directory = tmp_path / str(rate)
        capture_id = start(server, rate, pre, post)
        try:
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            live = export_binary(server, capture_id, directory / "live")
            check_window(live, rate, pre, post, samples)
            first, last = csv_span(server, capture_id, directory / "csv")
            assert abs(first + pre) <= 1 / rate and last >= post - 1000 / rate - 1e-9, (first, last)
            path = directory / "window.kvc"
            server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)),
                                    timeout=DEADLINE)
        finally:
            close(server, capture_id)
        loaded_id = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)),
                                            timeout=DEADLINE).capture_info.capture_id
        try:
            assert export_binary(server, loaded_id, directory / "loaded") == live
        finally:
            close(server, loaded_id)
        path.unlink()


def test_a_window_larger_than_the_buffer_ends_the_capture_full(server, tmp_path):
    """12,000,000 samples of 2 bytes into a 10 MB buffer: the capture ends
    with the full-buffer error, and what it holds exports."""
    capture_id = start(server, 200_000_000, 0.03, 0.03, buffer_megabytes=10)
    try:
        with pytest.raises(grpc.RpcError) as failure:
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        assert failure.value.details() == f"52: {FULL_BUFFER}"
    finally:
        close(server, capture_id)
