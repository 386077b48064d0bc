"""Stops of manual and timed captures on the test server's simulated MSO
"F424C", at random moments, in one server process: scope analog 0 to 3 at
6.25 and 25 MHz, every third capture with the probe's channels 0 to 3.

Once, the simulation handed a step's waveform to each channel in a callback
round of its own and the stop could land between two of them: channels of
one capture ended a waveform (0.1 s) apart, or one held nothing. A stop
waited behind a simulation that lagged (seconds under the sanitizers) while
the scope kept recording, and a timed capture stopped shortly after its end
lost the samples of its last step. The scope's digital channels went out a
whole step's backlog at once, which a stop waited for (seconds under
ThreadSanitizer); a timed capture shorter than a step, stopped before the
session had seen data on every channel, kept up to 0.07 s past its end; and
where the probe lagged, the analog channels kept their last waveform whole,
up to 0.09 s past the probe's end. After a capture whose slices were slow
(a sanitizer build on busy cores), a stop early in the next capture expected
its first slice to take as long and handed out nothing: every channel
empty. A trigger capture stopped before its trigger took no last step, its
scope digital and probe channels ending 50 to 100 ms apart; and a
simulation slower than the clock said so only once a stop made a step give
way."""

import contextlib
import os
import random
import shutil
import subprocess
import sys
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e import figures
from varnel_e2e.build import in_this_build
from varnel_e2e.documents import bounds, document, section
from varnel_e2e.exports import digital_chunks_of, waveform_headers
from varnel_e2e.mso import (DEADLINE, MSO, SANITIZED, SCOPE_ANALOG_0, close, export_alone, mso_server,
                            scope_analog_configuration, lines_through_stop, stop_lag, trigger_capture, zero_time)
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

ANALOG = [pb.MsoChannel(scope_channel=pb.ScopeChannel(index=i, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)) for i in range(4)]
SCOPE_DIGITAL = [pb.MsoChannel(scope_channel=pb.ScopeChannel(index=i, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))
                 for i in range(4)]
PROBE = [pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=c)) for c in range(4)]
RATES = [6_250_000, 25_000_000]
# Every second sample of the analog files: a sample count of ceil(N / 2)
# tells the end within two sample periods, at a quarter of the bytes.
RATIO = 2
# The page's section on stops: the bounds these tests hold.
STOPS_PAGE = section(document("simulated-devices.md"), "### Stops, and a simulation that falls behind")
# What a stop answers within, and how close to it the channels end while the
# simulation keeps the clock.
STOP_ANSWERS_WITHIN = in_this_build(1.0)
assert "so `StopCapture` answers within a second" in " ".join(STOPS_PAGE.split())
AT_THE_STOP = bounds(STOPS_PAGE, r"and every channel within (\d+) ms of every other and of the stop")[0] / 1000
TIMED_RATE = 1_000_000 if SANITIZED else 6_250_000
TIMED_STOP_AFTER = 0.1 if SANITIZED else 0.01
ROUNDING = 1e-9


def stop(server, capture_id):
    """StopCapture; the wall-clock times just before and just after it."""
    before = time.time()
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    after = time.time()
    figures.note("StopCapture", after - before)
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return before, after


def channel_ends(server, capture_id, directory, channels, ratio=RATIO):
    """{name: (first begin, last end, last record)} of each channel, exported
    one by one (seconds from the zero time); a waveform's last record is
    (begin, sample count) at `ratio`."""
    spans = {}
    for index, channel in enumerate(channels):
        target = directory / str(index)
        name = export_alone(server, capture_id, channel, target, ratio).name
        if name.startswith("analog"):
            records = waveform_headers(target / name)
            assert records, name
            begin, _, rate, exported_ratio, samples = records[-1]
            assert exported_ratio == ratio
            spans[name] = (records[0][0], begin + samples * ratio / rate, (begin, samples))
        else:
            chunks = digital_chunks_of((target / name).read_bytes())
            assert chunks, name
            spans[name] = (chunks[0][2], chunks[-1][3], None)
        shutil.rmtree(target)
    return spans


