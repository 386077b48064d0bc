"""Manual captures that run long past a full buffer, on the simulated Kavros
and on the test server's simulated MSO, with digital channels alone, beside
analog ones and without any: each is stopped after five times the time its
buffer takes to fill (a Pro 8 with digital channels also twenty times:
after five, its digital data had not yet shrunk its span much) and keeps at
least 0.8 of the span the same set-up's timed capture holds when it ends
with its buffer full (error 52), twice in one server. A Kavro's buffer
counts the device data still waiting beside the recorded data, and a trim
keeps 90% of the buffer less that: there the least kept is 0.8 of the span
less the share of the 90% that the waiting data took at the capture's last
trim, which the server logs (a Kavro 8's digital channels at 25 MHz leave
0.8 to 1.4 MB waiting into 2 MB). The spans come from the exported data.

Once, a digital channel went on counting the memory of the data its trims
had dropped, as long as that data shared a slab of memory with the data it
kept: every rolling trim cut deeper than the one before, and a Kavro 8
capture of its eight digital channels that ran 20 s into 2 MB kept 0.32 s of
the 13 s its buffer holds."""

import re
import struct
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import bounds, document, section
from varnel_e2e.exports import digital_chunks_of, waveform_headers
from varnel_e2e.mso import (DEADLINE, FULL_BUFFER, MSO, SANITIZED, close, export_alone, mso_server,
                            scope_analog_configuration)
from varnel_e2e.mso import server  # noqa: F401 (the MSO test's server fixture)
from varnel_e2e.server import ServerProcess, program, vm_rss_megabytes

KAVRO_8, PRO_8 = "F4243", "F4244"
# The pages' sections on the capture buffers: the bounds these tests hold.
KAVRO_PAGE = section(document("simulated-devices.md"), "## Capture buffer")
MSO_PAGE = section(document("simulated-devices.md"), "### Capture buffer")
# How many times its buffer's fill time a manual capture runs, and what it
# keeps of the full span at least: the same on the Kavros and the MSO.
RUNS_FOR = 5
(KEPT,) = bounds(KAVRO_PAGE, r"a Kavro manual capture keeps at least (\S+) of that span less the share of its "
                             r"buffer's 90% that the waiting data took at its last trim")
assert bounds(MSO_PAGE, r"an MSO manual capture keeps at least (\S+) of that span with analog channels") == (KEPT,)
# What the server logs of a manual capture's rolling trim.
TRIM = re.compile(r"Manual capture (\d+) past its buffer: \d+ bytes used of (\d+), (\d+) of them device data "
                  r"waiting and (\d+) of analyzers")
# The least a manual capture runs: a buffer that fills in a tenth of a
# second is checked every 0.1 s.
SHORTEST_RUN = 1.0
# A sanitizer build runs every set-up once.
REPEATS = 1 if SANITIZED else 2
# Kavro analog exports average this many samples into one value.
RATIO = 1000

# (name, device, digital channels, analog channels, digital rate, analog
# rate, buffer MB, fill times it runs). A sanitizer build takes a Pro 8 at
# rates it keeps up with, and no Kavro 8. The Pro 8 with both kinds runs
# for the page's five fill times and for twenty, by which the fault above
# had shrunk its digital span far below what it keeps.
KAVRO_SETUPS = [
    ("kavro_8_digital", KAVRO_8, range(8), (), 25_000_000, 0, 2, RUNS_FOR),
    ("pro_8_digital_and_analog", PRO_8, range(8), range(8), 6_250_000 if SANITIZED else 250_000_000,
     1_562_500 if SANITIZED else 3_125_000, 16 if SANITIZED else 64, (RUNS_FOR, 4 * RUNS_FOR)),
    ("pro_8_analog", PRO_8, (), range(8), 0, 1_562_500 if SANITIZED else 3_125_000, 16 if SANITIZED else 64,
     RUNS_FOR),
]

# (name, scope analog channels, scope digital channels, probe channels 0 to
# 3, buffer MB), all at 25 MHz.
MSO_SETUPS = [
    ("mso_probe", (), (), True, 10),
    ("mso_analog_scope_digital_and_probe", (0, 1, 2, 3), (0, 1, 2, 3), True, 20),
    ("mso_analog", (0, 1, 2, 3), (), False, 20),
]


def _least_kept(lines, capture_id, kept=KEPT):
    """`kept`, less the share of the trim's 90% of the buffer that the device
    data waiting and the analyzers took at the capture's last trim."""
    trims = [match for match in map(TRIM.search, lines) if match and int(match.group(1)) == capture_id]
    assert trims, f"capture {capture_id} was never trimmed"
    buffer, waiting, analyzers = (int(trims[-1].group(k)) for k in (2, 3, 4))
    return kept * max(0.0, 1.0 - (waiting + analyzers) / (0.9 * buffer))


