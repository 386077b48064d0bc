"""docs/simulated-devices.md against what the simulated devices record: the
random level changes of their digital channels and the test signals of
their analog channels, read from raw binary exports of timed captures, each
model captured twice in one server process, and the Pro 16's two heaviest
set-ups, each recorded alone and refused together."""

import re

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import document, section, table
from varnel_e2e.server import ServerProcess, program
from test_formats_doc import read_export

DEADLINE = 60
KAVRO_8, PRO_8, PRO_16 = "F4243", "F4244", "F4241"
DIGITAL_RATE = 10_000_000


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _record(server, directory, device, digital=(), analog=(), digital_rate=0, analog_rate=0, seconds=0.2):
    """The binary exports of a timed capture, by file name."""
    stub = server.stub
    capture_id = stub.StartCapture(pb.StartCaptureRequest(
        device_id=device,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=list(digital), analog_channels=list(analog)),
            digital_sample_rate=digital_rate, analog_sample_rate=analog_rate),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(
            duration_seconds=seconds))), timeout=DEADLINE).capture_info.capture_id
    stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1), timeout=DEADLINE)
    stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return {path.name: read_export(path) for path in directory.iterdir()}


@pytest.mark.parametrize("device", [KAVRO_8, PRO_8, PRO_16])
def test_digital_channels_hold_each_level_for_2_to_32768_samples(server, tmp_path, device):
    channels = (0, 3, 7)
    gaps = []
    changes = {}
    for capture in range(2):
        files = _record(server, tmp_path / str(capture), device, digital=channels, digital_rate=DIGITAL_RATE)
        for n in channels:
            (chunk,) = files[f"digital_{n}.bin"]["chunks"]
            samples = [round(t * DIGITAL_RATE) for t in chunk["times"]]
            gaps.extend(b - a for a, b in zip(samples, samples[1:]))
            changes[(capture, n)] = samples
    assert min(gaps) >= 2 and max(gaps) <= 32768
    # Evenly spread: 16,385 on average, half of them below it.
    assert sum(gaps) / len(gaps) == pytest.approx(16385, rel=0.15)
    assert 0.4 < sum(gap < 16385 for gap in gaps) / len(gaps) < 0.6
    # Every channel and every capture draws its own.
    firsts = [samples[:5] for samples in changes.values()]
    assert len({tuple(first) for first in firsts}) == len(firsts)


def test_a_servers_first_capture_draws_the_numbers_of_every_runs_first(tmp_path):
    """"each capture of a server's run new ones ... the first capture after
    a server starts draws the same numbers in every run", as long as the
    captures record the same channels: two fresh servers, two captures of
    channels 0 and 1 each, and a third whose first capture records channels
    0 to 3."""
    text = section(document("simulated-devices.md"), "## Digital channels")
    assert "the first capture\nafter a server starts draws the same numbers in every run" in text
    assert " ".join(text.split()).count("Channel 0 of a server's first capture draws other numbers with channels "
                                        "0 to 3 enabled than with channels 0 and 1.") == 1
    runs = []
    for run, channels in enumerate([(0, 1), (0, 1), (0, 1, 2, 3)]):
        with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as fresh:
            changes = []
            for capture in range(2 if len(channels) == 2 else 1):
                files = _record(fresh, tmp_path / f"{run}-{capture}", PRO_16, digital=channels,
                                digital_rate=DIGITAL_RATE, seconds=0.05)
                changes.append([files[f"digital_{n}.bin"]["chunks"][0]["times"][:5] for n in channels])
            runs.append(changes)
    assert runs[0] == runs[1]
    first, second = runs[0]
    assert first != second and first[0] != first[1]
    ((zero, *_),) = runs[2]
    assert zero != first[0]


def _period(volts):
    """Samples per period: the samples over the rises through the middle of
    the signal's span."""
    middle = (max(volts) + min(volts)) / 2
    rises = sum(1 for a, b in zip(volts, volts[1:]) if a < middle <= b)
    return len(volts) / rises


def _rise_gaps(volts):
    middle = (max(volts) + min(volts)) / 2
    rises = [k for k, (a, b) in enumerate(zip(volts, volts[1:])) if a < middle <= b]
    return [b - a for a, b in zip(rises, rises[1:])]


def _sine(period):
    def check(volts, low, high):
        assert _period(volts) == pytest.approx(period, rel=0.03)
        assert min(volts) == pytest.approx(low, abs=0.05) and max(volts) == pytest.approx(high, abs=0.05)
        # A sine holds a value near its top and bottom longer than one near
        # its middle.
        span = high - low
        near_edges = sum(1 for v in volts if v < low + 0.25 * span or v > high - 0.25 * span)
        assert near_edges / len(volts) == pytest.approx(2 / 3, abs=0.05)
    return check


def _amplitude_modulated(volts, low, high):
    assert _period(volts) == pytest.approx(80, rel=0.03)
    middle = (low + high) / 2
    swings = [max(abs(v - middle) for v in volts[k:k + 80]) for k in range(0, len(volts) - 80, 80)]
    assert min(swings) < 0.1 * (high - low) and max(swings) > 0.45 * (high - low)


