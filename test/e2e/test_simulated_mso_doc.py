"""docs/simulated-devices.md's section on the simulated MSO against the test
server's "F424C": its sample rates and the whole-hertz rates it cannot be
asked, the test patterns of its scope digital and probe channels, where its
analog pulse triggers fire, what a trigger capture stopped before its
trigger keeps with an analog and with a digital trigger, the rounding of
the trigger window and the windows it refuses, what a channel covers when
the front end cannot reach the asked span (also through a 10:1 probe), and
what a capture buffer holds when it fills, with one channel and with
four."""

import contextlib
import os
import re
import shutil
import statistics
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.build import in_this_build
from varnel_e2e.documents import bounds, document, section, table
from varnel_e2e.exports import digital_chunks_of, read_waveform_bin, waveform_records_of
from varnel_e2e.load import IDLE_SHARE, IdleShare, every_core_busy
from varnel_e2e.mso import DEADLINE, MSO, SANITIZED, close, lines_through_stop, scope_analog_configuration, stop_lag
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

PAGE = section(document("simulated-devices.md"), "## The simulated MSO")
SINE_HZ = 1000


def _part(heading):
    return section(PAGE, heading)


def _number(text):
    """The first number of `text`, read with its sign (a Unicode minus
    included) and without thousands separators."""
    match = re.search(r"[−+-]?\d[\d,]*(\.\d+)?", text)
    assert match, text
    return float(match.group(0).replace("−", "-").replace(",", ""))


def _numbers(text):
    """Every number of `text`, read as _number reads the first."""
    return [_number(n) for n in re.findall(r"[−+-]?\d[\d,]*(?:\.\d+)?", text)]


def _analog(index, center=0.0, span=2.0, attenuation=1.0):
    return pb.MsoScopeChannelConfiguration(index=index, analog=pb.MsoScopeAnalogChannelConfiguration(
        center_voltage=center, voltage_range=span, probe_attenuation=attenuation, coupling=pb.COUPLING_DC,
        bandwidth_limit=pb.BANDWIDTH_LIMIT_20MHZ))


def _scope(channels, rate=0):
    return pb.MsoDeviceConfiguration(oscilloscope=pb.MsoOscilloscopeConfiguration(
        channels=channels, analog_sample_rate=rate))


def _timed(seconds, megabytes=0):
    return pb.CaptureConfiguration(buffer_size_megabytes=megabytes,
                                   timed_capture_mode=pb.TimedCaptureMode(duration_seconds=seconds))


def _edge_trigger(pre, post, channel=0, threshold=0.5, edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING, pulse=None):
    trigger = pb.MsoAnalogTriggerConfiguration(
        channel=pb.ScopeChannel(index=channel, type=pb.SCOPE_CHANNEL_TYPE_ANALOG), threshold_voltage=threshold)
    if pulse is None:
        trigger.edge = edge
    else:
        trigger.pulse.CopyFrom(pulse)
    return pb.CaptureConfiguration(mso_trigger_capture_mode=pb.MsoTriggerCaptureMode(
        pre_trigger_seconds=pre, post_trigger_seconds=post, analog=trigger))


def _start(server, mso, capture):
    return server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=MSO, mso_device_configuration=mso, capture_configuration=capture),
        timeout=DEADLINE).capture_info.capture_id


def _record(server, mso, capture):
    capture_id = _start(server, mso, capture)
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return capture_id


def _export(server, capture_id, directory, channel):
    """The bytes of the binary export of one channel."""
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1,
        mso_channels=pb.MsoChannels(channels=[channel])), timeout=DEADLINE)
    (name,) = os.listdir(directory)
    data = (directory / name).read_bytes()
    shutil.rmtree(directory)
    return data


def _scope_channel(index, kind=pb.SCOPE_CHANNEL_TYPE_ANALOG):
    return pb.MsoChannel(scope_channel=pb.ScopeChannel(index=index, type=kind))


def _probe_channel(index):
    return pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=index))


def _waveform(server, capture_id, directory, index=0):
    path = directory / "w"
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(path), analog_downsample_ratio=1,
        mso_channels=pb.MsoChannels(channels=[_scope_channel(index)])), timeout=DEADLINE)
    waveforms = read_waveform_bin(path / f"analog_{index}.bin")
    shutil.rmtree(path)
    return waveforms


def _refusal(server, mso, capture):
    with pytest.raises(grpc.RpcError) as refused:
        _start(server, mso, capture)
    assert refused.value.details().startswith("10: "), refused.value.details()
    return refused.value.details()


# ---- Sample rates ----------------------------------------------------------

