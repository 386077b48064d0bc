"""MSO captures of the lengths users ask for, on the test server's simulated
MSO "F424C", in one server process: manual captures of scope analog 0 to 3
stopped after 8 s, at 1 MHz and at 25 MHz, twice each, and a timed 10 s
capture at 1 MHz with the probe (in sanitizer builds 1 MHz only, each at
least 5 s); twelve manual captures stopped after 0.05 s; a timed 0.5 s
capture at 25 MHz; analog trigger captures with pre-trigger windows of 0.2 s
and 0.05 s.

Once, the simulated scope's free-running waveforms were placed by two sums
that rounded apart: past about 4 s from the configuration, one began a
rounding error before the end of the one before, and the waveform
collection's order assertion ended the server. Within each waveform the
sine ran ahead of its time and jumped back at the next (1.04 us at 25 MHz);
a stopped capture lost its channels' last simulation step (0.05 s captures
held no analog); and an analog trigger's pre-trigger window reached before
the capture's start."""

import bisect
import os
import shutil
import time
from array import array

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of, waveform_headers, waveform_records_of, waveforms_of
from varnel_e2e.mso import (DEADLINE, MSO, SANITIZED, close, scope_analog_configuration, trigger_capture,
                            lines_through_stop, stop_lag, trigger_seconds, zero_time)
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

ANALOG = [pb.MsoChannel(scope_channel=pb.ScopeChannel(index=i, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)) for i in range(4)]
PROBE = [pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=c)) for c in range(4)]
# (rate, seconds) of the long manual captures, each run twice, and of the
# timed capture with the probe.
LONG_MANUAL = [(1_000_000, 5.0)] if SANITIZED else [(1_000_000, 8.0), (25_000_000, 8.0)]
LONG_TIMED = (1_000_000, 5.0) if SANITIZED else (1_000_000, 10.0)
# How close to the stop every channel of a stopped capture ends.
AT_THE_STOP = 0.03
# The analog a timed capture may hold after its end: the waveform that
# straddles it stays whole, and a free-running waveform spans at most 0.1 s.
PAST_THE_END = 0.1
# Times in the files are doubles of seconds from the capture's start.
ROUNDING = 1e-9


def configuration(rate, analog=(0, 1, 2, 3), probes=False):
    """scope_analog_configuration, of all four analog channels unless told
    otherwise."""
    return scope_analog_configuration(rate, analog, probes)


def start(server, device_configuration, capture=None):
    request = pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=device_configuration)
    if capture is not None:
        request.capture_configuration.CopyFrom(capture)
    return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


def manual(server, device_configuration, seconds):
    """A manual capture stopped after `seconds`; its id and the wall-clock
    times just before and just after StopCapture."""
    capture_id = start(server, device_configuration)
    try:
        # The length of the recording, not a wait for an event.
        time.sleep(seconds)
        before = time.time()
        server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        after = time.time()
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    except Exception:
        close(server, capture_id)
        raise
    return capture_id, before, after


def export_binary(server, capture_id, target, channels):
    """The paths of the binary export of `channels` (all when empty)."""
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
        mso_channels=pb.MsoChannels(channels=channels)), timeout=DEADLINE)
    return {name: target / name for name in sorted(os.listdir(target))}


def check_joined(records, rate):
    """The waveforms follow each other without a gap or an overlap over two
    sample periods; (first begin, last end) in seconds from the zero time."""
    assert records
    period = 1 / rate
    for (begin, trigger, record_rate, ratio, samples), following in zip(records, records[1:]):
        assert (record_rate, ratio) == (rate, 1)
        assert abs(trigger - begin) <= ROUNDING, (begin, trigger)
        assert abs(following[0] - (begin + samples * period)) <= 2 * period, (begin, samples, following[0])
    return records[0][0], records[-1][0] + records[-1][4] * period