def _frequency_modulated(volts, low, high):
    assert min(volts) == pytest.approx(low, abs=0.05) and max(volts) == pytest.approx(high, abs=0.05)
    gaps = _rise_gaps(volts)
    assert min(gaps) < 80 / 1.3 and max(gaps) > 80 / 0.7
    assert all(80 / 1.5 - 2 <= gap <= 80 / 0.5 + 2 for gap in gaps)


def _harmonics(volts, low, high):
    assert _period(volts) == pytest.approx(800, rel=0.03)
    middle, half = (low + high) / 2, (high - low) / 2
    assert max(volts) - middle == pytest.approx(0.73 * half, rel=0.03)
    assert middle - min(volts) == pytest.approx(0.73 * half, rel=0.03)


def _noise(volts, low, high):
    assert min(volts) == pytest.approx(low, abs=0.05) and max(volts) == pytest.approx(high, abs=0.05)
    quarters = [sum(1 for v in volts if low + q * (high - low) / 4 <= v < low + (q + 1) * (high - low) / 4)
                for q in range(4)]
    assert all(count / len(volts) == pytest.approx(0.25, abs=0.03) for count in quarters)
    assert _period(volts) < 5


def _square(volts, low, high):
    assert _period(volts) == pytest.approx(320, rel=0.03)
    # At the top or the bottom; a sample right on an edge may fall between.
    levels = sum(1 for v in volts if v == pytest.approx(low, abs=0.05) or v == pytest.approx(high, abs=0.05))
    assert levels / len(volts) > 0.99
    assert sum(1 for v in volts if v > (low + high) / 2) / len(volts) == pytest.approx(0.5, abs=0.02)


def _sawtooth(volts, low, high):
    assert _period(volts) == pytest.approx(800, rel=0.03)
    assert min(volts) == pytest.approx(low, abs=0.05) and max(volts) == pytest.approx(high, abs=0.05)
    steps = [b - a for a, b in zip(volts, volts[1:])]
    falls = [step for step in steps if step < 0]
    # Up in small steps, down in one.
    assert all(step < -0.9 * (high - low) for step in falls)
    assert len(falls) == pytest.approx(len(volts) / 800, abs=2)


# The document's table: the signal of each count.
SIGNALS = [_sine(80), _sine(800), _amplitude_modulated, _frequency_modulated, _harmonics, _noise, _square,
           _sawtooth]


@pytest.mark.parametrize("device,channels,rate,low,high", [
    # Asked for in another order than the channels'.
    (PRO_16, (15, 1, 2, 5, 7, 9, 11, 12, 13, 14, 0, 3, 4, 6, 8, 10), 781_250, -10.0, 10.0),
    (PRO_8, (6, 2), 1_562_500, -10.0, 10.0),
    (KAVRO_8, (0, 1, 2, 3, 4, 5, 6, 7), 625_000, 0.0, 5.0),
], ids=["Kavro Pro 16", "Kavro Pro 8", "Kavro 8"])
def test_analog_channels_carry_the_signal_of_their_count(server, tmp_path, device, channels, rate, low, high):
    for capture in range(2):
        files = _record(server, tmp_path / str(capture), device, analog=channels, analog_rate=rate, seconds=0.05)
        by_count = sorted(channels)
        volts = {}
        for count, channel in enumerate(by_count):
            exported = files[f"analog_{channel}.bin"]
            assert exported["rate"] == rate
            volts[count] = list(exported["volts"])
            SIGNALS[count % 8](volts[count], low, high)
        # Counts 8 and up repeat the signals 8 below them, the noise drawn anew.
        for count in range(8, len(by_count)):
            assert (volts[count] == volts[count - 8]) == (count % 8 != 5), count


def _rise_positions(volts):
    """Where the signal rises through the middle of its span, between samples
    by linear interpolation."""
    middle = (max(volts) + min(volts)) / 2
    return [k + (middle - a) / (b - a) for k, (a, b) in enumerate(zip(volts, volts[1:])) if a < middle <= b]


def _fall_positions(volts):
    """Where a sawtooth drops back to the bottom of its span."""
    span = max(volts) - min(volts)
    return [k for k, (a, b) in enumerate(zip(volts, volts[1:])) if b - a < -0.5 * span]


# The signals of each "signal of" row, as (count, the positions one a
# period): the sine of 80; the square; the sine of 800, its harmonics and the
# sawtooth.
PERIODIC = {80: [(0, _rise_positions)], 320: [(6, _rise_positions)],
            800: [(1, _rise_positions), (4, _rise_positions), (7, _fall_positions)]}
# Long enough at each rate to tell the page's figures from whole samples.
EXAMPLE_SECONDS = {781_250: 0.05, 12_500_000: 0.01}


def _examples():
    """The page's example figures: (rate, N, frequency, samples a period)."""
    rows = table(section(document("simulated-devices.md"), "## Analog channels"), "rate")

    def number(cell, unit):
        assert cell.endswith(unit), cell
        return int(cell.removesuffix(unit).replace(",", ""))

    return [(number(row["rate"], " Hz"), number(row["signal of"], " samples a period"), number(row["frequency"], " Hz"),
             float(row["samples a period"])) for row in rows]


