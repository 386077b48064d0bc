"""Analog-trigger windows of the test server's simulated MSO "F424C" beside
the scope's digital channels, stopped just after their trigger or just
after their end, and left to end on a machine too slow for the
simulation: an edge on scope analog 0 (the 1 kHz, 1 V sine rising through
0 V), with scope digital channel 0 on the same channel.

Once, a stop whose last step first brought the window up to the scope's
digital streams spent every chunk the window had left on that part: analog
0 at 1 MHz with 0.3 s before the trigger and 1 s after it, stopped 5 to
40 ms after the trigger, kept its trigger in 4 of 16 captures, quiet and
crowded alike, the others' channels ending 0.03 to 0.09 s before the stop,
behind the trigger, with a lag logged; analog 0 and 1 at 6.25 MHz stopped
20 to 60 ms after the window's end ended up to 39 ms short of it in 3 of
6. A simulation whose steps came more than 0.2 s apart (a sanitizer build
on busy cores) searched only the last 0.2 s of each step for its trigger,
and triggered up to 3.9 s after the first crossing the scope was armed for
(6 of 10 captures later than 2 ms). And a package saved from a trigger
capture stopped before its trigger named a trigger as its time origin."""

import json
import random
import re
import time
import zipfile

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e import figures
from varnel_e2e.mso import DEADLINE, MSO, SANITIZED, SCOPE_ANALOG_0, close, export_alone, lines_through_stop, \
    scope_analog_configuration, stop_lag, trigger_capture
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)
from test_mso_stops import ANALOG, PROBE, SCOPE_DIGITAL, channel_ends, stop
# The server pinned to two cores of the test's own, each shared with two
# busy loops while its captures run (the crowded stops' cores).
from test_mso_windows_with_the_clock import crowded, crowded_server  # noqa: F401 (a fixture)

EDGE = pb.MsoAnalogTriggerConfiguration(channel=SCOPE_ANALOG_0, threshold_voltage=0.0,
                                        edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)
BUFFER_MEGABYTES = 256
# The FPGA pads a window to 256-sample steps.
PADDING = 256
# The analog channels are exported at every 100th sample: their ends to
# within 100 sample periods.
EXPORT_RATIO = 100


def start(server, rate, analog, pre, post, probes=False, digital=(0,), edge=EDGE):
    """A trigger capture of `analog` (and scope digital `digital`, with
    `probes` the probe's channels) at `rate` on `edge`; its id and the time
    StartCapture answered."""
    capture = trigger_capture(analog=edge, pre=pre, post=post)
    capture.buffer_size_megabytes = BUFFER_MEGABYTES
    capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=MSO, mso_device_configuration=scope_analog_configuration(rate, analog, probes, digital),
        capture_configuration=capture), timeout=DEADLINE).capture_info.capture_id
    return capture_id, time.time()


def spans(server, capture_id, directory, channels):
    """{name: (first begin, last end)} of each channel in seconds from the
    capture's zero time, the analog ends to within EXPORT_RATIO sample
    periods."""
    found = channel_ends(server, capture_id, directory, channels, EXPORT_RATIO)
    return {name: (first, last) for name, (first, last, _) in found.items()}


def logged_lag(server, said, where):
    """How far the server said the last steps of the stop after its line
    `said` ended behind the clock: nothing in a plain build, whose
    simulation keeps the clock on these set-ups, quiet or crowded; in a
    sanitizer build as far as its simulation really lags."""
    lag = stop_lag(lines_through_stop(server, said))
    assert SANITIZED or lag == 0, (where, lag)
    return lag


def saved_meta(server, capture_id, path):
    """meta.json of the capture saved to `path`."""
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    with zipfile.ZipFile(path) as package:
        return json.loads(package.read("meta.json"))


def meta_start(meta):
    """The capture's start in seconds since the epoch, as meta.json says."""
    start_time = meta["data"]["captureStartTime"]
    return (start_time["unixTimeMilliseconds"] + start_time["fractionalMilliseconds"]) / 1000


def stopped_at(server, capture_id, said, where, at, channels, directory, save=False):
    """Stops the capture at `at` (seconds since the epoch) and closes it:
    the times just before and after StopCapture, the spans of `channels`,
    with `save` the meta.json of its package, and the lag the server logged
    (logged_lag; `said` its count of lines before the capture)."""
    meta = None
    try:
        # The length of the recording, not a wait for an event.
        time.sleep(max(0.0, at - time.time()))
        before, after = stop(server, capture_id)
        found = spans(server, capture_id, directory, channels)
        if save:
            meta = saved_meta(server, capture_id, directory / "capture.kvc")
    except Exception:
        # What the server said about the capture, for the failure's report.
        print("\n".join(server.lines()[said:]))
        raise
    finally:
        close(server, capture_id)
    lag = logged_lag(server, said, where)
    print("stopped", where, found, "lag", lag)
    return before, after, found, meta, lag