def test_the_listed_rates_are_the_edges_of_what_is_accepted(server):
    rows = {row["rate"]: row for row in table(_part("### Sample rates"), "rate")}
    assert len(rows) == 3
    trigger = _edge_trigger(1e-6, 1e-6)
    free = _timed(0.01)
    for what, row in rows.items():
        rate, beyond = int(_number(row["Hz"])), int(_number(row["refused just beyond it"]))
        capture = trigger if what.startswith("highest with an analog trigger") else free
        # The rate itself is taken, and the one beyond refused with the text
        # that names the largest ratio and the lowest rate.
        close(server, _record(server, _scope([_analog(0)], rate), capture))
        text = _refusal(server, _scope([_analog(0)], beyond), capture)
        assert f"analog sample rate of {beyond} Hz" in text, (what, text)
        assert "multiple of 8 no larger than 1300000 (the lowest rate is 1250 Hz)" in text, (what, text)
    # The lowest rate the table lists is the one the refusal names.
    assert int(_number(rows["lowest"]["Hz"])) == 1250


def _divides_not(server, rate, capture):
    text = _refusal(server, _scope([_analog(0)], rate), capture)
    assert f"analog sample rate of {rate} Hz does not exactly divide the device's base rate." in text, text


def test_whole_hertz_rates_reach_neither_ratio_6_nor_above_the_largest_they_name(server):
    text = _part("### Sample rates")
    base = int(_number(re.search(r"the base rate of ([\d,]+) Hz", text).group(1)))
    sixth, below, above = (_number(n) for n in re.search(
        r"ratio 6\s+would be ([\d,.]+) Hz \(([\d,]+) and ([\d,]+) Hz are refused\)", text).groups())
    largest, lowest = (int(_number(n)) for n in re.search(
        r"the largest ratio a whole-hertz rate reaches is ([\d,]+), at ([\d,]+) Hz", text).groups())
    first, last = (int(n) for n in re.search(r"every rate from (\d+) to (\d+) Hz is refused", text).groups())
    up_to = int(_number(re.search(r"a multiple of 8 up to ([\d,]+)", text).group(1)))
    # What the sentence says of the numbers: the sixth is no whole hertz,
    # the largest ratio divides the base, no multiple of 8 above it up to
    # the limit does, and the refused rates are every one between.
    assert sixth == round(base / 6, 2) and base % 6 != 0 and (below, above) == (base // 6, base // 6 + 1)
    assert base % largest == 0 and base // largest == lowest
    assert all(base % ratio for ratio in range(largest + 8, up_to + 1, 8))
    assert (first, last) == (-(-base // up_to), lowest - 1)
    # The server refuses them, with and without an analog trigger, and takes
    # the lowest rate (the first test's lowest row records at it).
    trigger = _edge_trigger(1e-6, 1e-6)
    for rate in (int(below), int(above)):
        for capture in (trigger, _timed(0.01)):
            _divides_not(server, rate, capture)
    for rate in range(first, last + 1):
        _divides_not(server, rate, trigger)
    assert lowest == int(_number(table(text, "rate")[0]["Hz"]))


# ---- Scope digital and probe channels --------------------------------------

def _toggles(chunks, every, rate):
    """Every transition of the chunks lies `every` samples at `rate` after the
    one before it, and there are transitions."""
    times = [t for chunk in chunks for t in chunk[4]]
    assert len(times) > 10
    assert all(chunk[1] == rate for chunk in chunks)
    gaps = {round((b - a) * rate) for a, b in zip(times, times[1:])}
    assert gaps == {every}, sorted(gaps)[:5]
    return times


def test_scope_digital_and_probe_channels_carry_their_test_patterns(server, tmp_path):
    scope_text = _part("### Scope digital channels")
    every, rate = re.search(r"every (\d+) samples of the scope's digital rate of ([\d,]+) Hz", scope_text).groups()
    scope_every, scope_rate = int(every), int(rate.replace(",", ""))
    probe_text = _part("### Probe channels")
    every, rate = re.search(r"every (\d+) samples of the probe's rate of ([\d,]+) Hz", probe_text).groups()
    probe_every, probe_rate = int(every), int(rate.replace(",", ""))
    earliest, _, latest = _first_sample_figures(probe_text)

    # Channel 0 within the sine's swing, channel 1 with thresholds the sine
    # never reaches, inverted and with a glitch filter far longer than the
    # pattern's pulses: both record the one pattern.
    digital = [pb.MsoScopeDigitalChannelConfiguration(threshold_high_voltage=0.2, threshold_low_voltage=0.2),
               pb.MsoScopeDigitalChannelConfiguration(threshold_high_voltage=5.0, threshold_low_voltage=4.0,
                                                      invert=True, minimum_pulse_width_seconds=0.001)]
    channels = [_analog(0)] + [pb.MsoScopeChannelConfiguration(index=k + 1, digital=d) for k, d in enumerate(digital)]
    mso = _scope(channels, 1_000_000)
    mso.digital_probes.append(pb.MsoDigitalProbeConfiguration(
        port_index=0, configuration=pb.MsoSingleEndedDigitalProbeConfiguration(
            threshold_voltage=9.0, channels=[pb.MsoDigitalProbeChannelConfiguration(
                index=c, invert=c % 2 == 1, minimum_pulse_width_seconds=0.001) for c in range(4)])))
    with IdleShare() as measured:
        capture_id = _record(server, mso, _timed(0.02))
    scope = [digital_chunks_of(_export(server, capture_id, tmp_path / f"s{k}",
                                       _scope_channel(k, pb.SCOPE_CHANNEL_TYPE_DIGITAL))) for k in (1, 2)]
    probe = [digital_chunks_of(_export(server, capture_id, tmp_path / f"p{c}", _probe_channel(c)))
             for c in range(4)]
    analog = waveform_records_of(_export(server, capture_id, tmp_path / "a", _scope_channel(0)))
    close(server, capture_id)

    scope_times = [_toggles(chunks, scope_every, scope_rate) for chunks in scope]
    assert scope_times[0] == scope_times[1]
    assert [c[0] for c in scope[0]] == [c[0] for c in scope[1]]
    probe_times = [_toggles(chunks, probe_every, probe_rate) for chunks in probe]
    assert all(times == probe_times[0] for times in probe_times)
    assert all([c[0] for c in chunks] == [c[0] for c in probe[0]] for chunks in probe)
    # The probe's streams begin after the zero time, the scope's first
    # sample after them. A loaded machine makes it later by as long as the
    # server's threads wait for a core (a ThreadSanitizer suite on six
    # cores once made it 0.39 s), so the latest is held only where the
    # test's cores stood mostly idle.
    probe_begin = min(chunks[0][2] for chunks in probe)
    first = analog[0][0]
    assert 0.0 < probe_begin < first, (probe_begin, first)
    assert earliest <= first, first
    if measured.share >= IDLE_SHARE:
        assert first <= in_this_build(10 * latest), (first, measured.share)


def _first_sample_figures(text):
    """The scope's first sample after the zero time, seconds: the earliest
    and latest without a probe, the latest with one. The earliest is the
    least that rounds to the page's figure ("0.05 ms" holds 0.0496 ms)."""
    match = re.search(r"the scope's first sample comes (\S+) to (\S+) ms after the zero time without a probe, "
                      r"and up to (\S+) ms after it with one", " ".join(text.split()))
    assert match, text
    earliest, latest, with_probe = match.groups()
    digits = len(earliest.partition(".")[2])
    return ((_number(earliest) - 0.5 * 10 ** -digits) / 1000, _number(latest) / 1000, _number(with_probe) / 1000)


def _first_sample_bounds(text):
    """The page's latest first samples of the scope in this build, seconds:
    (without a probe, with one) on an idle machine, and with every core
    busy."""
    text = " ".join(text.split())
    busy = re.search(r"with every core busy \([^)]*\), up to (\S+) ms, with or without a probe, also right after "
                     r"heavy captures", text)
    assert busy, text
    _, without, with_probe = _first_sample_figures(text)
    return (in_this_build(without), in_this_build(with_probe)), in_this_build(_number(busy.group(1)) / 1000)


def _first_sample(server, tmp_path, channels, probe, rate):
    """The first sample of a 0.01 s timed capture of scope analog `channels`
    (with the probe's four channels when `probe`), seconds after the zero
    time: the same on every channel."""
    capture_id = _record(server, scope_analog_configuration(rate, analog=channels, probes=probe), _timed(0.01))
    firsts = {waveform_records_of(_export(server, capture_id, tmp_path / str(k), _scope_channel(k)))[0][0]
              for k in (channels[0], channels[-1])}
    close(server, capture_id)
    assert len(firsts) == 1, firsts
    return firsts.pop()


def _heavy_capture(server):
    """Four scope channels at 25 MHz, analog and digital, with the probe."""
    channels = (0, 1, 2, 3)
    mso = scope_analog_configuration(25_000_000, analog=channels, probes=True, digital=channels)
    close(server, _record(server, mso, _timed(0.1 if SANITIZED else 0.5)))




def test_the_first_sample_of_one_to_four_channels_comes_within_the_figures(server, tmp_path):
    """One to four scope channels, with the probe and without, each set-up
    twice at 25 MHz and 1 MHz with a heavy capture before each round, then
    once more with every core busy. Every first sample comes between the
    earliest figure and the busy machine's latest: the machine a test runs
    on may be busy at any moment, so the idle figures bound the typical
    first sample, the median of the quiet rounds, where the test's cores
    stood idle for at least half of those rounds (IdleShare), and not every
    one; where they did not, the busy machine's figure bounds it too."""
    earliest = _first_sample_figures(_part("### Probe channels"))[0]
    quiet, busy = _first_sample_bounds(_part("### Probe channels"))
    set_ups = [(tuple(range(n)), probe) for n in (1, 2, 3, 4) for probe in (False, True)]
    firsts = {False: [], True: []}
    shares = []
    for spell, rate in (("quiet", 25_000_000), ("quiet", 1_000_000), ("busy", 25_000_000)):
        with every_core_busy() if spell == "busy" else contextlib.nullcontext(), IdleShare() as measured:
            _heavy_capture(server)
            for channels, probe in set_ups:
                first = _first_sample(server, tmp_path, channels, probe, rate)
                assert earliest <= first <= busy, (spell, rate, channels, probe, first)
                if spell == "quiet":
                    firsts[probe].append(first)
        if spell == "quiet":
            shares.append(measured.share)
    bounds = quiet if min(shares) >= IDLE_SHARE else (busy, busy)
    for probe, latest in zip((False, True), bounds):
        assert statistics.median(firsts[probe]) <= latest, (probe, sorted(firsts[probe]), shares)


def test_without_a_probe_the_scope_starts_at_once(server, tmp_path):
    """Scope analog 0 alone at 1 MHz, twice: its first sample comes in the
    figures without a probe, before any that waits for a probe could."""
    earliest, latest, _ = _first_sample_figures(_part("### Probe channels"))
    for attempt in range(2):
        capture_id = _record(server, _scope([_analog(0)], 1_000_000), _timed(0.01))
        records = waveform_records_of(_export(server, capture_id, tmp_path / str(attempt), _scope_channel(0)))
        close(server, capture_id)
        first = records[0][0]
        assert earliest <= first <= in_this_build(10 * latest), (attempt, first)


# ---- Stops ------------------------------------------------------------------

NO_DATA = "21: No exportable raw data is available for the requested channels."


def _export_answer(server, capture_id, directory, channels):
    """What a binary export of `channels` together answers: "OK" or the
    refusal's text."""
    try:
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1,
            mso_channels=pb.MsoChannels(channels=channels)), timeout=DEADLINE)
        return "OK"
    except grpc.RpcError as error:
        return error.details()


WAVEFORM_SECONDS = 0.1


def test_a_trigger_capture_stopped_before_its_trigger_keeps_waveforms_with_a_digital_trigger_only(server, tmp_path):
    """The page's set-up, twice with each kind of trigger that never fires: a
    digital one (a low pulse of at least 5 s, where the pattern changes every
    0.64 us) keeps free-running waveforms on the analog channel up to the
    stop, every channel exporting alone and together; an analog one (a
    threshold above the sine) keeps none, and an export that takes the analog
    channel answers 21 while the digital ones export alone."""
    text = " ".join(_part("### Stops, and a simulation that falls behind").split())
    rate, digital_index, probe_index = (int(n) for n in re.search(
        r"scope channel 0 analog at (\d+) MHz beside scope channel (\d) digital and the probe's channel (\d)",
        text).groups())
    rate *= 1_000_000
    after, about = (_number(n) for n in re.search(
        r"stopped after (\S+) s, held about ([\d,]+) analog samples, at least one waveform and never more "
        r"samples than the rate gives from the start to the stop", text).groups())
    # The page's figure is the rate over the time to the stop.
    assert abs(about - rate * after) <= 0.01 * rate * after, (about, rate, after)
    assert f"in free-running waveforms of at most {WAVEFORM_SECONDS:g} s each" in text
    latest_first = _first_sample_bounds(_part("### Probe channels"))[1]
    assert "With an analog trigger its analog channels hold nothing" in text
    mso = scope_analog_configuration(rate, analog=(0,), digital=(digital_index,), probes=True)
    del mso.digital_probes[0].configuration.channels[:]
    mso.digital_probes[0].configuration.channels.add(index=probe_index)
    analog = _scope_channel(0)
    digital = [_scope_channel(digital_index, pb.SCOPE_CHANNEL_TYPE_DIGITAL), _probe_channel(probe_index)]
    triggers = {
        "digital": pb.MsoTriggerCaptureMode(pre_trigger_seconds=0.01, post_trigger_seconds=0.01,
                                            digital=pb.MsoDigitalTriggerConfiguration(
            trigger_type=pb.DIGITAL_TRIGGER_TYPE_PULSE_LOW, min_pulse_width_seconds=5.0,
            trigger_channel=_scope_channel(digital_index, pb.SCOPE_CHANNEL_TYPE_DIGITAL))),
        "analog": pb.MsoTriggerCaptureMode(pre_trigger_seconds=0.01, post_trigger_seconds=0.01,
                                           analog=pb.MsoAnalogTriggerConfiguration(
            channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG), threshold_voltage=5.0,
            edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)),
    }
    for attempt in range(2):
        for kind, mode in triggers.items():
            where = (attempt, kind)
            said = len(server.lines())
            began = time.monotonic()
            capture_id = _start(server, mso, pb.CaptureConfiguration(mso_trigger_capture_mode=mode))
            time.sleep(after)
            server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            took = time.monotonic() - began
            directory = tmp_path / f"{attempt}-{kind}"
            together = _export_answer(server, capture_id, directory / "together", [analog, *digital])
            alone = [_export_answer(server, capture_id, directory / str(number), [channel])
                     for number, channel in enumerate(digital)]
            if kind == "digital":
                records = waveform_records_of(_export(server, capture_id, directory / "analog", analog))
                samples = sum(record[4] for record in records)
                # No sample from after the stop; the rate's samples up to it
                # from the scope's first sample on (at the latest the busy
                # machine's figure), less what the server said its last step
                # was behind the clock; free-running waveforms of at most
                # 0.1 s, one after the other.
                lag = stop_lag(lines_through_stop(server, said))
                assert records and samples <= rate * took, (where, samples, took)
                assert samples >= rate * (after - lag - latest_first), (where, samples, lag)
                assert all(0 < record[4] <= WAVEFORM_SECONDS * rate for record in records), (where, records)
                ends = [record[0] + record[4] / rate for record in records]
                assert all(later[0] >= end - 1 / rate for later, end in zip(records[1:], ends)), (where, records)
                assert together == "OK", where
            else:
                assert _export_answer(server, capture_id, directory / "analog", [analog]) == NO_DATA, where
                assert together == NO_DATA, where
            close(server, capture_id)
            assert alone == ["OK", "OK"], (where, alone)


