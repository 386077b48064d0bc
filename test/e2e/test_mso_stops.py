"""Stops of manual and timed captures on the test server's simulated MSO
"F424C", at random moments, in one server process: scope analog 0 to 3 at
6.25 and 25 MHz, every third capture with the probe's channels 0 to 3.

Once, the simulation handed a step's waveform to each channel in a callback
round of its own and the stop could land between two of them: channels of
one capture ended a waveform (0.1 s) apart, or one held nothing. A stop
waited behind a simulation that lagged (seconds under the sanitizers) while
the scope kept recording, and a timed capture stopped shortly after its end
lost the samples of its last step."""

import random
import shutil
import time

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of, waveform_headers
from varnel_e2e.mso import DEADLINE, MSO, SANITIZED, close, scope_analog_configuration, stop_lag, zero_time
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

ANALOG = [pb.MsoChannel(scope_channel=pb.ScopeChannel(index=i, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)) for i in range(4)]
PROBE = [pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=c)) for c in range(4)]
RATES = [6_250_000, 25_000_000]
# Every second sample of the analog files: a sample count of ceil(N / 2)
# tells the end within two sample periods, at a quarter of the bytes.
RATIO = 2
# What a stop answers within, and how close to it the channels end while the
# simulation keeps the clock.
STOP_ANSWERS_WITHIN = 1.0
AT_THE_STOP = 0.03
TIMED_RATE = 1_000_000 if SANITIZED else 6_250_000
TIMED_STOP_AFTER = 0.1 if SANITIZED else 0.01
ROUNDING = 1e-9


def stop(server, capture_id):
    """StopCapture; the wall-clock times just before and just after it."""
    before = time.time()
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    after = time.time()
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return before, after


def channel_ends(server, capture_id, directory, channels):
    """{name: (first begin, last end, last record)} of each channel, exported
    one by one (seconds from the zero time); a waveform's last record is
    (begin, sample count) at RATIO."""
    spans = {}
    for index, channel in enumerate(channels):
        target = directory / str(index)
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(target), analog_downsample_ratio=RATIO,
            mso_channels=pb.MsoChannels(channels=[channel])), timeout=DEADLINE)
        (name,) = [path.name for path in target.iterdir()]
        if name.startswith("analog"):
            records = waveform_headers(target / name)
            assert records, name
            begin, _, rate, ratio, samples = records[-1]
            assert ratio == RATIO
            spans[name] = (records[0][0], begin + samples * ratio / rate, (begin, samples))
        else:
            chunks = digital_chunks_of((target / name).read_bytes())
            assert chunks, name
            spans[name] = (chunks[0][2], chunks[-1][3], None)
        shutil.rmtree(target)
    return spans


def random_stops(server, directory, rounds, seed):
    """`rounds` manual captures stopped after 0.15 to 1.5 s: StopCapture
    answers within a second; every analog channel ends at the same sample,
    every probe channel within 30 ms of the others; and every channel
    within 30 ms of the stop, or of as far before it as the server said its
    last step ended behind the clock (a loaded machine, a sanitizer build),
    and none after it."""
    chosen = random.Random(seed)
    for attempt in range(rounds):
        rate = RATES[attempt % 2]
        probes = attempt % 3 == 0
        seconds = chosen.uniform(0.15, 1.5)
        channels = ANALOG + (PROBE if probes else [])
        request = pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=scope_analog_configuration(
            rate, (0, 1, 2, 3), probes))
        said = len(server.lines())
        capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
        try:
            # The length of the recording, not a wait for an event.
            time.sleep(seconds)
            before, after = stop(server, capture_id)
            where = (attempt, rate, probes, round(seconds, 3))
            assert after - before <= STOP_ANSWERS_WITHIN, (where, after - before)
            spans = channel_ends(server, capture_id, directory / str(attempt), channels)
            analog = [spans[f"analog_{i}.bin"] for i in range(4)]
            period = 1 / rate
            for first, last, record in analog:
                assert abs(record[0] - analog[0][2][0]) <= ROUNDING, (where, record, analog[0][2])
                assert abs(last - analog[0][1]) <= 2 * period, (where, last, analog[0][1])
            digital = [spans[name] for name in spans if name.startswith("digital")]
            if digital:
                assert max(end for _, end, _ in digital) - min(end for _, end, _ in digital) <= AT_THE_STOP, \
                    (where, digital)
            zero = zero_time(server, capture_id, directory / str(attempt) / "iso", ANALOG[0], analog[0][0])
            lag = stop_lag(server.lines()[said:])
            for name, (_, last, _) in spans.items():
                assert zero + last <= after + ROUNDING, (where, name, zero + last - after)
                assert zero + last >= before - AT_THE_STOP - lag, (where, name, zero + last - before, lag)
        finally:
            close(server, capture_id)
        assert server.process.poll() is None


def test_random_stops_end_every_channel_together(server, tmp_path):
    random_stops(server, tmp_path, 30 if SANITIZED else 60, 107)


def test_random_stops_with_every_core_busy(server, busy_cores, tmp_path):
    random_stops(server, tmp_path, 30 if SANITIZED else 15, 1070)


def test_timed_captures_stopped_after_their_end_keep_their_duration(server, tmp_path):
    """Ten timed 0.2 s captures of analog 0 to 3 at 6.25 MHz (every other
    with the probe), stopped 10 to 40 ms after their end: every channel
    holds at least 0.199 s. A sanitizer build, whose simulation cannot keep
    the clock at that rate and whose captures begin their data later after
    StartCapture returns, records 1 MHz and stops 100 to 130 ms after the
    end."""
    chosen = random.Random(108)
    for attempt in range(10):
        probes = attempt % 2 == 1
        channels = ANALOG + (PROBE if probes else [])
        request = pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(TIMED_RATE, (0, 1, 2, 3), probes),
            capture_configuration=pb.CaptureConfiguration(
                timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.2)))
        said = len(server.lines())
        capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
        try:
            time.sleep(0.2 + TIMED_STOP_AFTER + chosen.uniform(0.0, 0.03))
            stop(server, capture_id)
            # A loaded machine's simulation may end the capture short of its
            # end; the server says by how much.
            lag = stop_lag(server.lines()[said:])
            spans = channel_ends(server, capture_id, tmp_path / str(attempt), channels)
            for name, (first, last, _) in spans.items():
                assert last - first >= 0.199 - lag, (attempt, name, first, last, lag)
        finally:
            close(server, capture_id)
