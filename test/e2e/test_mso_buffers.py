"""Trigger and timed captures of the test server's simulated MSO "F424C"
against their capture buffer: scope analog channels of the 1 kHz sine at
25 and 200 MHz, windows of 4 M to 27.5 M samples and timed captures of four
channels, into buffers of 20 to 200 MB.

Once, a window larger than its buffer arrived whole before the buffer's
check and ended OK at 1.9 times the buffer; one that ended full held whole
5,000,000-sample chunks past the buffer and counted its times from the
capture's start although it held its trigger; a timed capture ended up to
two simulation steps past its buffer, its channels apart. And a window of
a multiple of 5,000,000 samples lost its rounding to 256 samples, while the
probe's channels ended short of every lengthened window."""

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of, waveform_headers
from varnel_e2e.mso import (DEADLINE, FULL_BUFFER, MSO, SANITIZED, SCOPE_ANALOG_0, close, export_alone,
                            mso_configuration, scope_analog_configuration, trigger_capture, trigger_seconds)
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

MB = 1 << 20
EDGE = pb.MsoAnalogTriggerConfiguration(channel=SCOPE_ANALOG_0, threshold_voltage=0.0,
                                        edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)
FOUR = (0, 1, 2, 3)
# The most a full capture holds past its buffer: a slice of 500,000 samples
# of every analog channel (the one that crosses the buffer is cut).
SLICE = 500_000


def stored_bytes(samples):
    """The bytes `samples` samples of a waveform take in the buffer: 2 a
    sample and a 124-byte summary of every 256."""
    return 2 * samples + samples // 256 * 124


def analog_channel(index):
    return pb.MsoChannel(scope_channel=pb.ScopeChannel(index=index, type=pb.SCOPE_CHANNEL_TYPE_ANALOG))


def probe_channel(index):
    return pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=index))


def start(server, rate, analog, capture, probes=False):
    return server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=MSO, mso_device_configuration=scope_analog_configuration(rate, analog=analog, probes=probes),
        capture_configuration=capture), timeout=DEADLINE).capture_info.capture_id


def window(pre, post, buffer_megabytes=0):
    capture = trigger_capture(analog=EDGE, pre=pre, post=post)
    capture.buffer_size_megabytes = buffer_megabytes
    return capture


def wait_full(server, capture_id):
    with pytest.raises(grpc.RpcError) as failure:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    assert failure.value.details() == f"52: {FULL_BUFFER}"


def analog_spans(server, capture_id, analog, directory):
    """(begin, trigger, end, samples) of every analog channel, each exported
    alone and read without its volts (begin and trigger in seconds from the
    capture's zero time), each one waveform."""
    spans = []
    for index in analog:
        path = export_alone(server, capture_id, analog_channel(index), directory / f"analog_{index}")
        records = waveform_headers(path)
        path.unlink()
        samples = sum(record[4] for record in records)
        begin, trigger, rate = records[0][:3]
        spans.append((begin, trigger, begin + samples / rate, samples))
    return spans


def probe_ends(server, capture_id, directory, channels=None):
    """The end of every digital channel (the probe's 0 to 3 unless
    `channels` are given), each exported alone."""
    ends = []
    for number, channel in enumerate(channels or [probe_channel(index) for index in FOUR]):
        path = export_alone(server, capture_id, channel, directory / f"digital_{number}")
        ends.append(digital_chunks_of(path.read_bytes())[-1][3])
        path.unlink()
    return ends


def check_full(spans, rate, buffer_megabytes, digital_ends=()):
    """A full capture's analog channels: at most its buffer and a slice of
    every channel more, every channel ending within two sample periods of
    the others, and without digital channels its buffer full. Digital
    channels stop after their last slice, and the channels of a simulation
    that lags behind the clock (a loaded machine) apart: every channel then
    ends where the first stopped, the analog ones with `digital_ends`."""
    held = sum(stored_bytes(samples) for *_, samples in spans)
    buffer = buffer_megabytes * MB
    assert held <= buffer + len(spans) * stored_bytes(SLICE), (held, buffer)
    if not digital_ends:
        assert 0.99 * buffer <= held, (held, buffer)
    ends = [end for _, _, end, _ in spans]
    assert max(ends) - min(ends) <= 2 / rate, ends
    for end in digital_ends:
        assert abs(end - ends[0]) <= 1e-6, (end, ends[0])