# ---- Analog triggers -------------------------------------------------------

PULSE_TYPES = {
    "MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE": pb.MSO_ANALOG_TRIGGER_PULSE_TYPE_POSITIVE,
    "MSO_ANALOG_TRIGGER_PULSE_TYPE_NEGATIVE": pb.MSO_ANALOG_TRIGGER_PULSE_TYPE_NEGATIVE,
    "MSO_ANALOG_TRIGGER_PULSE_TYPE_EITHER": pb.MSO_ANALOG_TRIGGER_PULSE_TYPE_EITHER,
}
RATE = 25_000_000
THRESHOLD = 0.5
# At 0.5 V the 1 kHz sine is above the threshold for 333 us a period and
# below it for 667 us: no pulse lies within either pair of bounds.
OUTSIDE_BOUNDS = [("at most 200 us", None, 200e-6), ("at least 800 us", 800e-6, None)]


def _crossing(volts, at):
    """"rising" or "falling": how the volts pass the threshold at sample
    `at`, from the mean of the 25 samples a microsecond before it to those a
    microsecond after."""
    before = sum(volts[at - 50:at - 25]) / 25
    after = sum(volts[at + 25:at + 50]) / 25
    assert (before - THRESHOLD) * (after - THRESHOLD) < 0, (before, after)
    return "rising" if after > before else "falling"


