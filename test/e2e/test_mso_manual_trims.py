"""Manual captures with trim_data_seconds on the test server's simulated MSO
"F424C" keep exactly the trim on every channel, as Kavro and timed
captures do: probe channels 0 to 3; scope analog 0 at 6.25 MHz with the
probe; scope channel 0 analog and digital with probe channel 0 at 1 MHz;
each with trims of 0.05, 0.2 and 0.5 s, stopped after 1.5 s into 200 MB,
and once into a buffer the capture fills, after the buffer's own trims.
Twice in one server. The spans come from each channel's binary export.

Once, the stop counted the trim back from where the data ended before it
took its last samples (up to a simulation step, 0.1 s, and what a stream
lagged): probe channels kept 0.0737 s for 0.05 s, and the scope's
waveforms, released only whole at the trim, kept up to a waveform more
(0.1311 s for 0.05 s) than the probe's channels beside them.

A trim that a buffer smaller than one simulation step holds is kept too:
scope analog 0 at 25 MHz into 1 MB (it holds about 0.017 s), trim 0.01 s,
six times; scope analog and digital 0 to 3 at 1 MHz with the probe's
channels 0 to 3 into 1 MB, four times. Once, the waveforms' chunks that a
trim released still counted with the slab they shared with the chunks
kept, and the stop's check of the buffer cut the trim short: 0.0056 to
0.0080 s kept of 0.01 s in half the captures."""

import re
import time

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of, waveform_headers
from varnel_e2e.build import in_this_build
from varnel_e2e.mso import (DEADLINE, MSO, SANITIZED, close, export_alone, lines_through_stop, scope_analog_configuration,
                            stop_lag)
from varnel_e2e.mso import server  # noqa: F401 (the MSO test's server fixture)

# A sanitizer build runs every set-up once, with the trims at its ends,
# and not into the small buffer.
REPEATS = 1 if SANITIZED else 2
TRIMS = (0.05, 0.5) if SANITIZED else (0.05, 0.2, 0.5)
# How long a capture runs before StopCapture: a sanitizer build's
# simulation starts later and lags.
RUNS = 4.0 if SANITIZED else 1.5
# How close to the trim a channel keeps: a sample period of an analog
# channel, 1 ms of a digital one; and the rounding of the files' times.
DIGITAL_SLACK = 1e-3
ROUNDING = 1e-9
# What the server logs of a manual capture's rolling trim.
ROLLING_TRIM = re.compile(r"Manual capture (\d+) past its buffer")
# Where a capture's first data lies at the latest: the busy machine's bound
# of the first sample (docs/simulated-devices.md), and a digital channel's
# slack.
FIRST_DATA = in_this_build(0.01) + DIGITAL_SLACK


def _probe(channels):
    return pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=channels))


def _scope(index, kind):
    return pb.MsoChannel(scope_channel=pb.ScopeChannel(index=index, type=kind))


def _probe_only():
    return scope_analog_configuration(25_000_000, analog=(), probes=True)


def _analog_and_probe():
    return scope_analog_configuration(6_250_000, analog=(0,), probes=True)


def _scope_0_and_probe_0():
    configuration = scope_analog_configuration(1_000_000, analog=(0,), digital=(0,), probes=True)
    del configuration.digital_probes[0].configuration.channels[1:]
    return configuration


PROBE = [_probe(c) for c in range(4)]
ANALOG_0 = _scope(0, pb.SCOPE_CHANNEL_TYPE_ANALOG)
DIGITAL_0 = _scope(0, pb.SCOPE_CHANNEL_TYPE_DIGITAL)

# (name, configuration, channels, analog rate, buffer MB of the rolling
# trim's capture: it fills in about 0.6 s).
SETUPS = [
    ("probe", _probe_only, PROBE, None, None),
    ("analog_and_probe", _analog_and_probe, [ANALOG_0] + PROBE, 6_250_000, 10),
    ("scope_0_and_probe_0", _scope_0_and_probe_0, [ANALOG_0, DIGITAL_0, _probe(0)], 1_000_000, None),
]