def check_stopped_together(server, capture_id, directory, spans, rate, where, before, after, lag):
    """Every analog channel's last waveform at one begin and its end within
    two sample periods of the others'; every channel within 30 ms of every
    other, and of the stop or of as far before it as the server said its
    last step ended behind the clock; none after StopCapture returned."""
    analog = [spans[name] for name in spans if name.startswith("analog")]
    for first, last, record in analog:
        assert abs(record[0] - analog[0][2][0]) <= ROUNDING, (where, record, analog[0][2])
        assert abs(last - analog[0][1]) <= 2 / rate, (where, last, analog[0][1])
    ends = {name: last for name, (_, last, _) in spans.items()}
    assert max(ends.values()) - min(ends.values()) <= AT_THE_STOP, (where, ends)
    channel, begin = (ANALOG[0], analog[0][0]) if analog else (SCOPE_DIGITAL[0], spans["digital_0.bin"][0])
    zero = zero_time(server, capture_id, directory / "iso", channel, begin)
    for name, last in ends.items():
        assert zero + last <= after + ROUNDING, (where, name, zero + last - after)
        assert zero + last >= before - AT_THE_STOP - lag, (where, name, zero + last - before, lag)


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
            check_stopped_together(server, capture_id, directory / str(attempt), spans, rate, where, before, after,
                                   stop_lag(lines_through_stop(server, said)))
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
            lag = stop_lag(lines_through_stop(server, said))
            spans = channel_ends(server, capture_id, tmp_path / str(attempt), channels)
            for name, (first, last, _) in spans.items():
                assert last - first >= 0.199 - lag, (attempt, name, first, last, lag)
        finally:
            close(server, capture_id)


# The scope's digital channels, beside analog 0 to 3 at 1 MHz and alone.
SCOPE_DIGITAL_SETUPS = [
    ("analog and digital 0 to 3", (0, 1, 2, 3), ANALOG + SCOPE_DIGITAL),
    ("digital 0 to 3 alone", (), SCOPE_DIGITAL),
]
LAG_LINE = "a capture stopped now ends where the simulation is"


def test_scope_digital_stops_answer_within_a_second_and_end_together(server, tmp_path):
    """Ten manual captures of the set-ups above stopped after 1 to 3 s, one
    server: StopCapture answers within a second, every channel ends with
    the others (check_stopped_together), and no lag is logged about a
    capture once it has stopped."""
    chosen = random.Random(113)
    for attempt in range(10):
        what, analog, channels = SCOPE_DIGITAL_SETUPS[attempt % 2]
        seconds = chosen.uniform(1.0, 3.0)
        request = pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=scope_analog_configuration(
            1_000_000, analog, digital=(0, 1, 2, 3)))
        said = len(server.lines())
        capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
        try:
            # The length of the recording, not a wait for an event.
            time.sleep(seconds)
            before, after = stop(server, capture_id)
            where = (attempt, what, round(seconds, 3))
            assert after - before <= STOP_ANSWERS_WITHIN, (where, after - before)
            # What came before the stop's answer in the log came before the
            # stop, also the lines the reader of the server's output had not
            # yet read when the call returned.
            through = lines_through_stop(server, said)
            answers = [i for i, line in enumerate(through) if "StopCapture -> " in line]
            assert answers, (where, "no answer of StopCapture in the log")
            stopped = said + answers[0] + 1
            spans = channel_ends(server, capture_id, tmp_path / str(attempt), channels)
            check_stopped_together(server, capture_id, tmp_path / str(attempt), spans, 1_000_000, where, before,
                                   after, stop_lag(through))
            assert not [line for line in server.lines()[stopped:] if LAG_LINE in line], where
        finally:
            close(server, capture_id)
        assert server.process.poll() is None