# Analog 0 with scope digital 0 at 1 MHz, 0.3 s before the trigger and 1 s
# after it, stopped 5 to 40 ms after StartCapture's answer plus the
# pre-trigger time: just after the trigger.
JUST_AFTER_PRE = 0.3
JUST_AFTER_POST = 1.0
JUST_AFTER_RATE = 1_000_000
JUST_AFTER_ROUNDS = 8
# Every channel ends within this of the stop.
AT_THE_STOP = 0.03


def stopped_before_its_trigger(meta, lag, where):
    """Whether a capture's last steps ended behind the clock before its
    trigger (a sanitizer build's on a loaded machine): then it is one
    stopped before its trigger, its times counting from its start."""
    if meta["data"]["digitalTriggerTime"] >= 0 or lag == 0:
        return False
    print("stopped before its trigger", where, lag)
    assert meta["data"]["timeManager"] == {"t0": {"type": "startOfCapture"}}, where
    return True


def check_ends_at_the_stop(found, zero, before, after, lag, rate, where):
    """Every channel of `found` ends within AT_THE_STOP of the stop (or of as
    far before it as the simulation lagged), none after StopCapture
    answered; `zero` is the capture's zero time since the epoch."""
    for name, (_, last) in found.items():
        figures.note("end before the stop", before - (zero + last))
        assert zero + last >= before - AT_THE_STOP - lag, (where, name, zero + last - before, lag)
        assert zero + last <= after + EXPORT_RATIO / rate, (where, name, zero + last - after)


def stopped_just_after_the_trigger(server, directory, seed):
    """JUST_AFTER_ROUNDS captures: each keeps its trigger, every channel
    from -pre (within the padding) to within AT_THE_STOP of the stop (or of
    as far before it as a sanitizer build's simulation lagged), none after
    StopCapture answered. A sanitizer build's capture whose last steps
    ended behind the clock before the trigger is one stopped before it."""
    chosen = random.Random(seed)
    channels = [ANALOG[0], SCOPE_DIGITAL[0]]
    for attempt in range(JUST_AFTER_ROUNDS):
        after_trigger = chosen.uniform(0.005, 0.04)
        said = len(server.lines())
        capture_id, started = start(server, JUST_AFTER_RATE, (0,), JUST_AFTER_PRE, JUST_AFTER_POST)
        where = (attempt, round(after_trigger, 3))
        before, after, found, meta, lag = stopped_at(server, capture_id, said, where,
                                                     started + JUST_AFTER_PRE + after_trigger, channels,
                                                     directory / str(attempt), save=True)
        if stopped_before_its_trigger(meta, lag, where):
            zero = meta_start(meta)
        else:
            trigger = meta["data"]["digitalTriggerTime"]
            assert trigger >= 0, (where, meta["data"]["timeManager"])
            assert meta["data"]["timeManager"] == {"t0": {"type": "trigger"}}, where
            zero = meta_start(meta) + trigger
            for name, (first, _) in found.items():
                assert abs(first + JUST_AFTER_PRE) <= PADDING / JUST_AFTER_RATE, (where, name, first)
        check_ends_at_the_stop(found, zero, before, after, lag, JUST_AFTER_RATE, where)


def test_windows_stopped_just_after_their_trigger_keep_it(server, tmp_path):
    stopped_just_after_the_trigger(server, tmp_path, 1)


def test_windows_stopped_just_after_their_trigger_keep_it_beside_busy_loops(crowded_server, tmp_path):
    with crowded():
        stopped_just_after_the_trigger(crowded_server, tmp_path, 2)


# Analog 0 and 1, scope digital 0 and the probe's channels at 6.25 MHz,
# 0.005 to 0.1 s before the trigger and 0.5 to 1 s after it, stopped 20 to
# 60 ms after the window's end by the clock.
AFTER_END_RATE = 6_250_000
AFTER_END_ROUNDS = 6
# Every channel reaches the window's end within this.
AT_THE_END = 0.001
# The 1 kHz sine rises through 0 V within a millisecond of the moment the
# scope is armed, the pre-trigger time after StartCapture's answer at the
# latest.
ARMED_TO_TRIGGER = 0.001


def test_windows_stopped_just_after_their_end_hold_it_whole(server, tmp_path):
    """AFTER_END_ROUNDS captures: every channel from -pre (within the
    padding) to +post within AT_THE_END (or as far before it as a sanitizer
    build's simulation lagged). A sanitizer build's capture whose last steps
    ended behind the clock before the trigger is one stopped before it."""
    chosen = random.Random(3)
    channels = ANALOG[:2] + [SCOPE_DIGITAL[0]] + PROBE
    for attempt in range(AFTER_END_ROUNDS):
        pre = chosen.uniform(0.005, 0.1)
        post = chosen.uniform(0.5, 1.0)
        after_end = chosen.uniform(0.02, 0.06)
        where = (attempt, round(pre, 3), round(post, 3), round(after_end, 3))
        said = len(server.lines())
        capture_id, started = start(server, AFTER_END_RATE, (0, 1), pre, post, probes=True)
        before, after, found, meta, lag = stopped_at(server, capture_id, said, where,
                                                     started + pre + ARMED_TO_TRIGGER + post + after_end, channels,
                                                     tmp_path / str(attempt), save=True)
        if stopped_before_its_trigger(meta, lag, where):
            check_ends_at_the_stop(found, meta_start(meta), before, after, lag, AFTER_END_RATE, where)
            continue
        for name, (first, last) in found.items():
            figures.note("end after the window's", last - post)
            assert abs(first + pre) <= PADDING / AFTER_END_RATE + AT_THE_END, (where, name, first)
            assert -AT_THE_END - lag <= last - post <= PADDING / AFTER_END_RATE + AT_THE_END, (where, name, last, lag)


