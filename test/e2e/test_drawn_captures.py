"""Captures drawn at random from a seed, on the simulated Kavro Pro 8 and
Pro 16 and on the test server's simulated MSO with its probe: channel kinds,
rates, buffers of 1 to 64 MB (also ones smaller than a Kavro transfer or an
MSO step), manual, timed and trigger captures, trims and stop times. Each
capture is held to what the documents promise of every capture: every
channel holds data up to one shared end, within the buffer's bounds, the
trim kept, the whole capture exports, and its CSV and binary exports agree.

The seed comes from VARNEL_E2E_SEED, else it is drawn and printed; every
set-up's test id and failure names the seed and the set-up, so that
`VARNEL_E2E_SEED=<seed> python3 -m pytest test_drawn_captures.py -k <id>`
reruns it (in CTest's environment: `ctest -N -V -R drawn` shows it)."""

import math
import os
import random
import re
import struct
import sys
import time
from array import array

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of
from varnel_e2e.mso import (DEADLINE, FULL_BUFFER, MSO, SANITIZED, close, lines_through_stop, mso_server,
                            scope_analog_configuration, stop_lag)

SEED = int(os.environ.get("VARNEL_E2E_SEED") or random.SystemRandom().randrange(1, 1_000_000))
print(f"drawn captures: VARNEL_E2E_SEED={SEED}", file=sys.__stderr__, flush=True)
# About 40 set-ups a run; a sanitizer build, which runs several times
# slower, a dozen.
COUNT = 12 if SANITIZED else 40
PRO_8, PRO_16 = "F4244", "F4241"
MB = 1 << 20
# docs/simulated-devices.md: a Kavro megabyte holds 419,000 analog
# samples; a Kavro transfer is about a thirtieth of a second of data.
KAVRO_ANALOG_BYTES = MB / 419_000
TRANSFER_SECONDS = 1 / 30
# The most the buffer counts a second of an MSO digital channel early in a
# capture (varnel_e2e of the full captures), and of a Kavro digital
# channel: a few bytes a change of a signal that changes every 16,385
# samples on average, and about 140 bytes a transfer.
PROBE_BYTES_PER_SECOND = 4.5e6
SCOPE_DIGITAL_BYTES_PER_SECOND = 6e6
# The most values of an analog channel an export keeps (its downsample
# ratio keeps every r-th sample).
MOST_VALUES = 100_000
RATES_REFUSED = "10: Invalid supplied sample rate. Allowed sample rates with channel configuration"
NO_DATA = "21: No exportable raw data is available for the requested channels."


def why(what, *details):
    """A failure's text: the set-up, what it did, and the details."""
    return "; ".join([what] + [str(detail) for detail in details])


def kavro_digital_bytes_per_second(rate):
    return 4 * rate / 16_385 + 140 / TRANSFER_SECONDS


def mso_stored_bytes(samples):
    return 2 * samples + samples // 256 * 124


