"""Timed captures end at their duration on every channel, on the test
server's simulated MSO "F424C": scope analog 0 with the probe's channels 0
to 3 at 1 MHz for 1 us, 0.05 s, 0.2 s and 1.05 s, and scope analog 0 to 3 at
25 MHz for 0.05 s, each twice in one server process. Every channel begins
where the data did and ends at the latest first sample plus the duration;
the analog within a sample period of it, and a saved and loaded package
exports the same files.

Once, a timed capture kept whole the free-running waveform (up to 0.1 s)
that straddles its end: its analog ended 9 to 96 ms past the duration
while its digital channels ended on time, and a 1 us capture held 77 ms."""


from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of, waveform_records_of
from varnel_e2e.mso import DEADLINE, MSO, close, each_channel_binary, scope_analog_configuration
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

# (rate, scope analog channels, with the probe, seconds)
CASES = [
    (1_000_000, (0,), True, 1e-6),
    (1_000_000, (0,), True, 0.05),
    (1_000_000, (0,), True, 0.2),
    (1_000_000, (0,), True, 1.05),
    (25_000_000, (0, 1, 2, 3), False, 0.05),
]
# How far a channel's end may lie from the latest first sample plus the
# duration.
WITHIN = 0.002
# Times in the files are doubles of seconds from the capture's start.
ROUNDING = 1e-9


def _channels(analog, probes):
    channels = [(pb.MsoChannel(scope_channel=pb.ScopeChannel(index=i, type=pb.SCOPE_CHANNEL_TYPE_ANALOG)),
                 f"analog_{i}.bin") for i in analog]
    if probes:
        channels += [(pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=c)),
                      f"digital_1_{c}.bin") for c in range(4)]
    return channels


def _spans(files):
    """{file name: (first sample's time, end, sample period or None)}."""
    spans = {}
    for name, data in files.items():
        if name.startswith("analog"):
            records = waveform_records_of(data)
            assert records, name
            begin, _, rate, ratio, samples = records[-1]
            assert ratio == 1
            spans[name] = (records[0][0], begin + samples / rate, 1 / rate)
        else:
            chunks = digital_chunks_of(data)
            assert chunks, name
            spans[name] = (chunks[0][2], chunks[-1][3], None)
    return spans


def _saved_and_loaded(server, capture_id, channels, directory):
    path = directory / "capture.kvc"
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    loaded_id = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)),
                                        timeout=DEADLINE).capture_info.capture_id
    try:
        return dict(each_channel_binary(server, loaded_id, directory / "loaded", channels=channels))
    finally:
        close(server, loaded_id)
        path.unlink()


def test_every_channel_of_a_timed_capture_ends_at_its_duration(server, tmp_path):
    for attempt in range(2):
        for rate, analog, probes, seconds in CASES:
            what = (attempt, rate, len(analog), probes, seconds)
            request = pb.StartCaptureRequest(
                device_id=MSO, mso_device_configuration=scope_analog_configuration(rate, analog, probes),
                capture_configuration=pb.CaptureConfiguration(
                    timed_capture_mode=pb.TimedCaptureMode(duration_seconds=seconds)))
            capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
            directory = tmp_path / "-".join(str(part) for part in what)
            channels = _channels(analog, probes)
            try:
                server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
                files = dict(each_channel_binary(server, capture_id, directory / "live", channels=channels))
                # The first capture of each kind is also saved and loaded.
                loaded = _saved_and_loaded(server, capture_id, channels, directory) if attempt == 0 else files
            finally:
                close(server, capture_id)

            spans = _spans(files)
            end = max(begin for begin, _, _ in spans.values()) + seconds
            for name, (_, stop, period) in spans.items():
                assert abs(stop - end) <= WITHIN, (what, name, stop - end)
                if period is not None:
                    # The straddling waveform is cut at the first sample at or
                    # after the end: its last sample lies before it.
                    assert end - ROUNDING <= stop <= end + period + ROUNDING, (what, name, stop - end)
            assert sorted(loaded) == sorted(files), what
            for name, data in files.items():
                assert loaded[name] == data, (what, name)