def test_pulse_triggers_fire_at_the_crossing_named_whatever_the_width(server, tmp_path):
    rows = table(_part("### Analog triggers"), "`pulse_type`")
    assert len(rows) == len(PULSE_TYPES)
    for row in rows:
        (name,) = re.findall(r"`([^`]*)`", row["`pulse_type`"])
        named = re.search(r"rising|falling|either", row["fires at"]).group(0)
        seen = set()
        for what, shortest, longest in OUTSIDE_BOUNDS:
            pulse = pb.MsoAnalogTriggerPulse(pulse_type=PULSE_TYPES[name])
            if shortest is not None:
                pulse.minimum_width_seconds = shortest
            if longest is not None:
                pulse.maximum_width_seconds = longest
            capture_id = _record(server, _scope([_analog(0)], RATE),
                                 _edge_trigger(1e-5, 1e-5, threshold=THRESHOLD, pulse=pulse))
            ((begin, trigger, rate, _, volts),) = _waveform(server, capture_id, tmp_path)
            close(server, capture_id)
            crossing = _crossing(volts, round((trigger - begin) * rate))
            assert named in ("either", crossing), (name, what, crossing)
            seen.add(crossing)
        assert seen <= {"rising", "falling"}


def test_trigger_windows_are_rounded_as_listed(server, tmp_path):
    rows = table(_part("### Analog triggers"), "`analog_sample_rate`")
    for row in rows:
        rate, asked, recorded = (int(_number(row[key])) for key in (
            "`analog_sample_rate`", "samples asked", "samples recorded"))
        half = asked // 2 / rate
        capture_id = _record(server, _scope([_analog(0)], rate), _edge_trigger(half, half))
        ((begin, trigger, rate_seen, _, volts),) = _waveform(server, capture_id, tmp_path)
        close(server, capture_id)
        assert rate_seen == rate
        assert len(volts) == recorded, (rate, asked)
        # The rounding lengthens the part after the trigger.
        assert round((trigger - begin) * rate) == asked // 2, rate