class Setup:
    """One drawn capture. `number` and the seed name it."""

    def __init__(self, number, rng):
        self.number = number
        self.device = rng.choice([PRO_8, PRO_16, MSO, MSO])
        self.buffer = max(1, min(64, round(math.exp(rng.uniform(0, math.log(64))))))
        self.trim = 0.0
        self.stop = None  # seconds after the start, or None: it ends by itself
        self.trigger = None
        # A Kavro's heaviest rate pair first; rates a rerun keeps.
        self.heavy = False
        self.pinned_rates = None
        # Set once the capture has run: what the server said waited at its trims.
        self.logged_waiting = 0
        if self.device == MSO:
            self._draw_mso(rng)
        else:
            self._draw_kavro(rng)
        # What decides the rates on a Kavro: the server's own list, drawn
        # from with this generator once the list is known.
        self.rng = rng

    def _draw_kavro(self, rng):
        count = 8 if self.device == PRO_8 else 16
        kind = rng.choices(["drawn", "heavy manual", "trigger filling at once", "analog timed"],
                           weights=[5, 1, 1, 1])[0]
        if kind == "heavy manual":
            # Most channels at the device's heaviest rates into a few MB:
            # the device data waiting takes most of the buffer.
            self.heavy = True
            self.digital = sorted(rng.sample(range(count), rng.randint(count // 2, count)))
            self.analog = sorted(rng.sample(range(count), rng.randint(count // 2, count)))
            self.buffer = rng.choice([4, 8, 16])
            self.mode = "manual"
            self.stop = round(rng.uniform(0.1, 0.4), 3)
            self.trim = self._draw_trim(rng, self.stop)
            return
        if kind == "trigger filling at once":
            self.heavy = True
            self.digital = sorted(rng.sample(range(count), rng.randint(1, 2)))
            self.analog = list(range(count))
            self.buffer = rng.choice([4, 8, 16])
            self.mode = "trigger"
        else:
            kinds = "analog" if kind == "analog timed" else rng.choice(["digital", "analog", "both"])
            self.digital = sorted(rng.sample(range(count), rng.randint(1, 4))) if kinds != "analog" else []
            self.analog = sorted(rng.sample(range(count), rng.randint(1, 4))) if kinds != "digital" else []
            if kind == "analog timed":
                self.mode = "timed"
            else:
                self.mode = rng.choice(["manual", "timed", "trigger"] if self.digital else ["manual", "timed"])
        self._draw_mode(rng, shortest_stop=0.2)

    def _draw_mso(self, rng):
        while True:
            self.analog = sorted(rng.sample(range(4), rng.randint(0, 2 if SANITIZED else 4)))
            self.scope_digital = sorted(rng.sample(range(4), rng.randint(0, 2)))
            self.probes = rng.random() < 0.5
            if self.analog or self.scope_digital or self.probes:
                break
        modes = ["manual", "timed"]
        if self.analog:
            modes.append("analog trigger")
        if self.scope_digital or self.probes:
            modes.append("digital trigger")
        self.mode = rng.choice(modes)
        if self.mode == "analog trigger":
            rates = [25_000_000, 50_000_000] if SANITIZED else [25_000_000, 50_000_000, 100_000_000, 200_000_000]
        else:
            rates = [1_000_000, 6_250_000] if SANITIZED else [1_000_000, 6_250_000, 12_500_000, 25_000_000]
        self.rate = rng.choice(rates)
        self._draw_mode(rng, shortest_stop=0.1)

    def _draw_mode(self, rng, shortest_stop):
        # The digital channels of an MSO change their level every
        # microsecond: their captures stay short, for their exports' sake.
        heavy = self.device == MSO and (self.scope_digital or self.probes)
        longest = 0.3 if heavy else 0.8
        if self.mode == "manual":
            self.stop = round(rng.uniform(shortest_stop, longest + 0.2), 3)
            self.trim = self._draw_trim(rng, self.stop)
        elif self.mode == "timed":
            self.duration = round(rng.uniform(0.02, longest), 3)
            self.trim = self._draw_trim(rng, self.duration)
            self.stop = rng.choice([None, None, round(self.duration + rng.uniform(0.05, 0.3), 3)])
        elif self.mode == "trigger":
            self.trigger = rng.choice(self.digital)
            self.edge = rng.choice([pb.DIGITAL_TRIGGER_TYPE_RISING, pb.DIGITAL_TRIGGER_TYPE_FALLING])
            self.after = round(rng.uniform(0.01, longest), 3)
            self.trim = self._draw_trim(rng, 0.05)
        else:
            self.pre = round(rng.uniform(0.0005, 0.05 if not heavy else 0.02), 4)
            self.post = round(rng.uniform(0.005, 0.25), 4)
            if self.mode == "digital trigger":
                choices = [("scope", c) for c in self.scope_digital] + ([("probe", 0)] if self.probes else [])
                self.trigger = rng.choice(choices)
            # Inside its window, at least 0.15 s after its trigger (which
            # comes within a few milliseconds of the window's start), or
            # after its end.
            self.stop = rng.choice([None, None, "inside", "after"])
            if self.stop == "inside" and self.post < 0.2:
                self.stop = None

    @staticmethod
    def _draw_trim(rng, span):
        return 0.0 if rng.random() < 0.4 else round(rng.uniform(0.002, span * 1.3), 4)

    def name(self):
        kind = {PRO_8: "pro8", PRO_16: "pro16", MSO: "mso"}[self.device]
        return f"seed{SEED}-{self.number:02d}-{kind}-{self.mode.replace(' ', '_')}"

    def describe(self):
        fields = {k: v for k, v in vars(self).items() if k not in ("rng", "number")}
        return (f"set-up {self.name()} {fields}; rerun: VARNEL_E2E_SEED={SEED} python3 -m pytest "
                f"test_drawn_captures.py -k '{self.name()}'")


SETUPS = [Setup(number, random.Random(f"{SEED}/{number}")) for number in range(COUNT)]


@pytest.fixture(scope="module")
def server():
    with mso_server() as running:
        yield running


# ---------------------------------------------------------------------------
# The requests


def kavro_rate_pairs(server, setup):
    """The (digital, analog) rate pairs of the device, from the list the
    server answers to a rate it refuses, in the set-up's drawn order. The
    list holds the device's options for every channel configuration: a
    start tries them in turn until the device takes one. A sanitizer build
    takes the rates it keeps up with."""
    configuration = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=setup.digital, analog_channels=setup.analog),
        digital_sample_rate=1 if setup.digital else 0, analog_sample_rate=1 if setup.analog else 0)
    with pytest.raises(grpc.RpcError) as refused:
        server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=setup.device, kavro_device_configuration=configuration), timeout=DEADLINE)
    text = refused.value.details()
    assert text.startswith(RATES_REFUSED), text
    pairs = set()
    for digital, analog in ((int(d), int(a)) for d, a in re.findall(r"\{ (\d+), (\d+) \}", text)):
        pairs.add((digital if setup.digital else 0, analog if setup.analog else 0))
    most_digital = 25_000_000 if SANITIZED else 500_000_000
    most_analog = 1_562_500 if SANITIZED else 12_500_000
    fitting = sorted(pair for pair in pairs if pair[0] <= most_digital and pair[1] <= most_analog)
    setup.rng.shuffle(fitting)
    if setup.heavy:
        # The heaviest first: the most bytes a second of raw samples.
        width = 8 if setup.device == PRO_8 else 16
        fitting.sort(key=lambda pair: pair[0] * width / 8 + 2 * pair[1] * len(setup.analog), reverse=True)
    return fitting


def capture_configuration(setup):
    capture = pb.CaptureConfiguration(buffer_size_megabytes=setup.buffer)
    if setup.mode == "manual":
        capture.manual_capture_mode.trim_data_seconds = setup.trim
    elif setup.mode == "timed":
        capture.timed_capture_mode.duration_seconds = setup.duration
        capture.timed_capture_mode.trim_data_seconds = setup.trim
    elif setup.mode == "trigger":
        capture.digital_capture_mode.CopyFrom(pb.DigitalTriggerCaptureMode(
            trigger_type=setup.edge, after_trigger_seconds=setup.after, trim_data_seconds=setup.trim,
            trigger_channel_index=setup.trigger))
    else:
        mode = capture.mso_trigger_capture_mode
        mode.pre_trigger_seconds = setup.pre
        mode.post_trigger_seconds = setup.post
        if setup.mode == "analog trigger":
            mode.analog.CopyFrom(pb.MsoAnalogTriggerConfiguration(
                channel=pb.ScopeChannel(index=setup.analog[0], type=pb.SCOPE_CHANNEL_TYPE_ANALOG),
                threshold_voltage=0.0, edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING))
        else:
            kind, index = setup.trigger
            channel = (pb.MsoChannel(scope_channel=pb.ScopeChannel(index=index, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))
                       if kind == "scope" else
                       pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=index)))
            mode.digital.CopyFrom(pb.MsoDigitalTriggerConfiguration(trigger_type=pb.DIGITAL_TRIGGER_TYPE_RISING,
                                                                    trigger_channel=channel))
    return capture