# Timed captures shorter than one simulation step (0.1 s).
SHORT_TIMED_SETUPS = [
    ("analog and digital 0 to 3 at 1 MHz", 1_000_000, False, (0, 1, 2, 3), ANALOG + SCOPE_DIGITAL),
    ("analog 0 to 3 with the probe at 6.25 MHz", 6_250_000, True, (), ANALOG + PROBE),
    ("analog 0 to 3 at 25 MHz", 25_000_000, False, (), ANALOG),
]
# A sanitizer build's captures begin their data later after StartCapture
# returns: they are stopped later, so that the stop still comes after the
# end.
SHORT_STOP_AFTER = (0.1, 0.13) if SANITIZED else (0.005, 0.04)
AT_THE_END = 0.002


def test_timed_captures_shorter_than_a_step_stopped_after_their_end_hold_their_duration(server, tmp_path):
    """Timed 0.02 s and 0.05 s captures of the set-ups above, twice each,
    stopped 5 to 40 ms after their end: every channel ends within 2 ms of
    the latest first sample plus the duration (less what the server said
    the stop's last step ended behind the clock)."""
    chosen = random.Random(1130)
    attempt = 0
    for _ in range(2):
        for duration in (0.02, 0.05):
            for what, rate, probes, digital, channels in SHORT_TIMED_SETUPS:
                attempt += 1
                request = pb.StartCaptureRequest(
                    device_id=MSO,
                    mso_device_configuration=scope_analog_configuration(rate, (0, 1, 2, 3), probes, digital),
                    capture_configuration=pb.CaptureConfiguration(
                        timed_capture_mode=pb.TimedCaptureMode(duration_seconds=duration)))
                said = len(server.lines())
                capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
                try:
                    time.sleep(duration + chosen.uniform(*SHORT_STOP_AFTER))
                    before, _ = stop(server, capture_id)
                    lag = stop_lag(lines_through_stop(server, said))
                    spans = channel_ends(server, capture_id, tmp_path / str(attempt), channels)
                    end = max(first for first, _, _ in spans.values()) + duration
                    # A loaded machine may start the data so late that the
                    # stop comes before the end: the capture ends at the stop.
                    name, (begin, _, _) = next(iter(spans.items()))
                    stopped_at = before - zero_time(server, capture_id, tmp_path / str(attempt) / "iso",
                                                    channels[0], begin)
                    reached = min(end, stopped_at)
                    where = (attempt, what, duration, end, stopped_at, lag)
                    for name, (_, last, _) in spans.items():
                        assert last <= end + AT_THE_END, (where, name, last - end)
                        assert last >= reached - AT_THE_END - lag, (where, name, last - reached)
                finally:
                    close(server, capture_id)


