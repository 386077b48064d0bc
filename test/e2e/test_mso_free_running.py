"""MSO captures without an analog trigger record the analog as it comes, on
the test server's simulated MSO "F424C": timed 0.2 s and 0.3 s and manual
captures (stopped after 0.3 s) of scope channel 0 at 1, 12.5 and 25 MHz,
each with and without the digital probe, in one server process. A timed
capture ends once its duration has passed; the analog of every capture is
one run of samples without holes that covers the capture, holds no sample
stamped after the moment the capture ended and at most a simulation step
after a timed capture's end; every channel exports. The same with every
core busy.

Once, the simulated scope placed fixed 5,000,000-sample waveforms at signal
crossings in these captures: a timed capture at 1 MHz ended after a tenth
of its time, holding analog 5 s into the future, and at 25 MHz the analog
had holes of a tenth of a second."""

import os
import time

import grpc
from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of, waveform_records_of
from varnel_e2e.mso import DEADLINE, MSO, close, scope_analog_configuration
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

RATES = [1_000_000, 12_500_000, 25_000_000]
# (what, seconds, capture configuration or None for a manual capture)
KINDS = [
    ("timed 0.2 s", 0.2, pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.2))),
    ("timed 0.3 s", 0.3, pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.3))),
    ("manual 0.3 s", 0.3, None),
]
# The analog a capture may hold after its end: the waveform that straddles
# the end is kept whole, and a simulated waveform spans at most 0.1 s. Also
# how far a stopped capture's channels may end apart: the last simulation
# step of one may come before the capture stops, that of another after.
PAST_THE_END = 0.15
# Times in the files are doubles of seconds from the capture's start.
ROUNDING = 1e-9


def configuration(rate, probes):
    """Scope channel 0 analog alone at `rate`, and with `probes` the probe's
    channels 0 to 3."""
    return scope_analog_configuration(rate, probes=probes)


def record(server, rate, probes, seconds, capture):
    """Runs a capture to its end; returns its id, how long it took from
    StartCapture on, and the wall-clock time from just before StartCapture
    to its end (a manual capture is stopped after `seconds`)."""
    began = time.time()
    clock = time.monotonic()
    request = pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=configuration(rate, probes))
    if capture is not None:
        request.capture_configuration.CopyFrom(capture)
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    try:
        if capture is None:
            # The length of the recording, not a wait for an event.
            time.sleep(seconds)
            server.stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    except Exception:
        close(server, capture_id)
        raise
    return capture_id, time.monotonic() - clock, time.time() - began


def export(server, capture_id, target, channels):
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=1,
        mso_channels=pb.MsoChannels(channels=channels)), timeout=DEADLINE)
    files = {name: (target / name).read_bytes() for name in sorted(os.listdir(target))}
    for name in files:
        (target / name).unlink()
    return files


ANALOG_0 = pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG))
PROBE_CHANNELS = [pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=c)) for c in range(4)]


def check_capture(server, capture_id, rate, probes, seconds, timed, wall, directory):
    """The analog of scope channel 0 joins without holes, covers the capture
    and holds nothing after its end; every channel exports."""
    analog = waveform_records_of(export(server, capture_id, directory / "analog", [ANALOG_0])["analog_0.bin"])
    assert analog
    period = 1 / rate
    for (begin, _, _, _, samples), (next_begin, _, _, _, _) in zip(analog, analog[1:]):
        assert abs(next_begin - (begin + samples * period)) <= 2 * period, (begin, samples, next_begin)
    for begin, trigger, record_rate, ratio, samples in analog:
        # Free-running waveforms of at most 0.1 s, each triggered at its
        # first sample.
        assert (record_rate, ratio) == (rate, 1)
        assert abs(trigger - begin) <= ROUNDING, (begin, trigger)
        assert samples <= 0.1 * rate, (begin, samples)
    first_begin = analog[0][0]
    last_end = analog[-1][0] + analog[-1][4] * period
    # Nothing is stamped after the moment the capture ended: the files count
    # from the capture's start, which came after `wall` began.
    assert last_end <= wall + ROUNDING, (last_end, wall)

    spans = [(first_begin, last_end)]
    if timed:
        # Every channel holds the capture's time, so one export holds them
        # all.
        files = export(server, capture_id, directory / "every", [])
        assert set(files) == {"analog_0.bin"} | ({f"digital_1_{c}.bin" for c in range(4)} if probes else set())
    else:
        # The channels of a stopped capture end where their last delivery
        # did and may share no time (on a loaded machine the probe's steps
        # come late): each exports alone, and a probe channel that had
        # delivered nothing yet is refused as holding no data.
        files = {}
        for index, channel in enumerate(PROBE_CHANNELS if probes else []):
            try:
                files.update(export(server, capture_id, directory / f"probe-{index}", [channel]))
            except grpc.RpcError as error:
                assert error.details() == "21: No exportable raw data is available for the requested channels."
    for name, data in files.items():
        if name.startswith("digital"):
            chunks = digital_chunks_of(data)
            assert chunks, name
            spans.append((chunks[0][2], chunks[-1][3]))
    if timed:
        # The capture begins where its last channel does.
        end = max(begin for begin, _ in spans) + seconds
        assert last_end <= end + PAST_THE_END, (last_end, end)
        assert sum(record[4] for record in analog) >= 0.99 * seconds * rate
        assert last_end >= end - ROUNDING
    else:
        # A manual capture holds what each channel had delivered when it was
        # stopped: the analog, without holes from its begin on, reaches as
        # far as the other channels but for their last steps, which may come
        # apart from the scope's.
        end = max(stop for _, stop in spans)
        assert last_end >= end - PAST_THE_END, (last_end, end)


def run_captures(server, directory):
    for rate in RATES:
        for probes in (False, True):
            for what, seconds, capture in KINDS:
                capture_id, took, wall = record(server, rate, probes, seconds, capture)
                try:
                    if capture is not None:
                        assert took >= 0.9 * seconds, (what, rate, probes, took)
                    check_capture(server, capture_id, rate, probes, seconds, capture is not None, wall,
                                  directory / f"{rate}-{probes}-{what}")
                finally:
                    close(server, capture_id)


def test_captures_without_an_analog_trigger_hold_their_time(server, tmp_path):
    run_captures(server, tmp_path)


def test_the_same_with_every_core_busy(server, busy_cores, tmp_path):
    run_captures(server, tmp_path)