class Channel:
    """One recorded channel: its request, its binary file and CSV column."""

    def __init__(self, kind, request, file, label, rate):
        self.kind = kind  # "analog" or "digital"
        self.request = request
        self.file = file
        self.label = label
        self.rate = rate


def channels_of(setup):
    if setup.device == MSO:
        found = [Channel("analog", pb.MsoChannel(scope_channel=pb.ScopeChannel(
                    index=c, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)), f"analog_{c}.bin", f"Channel {c + 1}", setup.rate)
                 for c in setup.analog]
        found += [Channel("digital", pb.MsoChannel(scope_channel=pb.ScopeChannel(
                     index=c, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL)), f"digital_{c}.bin", f"Channel {c + 1}", 1.6e9)
                  for c in setup.scope_digital]
        if setup.probes:
            found += [Channel("digital", pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(
                         port_index=0, index=c)), f"digital_1_{c}.bin", f"Channel 1.{c}", 1.2e9) for c in range(4)]
        return found
    return ([Channel("digital", ("digital", c), f"digital_{c}.bin", f"Channel {c}", setup.digital_rate)
             for c in setup.digital] +
            [Channel("analog", ("analog", c), f"analog_{c}.bin", f"Channel {c}", setup.analog_rate)
             for c in setup.analog])


