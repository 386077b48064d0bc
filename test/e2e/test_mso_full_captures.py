"""Trigger and timed captures of the test server's simulated MSO "F424C"
whose buffer fills with digital channels beside the analog ones, captures
that just fit their buffer, a capture on the probe's trigger, and stops
that race the buffer's fill.

Once, a full capture with digital channels held its analog channels only as
far as the digital streams had got when the buffer filled (the analog chunk
that passed the buffer comes before their slices), down to a tenth of the
buffer; the probe's channels were often empty, or the analog ones, when the
buffer filled before the probe's first slice; a capture that fitted its
buffer ended full, the data past its end counted against it; a capture on
the probe's trigger held its analog channels up to 20 ms past its window;
a stop as the buffer filled answered OK with the probe's channels 16 to
88 ms short of the others; and a full capture's waveforms were cut where
they passed the buffer as if the digital data ahead of them stayed, which
its end trims, holding as little as 0.35 of its buffer."""

import contextlib
import re
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import bounds, document, section
from varnel_e2e.exports import digital_chunks_of, waveform_headers
from varnel_e2e.mso import (DEADLINE, FULL_BUFFER, MSO, SANITIZED, SCOPE_ANALOG_0, close, mso_server,
                            scope_analog_configuration, trigger_capture)
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)
from test_mso_crowded_stops import CROWDED_CORES, LOOPS_A_CORE
from test_mso_stops import busy_loops

MB = 1 << 20
FOUR = (0, 1, 2, 3)
EDGE = pb.MsoAnalogTriggerConfiguration(channel=SCOPE_ANALOG_0, threshold_voltage=0.0,
                                        edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)
ROUNDS = 1 if SANITIZED else 3
PAGE = document("simulated-devices.md")


def _bytes_a_change(kind, heading):
    """The bytes the buffer counts for one level change of a digital channel
    of `kind` ("probe" or "scope"), from the page: its four channels' MB a
    second over the changes a second of their pattern (a change every 1024
    samples of their rate)."""
    text = " ".join(PAGE.split())
    rate = int(re.search(r"every 1024 samples of the " + kind + r"'s (?:digital )?rate of ([\d,]+) Hz",
                         text).group(1).replace(",", ""))
    pattern = {"probe": r"A second of the probe's channels 0 to 3 takes about (\S+) MB of the buffer",
               "scope": r"of the scope's digital channels 0 to 3 about (\S+) MB"}[kind]
    megabytes = float(re.search(pattern, " ".join(section(PAGE, heading).split())).group(1))
    return megabytes * 1e6 / 4 / (rate / 1024)


# "About": the page's figures are rounded, and a capture's first chunks hold
# fewer changes than its later ones.
ABOUT = 0.1
PROBE_BYTES_A_CHANGE = _bytes_a_change("probe", "### Capture buffer")
SCOPE_BYTES_A_CHANGE = _bytes_a_change("scope", "### Capture buffer")


def stored_bytes(samples):
    """The bytes `samples` samples of a waveform take in the buffer."""
    return 2 * samples + samples // 256 * 124


def analog(index):
    return pb.MsoChannel(scope_channel=pb.ScopeChannel(index=index, type=pb.SCOPE_CHANNEL_TYPE_ANALOG))


def scope_digital(index):
    return pb.MsoChannel(scope_channel=pb.ScopeChannel(index=index, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))


def probe(index):
    return pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=index))


class Setup:
    """A capture: analog channels at `rate`, scope digital channels, the
    probe's channels 0 to 3 or not, and its capture configuration.
    `counted_by_chunks`: the digital channels' data is small beside the
    chunks of level changes (up to 1 MB) that the buffer counts whole once
    a trim has cut into them, so the analog channels' share of the buffer
    is not checked."""

    def __init__(self, rate, analog_channels, capture, digital=(), probes=False, counted_by_chunks=False):
        self.counted_by_chunks = counted_by_chunks
        self.rate = rate
        self.analog = tuple(analog_channels)
        self.digital = tuple(digital)
        self.probes = probes
        self.capture = capture

    def channels(self):
        return ([analog(k) for k in self.analog] + [scope_digital(k) for k in self.digital] +
                ([probe(k) for k in FOUR] if self.probes else []))

    def start(self, server):
        return server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=scope_analog_configuration(
                self.rate, analog=self.analog, probes=self.probes, digital=self.digital),
            capture_configuration=self.capture), timeout=DEADLINE).capture_info.capture_id


