"""MSO triggers end to end on the test server's simulated MSO "F424C" (the
1 kHz, 1 V sine of default.csv on every scope channel, a digital probe on
port_index 0 whose channels toggle every 1024 samples): an analog trigger
capture triggers every time it is started, the waveforms of a capture
without an analog trigger all lie on one sine, and a digital trigger that
the signals never meet leaves the capture running until StopCapture.

Each test starts servers of its own, so that what one test leaves in a
server cannot decide another test's outcome."""

import math
import shutil

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.build import in_this_build
from varnel_e2e.exports import read_waveform_bin, run_start
from varnel_e2e.mso import DEADLINE, MSO, mso_configuration, trigger_capture, wait_for_probe
from varnel_e2e.server import ServerProcess, program

SIGNAL_HZ = 1000


def _server():
    return ServerProcess(program("VARNEL_MSO_TEST_SERVER"), args=["--no-usb-scan"])


# 1 ms before the trigger, 10 ms after it.
WINDOW = {"pre": 0.001, "post": 0.01}
ANALOG_RISING = trigger_capture(analog=pb.MsoAnalogTriggerConfiguration(
    channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG), threshold_voltage=0.5,
    hysteresis_voltage=0.1, edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING), **WINDOW)
# High for at least 1 ms: the probe's pattern is high for 1024 samples
# (853 ns at 1.2 GHz) at a time, so this never occurs.
LONG_PROBE_PULSE = trigger_capture(digital=pb.MsoDigitalTriggerConfiguration(
    trigger_type=pb.DIGITAL_TRIGGER_TYPE_PULSE_HIGH,
    trigger_channel=pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=0)),
    min_pulse_width_seconds=0.001), **WINDOW)


def _start(server, mso, capture):
    request = pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=mso, capture_configuration=capture)
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


def _wait(server, capture_id, timeout=DEADLINE):
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=timeout)


def _stop(server, capture_id):
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _phase_against_rising_sine(begin, trigger, rate, volts):
    """The least-squares amplitude of sin(2 pi f (t - trigger)) in the
    samples: about 1 when the sine rises through 0 V at the trigger time,
    about -1 when it falls there."""
    reference = [math.sin(2 * math.pi * SIGNAL_HZ * (begin + k / rate - trigger)) for k in range(len(volts))]
    return sum(v * r for v, r in zip(volts, reference)) / sum(r * r for r in reference)


def test_identical_analog_trigger_captures_each_end_by_themselves():
    with _server() as server:
        wait_for_probe(server)
        for rate in (25_000_000, 25_000_000, 100_000_000, 100_000_000):
            capture_id = _start(server, mso_configuration(rate), ANALOG_RISING)
            # Nothing stops it: the answer comes when the trigger has fired
            # and its window is recorded.
            _wait(server, capture_id)
            _stop(server, capture_id)
            _close(server, capture_id)


def _first_rise(begin, rate, volts):
    """The time of the samples' first rise through 0 V, between the two
    samples around it."""
    for k in range(1, len(volts)):
        if volts[k - 1] < 0.0 <= volts[k]:
            return begin + (k - 1 + volts[k - 1] / (volts[k - 1] - volts[k])) / rate
    pytest.fail("the samples never rise through 0 V")


# A free-running scope records the signal as it comes: every waveform of a
# timed capture carries the sine at its own time, so all of them lie on one
# sine (test_mso_free_running.py checks that they join without holes).
def test_continuous_waveforms_lie_on_one_sine(tmp_path):
    rate = 25_000_000
    period = rate // SIGNAL_HZ
    for process in range(2):
        with _server() as server:
            wait_for_probe(server)
            for capture in range(3):
                capture_id = _start(server, mso_configuration(rate), pb.CaptureConfiguration(
                    timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.2)))
                _wait(server, capture_id)
                for index in (0, 2):
                    target = tmp_path / f"{process}-{capture}-{index}"
                    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                        capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
                        mso_channels=pb.MsoChannels(channels=[pb.MsoChannel(scope_channel=pb.ScopeChannel(
                            index=index, type=pb.SCOPE_CHANNEL_TYPE_ANALOG))])), timeout=DEADLINE)
                    waveforms = read_waveform_bin(target / f"analog_{index}.bin", most=period)
                    # Tenths of a second each; the files are not needed again.
                    shutil.rmtree(target)
                    rise = _first_rise(waveforms[0][0], rate, run_start(waveforms, period))
                    checked = 0
                    for number, (begin, _, waveform_rate, _, volts) in enumerate(waveforms):
                        where = (process, capture, index, number)
                        assert waveform_rate == rate, where
                        # Too few samples tell nothing about the phase.
                        if len(volts) < period // 2:
                            continue
                        assert _phase_against_rising_sine(begin, rise, rate, volts) > 0.8, where
                        checked += 1
                    assert checked >= 1, (process, capture, index)
                _close(server, capture_id)


def test_a_digital_trigger_that_cannot_occur_runs_until_stopped():
    running = in_this_build(1.5)
    with _server() as server:
        wait_for_probe(server)
        for _ in range(2):
            capture_id = _start(server, mso_configuration(25_000_000), LONG_PROBE_PULSE)
            with pytest.raises(grpc.RpcError) as still_running:
                _wait(server, capture_id, timeout=running)
            assert still_running.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
            _stop(server, capture_id)
            _wait(server, capture_id)
            _close(server, capture_id)