@contextlib.contextmanager
def busy_loops(cores):
    """A process spinning on each of `cores` (a core named twice gets two),
    pinned there, for the length of the block."""
    loops = [subprocess.Popen(["taskset", "-c", str(core), sys.executable, "-c", "while True:\n    pass\n"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for core in cores]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
        for loop in loops:
            loop.wait()


# The slow server's core, one of the test's own, which it shares with three
# busy loops: the server has about a quarter of it.
SLOW_CORE = min(os.sched_getaffinity(0))
SLOW_LOOPS = 3


@pytest.fixture(scope="module")
def slow_server():
    """The test server pinned to SLOW_CORE beside SLOW_LOOPS busy loops: its
    simulation's slices take several times as long as on an idle core (in a
    sanitizer build a slice of four scope digital channels at 1 MHz half a
    second and more)."""
    with busy_loops([SLOW_CORE] * SLOW_LOOPS), mso_server(["taskset", "-c", str(SLOW_CORE)]) as running:
        yield running


# What each early stop records: scope digital 1 alone; analog and digital 0
# to 3; and those with the probe.
EARLY_SETS = [
    ("scope digital 1 alone", (), (1,), False, [SCOPE_DIGITAL[1]]),
    ("analog and digital 0 to 3", (0, 1, 2, 3), (0, 1, 2, 3), False, ANALOG + SCOPE_DIGITAL),
    ("analog, digital and the probe", (0, 1, 2, 3), (0, 1, 2, 3), True, ANALOG + SCOPE_DIGITAL + PROBE),
]
EARLY_ROUNDS = 12 if SANITIZED else 4
TOGETHER = 0.001


def test_early_stops_after_a_slow_capture_hold_every_channel_on_a_slow_server(slow_server, tmp_path):
    """Rounds of a manual capture of scope digital 0 to 3 alone at 1 MHz,
    stopped after 1.5 s and closed, then of each set above stopped 0 to 50 ms
    after StartCapture returned: StopCapture answers within a second and
    every channel holds data (each exported alone), every channel ending
    within 1 ms of the others."""
    chosen = random.Random(4242)
    for attempt in range(EARLY_ROUNDS):
        capture_id = slow_server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(1_000_000, (), digital=(0, 1, 2, 3))),
            timeout=DEADLINE).capture_info.capture_id
        try:
            # The length of the recording, not a wait for an event.
            time.sleep(1.5)
            stop(slow_server, capture_id)
        finally:
            close(slow_server, capture_id)
        for what, analog, digital, probes, channels in EARLY_SETS:
            seconds = chosen.uniform(0.0, 0.05)
            capture_id = slow_server.stub.StartCapture(pb.StartCaptureRequest(
                device_id=MSO, mso_device_configuration=scope_analog_configuration(1_000_000, analog, probes,
                                                                                   digital)),
                timeout=DEADLINE).capture_info.capture_id
            try:
                time.sleep(seconds)
                before, after = stop(slow_server, capture_id)
                where = (attempt, what, round(seconds, 3))
                assert after - before <= STOP_ANSWERS_WITHIN, (where, after - before)
                spans = channel_ends(slow_server, capture_id, tmp_path / f"{attempt}-{what}", channels)
                ends = {name: last for name, (_, last, _) in spans.items()}
                assert max(ends.values()) - min(ends.values()) <= TOGETHER, (where, ends)
            finally:
                close(slow_server, capture_id)
        assert slow_server.process.poll() is None


# The simulated oscilloscope's and the probe's lines while a capture runs
# that its simulation cannot keep up with.
SCOPE_LAG = "The simulated oscilloscope is behind the clock by"
PROBE_LAG = "The simulated digital probe on port 0 is behind the clock by"
LAG_WAIT = in_this_build(bounds(STOPS_PAGE, r"logs the oscilloscope's line while it runs, within (\d+) s of its "
                                             r"start")[0])
# How long the capture runs on once its lines came: each of its many slices
# meanwhile looks at the lag again, which only grows.
LAG_RUNS_ON = 2.0


def test_a_lagging_capture_logs_its_lag_once_while_it_runs_on_a_slow_server(slow_server):
    """A manual capture of analog 0 to 3 at 25 MHz with scope digital 0 to 3
    and the probe's channels, on the slow server, twice: the oscilloscope's
    line comes while it runs, before StopCapture, and in a sanitizer build
    the probe's too (a plain build's probe keeps the clock there); each line
    comes at most once a capture, also while the capture runs on behind the
    clock after it, and comes again for the second capture."""
    for attempt in range(2):
        said = len(slow_server.lines())
        capture_id = slow_server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(25_000_000, (0, 1, 2, 3), True,
                                                                               (0, 1, 2, 3))),
            timeout=DEADLINE).capture_info.capture_id
        try:
            deadline = time.monotonic() + LAG_WAIT
            missing = [SCOPE_LAG, PROBE_LAG] if SANITIZED else [SCOPE_LAG]
            while missing and time.monotonic() < deadline:
                time.sleep(0.1)
                said_now = slow_server.lines()[said:]
                missing = [line for line in missing if not any(line in text for text in said_now)]
            assert not missing, (attempt, missing)
            time.sleep(LAG_RUNS_ON)
            stop(slow_server, capture_id)
            said_now = slow_server.lines()[said:]
            for line in (SCOPE_LAG, PROBE_LAG):
                logged = [text for text in said_now if line in text]
                assert len(logged) <= 1, (attempt, logged)
        finally:
            close(slow_server, capture_id)