def test_long_captures_keep_the_server_up_and_their_waveforms_joined(server, tmp_path):
    for rate, seconds in LONG_MANUAL:
        for attempt in range(2):
            directory = tmp_path / f"manual-{rate}-{attempt}"
            said = len(server.lines())
            capture_id, before, after = manual(server, configuration(rate), seconds)
            # A loaded machine's simulation may end the capture before the
            # stop; the server says by how much.
            lag = stop_lag(lines_through_stop(server, said))
            try:
                ends = []
                for index, channel in enumerate(ANALOG):
                    files = export_binary(server, capture_id, directory / str(index), [channel])
                    assert list(files) == [f"analog_{index}.bin"]
                    first, last = check_joined(waveform_headers(files[f"analog_{index}.bin"]), rate)
                    shutil.rmtree(directory / str(index))
                    assert last - first >= seconds - 0.1 - lag, (index, first, last, lag)
                    ends.append((first, last))
                zero = zero_time(server, capture_id, directory / "iso", ANALOG[0], ends[0][0])
                for index, (_, last) in enumerate(ends):
                    # Every channel reaches the stop, and nothing lies after it.
                    assert before - AT_THE_STOP - lag <= zero + last <= after + ROUNDING, (index, before, zero + last,
                                                                                         lag)
            finally:
                close(server, capture_id)
            assert server.process.poll() is None

    rate, seconds = LONG_TIMED
    began = time.time()
    capture_id = start(server, configuration(rate, probes=True), pb.CaptureConfiguration(
        timed_capture_mode=pb.TimedCaptureMode(duration_seconds=seconds)))
    try:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE + seconds)
        ended = time.time()
        files = export_binary(server, capture_id, tmp_path / "timed", [])
        assert set(files) == {f"analog_{i}.bin" for i in range(4)} | {f"digital_1_{c}.bin" for c in range(4)}
        probe_begins = [digital_chunks_of(files[f"digital_1_{c}.bin"].read_bytes())[0][2] for c in range(4)]
        for index in range(4):
            first, last = check_joined(waveform_headers(files[f"analog_{index}.bin"]), rate)
            # The export covers the time every channel holds: the capture's.
            assert last >= max([first] + probe_begins) + seconds - ROUNDING, (index, first, last)
            assert last <= max([first] + probe_begins) + seconds + PAST_THE_END, (index, first, last)
            assert last <= ended - began + ROUNDING
    finally:
        close(server, capture_id)
    assert server.process.poll() is None
    server.stub.GetDevices(pb.GetDevicesRequest(include_simulation_devices=True), timeout=DEADLINE)


def test_short_manual_captures_reach_their_stop(server, tmp_path):
    """Twelve manual captures stopped after 0.05 s, four with the probe:
    every channel holds its data from its first sample to within 10 ms of
    the stop (less what the server says the stop's last step ended behind
    the clock), at least 0.04 s where its first sample came within 10 ms of
    StartCapture (a busy machine's first sample comes later, by the time
    the server's threads wait for a core), all export together, and the
    capture saves."""
    rates = [1_000_000, 12_500_000, 25_000_000]
    for attempt in range(12):
        rate = rates[attempt % 3]
        probes = attempt % 3 == 1
        directory = tmp_path / str(attempt)
        said = len(server.lines())
        started = time.time()
        capture_id, before, _ = manual(server, configuration(rate, probes=probes), 0.05)
        lag = stop_lag(lines_through_stop(server, said))
        try:
            spans = {}
            for index, channel in enumerate(ANALOG + (PROBE if probes else [])):
                files = export_binary(server, capture_id, directory / str(index), [channel])
                ((name, path),) = files.items()
                if name.startswith("analog"):
                    spans[name] = check_joined(waveform_records_of(path.read_bytes()), rate)
                else:
                    chunks = digital_chunks_of(path.read_bytes())
                    assert chunks, name
                    spans[name] = (chunks[0][2], chunks[-1][3])
            zero = zero_time(server, capture_id, directory / "iso", ANALOG[0], spans["analog_0.bin"][0])
            for name, (first, last) in spans.items():
                where = (attempt, name, first, last, lag)
                assert zero + last >= before - 0.01 - lag, (where, zero + last - before)
                if zero + first <= started + 0.01:
                    assert last - first >= 0.04 - lag - ROUNDING, where
            every = export_binary(server, capture_id, directory / "every", [])
            assert set(every) == set(spans)
            package = directory / "capture.kvc"
            server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(package)),
                                    timeout=DEADLINE)
            assert package.stat().st_size > 0
        finally:
            close(server, capture_id)