def window(pre, post, buffer_megabytes, digital=None):
    capture = trigger_capture(analog=None if digital else EDGE, digital=digital, pre=pre, post=post)
    capture.buffer_size_megabytes = buffer_megabytes
    return capture


def timed(seconds, buffer_megabytes):
    return pb.CaptureConfiguration(buffer_size_megabytes=buffer_megabytes,
                                   timed_capture_mode=pb.TimedCaptureMode(duration_seconds=seconds))


def spans(server, capture_id, channels, directory):
    """Per channel, each exported alone: ("analog", begin, end, samples) or
    ("digital", begin, end, the bytes its level changes take as the page
    counts them), in seconds from the capture's zero time; None for a
    channel that holds nothing."""
    found = []
    for number, channel in enumerate(channels):
        target = directory / str(number)
        try:
            server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
                mso_channels=pb.MsoChannels(channels=[channel])), timeout=DEADLINE)
        except grpc.RpcError as refused:
            assert refused.details() == "21: No exportable raw data is available for the requested channels."
            found.append(None)
            continue
        (path,) = target.iterdir()
        if channel.HasField("scope_channel") and channel.scope_channel.type == pb.SCOPE_CHANNEL_TYPE_ANALOG:
            records = waveform_headers(path)
            rate = records[0][2]
            found.append(("analog", records[0][0], records[-1][0] + records[-1][4] / rate,
                          sum(record[4] for record in records)))
        else:
            chunks = digital_chunks_of(path.read_bytes())
            bytes_a_change = PROBE_BYTES_A_CHANGE if channel.HasField("digital_probe_channel") else \
                SCOPE_BYTES_A_CHANGE
            found.append(("digital", chunks[0][2], chunks[-1][3],
                          bytes_a_change * sum(len(chunk[4]) for chunk in chunks)))
        path.unlink()
    return found


def answer_of(call):
    """"OK", or "52" with the full-buffer text: what `call` answered."""
    try:
        call()
        return "OK"
    except grpc.RpcError as failure:
        assert failure.details() == f"52: {FULL_BUFFER}", failure.details()
        return "52"


def outcome(server, capture_id):
    """WaitCapture's answer: "OK" or "52"."""
    return answer_of(lambda: server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE))


def stop_answer(server, capture_id):
    """StopCapture's answer: "OK" or "52"."""
    return answer_of(lambda: server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE))


def record(server, setup, directory, answer):
    """Runs the set-up's capture to its end, which answers `answer`; the
    spans of its channels."""
    capture_id = setup.start(server)
    try:
        assert outcome(server, capture_id) == answer
        return spans(server, capture_id, setup.channels(), directory)
    finally:
        close(server, capture_id)


# The least share of its buffer a full capture with digital channels holds,
# quiet or loaded: they hold 0.99 to 1.02. Once, the waveforms that passed
# the buffer were cut as if the digital data ahead of them (the scope's
# streams come a slice before their waveform, the probe's run on their own)
# stayed, where the capture's end trims it: they held as little as 0.79 of it
# here, the trigger window beside scope digital channels 0.35 to 0.41. The
# capture that counted digital data in the batches it came in held 0.27 to
# 0.47 of it in most runs.
(LEAST_HELD,) = bounds(section(document("simulated-devices.md"), "### Capture buffer"),
                       r"at least (\S+) of it with digital channels beside them, on a quiet machine and a loaded one")


def most_share(setup, buffer_megabytes):
    """The most of its buffer a full capture holds: its cut keeps up to a
    256-sample group of every waveform and two chunks (of at most 4 KiB of
    level changes) of every digital channel more."""
    digital = len(setup.digital) + 4 * setup.probes
    return 1 + (len(setup.analog) * stored_bytes(256) + digital * 2 * 4096) / (buffer_megabytes * MB)