def export_request(setup, kind, capture_id, directory, ratio, channels=None):
    """An ExportRawDataCsv ("csv") or ExportRawDataBinary request of
    `channels`, every channel of the capture when None."""
    fields = dict(capture_id=capture_id, directory=str(directory), analog_downsample_ratio=ratio)
    if setup.device == MSO:
        fields["mso_channels"] = pb.MsoChannels(channels=[c.request for c in channels or []])
    else:
        fields["kavro_channels"] = pb.KavroChannels(
            digital_channels=[c.request[1] for c in channels or [] if c.request[0] == "digital"],
            analog_channels=[c.request[1] for c in channels or [] if c.request[0] == "analog"])
    if kind == "csv":
        return server_call("ExportRawDataCsv", pb.ExportRawDataCsvRequest(**fields))
    return server_call("ExportRawDataBinary", pb.ExportRawDataBinaryRequest(**fields))


def server_call(method, request):
    return lambda server: getattr(server.stub, method)(request, timeout=DEADLINE)


def start(server, setup):
    """Starts the set-up's capture: its id. A Kavro takes the first of the
    drawn rate pairs that it accepts for the set-up's channels."""
    request = pb.StartCaptureRequest(device_id=setup.device, capture_configuration=capture_configuration(setup))
    if setup.device == MSO:
        request.mso_device_configuration.CopyFrom(scope_analog_configuration(
            setup.rate, analog=setup.analog, probes=setup.probes, digital=setup.scope_digital))
        return server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    pairs = [setup.pinned_rates] if setup.pinned_rates else kavro_rate_pairs(server, setup)
    for digital, analog in pairs:
        request.kavro_device_configuration.CopyFrom(pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=setup.digital, analog_channels=setup.analog),
            digital_sample_rate=digital, analog_sample_rate=analog))
        try:
            capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
        except grpc.RpcError as refused:
            assert refused.details().startswith(RATES_REFUSED), refused.details()
            continue
        setup.digital_rate, setup.analog_rate = digital, analog
        return capture_id
    pytest.fail(f"{setup.describe()}: the device took none of its rates")


def answer_of(call):
    """"OK" or "52" of a WaitCapture or StopCapture; any other answer fails."""
    try:
        call()
        return "OK"
    except grpc.RpcError as failure:
        assert failure.details() == f"52: {FULL_BUFFER}", failure.details()
        return "52"


def run(server, setup, capture_id):
    """Runs the capture to its end: its answer. A stopped capture's
    `setup.lag`: how far behind the clock the server said its last steps or
    transfers ended (a simulation on a loaded machine), which its channels
    then end before the stop."""
    setup.lag = 0.0
    wait = lambda: server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    stop = lambda: server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    started = time.monotonic()
    at = setup.stop
    if at == "inside":
        # Late in the window: the trigger has long been found, also on a
        # loaded machine.
        at = setup.pre + setup.post - 0.05
    elif at == "after":
        at = setup.pre + setup.post + 0.3
    if at is None:
        return answer_of(wait)
    time.sleep(max(0.0, started + at - time.monotonic()))
    said = len(server.lines())
    answer = answer_of(stop)
    setup.lag = stop_lag(lines_through_stop(server, said))
    return answer


# ---------------------------------------------------------------------------
# Readers of the exports


def read_kavro_digital(data):
    """(initial level, begin, end, transitions) of a version 0 digital file."""
    assert data[:8] == b"<VARNEL>" and struct.unpack_from("<ii", data, 8) == (0, 0)
    initial, begin, end, count = struct.unpack_from("<iddQ", data, 16)
    transitions = memoryview(data)[44:44 + 8 * count].cast("d")
    assert len(data) == 44 + 8 * count
    return initial, begin, end, transitions


def read_kavro_analog(data):
    """(begin, rate, ratio, volts) of a version 0 analog file."""
    assert data[:8] == b"<VARNEL>" and struct.unpack_from("<ii", data, 8) == (0, 1)
    begin, rate, ratio, count = struct.unpack_from("<dqqQ", data, 16)
    volts = array("f")
    volts.frombytes(data[48:48 + 4 * count])
    assert len(volts) == count and len(data) == 48 + 4 * count
    return begin, rate, ratio, volts


def read_waveforms(data):
    """(begin, trigger, rate, ratio, volts) of every record of a waveform file."""
    assert data[:8] == b"<VARNEL>" and struct.unpack_from("<ii", data, 8) == (1, 1)
    (count,), at = struct.unpack_from("<Q", data, 16), 24
    records = []
    for _ in range(count):
        begin, trigger, rate, ratio, samples = struct.unpack_from("<dddqQ", data, at)
        volts = array("f")
        volts.frombytes(data[at + 40:at + 40 + 4 * samples])
        records.append((begin, trigger, rate, ratio, volts))
        at += 40 + 4 * samples
    assert at == len(data)
    return records