def _times(text):
    """The refused window's two times, as the refusal prints them."""
    match = re.search(r"pre_trigger_seconds (\S+) and post_trigger_seconds (\S+) ", text)
    assert match, text
    return tuple(float(t) for t in match.groups())


def test_windows_too_short_or_too_long_are_refused_and_the_least_recorded(server, tmp_path):
    rows = table(_part("### Analog triggers"), "`pre_trigger_seconds`")
    assert any(row["samples recorded"].startswith("refused") for row in rows)
    for _ in range(2):
        for row in rows:
            pre, post, rate = (float(row[key]) for key in (
                "`pre_trigger_seconds`", "`post_trigger_seconds`", "`analog_sample_rate`"))
            rate = int(rate)
            what = (pre, post, rate)
            if row["samples recorded"].startswith("refused"):
                text = _refusal(server, _scope([_analog(0)], rate), _edge_trigger(pre, post))
                assert text.startswith("10: The MSO trigger window of "), (what, text)
                assert _times(text) == (pre, post), (what, text)
                assert f"at {rate} Hz" in text, (what, text)
                continue
            capture_id = _record(server, _scope([_analog(0)], rate), _edge_trigger(pre, post))
            ((begin, trigger, rate_seen, _, volts),) = _waveform(server, capture_id, tmp_path)
            close(server, capture_id)
            assert rate_seen == rate
            assert len(volts) == int(_number(row["samples recorded"])), what
            assert round((trigger - begin) * rate) == round(pre * rate), what