def held_bytes(found):
    """(the analog channels', the digital channels') bytes of a capture's
    exported channels, as the buffer counts them."""
    return (sum(stored_bytes(span[3]) for span in found if span[0] == "analog"),
            sum(span[3] for span in found if span[0] == "digital"))


def held_share(found, buffer_megabytes):
    """The share of its buffer a capture holds, counted from what it exports:
    2 bytes an analog sample and a summary of every whole 256 of them, and
    the page's bytes a level change of a digital channel."""
    return sum(held_bytes(found)) / (buffer_megabytes * MB)


def check_together(found, rate):
    """No channel empty, the analog channels ending within two sample
    periods of each other and the digital ones within 1 ms of them."""
    assert None not in found, found
    analog_ends = [span[2] for span in found if span[0] == "analog"]
    ends = analog_ends or [span[2] for span in found]
    assert max(ends) - min(ends) <= (2 / rate if analog_ends else 1e-3), found
    for span in found:
        assert abs(span[2] - ends[0]) <= 1e-3, found


def check_full(found, setup, buffer_megabytes):
    """Every channel ends together, holding between the page's least share
    of the buffer and its most, counted from what they export (the digital
    channels' bytes within ABOUT of the page's figures); the analog channels
    alone hold at most the buffer and a group of every channel more."""
    check_together(found, setup.rate)
    analog_bytes, digital_bytes = held_bytes(found)
    buffer = buffer_megabytes * MB
    share = held_share(found, buffer_megabytes)
    if not setup.counted_by_chunks:
        assert LEAST_HELD <= share + ABOUT * digital_bytes / buffer, (share, digital_bytes, found)
    assert share - ABOUT * digital_bytes / buffer <= most_share(setup, buffer_megabytes), (share, found)
    assert analog_bytes <= buffer + len(setup.analog) * stored_bytes(256), (analog_bytes, buffer)


# Full captures with digital channels: (set-up, buffer MB).
FULL = [
    (Setup(25_000_000, FOUR, window(0.101296392, 0.405185568, 60), digital=FOUR), 60),
    (Setup(100_000_000, (0, 1), window(0.016883, 0.151945, 20), probes=True), 20),
    (Setup(200_000_000, (0,), window(0.00548688, 0.00548689, 5), probes=True, counted_by_chunks=True), 5),
    (Setup(25_000_000, FOUR, timed(1, 20), digital=FOUR, probes=True), 20),
]


def test_full_captures_with_digital_channels_hold_their_buffer_on_every_channel(server, tmp_path):
    setups = FULL[1:3] if SANITIZED else FULL
    for number, (setup, buffer_megabytes) in enumerate(setups):
        for round_ in range(ROUNDS):
            check_full(record(server, setup, tmp_path / f"{number}_{round_}", "52"), setup, buffer_megabytes)


def test_buffers_that_fill_in_the_first_step_hold_every_channel(server, tmp_path):
    """Timed captures with the probe whose buffer fills before the probe's
    first or second slice, in turn, three rounds."""
    setups = [Setup(rate, analog_channels, timed(5, megabytes), probes=True)
              for megabytes in (1, 2, 4, 8) for rate in (6_250_000, 25_000_000) for analog_channels in ((0,), FOUR)]
    if SANITIZED:
        setups = setups[::5]
    for round_ in range(ROUNDS):
        for number, setup in enumerate(setups):
            check_together(record(server, setup, tmp_path / f"{round_}_{number}", "52"), setup.rate)


def test_captures_that_fit_their_buffer_end_whole(server, tmp_path):
    """0.2 s of analog 0 (11.85 MB) into 12 MB, of analog 0 to 3 (47.39 MB)
    into 49 MB, and a window of 2,047,232 samples of analog 0 at 200 MHz
    (4.85 MB) with the probe into 6 MB: the data past their end, and the
    probe's before the window, do not count."""
    rate = 25_000_000
    setups = [
        (Setup(rate, (0,), timed(0.2, 12)), 5_000_000),
        (Setup(rate, FOUR, timed(0.2, 49)), 5_000_000),
        (Setup(200_000_000, (0,), window(0.00511758, 0.00511758, 6), probes=True), 2_047_232),
    ]
    for number, (setup, samples) in enumerate(setups):
        for round_ in range(ROUNDS):
            found = record(server, setup, tmp_path / f"{number}_{round_}", "OK")
            for span in found:
                assert span is not None and (span[0] != "analog" or abs(span[3] - samples) <= 2), (number, found)