def digital_levels(setup, data):
    """(begin, end, [(initial level, begin, end, transitions)]) of a digital file."""
    if setup.device == MSO:
        chunks = [(initial, begin, end, transitions) for initial, _, begin, end, transitions in digital_chunks_of(data)]
    else:
        chunks = [read_kavro_digital(data)]
    return chunks[0][1], chunks[-1][2], chunks


def analog_records(setup, data):
    """[(begin, rate, ratio, volts)] of an analog file."""
    if setup.device == MSO:
        return [(begin, rate, ratio, volts) for begin, _, rate, ratio, volts in read_waveforms(data)]
    return [read_kavro_analog(data)]


class Span:
    def __init__(self, channel, begin, end, samples=0):
        self.channel = channel
        self.begin = begin
        self.end = end
        self.samples = samples  # an analog channel's, counted before the ratio

    def __repr__(self):
        return f"{self.channel.file}: {self.begin:.9f} to {self.end:.9f}" + (
            f" ({self.samples} samples)" if self.samples else "")


def spans_of(server, setup, capture_id, channels, directory, ratio):
    """Every channel's span, each exported alone; None for a channel that
    holds nothing."""
    spans = []
    for number, channel in enumerate(channels):
        target = directory / f"alone_{number}"
        try:
            export_request(setup, "bin", capture_id, target, ratio, [channel])(server)
        except grpc.RpcError as refused:
            assert refused.details() == NO_DATA, refused.details()
            spans.append(None)
            continue
        assert os.listdir(target) == [channel.file]
        data = (target / channel.file).read_bytes()
        (target / channel.file).unlink()
        if channel.kind == "analog":
            records = analog_records(setup, data)
            samples = sum(len(r[3]) for r in records) * ratio
            last = records[-1]
            spans.append(Span(channel, records[0][0], last[0] + len(last[3]) * last[2] / last[1], samples))
        else:
            begin, end, _ = digital_levels(setup, data)
            spans.append(Span(channel, begin, end))
    return spans


# ---------------------------------------------------------------------------
# The CSV and binary exports of the whole capture against each other

TIME_ROUNDING = 1.5e-9


def check_csv_and_binary(server, setup, capture_id, channels, directory, ratio, what):
    csv_dir, bin_dir = directory / "csv", directory / "bin"
    export_request(setup, "csv", capture_id, csv_dir, ratio)(server)
    export_request(setup, "bin", capture_id, bin_dir, ratio)(server)
    digital = [c for c in channels if c.kind == "digital"]
    analog = [c for c in channels if c.kind == "analog"]
    expected = sorted(["digital.csv"] * bool(digital) + ["analog.csv"] * bool(analog))
    assert sorted(os.listdir(csv_dir)) == expected, why(what, os.listdir(csv_dir))
    assert sorted(os.listdir(bin_dir)) == sorted(c.file for c in channels), why(what, os.listdir(bin_dir))
    if digital:
        rows = (csv_dir / "digital.csv").read_text().split("\n")
        assert rows[-1] == "", what
        rows = rows[:-1]
        header = rows[0].split(",")
        assert header == ["Time [s]"] + [c.label for c in digital], why(what, header)
        times = [float(row.split(",", 1)[0]) for row in rows[1:]]
        columns = list(zip(*(row.split(",")[1:] for row in rows[1:])))
        for channel, column in zip(digital, columns):
            begin, end, chunks = digital_levels(setup, (bin_dir / channel.file).read_bytes())
            assert len(chunks) == 1, why(what, channel.file, "a gap in the data")
            initial, _, _, transitions = chunks[0]
            assert abs(begin - times[0]) <= TIME_ROUNDING, why(what, channel.file, begin, times[0])
            assert column[0] == str(initial), why(what, channel.file, column[0], initial)
            changes = [times[k] for k in range(1, len(column)) if column[k] != column[k - 1]]
            assert "X" not in column, why(what, channel.file)
            assert len(changes) == len(transitions), why(what, channel.file, len(changes), len(transitions))
            worst = max((abs(a - b) for a, b in zip(changes, transitions)), default=0.0)
            assert worst <= TIME_ROUNDING, why(what, channel.file, worst)
            assert times[-1] <= end + TIME_ROUNDING, why(what, channel.file, times[-1], end)
    if analog:
        rows = (csv_dir / "analog.csv").read_text().split("\n")
        assert rows[-1] == "", what
        rows = rows[:-1]
        header = rows[0].split(",")
        first = 2 if setup.device == MSO else 1
        assert header[first:] == [c.label for c in analog], why(what, header)
        cells = [row.split(",") for row in rows[1:]]
        volts_rounding = 5e-7 if setup.device == MSO else 5e-4
        for number, channel in enumerate(analog):
            records = analog_records(setup, (bin_dir / channel.file).read_bytes())
            values = [(begin + k * r_ratio / rate, volts[k]) for begin, rate, r_ratio, volts in records
                      for k in range(len(volts))]
            assert len(values) == len(cells), why(what, channel.file, len(values), len(cells))
            column = first + number
            for row, (at, volts) in zip(cells, values):
                assert abs(float(row[first - 1]) - at) <= 1e-8, why(what, channel.file, row, at)
                assert abs(float(row[column]) - volts) <= volts_rounding + 1e-6 * abs(volts), \
                    why(what, channel.file, row, volts)