def test_signal_frequencies_are_the_rate_over_their_period_rounded_down(server, tmp_path):
    examples = _examples()
    assert {rate for rate, *_ in examples} == set(EXAMPLE_SECONDS)
    assert sorted({n for _, n, *_ in examples}) == sorted(PERIODIC)
    for rate, seconds in EXAMPLE_SECONDS.items():
        for capture in range(2):
            files = _record(server, tmp_path / f"{rate}-{capture}", PRO_16, analog=range(8), analog_rate=rate,
                            seconds=seconds)
            for example_rate, n, frequency, figure in examples:
                if example_rate != rate:
                    continue
                # The rule, and the figure it gives.
                assert frequency == rate // n, (rate, n)
                assert figure == pytest.approx(rate / frequency, abs=5e-4), (rate, n)
                for count, positions_of in PERIODIC[n]:
                    positions = positions_of(list(files[f"analog_{count}.bin"]["volts"]))
                    periods = len(positions) - 1
                    # Each position is less than a sample from where the
                    # period starts.
                    bound = 1 / periods
                    if figure != n:
                        assert abs(rate / frequency - n) > bound, "too few periods to tell"
                    assert (positions[-1] - positions[0]) / periods == pytest.approx(rate / frequency, abs=bound), \
                        (rate, n, count)


def _heaviest_set_ups():
    """The capture buffer section's two heaviest set-ups of a Pro 16 and what
    all 32 channels take together, in Hz: (analog rate, digital rate, the
    digital rate beside that analog one, the analog rate beside that
    digital one)."""
    text = " ".join(section(document("simulated-devices.md"), "## Capture buffer").split())
    match = re.search(r"The two heaviest set-ups of a Pro 16, each a capture of its own \(analog channels 0 to 15 at "
                      r"([\d.]+) MHz; digital channels 0 to 15 at ([\d.]+) MHz: all 32 channels together take "
                      r"\1 MHz analog only with ([\d.]+) MHz digital, and \2 MHz digital only with ([\d.]+) MHz "
                      r"analog\)", text)
    assert match, text
    return tuple(round(float(figure) * 1e6) for figure in match.groups())


def _allowed_pairs(details):
    """The { digital hz, analog hz } pairs a sample rate refusal lists."""
    assert details.startswith("10: Invalid supplied sample rate. Allowed sample rates"), details
    return {(int(d), int(a)) for d, a in re.findall(r"\{ (\d+), (\d+) \}", details)}


def test_the_pro_16s_two_heaviest_set_ups_record_each_alone_not_together(server, tmp_path):
    """Each set-up the page names records every one of its 16 channels at
    its rate; asked together they are refused, with the pairs the page names
    among those the refusal allows."""
    analog_rate, digital_rate, digital_beside, analog_beside = _heaviest_set_ups()
    seconds = 0.02
    for capture in range(2):
        files = _record(server, tmp_path / f"a{capture}", PRO_16, analog=range(16), analog_rate=analog_rate,
                        seconds=seconds)
        assert sorted(files) == sorted(f"analog_{n}.bin" for n in range(16))
        for n in range(16):
            exported = files[f"analog_{n}.bin"]
            assert exported["rate"] == analog_rate, n
            # The analog front end's delay shifts the stream by 7 samples
            # at this rate: the capture's range holds that many fewer.
            assert len(exported["volts"]) == pytest.approx(seconds * analog_rate, abs=10), n
            SIGNALS[n % 8](list(exported["volts"]), -10.0, 10.0)

        files = _record(server, tmp_path / f"d{capture}", PRO_16, digital=range(16), digital_rate=digital_rate,
                        seconds=seconds)
        assert sorted(files) == sorted(f"digital_{n}.bin" for n in range(16))
        for n in range(16):
            (chunk,) = files[f"digital_{n}.bin"]["chunks"]
            assert chunk["end"] - chunk["begin"] == pytest.approx(seconds, abs=2 / digital_rate), n
            # Every level change lies on a sample of the rate.
            offsets = {round((t * digital_rate) % 1, 2) % 1 for t in chunk["times"]}
            assert len(offsets) == 1, (n, offsets)
            samples = [round(t * digital_rate) for t in chunk["times"]]
            gaps = [b - a for a, b in zip(samples, samples[1:])]
            assert len(gaps) > 10 and min(gaps) >= 2 and max(gaps) <= 32768, n

        with pytest.raises(grpc.RpcError) as refused:
            _record(server, tmp_path / f"both{capture}", PRO_16, digital=range(16), analog=range(16),
                    digital_rate=digital_rate, analog_rate=analog_rate, seconds=seconds)
        pairs = _allowed_pairs(refused.value.details())
        assert (digital_beside, analog_rate) in pairs and (digital_rate, analog_beside) in pairs
        assert max(d for d, a in pairs if a == analog_rate) == digital_beside
        assert max(a for d, a in pairs if d == digital_rate) == analog_beside
        # Nothing faster for either kind.
        assert max(a for _, a in pairs) == analog_rate and max(d for d, _ in pairs) == digital_rate