def test_a_digital_trigger_capture_holds_one_window_on_every_channel(server, tmp_path):
    """Probe channel 0 rising beside analog 0 to 3 at 25 MHz, and scope
    digital channel 0 rising beside analog and scope digital 0 to 3, 0.01 s
    before the trigger and 0.05 s after it: the free-running waveforms are
    cut to the window as well."""
    rate = 25_000_000
    setups = []
    for channel, digital, probes in [(probe(0), (), True), (scope_digital(0), FOUR, False)]:
        capture = trigger_capture(digital=pb.MsoDigitalTriggerConfiguration(
            trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING, trigger_channel=channel), pre=0.01, post=0.05)
        capture.buffer_size_megabytes = 100
        setups.append(Setup(rate, FOUR, capture, digital=digital, probes=probes))
    for number, setup in enumerate(setups):
        for round_ in range(ROUNDS):
            found = record(server, setup, tmp_path / f"{number}_{round_}", "OK")
            for kind, begin, end, *_ in found:
                slack = 256 / rate if kind == "analog" else 1e-6
                assert abs(begin + 0.01) <= slack and abs(end - 0.05) <= slack, (number, found)


def test_stops_that_race_the_fill_end_every_channel_together(server, tmp_path):
    """Scope digital 0 to 3 with the probe's 0 to 3, no analog channel, into
    30 MB: the buffer fills by itself after about 1.2 s. Stops from 0.9 to
    1.3 s after the start end every channel together, answering 52 when the
    buffer has filled and OK before, never OK holding more than a full
    capture. The buffer counts the digital channels' level changes in chunks
    of up to 1 MB, so where it fills moves from one capture to the next by
    up to about a tenth of a second."""
    setup = Setup(1_000_000, (), timed(5, 30), digital=FOUR, probes=True)
    full = record(server, setup, tmp_path / "full", "52")
    check_together(full, setup.rate)
    full_seconds = full[0][2] - full[0][1]
    stops = 4 if SANITIZED else 20
    for number in range(stops):
        capture_id = setup.start(server)
        started = time.monotonic()
        try:
            time.sleep(0.9 + 0.4 * number / max(stops - 1, 1))
            stopped = time.monotonic() - started
            answer = stop_answer(server, capture_id)
            found = spans(server, capture_id, setup.channels(), tmp_path / str(number))
        finally:
            close(server, capture_id)
        check_together(found, setup.rate)
        seconds = found[0][2] - found[0][1]
        what = (number, answer, stopped, seconds, full_seconds)
        assert seconds <= full_seconds + 0.1, what
        if not SANITIZED and abs(stopped - full_seconds) > 0.15:
            assert answer == ("52" if stopped > full_seconds else "OK"), what


# Scope channels 0 to 3 analog and digital at 1 MHz with the probe's 0 to
# 3, timed 5 s into 10 MB: its buffer holds 0.28 s.
BESIDE_ANALOG = Setup(1_000_000, FOUR, timed(5, 10), digital=FOUR, probes=True)
BESIDE_ANALOG_ROUNDS = 2 if SANITIZED else 5


def check_full_rounds(server, tmp_path, load, name):
    """BESIDE_ANALOG_ROUNDS captures of BESIDE_ANALOG in `server`, each inside
    the context `load()`: each ends full holding at least LEAST_HELD of its
    buffer, every channel ending together."""
    for round_ in range(BESIDE_ANALOG_ROUNDS):
        directory = tmp_path / f"{name}_{round_}"
        with load():
            capture_id = BESIDE_ANALOG.start(server)
            try:
                assert outcome(server, capture_id) == "52"
                found = spans(server, capture_id, BESIDE_ANALOG.channels(), directory)
            finally:
                close(server, capture_id)
        check_full(found, BESIDE_ANALOG, 10)