# ---------------------------------------------------------------------------
# What the buffer holds


def mso_bytes_per_second(setup):
    return (len(setup.analog) * mso_stored_bytes(setup.rate) + len(setup.scope_digital) * SCOPE_DIGITAL_BYTES_PER_SECOND
            + 4 * setup.probes * PROBE_BYTES_PER_SECOND)


def kavro_bytes_per_second(setup):
    return (KAVRO_ANALOG_BYTES * setup.analog_rate * len(setup.analog) +
            len(setup.digital) * kavro_digital_bytes_per_second(setup.digital_rate))


def bytes_per_second(setup):
    return mso_bytes_per_second(setup) if setup.device == MSO else kavro_bytes_per_second(setup)


def waiting_bytes(setup):
    """The most device data a Kavro leaves waiting at these rates: two of
    its transfers of raw samples, a bit a digital sample (the device's
    digital channels sent together) and 2 bytes an analog one."""
    if setup.device == MSO:
        return 0
    width = 8 if setup.device == PRO_8 else 16
    raw = setup.digital_rate * width / 8 * bool(setup.digital) + 2 * setup.analog_rate * len(setup.analog)
    return 2 * TRANSFER_SECONDS * raw


def held_seconds(setup, share=1.0):
    """The least span the buffer's `share` holds of the set-up, less the
    device data waiting (as much as the server said waited at a manual
    capture's trims, when that was more)."""
    waiting = max(waiting_bytes(setup), setup.logged_waiting)
    return max(0.0, share * setup.buffer * MB - waiting) / bytes_per_second(setup)


# What the server logs of a manual capture's rolling trim.
TRIM = re.compile(r"Manual capture (\d+) past its buffer: \d+ bytes used of \d+, (\d+) of them device data "
                  r"waiting and (\d+) of analyzers")


def logged_waiting(lines, capture_id):
    """The most bytes of device data waiting and of analyzers the server
    logged at the capture's rolling trims (0 when it logged none)."""
    trims = [match for match in map(TRIM.search, lines) if match and int(match.group(1)) == capture_id]
    return max((int(match.group(2)) + int(match.group(3)) for match in trims), default=0)


def analog_bytes(setup, spans):
    per_sample = None if setup.device == MSO else KAVRO_ANALOG_BYTES
    return sum(mso_stored_bytes(s.samples) if per_sample is None else per_sample * s.samples
               for s in spans if s.channel.kind == "analog")


def check_buffer(setup, spans, answer, what):
    """Within the buffer's bounds: an analog channel's samples never take
    more than the buffer, with one write of every channel past it on a full
    capture; a full capture holds its buffer."""
    buffer = setup.buffer * MB
    analog = [s for s in spans if s.channel.kind == "analog"]
    held = analog_bytes(setup, spans)
    past = 0
    if answer == "52" and setup.device == MSO:
        past = len(analog) * mso_stored_bytes(256 + setup.ratio)
    elif answer == "52":
        # The transfer each channel was writing, and the export's ratio.
        past = sum(KAVRO_ANALOG_BYTES * (TRANSFER_SECONDS * s.channel.rate + setup.ratio) for s in analog)
    assert held <= buffer + past, why(what, "holds more than its buffer", held, buffer + past)
    if answer != "52" or setup.trim > 0 or not analog or setup.stop is not None:
        return
    # A full capture's analog samples take the buffer less what the other
    # channels' data and a Kavro's waiting data take.
    analog_per_second = len(setup.analog) * (mso_stored_bytes(setup.rate) if setup.device == MSO
                                             else KAVRO_ANALOG_BYTES * setup.analog_rate)
    others = (bytes_per_second(setup) - analog_per_second) * max(s.end - s.begin for s in spans)
    floor = 0.85 * (buffer - others - waiting_bytes(setup) - len(analog) * KAVRO_ANALOG_BYTES * setup.ratio)
    assert floor <= 0 or held >= floor, why(what, "holds less than its buffer", held, floor, buffer)


# ---------------------------------------------------------------------------
# The test