# An analog edge trigger at 5 V on analog 0, whose 1 V sine never reaches it.
NEVER_TRIGGERS = trigger_capture(analog=pb.MsoAnalogTriggerConfiguration(
    channel=SCOPE_ANALOG_0, threshold_voltage=5.0, edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING))
NO_DATA = "21: No exportable raw data is available for the requested channels."


def test_trigger_captures_stopped_before_their_trigger_end_their_channels_together(server, tmp_path):
    """Analog 0 at 1 MHz with scope digital 0 to 3 and the probe's channels,
    triggered where the signal never goes, stopped after 0.3 to 2 s, three
    times: the analog channel holds nothing (no trigger, no waveform); every
    other channel ends within 1 ms of the others, at the stop (or as far
    before it as the server said its last step ended behind the clock), and
    none after StopCapture returned."""
    chosen = random.Random(5151)
    for attempt in range(3):
        seconds = chosen.uniform(0.3, 2.0)
        said = len(server.lines())
        capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(1_000_000, (0,), True, (0, 1, 2, 3)),
            capture_configuration=NEVER_TRIGGERS), timeout=DEADLINE).capture_info.capture_id
        try:
            time.sleep(seconds)
            before, after = stop(server, capture_id)
            where = (attempt, round(seconds, 3))
            assert after - before <= STOP_ANSWERS_WITHIN, (where, after - before)
            with pytest.raises(grpc.RpcError) as refused:
                server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                    capture_id=capture_id, directory=str(tmp_path / f"{attempt}-analog"), analog_downsample_ratio=1,
                    mso_channels=pb.MsoChannels(channels=[ANALOG[0]])), timeout=DEADLINE)
            assert refused.value.details() == NO_DATA, where
            directory = tmp_path / str(attempt)
            spans = channel_ends(server, capture_id, directory, SCOPE_DIGITAL + PROBE)
            ends = {name: last for name, (_, last, _) in spans.items()}
            assert max(ends.values()) - min(ends.values()) <= TOGETHER, (where, ends)
            check_stopped_together(server, capture_id, directory, spans, 1_000_000, where, before, after,
                                   stop_lag(lines_through_stop(server, said)))
        finally:
            close(server, capture_id)


# Trigger captures stopped inside their window, each set-up with its rate,
# the scope digital channels and the probe it records beside analog 0 to 3,
# its trigger (given the post-trigger time) and when after StartCapture it
# is stopped: an analog edge at 0 V rising on analog 0, with scope digital 0
# to 3, at 25 MHz 2.8 s after the trigger and at 6.25 MHz 9 s after it
# (windows of 70 and 56 million samples a channel), stopped about 0.9 s in,
# and with the probe at 6.25 MHz 1.5 s after it (a window the simulation
# hands out in its first step), stopped 0.3 to 0.8 s in; and a rising edge
# on scope digital 0 at 1 MHz or on the probe's channel 0 at 6.25 MHz, with
# scope digital and probe 0 to 3, 2 to 6 s after it, stopped 0.3 to 0.5 s
# in.
def analog_edge(post):
    return trigger_capture(analog=pb.MsoAnalogTriggerConfiguration(
        channel=SCOPE_ANALOG_0, threshold_voltage=0.0, edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING), pre=0.01,
        post=post)


