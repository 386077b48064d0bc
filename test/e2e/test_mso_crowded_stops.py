"""Stops on the test server's simulated MSO "F424C" pinned to two cores
beside two busy loops a core, where the simulation cannot keep the clock
at 25 MHz: trigger captures of analog 0 to 3 (an edge on analog 0 rising at
0 V, 0.01 s before it and 1.5 s after) with the scope's digital channels 0
to 3, the probe's channels 0 to 3, or both, at 6.25 and 25 MHz, stopped 0.3
to 0.8 s after the trigger; and manual captures of analog and scope digital
0 to 3 at 6.25 MHz stopped after as long.

Once, a stop waited for a trigger window's chunk of 5,000,000 samples a
channel, handed out whole in the step in progress and again in the stop's
last step, and for the scope's digital samples up to a free-running
waveform's end in one go: StopCapture answered in up to 8 s under
ThreadSanitizer, 1.26 s in a plain build on busy cores. And a stopped
trigger capture ended its analog channels where the window's last chunk
had (5,000,000, 10,000,000 or 15,000,000 samples), up to 0.3 s before its
digital channels, with no lag logged: the window's analog took no part in
where the slowest stream had got to. Under ThreadSanitizer the first
StopCapture of a server with the probe answered in up to 1.3 s: the
server's completion-queue thread spent half a second on a suppressed race
report of the first answer a handler thread had sent (StartCapture's), and
the stop waited behind it."""

import os
import random
import time

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import bounds
from varnel_e2e.mso import DEADLINE, MSO, SCOPE_ANALOG_0, close, mso_server, scope_analog_configuration, \
    lines_through_stop, stop_lag, trigger_capture
from test_mso_stops import (ANALOG, PROBE, SCOPE_DIGITAL, STOPS_PAGE, STOP_ANSWERS_WITHIN, WINDOW_STOPS, busy_loops,
                            channel_ends, check_stopped_together, stop, stops_inside_the_window)

# The server's two cores, the first two of the test's own, each shared with
# two busy loops: the server has about a third of each.
CROWDED_CORES = sorted(os.sched_getaffinity(0))[:2]
LOOPS_A_CORE = 2
# Every channel of a stopped capture ends within this of every other (the
# page's figure).
TOGETHER = bounds(STOPS_PAGE, r"on two cores shared with two busy loops each, every channel ends within (\d+) ms of "
                              r"every other")[0] / 1000
ROUNDS = 10
TRIGGER = trigger_capture(analog=pb.MsoAnalogTriggerConfiguration(
    channel=SCOPE_ANALOG_0, threshold_voltage=0.0, edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING), pre=0.01, post=1.5)
# The 1 kHz sine rises through 0 V within a millisecond of the moment the
# scope is armed, which comes the pre-trigger time after its configuration.
TRIGGER_AFTER_START = 0.012


@pytest.fixture(scope="module")
def crowded_server():
    with busy_loops(CROWDED_CORES * LOOPS_A_CORE), \
            mso_server(["taskset", "-c", ",".join(str(core) for core in CROWDED_CORES)]) as running:
        yield running


def stop_and_check(server, capture_id, directory, channels, rate, where, said):
    """StopCapture answers within a second; every channel ends within 5 ms
    of every other, the analog ones within two sample periods at one last
    waveform's begin, at the stop or as far before it as the server said
    its last step ended behind the clock, and none after it."""
    before, after = stop(server, capture_id)
    print("StopCapture", where, round(after - before, 3))
    try:
        assert after - before <= STOP_ANSWERS_WITHIN, (where, after - before)
        spans = channel_ends(server, capture_id, directory, channels)
        ends = {name: last for name, (_, last, _) in spans.items()}
        assert max(ends.values()) - min(ends.values()) <= TOGETHER, (where, ends)
        check_stopped_together(server, capture_id, directory, spans, rate, where, before, after,
                               stop_lag(lines_through_stop(server, said)))
    except Exception:
        # What the server said about the capture, for the failure's report.
        print("\n".join(server.lines()[said:]))
        raise


# The set-ups beside analog 0 to 3: the scope's digital channels, the
# probe's, both.
SETUPS = [
    ("scope", (0, 1, 2, 3), False, ANALOG + SCOPE_DIGITAL),
    ("probe", (), True, ANALOG + PROBE),
    ("both", (0, 1, 2, 3), True, ANALOG + SCOPE_DIGITAL + PROBE),
]
RATES = {"6250k": 6_250_000, "25M": 25_000_000}


@pytest.mark.parametrize("rate", list(RATES.values()), ids=list(RATES))
@pytest.mark.parametrize("what,digital,probes,channels", SETUPS, ids=[setup[0] for setup in SETUPS])
def test_trigger_captures_stopped_after_their_trigger_on_a_crowded_server(crowded_server, tmp_path, what, digital,
                                                                            probes, channels, rate):
    """Ten trigger captures of the set-up, stopped 0.3 to 0.8 s after their
    trigger (stop_and_check)."""
    chosen = random.Random(f"{what} {rate}")
    for attempt in range(ROUNDS):
        seconds = chosen.uniform(0.3, 0.8)
        said = len(crowded_server.lines())
        capture_id = crowded_server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(rate, (0, 1, 2, 3), probes, digital),
            capture_configuration=TRIGGER), timeout=DEADLINE).capture_info.capture_id
        try:
            # The length of the recording, not a wait for an event.
            time.sleep(TRIGGER_AFTER_START + seconds)
            stop_and_check(crowded_server, capture_id, tmp_path / str(attempt), channels, rate,
                           (attempt, what, rate, round(seconds, 3)), said)
        finally:
            close(crowded_server, capture_id)
        assert crowded_server.process.poll() is None


def test_manual_captures_with_scope_digital_channels_on_a_crowded_server(crowded_server, tmp_path):
    """Ten manual captures of analog and scope digital 0 to 3 at 6.25 MHz,
    stopped after 0.3 to 0.8 s (stop_and_check)."""
    chosen = random.Random(125)
    for attempt in range(ROUNDS):
        seconds = chosen.uniform(0.3, 0.8)
        said = len(crowded_server.lines())
        capture_id = crowded_server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(6_250_000, (0, 1, 2, 3),
                                                                               digital=(0, 1, 2, 3))),
            timeout=DEADLINE).capture_info.capture_id
        try:
            time.sleep(seconds)
            stop_and_check(crowded_server, capture_id, tmp_path / str(attempt), ANALOG + SCOPE_DIGITAL, 6_250_000,
                           (attempt, round(seconds, 3)), said)
        finally:
            close(crowded_server, capture_id)
        assert crowded_server.process.poll() is None


@pytest.mark.parametrize("setup", list(WINDOW_STOPS))
def test_windows_stopped_inside_them_on_a_crowded_server(crowded_server, tmp_path, setup):
    """The trigger captures stopped inside their window of the stop tests,
    where the simulation and the trigger search fall behind the clock."""
    stops_inside_the_window(crowded_server, tmp_path, setup)