def export_ratio(setup):
    """The downsample ratio of the exports: at most MOST_VALUES values of an
    analog channel."""
    if not setup.analog:
        return 1
    rate = setup.rate if setup.device == MSO else setup.analog_rate
    if setup.mode in ("analog trigger", "digital trigger"):
        seconds = setup.pre + setup.post
    elif setup.mode == "trigger":
        seconds = setup.after + 0.1
    else:
        seconds = (setup.duration if setup.mode == "timed" else setup.stop) + 0.1
    per_channel_bytes = setup.buffer * MB / len(setup.analog)
    samples = min(rate * seconds, per_channel_bytes / 2 + 1)
    return max(1, math.ceil(samples / MOST_VALUES))


@pytest.mark.parametrize("setup", SETUPS, ids=[s.name() for s in SETUPS])
def test_a_drawn_capture_keeps_what_the_documents_promise(server, setup, tmp_path):
    if setup.device == MSO:
        setup.digital = setup.scope_digital + [0, 1, 2, 3] * setup.probes
    said = len(server.lines())
    capture_id = start(server, setup)
    try:
        setup.ratio = export_ratio(setup)
        what = setup.describe()
        channels = channels_of(setup)
        answer = run(server, setup, capture_id)
        setup.logged_waiting = logged_waiting(server.lines()[said:], capture_id)
        what = f"{what}; it answered {answer}"
        spans = spans_of(server, setup, capture_id, channels, tmp_path, setup.ratio)
        what = f"{what}; spans {spans}"
        print(what)
        if answer == "52" and setup.mode == "manual" and None in spans:
            # A Kavro's device data waiting took the buffer: the capture
            # ended full keeping what it held then, which may be nothing of
            # a channel (docs/errors.md).
            return
        if answer == "OK" and setup.device != MSO and setup.mode == "manual" and all(s is None for s in spans):
            # Stopped before its first transfer reached the session (a
            # loaded machine's): it holds nothing at all (docs/formats.md).
            return
        assert None not in spans, why(what, "a channel holds nothing")
        check_shared_end(setup, spans, answer, what)
        check_buffer(setup, spans, answer, what)
        check_trigger(server, setup, capture_id, channels, spans, answer, tmp_path / "trigger", what)
        check_span(setup, spans, answer, what)
        check_csv_and_binary(server, setup, capture_id, channels, tmp_path / "whole", setup.ratio, what)
        if answer == "52" and setup.mode == "timed" and setup.stop is None and setup.trim > 0:
            check_against_untrimmed(server, setup, spans, tmp_path / "untrimmed", what)
    except Exception:
        # What the server said about the capture, for the failure's report.
        print("\n".join(server.lines()[said:]))
        raise
    finally:
        close(server, capture_id)


def tolerance(setup, spans):
    """A few sample periods of the slowest channel, with the export's ratio."""
    slowest = min(s.channel.rate for s in spans)
    ratio = setup.ratio if any(s.channel.kind == "analog" for s in spans) else 1
    return (2 + ratio) / slowest + 1e-6


def kavro_sample_slack(setup, spans):
    """One sample period of a Kavro capture's slowest channel, with the
    analog export's ratio."""
    if setup.analog:
        return (1 + setup.ratio) / setup.analog_rate + 1e-9
    return 1 / setup.digital_rate + 1e-9


def check_shared_end(setup, spans, answer, what):
    """Every channel ends at one time: analog channels within two sample
    periods of each other, digital ones within 1 ms of them; a Kavro's
    analog and digital channels within one analog sample period."""
    analog_ends = [s.end for s in spans if s.channel.kind == "analog"]
    ends = [s.end for s in spans]
    if analog_ends:
        assert max(analog_ends) - min(analog_ends) <= tolerance(setup, spans), why(what, "analog ends apart")
    assert max(ends) - min(ends) <= 1e-3 + tolerance(setup, spans), why(what, "channels end apart")
    if setup.device != MSO:
        assert max(ends) - min(ends) <= kavro_sample_slack(setup, spans), why(what, "Kavro channels end apart")


def first_edge(setup, server, capture_id, channel, directory, after):
    """The time of the trigger channel's first edge of the trigger's
    direction at or after `after`, or None."""
    export_request(setup, "bin", capture_id, directory, 1, [channel])(server)
    data = (directory / channel.file).read_bytes()
    _, _, chunks = digital_levels(setup, data)
    rising = setup.edge == pb.DIGITAL_TRIGGER_TYPE_RISING
    for initial, _, _, transitions in chunks:
        level = initial
        for at in transitions:
            level ^= 1
            if (level == 1) == rising and at >= after:
                return at
    return None