# ---- Vertical range --------------------------------------------------------

def _reads(cell, volts, covers):
    """The readings `volts` are what `cell` says; a level read throughout is
    the edge of the covered range (`covers`, bottom and top) nearest the
    sine, which lies beyond it."""
    numbers = _numbers(cell)
    low, high = min(volts), max(volts)
    if "throughout" in cell:
        (level,) = numbers
        assert low == pytest.approx(level, abs=0.01) and high == pytest.approx(level, abs=0.01)
        bottom, top = covers
        assert level == pytest.approx(bottom if bottom > 0 else top, abs=0.01), (level, covers)
    elif "cut off" in cell:
        bottom, top = numbers
        # The edges as far as their digits go: rounded in the last.
        unit = min(10.0 ** -len(digits) for digits in re.findall(r"\.(\d+)", cell))
        assert low == pytest.approx(bottom, abs=unit / 2) and high == pytest.approx(top, abs=unit / 2), (low, high)
        # What the sine is cut off at is the range the channel covers.
        assert [bottom, top] == covers, (numbers, covers)
        # Mostly at the edges: the sine spends most of its time beyond them.
        at_edges = sum(1 for v in volts if v <= bottom * 0.95 or v >= top * 0.95)
        assert at_edges > 0.9 * len(volts)
    else:
        bottom, top, step = numbers
        assert low == pytest.approx(bottom, abs=step) and high == pytest.approx(top, abs=step)
        levels = sorted(set(volts))
        assert min(b - a for a, b in zip(levels, levels[1:])) == pytest.approx(step, rel=0.05)
        return step
    return None