def _spans(server, capture_id, directory, channels):
    """{file name: (first time, last time)} of every channel, each exported
    alone."""
    spans = {}
    for number, channel in enumerate(channels):
        target = directory / f"{capture_id}_{number}"
        path = export_alone(server, capture_id, channel, target)
        if path.name.startswith("analog"):
            records = waveform_headers(path)
            assert records, path.name
            begin, _, rate, ratio, samples = records[-1]
            assert ratio == 1
            spans[path.name] = (records[0][0], begin + samples / rate)
        else:
            chunks = digital_chunks_of(path.read_bytes())
            assert chunks, path.name
            spans[path.name] = (chunks[0][2], chunks[-1][3])
        path.unlink()
    return spans


def _capture(server, configuration, trim, megabytes):
    """Runs a manual capture and stops it: its id, and how far behind the
    clock the server said the stop's last steps ended."""
    capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=MSO, mso_device_configuration=configuration, capture_configuration=pb.CaptureConfiguration(
            buffer_size_megabytes=megabytes, manual_capture_mode=pb.ManualCaptureMode(trim_data_seconds=trim))),
        timeout=DEADLINE).capture_info.capture_id
    time.sleep(RUNS)
    said = len(server.lines())
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return capture_id, stop_lag(lines_through_stop(server, said))


def _check_kept(spans, trim, rate, where, lag=0.0):
    """Every channel keeps its trim; in a sanitizer build, whose simulation
    may lag seconds behind the clock on a loaded machine, a capture whose
    stop said so and that recorded less than its trim keeps all of it."""
    for name, (begin, end) in spans.items():
        slack = 1 / rate if name.startswith("analog") else DIGITAL_SLACK
        if SANITIZED and lag > 0 and end - begin < trim - slack:
            assert begin <= FIRST_DATA, (where, name, "a trim longer than the data took some", begin, end, lag)
            continue
        assert abs((end - begin) - trim) <= slack + ROUNDING, (where, name, end - begin, trim, lag)


@pytest.mark.parametrize("name, configuration, channels, rate, small", SETUPS, ids=[s[0] for s in SETUPS])
def test_manual_captures_keep_their_trim_on_every_channel(server, tmp_path, name, configuration, channels,  # noqa: F811
                                                          rate, small):
    for attempt in range(REPEATS):
        for trim in TRIMS:
            where = (name, attempt, trim)
            capture_id, lag = _capture(server, configuration(), trim, 200)
            try:
                _check_kept(_spans(server, capture_id, tmp_path, channels), trim, rate, where, lag)
            finally:
                close(server, capture_id)
        if small is None or SANITIZED:
            # Under ThreadSanitizer the simulation lags so far that the
            # scope's stream may end before the probe's at the stop.
            continue
        # Into a buffer it fills in well under the time it runs: the
        # buffer trims it before the stop does.
        trim = 0.2
        capture_id, lag = _capture(server, configuration(), trim, small)
        try:
            trims = [m for m in map(ROLLING_TRIM.search, server.lines()) if m and int(m.group(1)) == capture_id]
            assert trims, (name, attempt, "the buffer never trimmed the capture")
            _check_kept(_spans(server, capture_id, tmp_path, channels), trim, rate, (name, attempt, "small", trim),
                        lag)
        finally:
            close(server, capture_id)


def _four_at_1mhz():
    return scope_analog_configuration(1_000_000, analog=range(4), digital=range(4), probes=True)


# (name, configuration, channels, analog rate, captures): buffers of 1 MB,
# which one simulation step of these set-ups passes several times over.
SMALL_BUFFER_SETUPS = [
    ("analog_0_25M", lambda: scope_analog_configuration(25_000_000, analog=(0,)), [ANALOG_0], 25_000_000, 6),
    ("four_1M_with_probe", _four_at_1mhz,
     [_scope(k, pb.SCOPE_CHANNEL_TYPE_ANALOG) for k in range(4)] +
     [_scope(k, pb.SCOPE_CHANNEL_TYPE_DIGITAL) for k in range(4)] + PROBE, 1_000_000, 4),
]


@pytest.mark.parametrize("name, configuration, channels, rate, captures", SMALL_BUFFER_SETUPS,
                         ids=[s[0] for s in SMALL_BUFFER_SETUPS])
def test_a_trim_the_buffer_holds_is_kept_though_a_step_passes_the_buffer(server, tmp_path, name,  # noqa: F811
                                                                         configuration, channels, rate, captures):
    trim = 0.01
    for attempt in range(captures):
        capture_id, lag = _capture(server, configuration(), trim, 1)
        try:
            _check_kept(_spans(server, capture_id, tmp_path, channels), trim, rate, (name, attempt), lag)
        finally:
            close(server, capture_id)