def _full_then_manual(start, spans, name, runs_for=RUNS_FOR, kept_share=KEPT, most_resident=None, idle=None):
    """The timed capture's span (and the seconds it took to fill its
    buffer), then the spans and first times of REPEATS manual captures run
    for each of `runs_for` (a count, or several) times that: each keeps
    `_least_kept` of the full span (on the MSO, whose buffer counts no
    waiting data, `kept_share`), and its first kept time lies past half the
    full span (it dropped its oldest data; a simulation that lags behind the
    clock, as in a sanitizer build, records less than the clock says). While
    they run, the server's VmRSS stays within `most_resident` MB of `idle`,
    the idle server's figure."""
    began = time.monotonic()
    capture_id = start(pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=600)))
    try:
        with pytest.raises(grpc.RpcError) as filled:
            start.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE + 60)
        assert filled.value.details() == f"52: {FULL_BUFFER}", (name, filled.value.details())
        fill = time.monotonic() - began
        full, _ = spans(capture_id)
    finally:
        close(start, capture_id)
    fill_times = runs_for if isinstance(runs_for, tuple) else (runs_for,)
    for attempt, times in ((a, t) for t in fill_times for a in range(REPEATS)):
        capture_id = start(pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode()))
        try:
            ends = time.monotonic() + max(times * fill, SHORTEST_RUN)
            while time.monotonic() < ends:
                time.sleep(min(0.2, max(0.0, ends - time.monotonic())))
                # The memory a capture holds follows its buffer, however long it runs.
                if most_resident is not None:
                    above = vm_rss_megabytes(start.server) - idle
                    assert above <= most_resident, (name, attempt, above, most_resident)
            start.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            kept, first = spans(capture_id)
        finally:
            close(start, capture_id)
        least = _least_kept(start.server.lines(), capture_id, kept_share)
        assert least == kept_share or not name.startswith("mso"), (name, least)
        assert kept >= least * full, (name, times, attempt, kept, least, full, fill)
        assert first > full / 2, (name, times, attempt, first, full)


class _Starter:
    """Starts captures of one set-up with its buffer; `stub` is the
    server's."""

    def __init__(self, server, request, megabytes):
        self.server = server
        self.stub = server.stub
        self._request = request
        self._megabytes = megabytes

    def __call__(self, capture):
        capture.buffer_size_megabytes = self._megabytes
        request = pb.StartCaptureRequest()
        request.CopyFrom(self._request)
        request.capture_configuration.CopyFrom(capture)
        return self.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id


@pytest.fixture(scope="module")
def kavro_server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _kavro_spans(server, digital, analog, analog_rate, directory):
    """(the time all channels share, the first of them) of a capture, from
    one binary export of all its channels."""
    def spans(capture_id):
        target = directory / str(capture_id)
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(target), analog_downsample_ratio=RATIO,
            kavro_channels=pb.KavroChannels(digital_channels=digital, analog_channels=analog)), timeout=DEADLINE)
        lengths, firsts = [], []
        for channel in digital:
            _, begin, end, _ = struct.unpack_from("<iddQ", (target / f"digital_{channel}.bin").read_bytes(), 16)
            lengths.append(end - begin)
            firsts.append(begin)
        for channel in analog:
            begin, _, ratio, count = struct.unpack("<dqqQ", (target / f"analog_{channel}.bin").read_bytes()[16:48])
            lengths.append(count * ratio / analog_rate)
            firsts.append(begin)
        for path in target.iterdir():
            path.unlink()
        return min(lengths), min(firsts)
    return spans


@pytest.mark.parametrize("name, device, digital, analog, digital_rate, analog_rate, megabytes, runs_for",
                         KAVRO_SETUPS, ids=[setup[0] for setup in KAVRO_SETUPS])
def test_kavro_manual_captures_keep_their_buffer_however_long_they_run(
        kavro_server, tmp_path, name, device, digital, analog, digital_rate, analog_rate, megabytes, runs_for):
    if SANITIZED and device == KAVRO_8:
        pytest.skip("a sanitizer build cannot process a Kavro 8's 25 MHz as fast as the device sends it: the data "
                    "waiting takes its whole buffer")
    digital, analog = list(digital), list(analog)
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(digital_channels=digital, analog_channels=analog),
        digital_sample_rate=digital_rate, analog_sample_rate=analog_rate)
    start = _Starter(kavro_server, pb.StartCaptureRequest(device_id=device, kavro_device_configuration=kavro),
                     megabytes)
    _full_then_manual(start, _kavro_spans(kavro_server, digital, analog, analog_rate, tmp_path), name, runs_for)


def _mso_channels(analog, digital, probes):
    channels = [pb.MsoChannel(scope_channel=pb.ScopeChannel(index=i, type=pb.SCOPE_CHANNEL_TYPE_ANALOG))
                for i in analog]
    channels += [pb.MsoChannel(scope_channel=pb.ScopeChannel(index=i, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))
                 for i in digital]
    if probes:
        channels += [pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=i))
                     for i in range(4)]
    return channels