def test_a_full_capture_ends_where_its_data_filled_the_buffer_whatever_the_load(server, tmp_path):
    """BESIDE_ANALOG five times on a quiet machine and five with every core
    busy, in one server. Once, the digital channels' data was counted in
    the batches it came in (a tenth of a second of the scope's four
    channels), and a back trim of a batch freed nothing the buffer counted:
    these captures ended holding 0.07 to 0.25 s of the 0.28 s their buffer
    holds."""
    from varnel_e2e.load import every_core_busy
    check_full_rounds(server, tmp_path, contextlib.nullcontext, "quiet")
    check_full_rounds(server, tmp_path, every_core_busy, "busy")


# The crowded server's cores and loops are the crowded stops' own: each
# core shared with two busy loops while its captures run.


@pytest.fixture(scope="module")
def crowded_server():
    with mso_server(["taskset", "-c", ",".join(str(core) for core in CROWDED_CORES)]) as running:
        yield running


def test_a_full_capture_holds_its_buffer_beside_busy_loops(crowded_server, tmp_path):
    """BESIDE_ANALOG five times in one server pinned to two cores, quiet and
    then beside two busy loops a core."""
    check_full_rounds(crowded_server, tmp_path, contextlib.nullcontext, "quiet")
    check_full_rounds(crowded_server, tmp_path, lambda: busy_loops(CROWDED_CORES * LOOPS_A_CORE), "loops")


# Full captures with digital channels into buffers of 1 and 2 MB: scope
# digital 0 to 3 at 25 MHz, analog 0 at 25 MHz with the probe's 0 to 3, and
# a trigger window of analog 0 and 1 with scope digital 0 and 1 at 200 MHz
# (0.005 s before the trigger, 0.2 s after it); (set-up, buffer MB). Once, a
# digital channel's data was held and counted in the batches it came in (a
# tenth of a second of the scope's channels, 10 ms of the probe's), which a
# full buffer's cut kept or dropped whole, and the scope's digital channels
# alone were not cut back to their buffer at all: these held twice their
# buffer. Beside analog channels they held 0.35 to 0.8 of it where the
# waveforms that passed it were cut as if the digital data ahead of them
# stayed.
SMALL = [(setup, megabytes) for megabytes in (1, 2) for setup in (
    Setup(25_000_000, (), timed(5, megabytes), digital=FOUR),
    Setup(25_000_000, (0,), timed(5, megabytes), probes=True),
    Setup(200_000_000, (0, 1), window(0.005, 0.2, megabytes), digital=(0, 1)),
)]


def test_full_captures_into_small_buffers_hold_them(server, tmp_path):
    setups = SMALL[::2] if SANITIZED else SMALL
    for number, (setup, buffer_megabytes) in enumerate(setups):
        for round_ in range(ROUNDS):
            capture_id = setup.start(server)
            try:
                assert outcome(server, capture_id) == "52"
                found = spans(server, capture_id, setup.channels(), tmp_path / f"{number}_{round_}")
            finally:
                close(server, capture_id)
            check_full(found, setup, buffer_megabytes)


def test_a_capture_that_needs_all_but_two_hundredths_of_its_buffer_ends_whole(server, tmp_path):
    """The probe's channels 0 to 3 at 25 MHz into 10 MB: the span a full
    capture holds, then timed captures of 0.98 of it end OK, every channel
    holding it all."""
    full_setup = Setup(25_000_000, (), timed(5, 10), probes=True)
    full = record(server, full_setup, tmp_path / "full", "52")
    check_together(full, full_setup.rate)
    seconds = 0.98 * (full[0][2] - full[0][1])
    setup = Setup(25_000_000, (), timed(seconds, 10), probes=True)
    for round_ in range(ROUNDS):
        found = record(server, setup, tmp_path / str(round_), "OK")
        check_together(found, setup.rate)
        assert all(abs(span[2] - span[1] - seconds) <= 1e-3 for span in found), (round_, seconds, found)
