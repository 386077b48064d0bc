"""Trigger windows of the test server's simulated MSO "F424C" come with the
clock, as its free-running waveforms do: an edge on scope analog 0 (the
1 kHz, 1 V sine rising through 0 V) with 0.01 s before it. Analog 0 alone
at 25 MHz with 2 s after the trigger (and beside scope digital channel 0),
and at 1 MHz with 5 s, left to end, answer WaitCapture no earlier than the
window's end by the clock; analog 0 at 1 MHz stopped 0.5 s after its
trigger, and analog 0 to 3 at 6.25 MHz with 8 s stopped 1 s after the
start, hold nothing past the stop. Analog 0 to 3 at 25 MHz with 10 s after
the trigger beside the scope's digital channels 0 to 3 or the probe's,
larger than its buffer, ends full holding its buffer, every channel to one
end, left to end and stopped as the buffer fills. Each five times in one
server, quiet, and in one pinned to two cores beside two busy loops a core.

Once, the simulated scope handed a window out as fast as it could make it,
up to 20,000,000 samples a channel a step: the analog-only capture at
25 MHz answered WaitCapture 0.26 to 0.36 s after its start, its last sample
1.65 to 1.72 s after that answer; stopped 0.5 s after the trigger it held
1.49 s past the stop, the four channels at 6.25 MHz 5.9 to 7.0 s; and the
window larger than its buffer ran about 4 s ahead of the digital streams,
ending full with 38 to 100 % of its buffer."""

import contextlib
import random
import shutil
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e import figures
from varnel_e2e.exports import digital_chunks_of, waveform_headers
from varnel_e2e.mso import (DEADLINE, FULL_BUFFER, MSO, SANITIZED, SCOPE_ANALOG_0, SLACK, close, export_alone,
                            lines_through_stop, mso_server, scope_analog_configuration, stop_lag, trigger_capture,
                            zero_time)
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)
from test_mso_crowded_stops import CROWDED_CORES, LOOPS_A_CORE, TRIGGER_AFTER_START
from test_mso_full_captures import FOUR, Setup, check_full, check_together, held_share, spans, stop_answer, window
from test_mso_stops import ANALOG, AT_THE_STOP, ROUNDING, SCOPE_DIGITAL, busy_loops

PRE = 0.01
EDGE = pb.MsoAnalogTriggerConfiguration(channel=SCOPE_ANALOG_0, threshold_voltage=0.0,
                                        edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)
# The analog channels are exported at every 1000th sample: their ends to
# within 1000 sample periods, in a small file.
EXPORT_RATIO = 1000
ROUNDS = 2 if SANITIZED else 5
# The FPGA pads a window to 256-sample steps.
PADDING = 256


class Window:
    """Analog channels `analog` at `rate` on the edge, `post` seconds after
    it, with scope digital channels `digital`."""

    def __init__(self, rate, analog, post, digital=()):
        self.rate = rate
        self.analog = tuple(analog)
        self.digital = tuple(digital)
        self.post = post

    def channels(self):
        return [ANALOG[k] for k in self.analog] + [SCOPE_DIGITAL[k] for k in self.digital]

    def start(self, server):
        return server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(
                self.rate, self.analog, digital=self.digital),
            capture_configuration=trigger_capture(analog=EDGE, pre=PRE, post=self.post)),
            timeout=DEADLINE).capture_info.capture_id


def ends_by_the_clock(server, capture_id, directory, channels):
    """{name: (first begin, last end)} of each channel (analog 0 among them)
    in seconds from the capture's zero time, the analog ends to within
    EXPORT_RATIO sample periods, and that zero time in seconds since the
    epoch. Every channel holds its span whole: an analog channel's records
    follow each other within one exported sample period and its samples
    cover its span, a digital channel's chunks follow each other."""
    found = {}
    for index, channel in enumerate(channels):
        target = directory / str(index)
        path = export_alone(server, capture_id, channel, target, EXPORT_RATIO)
        if path.name.startswith("analog"):
            records = waveform_headers(path)
            rate = records[0][2]
            step = EXPORT_RATIO / rate
            ends = [begin + samples * step for begin, _, _, _, samples in records]
            gaps = [(end, following[0]) for end, following in zip(ends, records[1:])
                    if abs(following[0] - end) > step + ROUNDING]
            covered = sum(record[4] for record in records) * step
            assert not gaps and abs(covered - (ends[-1] - records[0][0])) <= len(records) * step, \
                (path.name, gaps, covered, records[0][0], ends[-1])
            found[path.name] = (records[0][0], ends[-1])
        else:
            chunks = digital_chunks_of(path.read_bytes())
            gaps = [(chunk[3], following[2]) for chunk, following in zip(chunks, chunks[1:])
                    if abs(following[2] - chunk[3]) > SLACK]
            assert chunks and not gaps, (path.name, gaps)
            found[path.name] = (chunks[0][2], chunks[-1][3])
        shutil.rmtree(target)
    zero = zero_time(server, capture_id, directory / "iso", ANALOG[0], found["analog_0.bin"][0])
    return found, zero