def _mso_spans(server, channels, directory):
    """(the shortest span of a capture's channels, the first time of any),
    each channel exported alone."""
    def spans(capture_id):
        lengths, firsts = [], []
        for number, channel in enumerate(channels):
            target = directory / f"{capture_id}_{number}"
            path = export_alone(server, capture_id, channel, target)
            if path.name.startswith("analog"):
                records = waveform_headers(path)
                begin, rate = records[0][0], records[0][2]
                lengths.append(sum(record[4] for record in records) / rate)
            else:
                chunks = digital_chunks_of(path.read_bytes())
                begin = chunks[0][2]
                lengths.append(chunks[-1][3] - begin)
            firsts.append(begin)
            path.unlink()
        return min(lengths), min(firsts)
    return spans


# (name, scope digital channels, probe channels 0 to 3, buffer MB) at 25
# MHz, run for ten fill times: they keep KEPT_DIGITAL of the full span, and
# the server's resident memory (VmRSS, read every 0.2 s) above that of a
# server of its own before its first capture stays within 1.5 times the
# buffer, 16 MB and 4 MB a digital channel (the page's figures). Once, a digital channel's
# data was held and counted in pieces of a tenth of a second of the scope's
# channels (about 350 KB each), which a trim kept or dropped whole (2 MB
# kept 0.40 to 0.65 of the full span), and its trims freed no page of memory
# before a whole 4 MiB slab went (37 MB above idle into 2 MB, 87 MB for the
# probe and the scope's digital channels into 10 MB).
(KEPT_DIGITAL,) = bounds(MSO_PAGE, r"and at least (\S+) of it with digital channels beside no analog one \(the "
                                  r"scope's, alone or beside the probe's, stopped after ten fill times\)")
MEMORY_TIMES, MEMORY_MB, MEMORY_MB_A_CHANNEL = bounds(
    MSO_PAGE, r"the server's resident memory \(VmRSS\) stays within (\S+) times the buffer, (\d+) MB and (\d+) MB a "
              r"digital channel above that of the idle server before its first capture")
MSO_DIGITAL_SETUPS = [
    ("mso_scope_digital_2mb", (0, 1, 2, 3), False, 2),
    ("mso_scope_digital_10mb", (0, 1, 2, 3), False, 10),
    ("mso_scope_digital_and_probe_10mb", (0, 1, 2, 3), True, 10),
]


@pytest.fixture
def idle_mso_server():
    """A test server of its own, and its VmRSS in MB once F424C lists its
    probe, before any capture: the idle server's figure."""
    with mso_server() as running:
        yield running, vm_rss_megabytes(running)


@pytest.mark.parametrize("name, digital, probes, megabytes", MSO_DIGITAL_SETUPS,
                         ids=[s[0] for s in MSO_DIGITAL_SETUPS])
def test_mso_digital_manual_captures_keep_their_span_and_their_memory_to_the_buffer(
        idle_mso_server, tmp_path, name, digital, probes, megabytes):
    server, idle = idle_mso_server
    if SANITIZED and digital and probes:
        pytest.skip("a sanitizer build's simulation of the scope's digital channels beside the probe's lags the "
                    "clock, each stream by its own time: the data they share after the buffer's trims is short")
    configuration = scope_analog_configuration(25_000_000, analog=(), probes=probes, digital=digital)
    start = _Starter(server, pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=configuration),
                     megabytes)
    channels = len(digital) + (4 if probes else 0)
    # A sanitizer build's memory is its own (shadow memory, freed blocks held back).
    most = None if SANITIZED else MEMORY_TIMES * megabytes + MEMORY_MB + MEMORY_MB_A_CHANNEL * channels
    _full_then_manual(start, _mso_spans(server, _mso_channels((), digital, probes), tmp_path), name,
                      runs_for=10, kept_share=KEPT_DIGITAL, most_resident=most, idle=idle)


@pytest.mark.parametrize("name, analog, digital, probes, megabytes", MSO_SETUPS, ids=[s[0] for s in MSO_SETUPS])
def test_mso_manual_captures_keep_their_buffer_however_long_they_run(
        server, tmp_path, name, analog, digital, probes, megabytes):  # noqa: F811
    configuration = scope_analog_configuration(25_000_000, analog=analog, probes=probes, digital=digital)
    start = _Starter(server, pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=configuration),
                     megabytes)
    # A sanitizer build's simulation of the scope's digital channels beside
    # the probe's lags the clock, each stream by its own time, so the data
    # they share after the buffer's trims is short (0.71 to 0.74 of the full
    # span in loaded runs): there the capture is held to having dropped its
    # oldest data, not to its share.
    share = 0.0 if SANITIZED and digital and probes else KEPT
    _full_then_manual(start, _mso_spans(server, _mso_channels(analog, digital, probes), tmp_path), name,
                      kept_share=share)