# (rate, analog channels, pre, post, buffer MB): windows of 1.1 to 2.3
# times their buffer. A sanitizer build runs the first and the fourth once.
OVER_BUFFER = [
    (200_000_000, FOUR, 0.015, 0.045, 60),  # 12 M samples a channel, 114 MB
    (200_000_000, FOUR, 0.015, 0.045, 100),
    (200_000_000, FOUR, 0.0375, 0.1, 200),  # 27.5 M samples a channel, 261 MB
    (200_000_000, (0,), 0.0375, 0.1, 50),  # 65 MB
    (25_000_000, FOUR, 0.12, 0.36, 100),  # 12 M samples a channel, 114 MB
]


def test_windows_larger_than_their_buffer_end_full_within_it(server, tmp_path):
    setups = [OVER_BUFFER[0], OVER_BUFFER[3]] if SANITIZED else OVER_BUFFER * 2
    for number, (rate, analog, pre, post, buffer_megabytes) in enumerate(setups):
        capture_id = start(server, rate, analog, window(pre, post, buffer_megabytes))
        try:
            wait_full(server, capture_id)
            spans = analog_spans(server, capture_id, analog, tmp_path / str(number))
        finally:
            close(server, capture_id)
        check_full(spans, rate, buffer_megabytes)
        # The window from its start, its times counted from the trigger it
        # holds.
        for begin, trigger, _, _ in spans:
            assert abs(begin + pre) <= 1 / rate and abs(trigger) <= 1e-9, (begin, trigger)


def test_a_window_that_fits_its_buffer_ends_whole(server, tmp_path):
    """12,000,000 samples of four channels at 200 MHz, 114 MB, into 200 MB."""
    capture_id = start(server, 200_000_000, FOUR, window(0.015, 0.045, 200))
    try:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        spans = analog_spans(server, capture_id, FOUR, tmp_path)
    finally:
        close(server, capture_id)
    for begin, trigger, _, samples in spans:
        assert samples == 12_000_000 and abs(begin + 0.015) <= 5e-9 and abs(trigger) <= 1e-9, (begin, trigger, samples)


def test_a_window_cut_before_its_trigger_counts_from_it_also_loaded(server, tmp_path):
    """Four channels at 200 MHz, 0.015 s before the trigger and 0.045 s
    after it, into 20 MB: the buffer holds 10.5 ms of every channel, all
    before the trigger, whose time is the zero time of every export, live
    and after a save and load alike."""
    capture_id = start(server, 200_000_000, FOUR, window(0.015, 0.045, 20))
    path = tmp_path / "full.kvc"
    try:
        wait_full(server, capture_id)
        live = analog_spans(server, capture_id, FOUR, tmp_path / "live")
        files = [export_alone(server, capture_id, analog_channel(k), tmp_path / f"live_{k}").read_bytes()
                 for k in FOUR]
        server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    finally:
        close(server, capture_id)
    check_full(live, 200_000_000, 20)
    for begin, trigger, end, _ in live:
        assert abs(begin + 0.015) <= 5e-9 and abs(trigger) <= 1e-9 and end < 0, (begin, trigger, end)
    loaded_id = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)),
                                        timeout=DEADLINE).capture_info.capture_id
    try:
        for k, data in zip(FOUR, files):
            assert export_alone(server, loaded_id, analog_channel(k), tmp_path / f"loaded_{k}").read_bytes() == data, k
    finally:
        close(server, loaded_id)


