"""A full capture ends where its buffer filled, with or without a trim: the
trimmed capture keeps the last trim_data_seconds before that end, on the
test server's simulated MSO and on a Kavro, and a trim longer than what the
buffer holds keeps all of it.

Timed captures that fill their buffer: the MSO's scope digital channels 0
to 3 at 25 MHz, timed 1 s into 2 MB (which they fill in about 0.13 s), once
without a trim and three times with a trim of 0.05 s; a Kavro Pro 16's
analog channels 0 to 15 at 12.5 MHz, timed 0.5 s into 4 MB (full after
about 8 ms), once without a trim and three times with 0.003 s; the same
Pro 16 capture with trims a little longer than what it holds (0.01065 s
into 4 MB, 0.02 s into 8 MB) holds what it holds without one. Every channel
is exported alone.

Once, a full capture's trim counted back from where its channels had
caught up to after the buffer filled: the trimmed window ended 8 to 89 ms
past the untrimmed capture's end on the MSO, and lay wholly after the
untrimmed data on the Pro 16 (0.0304 to 0.0334 s against 0 to 0.0082 s);
with a trim a little longer, it kept a shifted middle part, shorter than
the untrimmed capture."""

import struct

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.build import in_this_build
from varnel_e2e.mso import DEADLINE, close
from varnel_e2e.mso import server  # noqa: F401 (the MSO test's server fixture)
from varnel_e2e.server import ServerProcess, program
from test_formats_doc import read_export
from test_mso_full_captures import FOUR, Setup, check_together, outcome, spans

PRO_16 = "F4241"
KAVRO_RATE = 12_500_000
KAVRO_CHANNELS = tuple(range(16))
MSO_RATE = 25_000_000
# How close the trimmed capture's end lies to the untrimmed one's (the
# plain build's bounds; a sanitizer build's fills vary by its factor more).
MSO_END_SLACK = in_this_build(5e-3)
KAVRO_END_SLACK = in_this_build(0.5e-3)
# How close to its trim a digital channel keeps: 1 ms (the level changes it
# is kept in); an analog channel's to a sample period.
DIGITAL_SLACK = 1e-3
TRIMMED_RUNS = 3


def _timed(trim, megabytes, seconds):
    return pb.CaptureConfiguration(buffer_size_megabytes=megabytes, timed_capture_mode=pb.TimedCaptureMode(
        duration_seconds=seconds, trim_data_seconds=trim))


def _check_trimmed(where, trimmed, untrimmed, trim, end_slack, trim_slack):
    end = min(span[2] for span in untrimmed)
    for span in trimmed:
        assert abs(span[2] - end) <= end_slack, (where, "ends where the untrimmed capture ends", span, untrimmed)
        assert abs((span[2] - span[1]) - trim) <= trim_slack, (where, "keeps its trim", span)


def test_a_full_mso_capture_keeps_its_trim_before_where_its_buffer_filled(server, tmp_path):  # noqa: F811
    trim = 0.05

    def record(capture, directory):
        setup = Setup(MSO_RATE, (), capture, digital=FOUR)
        capture_id = setup.start(server)
        try:
            assert outcome(server, capture_id) == "52"
            found = spans(server, capture_id, setup.channels(), directory)
        finally:
            close(server, capture_id)
        assert all(found), found
        check_together(found, MSO_RATE)
        return found

    untrimmed = record(_timed(0.0, 2, 1.0), tmp_path / "none")
    assert min(span[2] for span in untrimmed) > trim, untrimmed
    for run in range(TRIMMED_RUNS):
        trimmed = record(_timed(trim, 2, 1.0), tmp_path / str(run))
        _check_trimmed(("MSO", run), trimmed, untrimmed, trim, MSO_END_SLACK, DIGITAL_SLACK)


@pytest.fixture(scope="module")
def kavro_server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _kavro_spans(server, capture, directory):
    """Every analog channel's (kind, begin, end), each exported alone, of a
    Pro 16 capture of analog 0 to 15 at 12.5 MHz that fills its buffer."""
    kavro = pb.KavroDeviceConfiguration(kavro_channels=pb.KavroChannels(analog_channels=list(KAVRO_CHANNELS)),
                                        analog_sample_rate=KAVRO_RATE)
    capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=PRO_16, kavro_device_configuration=kavro, capture_configuration=capture),
        timeout=DEADLINE).capture_info.capture_id
    try:
        assert outcome(server, capture_id) == "52"
        found = []
        for channel in KAVRO_CHANNELS:
            target = directory / str(channel)
            server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
                kavro_channels=pb.KavroChannels(analog_channels=[channel])), timeout=DEADLINE)
            (path,) = target.iterdir()
            export = read_export(path)
            path.unlink()
            found.append(("analog", export["begin"],
                          export["begin"] + len(export["volts"]) * export["ratio"] / export["rate"]))
    finally:
        close(server, capture_id)
    ends = [span[2] for span in found]
    assert max(ends) - min(ends) <= 1 / KAVRO_RATE, ("every channel ends together", found)
    return found


def test_a_full_kavro_capture_keeps_its_trim_before_where_its_buffer_filled(kavro_server, tmp_path):
    trim = 0.003
    untrimmed = _kavro_spans(kavro_server, _timed(0.0, 4, 0.5), tmp_path / "none")
    assert min(span[2] for span in untrimmed) > trim, untrimmed
    for run in range(TRIMMED_RUNS):
        trimmed = _kavro_spans(kavro_server, _timed(trim, 4, 0.5), tmp_path / str(run))
        _check_trimmed(("Pro 16", run), trimmed, untrimmed, trim, KAVRO_END_SLACK, 1 / KAVRO_RATE)


@pytest.mark.parametrize("megabytes, trim", [(4, 0.01065), (8, 0.02)])
def test_a_trim_longer_than_a_full_kavro_capture_holds_keeps_all_of_it(kavro_server, tmp_path, megabytes, trim):
    untrimmed = _kavro_spans(kavro_server, _timed(0.0, megabytes, 0.5), tmp_path / "none")
    held = min(span[2] - span[1] for span in untrimmed)
    assert held < trim, ("the trim is longer than what the buffer holds", untrimmed)
    trimmed = _kavro_spans(kavro_server, _timed(trim, megabytes, 0.5), tmp_path / "trimmed")
    for span, alone in zip(trimmed, untrimmed):
        assert abs(span[1] - alone[1]) <= KAVRO_END_SLACK, ("the same begin", span, alone)
        assert abs(span[2] - alone[2]) <= KAVRO_END_SLACK, ("the same end", span, alone)