def test_a_span_out_of_reach_covers_what_is_listed(server, tmp_path):
    rows = table(_part("### Vertical range"), "`center_voltage`")
    assert len(rows) == 8
    # Centres at and beyond the input's limit either side, and a 10:1 probe.
    settings = [tuple(_number(row[key]) for key in ("`center_voltage`", "`voltage_range`", "`probe_attenuation`"))
                for row in rows]
    assert {(30, 2, 1), (-30, 2, 1), (100, 2, 1)} <= set(settings)
    assert any(attenuation == 10 for _, _, attenuation in settings)
    # On scope channel 0, as the page measured: each channel has its own
    # calibration.
    for row, (center, span, attenuation) in zip(rows, settings):
        capture_id = _record(server, _scope([_analog(0, center, span, attenuation)], 1_000_000), _timed(0.01))
        volts = [v for waveform in _waveform(server, capture_id, tmp_path) for v in waveform[4]]
        close(server, capture_id)
        assert len(volts) > 5000, row
        covers = _numbers(row["the channel covers"])[:2]
        step = _reads(row["the sine reads"], volts, covers)
        if step is not None:
            # A span of 4096 ADC codes: the range the channel covers.
            bottom, top = covers
            assert 4095 * step == pytest.approx(top - bottom, rel=0.02), row


# ---- Capture buffer --------------------------------------------------------

# A sanitizer build keeps up with a fifth of the rate: it fills a smaller
# buffer.
BUFFER_MB = 20 if SANITIZED else 100
BUFFER_RATE = 5_000_000 if SANITIZED else RATE
GROUP_SAMPLES, GROUP_BYTES = 256, 124
# The records of the chunks, which the buffer counts beside the samples and
# their summaries: at most this share of those.
RECORDS = 0.001