def test_timed_captures_end_full_within_their_buffer_every_channel_together(server, tmp_path):
    """Timed 3 s captures of four channels at 25 MHz, the probe's channels 0
    to 3 with the 100 MB one: the buffer fills in 0.08 s and 0.4 s."""
    rate = 25_000_000
    for number, (buffer_megabytes, probes) in enumerate([(20, False)] + ([] if SANITIZED else [(100, True)])):
        capture = pb.CaptureConfiguration(buffer_size_megabytes=buffer_megabytes,
                                          timed_capture_mode=pb.TimedCaptureMode(duration_seconds=3))
        capture_id = start(server, rate, FOUR, capture, probes=probes)
        try:
            wait_full(server, capture_id)
            spans = analog_spans(server, capture_id, FOUR, tmp_path / str(number))
            ends = probe_ends(server, capture_id, tmp_path / str(number)) if probes else []
        finally:
            close(server, capture_id)
        check_full(spans, rate, buffer_megabytes, ends)

    # Scope analog 0 and 2 with scope digital 0 and the probe: the scope's
    # digital channel stops after its 0.1 s step, and ends with the rest.
    capture = pb.CaptureConfiguration(buffer_size_megabytes=20,
                                      timed_capture_mode=pb.TimedCaptureMode(duration_seconds=3))
    capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=MSO, mso_device_configuration=mso_configuration(rate), capture_configuration=capture),
        timeout=DEADLINE).capture_info.capture_id
    digital = [pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))] + [
        probe_channel(index) for index in FOUR]
    try:
        wait_full(server, capture_id)
        spans = analog_spans(server, capture_id, (0, 2), tmp_path / "scope_digital")
        ends = probe_ends(server, capture_id, tmp_path / "scope_digital", digital)
    finally:
        close(server, capture_id)
    check_full(spans, rate, 20, ends)


# Windows at 25 MHz of these many samples, 0.1 s of them before the
# trigger, and the samples recorded: the length rounded up to 256 samples.
# A sanitizer build runs the first two.
LENGTHS = [(4_999_900, 4_999_936), (5_000_000, 5_000_192), (10_000_000, 10_000_128), (10_000_100, 10_000_128)]


def test_every_window_length_follows_one_rule_on_every_channel(server, tmp_path):
    rate = 25_000_000
    for asked, recorded in LENGTHS[:2] if SANITIZED else LENGTHS:
        pre = 0.1
        post = asked / rate - pre
        capture_id = start(server, rate, FOUR, window(pre, post), probes=True)
        try:
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            spans = analog_spans(server, capture_id, FOUR, tmp_path / str(asked))
            ends = probe_ends(server, capture_id, tmp_path / str(asked))
        finally:
            close(server, capture_id)
        assert [samples for *_, samples in spans] == [recorded] * 4, (asked, spans)
        analog_end = spans[0][2]
        for end in ends:
            assert abs(end - analog_end) <= 0.2e-6, (asked, end, analog_end)


def test_probe_data_before_the_trigger_can_fill_a_small_buffer(server, tmp_path):
    """The probe's channels, about 11.5 MB a second, with 1 s before the
    trigger into 5 MB: the buffer fills before the window comes, and the
    capture holds no analog and no trigger."""
    if SANITIZED:
        pytest.skip("a sanitizer build's probe simulation does not keep the clock: its data need not fill the "
                    "buffer before the trigger")
    capture_id = start(server, 25_000_000, (0,), window(1.0, 0.01, 5), probes=True)
    try:
        wait_full(server, capture_id)
        with pytest.raises(grpc.RpcError) as refused:
            export_alone(server, capture_id, analog_channel(0), tmp_path / "analog")
        assert refused.value.details() == "21: No exportable raw data is available for the requested channels."
        assert probe_ends(server, capture_id, tmp_path)
        assert trigger_seconds(server, capture_id, tmp_path / "full.kvc") == -1
    finally:
        close(server, capture_id)