LEFT_TO_END = [
    ("analog 0 at 25 MHz", Window(25_000_000, (0,), 2.0)),
    ("analog 0 at 25 MHz beside scope digital 0", Window(25_000_000, (0,), 2.0, digital=(0,))),
    ("analog 0 at 1 MHz", Window(1_000_000, (0,), 5.0)),
]


def left_to_end(server, directory, rounds):
    """Each set-up of LEFT_TO_END `rounds` times: the window holds its
    trigger (time 0) and runs from the pre-trigger time to the
    post-trigger time on every channel, and WaitCapture answers no earlier
    than the trigger plus the post-trigger time by the clock."""
    for name, setup in LEFT_TO_END:
        for round_ in range(rounds):
            where = (name, round_)
            before = time.time()
            capture_id = setup.start(server)
            try:
                server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
                answered = time.time()
                found, zero = ends_by_the_clock(server, capture_id, directory / f"{name}-{round_}",
                                                setup.channels())
            finally:
                close(server, capture_id)
            figures.note("WaitCapture after the window's end", answered - (zero + setup.post))
            assert zero >= before - ROUNDING, (where, zero - before)
            assert answered >= zero + setup.post - ROUNDING, (where, answered - zero)
            assert answered - before >= setup.post, (where, answered - before)
            for channel, (begin, end) in found.items():
                slack = PADDING / setup.rate if channel.startswith("analog") else 1e-3
                exported = EXPORT_RATIO / setup.rate + ROUNDING
                assert abs(begin + PRE) <= slack, (where, channel, begin)
                assert -exported <= end - setup.post <= slack + exported, (where, channel, end)


STOPPED = [
    ("analog 0 at 1 MHz, 0.5 s after the trigger", Window(1_000_000, (0,), 5.0), TRIGGER_AFTER_START + 0.5),
    ("analog 0 to 3 at 6.25 MHz, 1 s after the start", Window(6_250_000, FOUR, 8.0), 1.0),
]


def stopped(server, directory, rounds):
    """Each set-up of STOPPED `rounds` times, stopped inside its window:
    StopCapture answers OK, and every channel ends at the stop (or as far
    before it as the server said its last step ended behind the clock) and
    holds nothing past it."""
    for name, setup, seconds in STOPPED:
        for round_ in range(rounds):
            where = (name, round_)
            said = len(server.lines())
            capture_id = setup.start(server)
            try:
                # The length of the recording, not a wait for an event.
                time.sleep(seconds)
                before = time.time()
                server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
                after = time.time()
                found, zero = ends_by_the_clock(server, capture_id, directory / f"{name}-{round_}",
                                                setup.channels())
            finally:
                close(server, capture_id)
            lag = stop_lag(lines_through_stop(server, said))
            exported = EXPORT_RATIO / setup.rate + ROUNDING
            for channel, (_, end) in found.items():
                figures.note("end after the stop", zero + end - after)
                assert zero + end <= after + exported, (where, channel, zero + end - after)
                assert zero + end >= before - AT_THE_STOP - exported - lag, (where, channel, zero + end - before, lag)


def test_windows_left_to_end_come_with_the_clock(server, tmp_path):
    left_to_end(server, tmp_path, ROUNDS)


def test_windows_stopped_inside_hold_nothing_past_the_stop(server, tmp_path):
    stopped(server, tmp_path, ROUNDS)