# An analog edge at 5 V on analog 0, whose 1 V sine never reaches it.
NEVER = pb.MsoAnalogTriggerConfiguration(channel=SCOPE_ANALOG_0, threshold_voltage=5.0,
                                         edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)


def test_a_package_stopped_before_its_trigger_counts_from_its_start(server, tmp_path):
    """An analog-trigger capture of analog 0 and scope digital 0 stopped
    before its trigger, and one stopped after it: the package names its
    time origin the capture's start and its trigger time -1, or the trigger
    and its time; loaded, the scope digital channel exports byte for byte
    as it did live."""
    for name, edge, pre, seconds in [("before", NEVER, 0.01, 0.3), ("after", EDGE, 0.01, 0.3)]:
        capture_id, _ = start(server, JUST_AFTER_RATE, (0,), pre, 1.0, edge=edge)
        try:
            time.sleep(seconds)
            stop(server, capture_id)
            live = export_alone(server, capture_id, SCOPE_DIGITAL[0], tmp_path / f"{name}-live").read_bytes()
            path = tmp_path / f"{name}.kvc"
            meta = saved_meta(server, capture_id, path)
        finally:
            close(server, capture_id)
        if name == "before":
            assert meta["data"]["timeManager"] == {"t0": {"type": "startOfCapture"}}
            assert meta["data"]["digitalTriggerTime"] == -1
        else:
            assert meta["data"]["timeManager"] == {"t0": {"type": "trigger"}}
            assert meta["data"]["digitalTriggerTime"] >= pre
        loaded_id = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)),
                                            timeout=DEADLINE).capture_info.capture_id
        try:
            loaded = export_alone(server, loaded_id, SCOPE_DIGITAL[0], tmp_path / f"{name}-loaded").read_bytes()
        finally:
            close(server, loaded_id)
        assert loaded == live, name


# Analog 0 to 3 with scope digital 0 to 3 at 1 and 6.25 MHz, 0.2 to 0.5 s
# before the trigger and 0.3 s after it, left to end, beside busy loops:
# under a sanitizer the simulation's steps come seconds apart.
FIRST_CROSSING_RATES = (1_000_000, 6_250_000)
FIRST_CROSSING_ROUNDS = 3
# The trigger comes within this of the configuration plus the pre-trigger
# time: the first rising crossing of the 1 kHz sine after the scope is
# armed.
FIRST_CROSSING_WITHIN = 0.002
# The simulation logs the time of its configuration as its digital streams'
# start.
STREAMS_START = re.compile(r"starting digital channel with sample zero time ([0-9.]+)")


def configured_at(lines):
    """The time of the last configuration the server's `lines` tell of, in
    seconds since the epoch."""
    times = [float(found.group(1)) for line in lines for found in [STREAMS_START.search(line)] if found]
    assert times, "no configuration started the scope's digital streams"
    return times[-1]


def test_lagging_simulations_trigger_on_the_first_crossing_after_arming_beside_busy_loops(crowded_server, tmp_path):
    """FIRST_CROSSING_ROUNDS captures at each rate: the trigger within
    FIRST_CROSSING_WITHIN after the configuration plus the pre-trigger
    time, never before it."""
    chosen = random.Random(4)
    four = (0, 1, 2, 3)
    with crowded():
        for rate in FIRST_CROSSING_RATES:
            for attempt in range(FIRST_CROSSING_ROUNDS):
                pre = chosen.uniform(0.2, 0.5)
                where = (rate, attempt, round(pre, 3))
                said = len(crowded_server.lines())
                capture_id, _ = start(crowded_server, rate, four, pre, 0.3, digital=four)
                try:
                    crowded_server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
                    meta = saved_meta(crowded_server, capture_id, tmp_path / f"{rate}-{attempt}.kvc")
                finally:
                    close(crowded_server, capture_id)
                trigger = meta_start(meta) + meta["data"]["digitalTriggerTime"]
                late = trigger - (configured_at(crowded_server.lines()[said:]) + pre)
                figures.note("trigger after the configuration plus pre", late)
                print("trigger", where, late)
                assert 0 <= late <= FIRST_CROSSING_WITHIN, where
