"""Timed captures with trim_data_seconds that fill their buffer, or are
stopped before their end, keep the last trim of what they hold on every
channel, counted back from where their data ends.

On the test server's simulated MSO "F424C", timed 1 s into 2 MB, which
they fill in 0.03 to 0.18 s: the probe's channels 0 to 3 at 25 MHz, the
scope's digital channels 0 to 3, and scope analog channel 0 at 25 MHz
with the probe's channels. With a trim of 0.3 s every channel holds what
the same capture holds without a trim; with a trim shorter than that, the
trim; every channel ending together, twice each in one server. A timed
capture stopped before its end keeps its trim too. A Kavro Pro 8 capture
of digital channels 0 to 3 at 100 MHz, timed 30 s, trim 0.5 s, into 1 MB
keeps its data.

Once, a full timed capture counted its trim back from its requested end
(its first data plus its duration), where it held nothing: with a trim of
0.3 s it answered 52 and every channel's export answered "21: No
exportable raw data is available for the requested channels." (15 of 15
captures)."""

import time

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.mso import DEADLINE, SANITIZED, close
from varnel_e2e.mso import server  # noqa: F401 (the MSO test's server fixture)
from varnel_e2e.server import ServerProcess, program
from test_formats_doc import read_export
from test_mso_full_captures import FOUR, Setup, check_together, outcome, spans

ROUNDS = 1 if SANITIZED else 2
# How close to the trim a channel keeps: a sample period of an analog
# channel, 1 ms of a digital one (the level changes it is kept in).
DIGITAL_SLACK = 1e-3
# The least share of min(trim, what the capture holds without a trim)
# that every channel holds.
LEAST_KEPT = 0.9


def _timed(trim, megabytes=2, seconds=1.0):
    return pb.CaptureConfiguration(buffer_size_megabytes=megabytes, timed_capture_mode=pb.TimedCaptureMode(
        duration_seconds=seconds, trim_data_seconds=trim))


# (name, set-up without its capture configuration, a trim shorter than
# what the capture holds without one).
SETUPS = [
    ("probe", dict(rate=25_000_000, analog_channels=(), probes=True), 0.05),
    ("scope_digital", dict(rate=25_000_000, analog_channels=(), digital=FOUR), 0.05),
    ("analog_and_probe", dict(rate=25_000_000, analog_channels=(0,), probes=True), 0.01),
]


def _record(server, setup, capture, directory, answer):
    capture_id = Setup(capture=capture, **setup).start(server)
    try:
        assert outcome(server, capture_id) == answer
        return spans(server, capture_id, Setup(capture=capture, **setup).channels(), directory)
    finally:
        close(server, capture_id)


def _slack(span, rate):
    return 1 / rate if span[0] == "analog" else DIGITAL_SLACK


@pytest.mark.parametrize("name, setup, short_trim", SETUPS, ids=[s[0] for s in SETUPS])
def test_full_timed_captures_keep_the_last_trim_of_what_they_hold(server, tmp_path, name, setup,  # noqa: F811
                                                                  short_trim):
    rate = setup["rate"]
    for round_ in range(ROUNDS):
        untrimmed = _record(server, setup, _timed(0.0), tmp_path / f"{round_}_none", "52")
        check_together(untrimmed, rate)
        for trim in (0.3, short_trim):
            where = (name, round_, trim)
            found = _record(server, setup, _timed(trim), tmp_path / f"{round_}_{trim}", "52")
            check_together(found, rate)
            for span, alone in zip(found, untrimmed):
                kept, held = span[2] - span[1], alone[2] - alone[1]
                assert kept >= LEAST_KEPT * min(trim, held), (where, span, alone)
                assert kept <= trim + _slack(span, rate), (where, span)
            if trim < min(alone[2] - alone[1] for alone in untrimmed):
                for span in found:
                    assert abs((span[2] - span[1]) - trim) <= _slack(span, rate), (where, span)


def test_a_timed_capture_stopped_before_its_end_keeps_its_trim(server, tmp_path):  # noqa: F811
    setup, trim = dict(rate=6_250_000, analog_channels=(0,), probes=True), 0.2
    for round_ in range(ROUNDS):
        capture = _timed(trim, megabytes=200, seconds=30.0)
        capture_id = Setup(capture=capture, **setup).start(server)
        try:
            time.sleep(1.5)
            server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            assert outcome(server, capture_id) == "OK"
            found = spans(server, capture_id, Setup(capture=capture, **setup).channels(), tmp_path / str(round_))
        finally:
            close(server, capture_id)
        check_together(found, setup["rate"])
        for span in found:
            assert abs((span[2] - span[1]) - trim) <= _slack(span, setup["rate"]), (round_, span)


PRO_8 = "F4244"


@pytest.fixture(scope="module")
def kavro_server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def test_a_full_kavro_timed_capture_keeps_its_data(kavro_server, tmp_path):
    """Digital channels 0 to 3 at 100 MHz, timed 30 s, trim 0.5 s, into
    1 MB: every channel holds data up to where the others end, from the
    capture's first sample, or the trim when it holds more (it fills its
    buffer after 0.03 to 0.47 s, in whole transfers of the device)."""
    kavro = pb.KavroDeviceConfiguration(kavro_channels=pb.KavroChannels(digital_channels=list(FOUR)),
                                        digital_sample_rate=100_000_000)

    def record(trim, directory):
        """Every channel's (first, last) time, in seconds from the start."""
        capture_id = kavro_server.stub.StartCapture(pb.StartCaptureRequest(
            device_id=PRO_8, kavro_device_configuration=kavro, capture_configuration=_timed(trim, 1, 30.0)),
            timeout=DEADLINE).capture_info.capture_id
        try:
            assert outcome(kavro_server, capture_id) == "52"
            found = []
            for channel in FOUR:
                target = directory / str(channel)
                kavro_server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                    capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
                    kavro_channels=pb.KavroChannels(digital_channels=[channel])), timeout=DEADLINE)
                (path,) = target.iterdir()
                chunks = read_export(path)["chunks"]
                found.append((chunks[0]["begin"], chunks[-1]["end"]))
            return found
        finally:
            close(kavro_server, capture_id)

    for round_ in range(ROUNDS):
        trimmed = record(0.5, tmp_path / str(round_))
        ends = [end for _, end in trimmed]
        assert min(ends) > 0 and max(ends) - min(ends) <= DIGITAL_SLACK, trimmed
        for begin, end in trimmed:
            assert abs((end - begin) - min(0.5, end)) <= DIGITAL_SLACK, (round_, trimmed)