# Analog 0 to 3 at 25 MHz, 10 s after the trigger, beside scope digital 0 to
# 3 or the probe's 0 to 3: about 230 MB a second. 1000 MB fills after about
# 4.5 s, 250 MB after about 1.1 s.
FULL_WINDOWS = [
    ("scope digital", lambda megabytes: Setup(25_000_000, FOUR, window(PRE, 10.0, megabytes), digital=FOUR)),
    ("probe", lambda megabytes: Setup(25_000_000, FOUR, window(PRE, 10.0, megabytes), probes=True)),
]


def check_full_window(server, capture_id, setup, megabytes, directory, where, said):
    try:
        found = spans(server, capture_id, setup.channels(), directory)
        figures.note("held share", held_share(found, megabytes))
        check_full(found, setup, megabytes)
    except Exception:
        # What the server said about the capture, for the failure's report.
        print(where, "\n".join(server.lines()[said:]))
        raise


def full_left_to_end(server, directory, rounds, megabytes):
    """Each set-up of FULL_WINDOWS into `megabytes` `rounds` times, left to
    end: error 52, the page's share of the buffer held, every channel to
    one end."""
    for name, make in FULL_WINDOWS:
        setup = make(megabytes)
        for round_ in range(rounds):
            said = len(server.lines())
            capture_id = setup.start(server)
            try:
                with pytest.raises(grpc.RpcError) as failure:
                    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
                assert failure.value.details() == f"52: {FULL_BUFFER}"
                check_full_window(server, capture_id, setup, megabytes, directory / f"{name}-{round_}",
                                  (name, round_), said)
            finally:
                close(server, capture_id)


def full_stopped(server, directory, rounds, megabytes, seconds):
    """Each set-up of FULL_WINDOWS into `megabytes` `rounds` times, stopped
    `seconds` (a pair: from, to) after the trigger: a stop after the buffer
    filled answers 52 holding the page's share of it, one before OK; every
    channel to one end either way."""
    chosen = random.Random(f"{megabytes} {seconds}")
    for name, make in FULL_WINDOWS:
        setup = make(megabytes)
        for round_ in range(rounds):
            where = (name, round_)
            said = len(server.lines())
            capture_id = setup.start(server)
            try:
                time.sleep(TRIGGER_AFTER_START + chosen.uniform(*seconds))
                answer = stop_answer(server, capture_id)
                if answer == "52":
                    check_full_window(server, capture_id, setup, megabytes, directory / f"{name}-{round_}", where,
                                      said)
                else:
                    check_together(spans(server, capture_id, setup.channels(), directory / f"{name}-{round_}"),
                                   setup.rate)
            finally:
                close(server, capture_id)


FULL_ROUNDS = 1 if SANITIZED else 5
# A sanitizer build's shadow of a 1000 MB buffer would take gigabytes more.
FULL_BUFFERS = (250,) if SANITIZED else (1000, 250)


def test_windows_larger_than_their_buffer_hold_it(server, tmp_path):
    for megabytes in FULL_BUFFERS:
        full_left_to_end(server, tmp_path / str(megabytes), FULL_ROUNDS, megabytes)


def test_windows_stopped_as_their_buffer_fills_hold_it(server, tmp_path):
    """Stops 0.9 to 1.5 s after the trigger, into 250 MB."""
    full_stopped(server, tmp_path, FULL_ROUNDS, 250, (0.9, 1.5))


# The crowded server: pinned to two cores of the test's own, each shared
# with two busy loops while its captures run (the crowded stops' cores).


@pytest.fixture(scope="module")
def crowded_server():
    with mso_server(["taskset", "-c", ",".join(str(core) for core in CROWDED_CORES)]) as running:
        yield running


@contextlib.contextmanager
def crowded():
    with busy_loops(CROWDED_CORES * LOOPS_A_CORE):
        yield


def test_windows_come_with_the_clock_beside_busy_loops(crowded_server, tmp_path):
    with crowded():
        left_to_end(crowded_server, tmp_path / "ends", ROUNDS)
        stopped(crowded_server, tmp_path / "stops", ROUNDS)


def test_windows_larger_than_their_buffer_hold_it_beside_busy_loops(crowded_server, tmp_path):
    with crowded():
        full_left_to_end(crowded_server, tmp_path / "ends", FULL_ROUNDS, 250)
        full_stopped(crowded_server, tmp_path / "stops", FULL_ROUNDS, 250, (0.9, 1.5))