class JoinedRun:
    """The volts of a run of joined waveforms (waveforms_of) as one, each
    sample at the time its own waveform gives it."""

    def __init__(self, waveforms, rate):
        self.rate = rate
        self.firsts = []  # index of each waveform's first sample
        self.begins = []
        self.volts = array("f")
        for begin, _, _, _, volts in waveforms:
            self.firsts.append(len(self.volts))
            self.begins.append(begin)
            self.volts.extend(volts)

    def time_of(self, k):
        w = bisect.bisect_right(self.firsts, k) - 1
        return self.begins[w] + (k - self.firsts[w]) / self.rate

    def rising_crossing(self, low, high):
        """The time of the sine's first rise through 0 V among samples
        [low, high): the zero of a line fitted to the 100 samples around it,
        so that the ADC's steps average out; None when there is none."""
        v = self.volts
        for i in range(low + 50, high - 51):
            if v[i] <= 0.0 < v[i + 1]:
                xs = range(i - 49, i + 51)
                times = [self.time_of(x) - self.time_of(i) for x in xs]
                mean_t = sum(times) / 100
                mean_v = sum(v[x] for x in xs) / 100
                slope = (sum((t - mean_t) * (v[x] - mean_v) for t, x in zip(times, xs)) /
                         sum((t - mean_t) ** 2 for t in times))
                return self.time_of(i) + mean_t - mean_v / slope
        return None

    def around(self, join, records):
        """What a failing join shows: the records of the waveforms on either
        side of it, and the samples around it and at the ends of the two
        periods searched."""
        w = self.firsts.index(join)
        def samples(at):
            return [(k, round(self.time_of(k), 9), round(self.volts[k], 4))
                    for k in range(max(at - 3, 0), min(at + 3, len(self.volts)))]
        return {"records": records[max(w - 2, 0):w + 2], "at the join": samples(join),
                "searched from": samples(join - self.search), "searched to": samples(join + self.search - 1)}


def test_joined_waveforms_keep_the_sines_phase(server, tmp_path):
    """A timed 0.5 s capture at 25 MHz: at every join, the 1 kHz sine's rise
    in the two periods before it and in the two periods after it lie a
    whole number of periods apart, to 0.1 us; a join that shows no rise or
    breaks the phase is shown with its records and the samples around it."""
    rate = 25_000_000
    capture_id = start(server, configuration(rate, analog=(0,)), pb.CaptureConfiguration(
        timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.5)))
    try:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        path = export_binary(server, capture_id, tmp_path, [ANALOG[0]])["analog_0.bin"]
        data = path.read_bytes()
    finally:
        close(server, capture_id)
    records = waveform_records_of(data)
    check_joined(records, rate)
    run = JoinedRun(waveforms_of(data), rate)
    period = 1e-3
    # Two whole periods and the fit's samples at either end: a rise lies in
    # every one, wherever the join falls in the sine.
    span = run.search = 2 * int(period * rate) + 101
    joins = 0
    for join in run.firsts[1:]:
        if join < span or join + span > len(run.volts):
            continue
        before = run.rising_crossing(join - span, join)
        after = run.rising_crossing(join, join + span)
        assert before is not None and after is not None, (join, before, after, run.around(join, records))
        periods = round((after - before) / period)
        assert abs(after - before - periods * period) <= 0.1e-6, (join, before, after, run.around(join, records))
        joins += 1
    # A 0.5 s capture holds at least five waveforms of at most 0.1 s.
    assert joins >= 3


@pytest.mark.parametrize("pre", [0.2, 0.05])
def test_analog_trigger_windows_lie_inside_the_capture(server, tmp_path, pre):
    """A rising 0.5 V analog trigger at 1 MHz with `pre` seconds before it:
    the trigger lies at least `pre` after the capture's start, and its
    waveform, which begins `pre` before the trigger (or a little earlier,
    the window rounded up to the instrument's step), not before the
    capture's start."""
    for attempt in range(2):
        capture_id = start(server, configuration(1_000_000, analog=(0,)), trigger_capture(
            analog=pb.MsoAnalogTriggerConfiguration(channel=ANALOG[0].scope_channel, threshold_voltage=0.5,
                                                    edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING),
            pre=pre, post=0.01))
        try:
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            after_start = trigger_seconds(server, capture_id, tmp_path / f"{attempt}.kvc")
            path = export_binary(server, capture_id, tmp_path / str(attempt), [ANALOG[0]])["analog_0.bin"]
            ((begin, trigger, _, _, samples),) = waveform_records_of(path.read_bytes())
        finally:
            close(server, capture_id)
        assert after_start >= pre - 1e-6, (attempt, after_start)
        # The file counts from the trigger.
        assert abs(trigger) <= 1e-6, trigger
        assert -pre - 1e-3 <= begin <= -pre + 1e-6, begin
        assert begin >= -after_start - 1e-6, (begin, after_start)
        assert samples >= round((pre + 0.01) * 1_000_000) - 1