def _held_bytes(server, capture_id, directory):
    """What scope analog 0's exported waveforms take of the buffer as the
    page counts it, without the records of their chunks: 2 bytes a sample
    and a summary of every whole 256 samples of each."""
    records = waveform_records_of(_export(server, capture_id, directory, _scope_channel(0)))
    return records, sum(2 * record[4] + record[4] // GROUP_SAMPLES * GROUP_BYTES for record in records)


def test_a_full_buffer_holds_what_its_size_says(server, tmp_path):
    """One channel at 25 MHz into 100 MB, counted from what it exports: a
    timed capture ends full holding at least the page's share of its buffer
    and at most its buffer and one 256-sample group more; a manual one
    stopped after it dropped its oldest data holds 90% to 100% of it."""
    text = _part("### Capture buffer")
    assert "for an MSO waveform 2 bytes a sample and a 124-byte summary of every 256 samples, and the records of " \
           f"the chunks it is held in (under {RECORDS:.1%} of those bytes)" in " ".join(text.split())
    (least,) = bounds(text, r"a full capture holds at least (\S+) of its buffer with analog channels alone \(one "
                            r"channel at 25 MHz into 100 MB")
    assert "and at most its buffer plus one 256-sample group of every analog channel" in " ".join(text.split())
    mso = _scope([_analog(0)], BUFFER_RATE)
    size = BUFFER_MB * 1_048_576
    group = 2 * GROUP_SAMPLES + GROUP_BYTES

    capture_id = _start(server, mso, _timed(10, BUFFER_MB))
    with pytest.raises(grpc.RpcError) as filled:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    assert filled.value.details().startswith("52: The capture buffer filled before the capture finished.")
    _, held = _held_bytes(server, capture_id, tmp_path / "timed")
    close(server, capture_id)
    assert least * size <= held * (1 + RECORDS) and held <= size + group, (held, size)

    capture_id = _start(server, mso, pb.CaptureConfiguration(buffer_size_megabytes=BUFFER_MB,
                                                             manual_capture_mode=pb.ManualCaptureMode()))
    # The buffer fills in about 1.7 s; by then twice that it has dropped
    # its oldest data at least once.
    time.sleep(12 if SANITIZED else 4)
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    records, held = _held_bytes(server, capture_id, tmp_path / "manual")
    close(server, capture_id)
    assert records[0][0] > 0.5, "the manual capture kept its oldest data"
    assert 0.9 * size - group <= held * (1 + RECORDS) and held <= size + group, (held, size)


FOUR = (0, 1, 2, 3)


def _limit_reached(server, mark):
    """The bytes used that the log's line on the full buffer gives, the one
    line logged after the first `mark` lines (the log is written a moment
    after the capture ends)."""
    deadline = time.monotonic() + DEADLINE
    while True:
        used = [int(m.group(1)) for line in server.lines()[mark:]
                if (m := re.search(r"Capture memory limit reached: (\d+) bytes used", line))]
        if used or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert len(used) == 1, used
    return used[0]


def _four_channel_samples(server, capture_id, directory):
    """The samples of scope analog 0 to 3, each channel exported alone (a
    timed capture's channels may end apart), and the first sample's time."""
    held, first = 0, None
    for index in FOUR:
        records = waveform_records_of(_export(server, capture_id, directory / str(index), _scope_channel(index)))
        held += sum(record[4] for record in records)
        first = records[0][0] if first is None else min(first, records[0][0])
    return held, first


def test_four_channels_at_the_highest_rate_hold_what_the_page_says(server, tmp_path):
    """Scope analog 0 to 3 at 25 MHz into 100 MB (a sanitizer build: 20 MB at
    5 MHz): a timed capture fills it and ends full, holding recorded samples
    only; a manual one stopped after 3 s, twice, holds what a stopped
    manual capture holds."""
    text = " ".join(_part("### Capture buffer").split())
    per_mb = _number(re.search(r"one megabyte \(1,048,576 bytes\) holds ([\d,]+) samples", text).group(1))
    sample, summary, group = (int(n) for n in re.search(
        r"(\d+) bytes a sample and a (\d+)-byte summary of every (\d+) samples", text).groups())
    assert "samples, with one to four channels at the highest rate" in text
    assert "The device data still waiting to be processed is not counted" in text
    # Past its buffer: a few samples of every analog channel.
    past = _number(re.search(r"holds up to its buffer and at most ([\d,]+) samples of every analog channel more",
                             text).group(1))
    low, high = (_number(n) / 100 for n in re.search(
        r"a stopped manual capture whose buffer has filled holds from (\d+)% to (\d+)% of it", text).groups())
    mso = _scope([_analog(k) for k in FOUR], BUFFER_RATE)
    size = BUFFER_MB * per_mb
    # The page's figure is rounded down (by 0.02%), and the records of the
    # waveforms take a few kB a channel.
    rounding = 0.002 * size

    mark = len(server.lines())
    capture_id = _start(server, mso, _timed(10, BUFFER_MB))
    with pytest.raises(grpc.RpcError) as filled:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    assert filled.value.details().startswith("52: The capture buffer filled before the capture finished.")
    held, _ = _four_channel_samples(server, capture_id, tmp_path / "timed")
    close(server, capture_id)
    assert size - rounding <= held <= size + rounding + past * len(FOUR), (held, size)
    # The check that ended it counted the recorded samples alone: had it
    # counted data waiting to be processed, it would have found its buffer
    # full with fewer samples recorded.
    used = _limit_reached(server, mark)
    assert used <= held * (sample + summary / group) + (1 << 20), (used, held)

    for attempt in range(2):
        capture_id = _start(server, mso, pb.CaptureConfiguration(buffer_size_megabytes=BUFFER_MB,
                                                                 manual_capture_mode=pb.ManualCaptureMode()))
        # The buffer fills in under half a second (a sanitizer build's in
        # about as long): by then it has dropped its oldest data many times.
        time.sleep(3)
        server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        held, first = _four_channel_samples(server, capture_id, tmp_path / f"manual-{attempt}")
        close(server, capture_id)
        assert first > 1.0, (attempt, "the manual capture kept its oldest data")
        assert low * size - rounding <= held <= high * size, (attempt, held, size)
        assert 0.8 * size <= held <= 1.02 * size, (attempt, held, size)


def test_the_probes_channels_take_the_bytes_a_second_the_page_gives(server, tmp_path):
    """The probe's channels 0 to 3 alone, timed into 10 MB, twice: each
    ends full holding the span the page's bytes a second give the buffer
    (the part on the probe's data before an analog trigger gives the same
    figure)."""
    text = " ".join(_part("### Capture buffer").split())
    per_second = _number(re.search(r"A second of the probe's channels 0 to 3 takes about (\S+) MB of the buffer",
                                   text).group(1))
    assert f"the probe's four channels take about {per_second:g} MB a second" in " ".join(
        _part("### Analog triggers").split())
    megabytes = 10
    mso = scope_analog_configuration(25_000_000, analog=(), probes=True)
    for attempt in range(2):
        capture_id = _start(server, mso, _timed(60, megabytes))
        with pytest.raises(grpc.RpcError) as filled:
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        assert filled.value.details().startswith("52: The capture buffer filled before the capture finished.")
        spans = []
        for index in range(4):
            chunks = digital_chunks_of(_export(server, capture_id, tmp_path / f"{attempt}-{index}",
                                               _probe_channel(index)))
            spans.append(chunks[-1][3] - chunks[0][2])
        close(server, capture_id)
        # The page's figure has three digits.
        assert abs(min(spans) * per_second - megabytes) <= 0.02 * megabytes, (attempt, spans)