def check_trigger(server, setup, capture_id, channels, spans, answer, directory, what):
    """A Kavro trigger capture, however it ended, counts its times from the
    first edge of its trigger channel after every channel has data, wherever
    its data holds one: the trigger (a trim keeps data before the trigger
    only, so the first edge it keeps is the trigger too)."""
    if setup.mode != "trigger":
        return
    (channel,) = [c for c in channels if c.request == ("digital", setup.trigger)]
    origin = max(s.begin for s in spans)
    edge = first_edge(setup, server, capture_id, channel, directory, origin - 2 / setup.digital_rate)
    if edge is not None:
        assert abs(edge) <= 2 / setup.digital_rate, why(what, "counts from another time than its trigger", edge)


def check_against_untrimmed(server, setup, spans, directory, what):
    """A full timed capture with a trim, run again without one: the trimmed
    window lies inside the untrimmed one and ends where it ends, within
    what the device data waiting and the buffer's cut let two runs' fills
    differ."""
    trim = setup.trim
    setup.trim = 0.0
    if setup.device != MSO:
        setup.pinned_rates = (setup.digital_rate, setup.analog_rate)
    try:
        capture_id = start(server, setup)
        try:
            answer = run(server, setup, capture_id)
            untrimmed = spans_of(server, setup, capture_id, channels_of(setup), directory, setup.ratio)
        finally:
            close(server, capture_id)
    finally:
        setup.trim = trim
        setup.pinned_rates = None
    what = why(what, "untrimmed", answer, untrimmed)
    if answer != "52" or None in untrimmed:
        return
    spread = 5e-3 + waiting_bytes(setup) / bytes_per_second(setup) + tolerance(setup, spans)
    end, untrimmed_end = min(s.end for s in spans), min(s.end for s in untrimmed)
    assert abs(end - untrimmed_end) <= spread, why(what, "ends apart from the untrimmed capture", end,
                                                    untrimmed_end, spread)
    assert min(s.begin for s in spans) >= min(s.begin for s in untrimmed) - spread, \
        why(what, "begins before the untrimmed capture")


def check_span(setup, spans, answer, what):
    """The span each mode and trim keep."""
    slack = tolerance(setup, spans) + 1e-4
    begin = max(s.begin for s in spans)
    end = min(s.end for s in spans)
    shared = end - begin
    longest = max(s.end - s.begin for s in spans)
    if setup.trim > 0 and setup.mode != "trigger":
        assert longest <= setup.trim + slack, why(what, "keeps more than its trim", longest)
    if setup.mode == "timed" and answer == "OK":
        # Its duration, counted from the moment every channel has data, less
        # what a trim leaves out; a stop after its end whose last steps ended
        # behind the clock ends them there.
        kept = min(setup.duration, setup.trim) if setup.trim > 0 else setup.duration
        assert kept - setup.lag - slack <= shared <= kept + slack, why(what, "keeps another span than asked", shared,
                                                                        kept)
        if setup.device != MSO and setup.stop is None:
            # A Kavro's to a sample.
            assert abs(shared - kept) <= kavro_sample_slack(setup, spans), why(what, "not its duration to a sample",
                                                                               shared, kept)
    elif setup.mode in ("analog trigger", "digital trigger") and answer == "OK":
        # The window around the trigger, lengthened after it to a step of
        # 256 samples above 1.6 MHz; a stop inside it ends it early, and a
        # stop after it as far as the server says the simulation got.
        step = 256 / setup.rate if setup.analog else 0
        assert begin >= -setup.pre - slack and begin <= -setup.pre + slack + step, why(what, "window begin", begin)
        assert end - setup.post <= step + slack, why(what, "window end", end)
        if setup.stop != "inside":
            assert end - setup.post >= -setup.lag - slack, why(what, "window end", end)
    elif setup.mode == "trigger" and answer == "OK" and setup.stop is None:
        assert abs(end - setup.after) <= slack, why(what, "ends after its trigger", end)
        assert setup.trim == 0 or begin >= -setup.trim - slack, why(what, "keeps more before its trigger", begin)
    elif setup.trim > 0:
        # A trim the buffer holds with room to spare, of data recorded well
        # after the start (manual), or of a full capture: kept whole.
        recorded = setup.stop - 0.2 - setup.lag if setup.mode == "manual" else None
        # A Kavro manual capture whose waiting device data took its buffer
        # ends full keeping what it holds then.
        if (answer == "52") != (setup.mode == "manual"):
            fits = setup.trim <= held_seconds(setup, 0.5) and (recorded is None or setup.trim <= recorded)
            if fits:
                assert shared >= setup.trim - slack, why(what, "keeps less than its trim", shared)