def digital_edge(channel):
    return lambda post: trigger_capture(digital=pb.MsoDigitalTriggerConfiguration(
        trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING, trigger_channel=channel), pre=0.01, post=post)


ALL_DIGITAL = (0, 1, 2, 3)
WINDOW_STOPS = {
    "analog_25M": (25_000_000, ALL_DIGITAL, False, analog_edge, (2.8, 2.8), (0.85, 0.95)),
    "analog_6250k": (6_250_000, ALL_DIGITAL, False, analog_edge, (9.0, 9.0), (0.85, 0.95)),
    "analog_probe_6250k": (6_250_000, (), True, analog_edge, (1.5, 1.5), (0.3, 0.8)),
    "digital_1M": (1_000_000, ALL_DIGITAL, True, digital_edge(SCOPE_DIGITAL[0]), (2.0, 6.0), (0.3, 0.5)),
    "probe_6250k": (6_250_000, ALL_DIGITAL, True, digital_edge(PROBE[0]), (2.0, 6.0), (0.3, 0.5)),
}
WINDOW_ROUNDS = 5
PRE_TRIGGER = 0.01


def stopped_before_the_trigger(spans):
    """An analog window's capture, its times from the capture's start (its
    first samples later than it), whose every channel ends before the
    window's trigger: pre_trigger_seconds after the window's first sample."""
    window = [first for name, (first, _, _) in spans.items() if name.startswith("analog")]
    if not window or min(window) <= 0:
        return False
    trigger = min(window) + PRE_TRIGGER
    return all(last < trigger for _, last, _ in spans.values())


def stops_inside_the_window(server, directory, setup):
    """WINDOW_ROUNDS captures of the set-up, stopped inside their window:
    StopCapture answers within a second; each holds its trigger, every
    channel beginning pre_trigger_seconds before it within two sample
    periods of the analog rate, and every channel ends at the stop
    (check_stopped_together). An analog window whose last steps ended
    behind the clock before its trigger is one stopped before its trigger."""
    rate, digital, probes, trigger, posts, stop_after = WINDOW_STOPS[setup]
    channels = ANALOG + [SCOPE_DIGITAL[i] for i in digital] + (PROBE if probes else [])
    chosen = random.Random(setup)
    for attempt in range(WINDOW_ROUNDS):
        post = chosen.uniform(*posts)
        seconds = chosen.uniform(*stop_after)
        said = len(server.lines())
        capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(rate, (0, 1, 2, 3), probes, digital),
            capture_configuration=trigger(post)), timeout=DEADLINE).capture_info.capture_id
        try:
            # The length of the recording, not a wait for an event.
            time.sleep(seconds)
            before, after = stop(server, capture_id)
            where = (attempt, setup, round(post, 3), round(seconds, 3))
            print("StopCapture", where, round(after - before, 3))
            assert after - before <= STOP_ANSWERS_WITHIN, (where, after - before)
            spans = channel_ends(server, capture_id, directory / str(attempt), channels)
            begins = {name: first for name, (first, _, _) in spans.items()}
            print("first samples", where, begins)
            lag = stop_lag(lines_through_stop(server, said))
            if lag > 0 and setup.startswith("analog") and stopped_before_the_trigger(spans):
                # The last steps ended behind the clock before the window's
                # trigger: a capture stopped before its trigger, as the page
                # says, its times from the start.
                print("stopped before its trigger", where, lag)
            else:
                for name, first in begins.items():
                    assert abs(first + PRE_TRIGGER) <= 2 / rate, (where, name, first)
            check_stopped_together(server, capture_id, directory / str(attempt), spans, rate, where, before, after,
                                   lag)
        finally:
            close(server, capture_id)
        assert server.process.poll() is None


@pytest.mark.parametrize("setup", list(WINDOW_STOPS))
def test_windows_stopped_inside_them_keep_their_trigger(server, tmp_path, setup):
    stops_inside_the_window(server, tmp_path, setup)
