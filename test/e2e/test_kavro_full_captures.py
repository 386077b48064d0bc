"""A timed capture of a Kavro Pro 16's analog channels 0 to 15 at 12.5 MHz
into buffers smaller than one transfer of every channel (417,104 samples a
channel, about 16 MB of them all in the buffer): it ends full, every channel
holds data up to one shared end, the capture holds its buffer (the samples
docs/simulated-devices.md says a megabyte holds) within a portion of 4,096
samples of every channel past it, and the whole capture exports, in CSV as
in binary. Three rounds of 4, 8 and 12 MB in one server; and every channel
of the Pro 16, analog and digital, into the smallest buffer."""

import csv
import struct

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.mso import SANITIZED
from varnel_e2e.server import ServerProcess, program

from test_capture_buffer import _per_megabyte

DEADLINE = 120 if SANITIZED else 60
PRO_16 = "F4241"
CHANNELS = tuple(range(16))
RATE = 12_500_000
# A sanitizer build runs one round.
ROUNDS = 1 if SANITIZED else 3
BUFFERS_MB = (4, 8, 12)
# What a full capture may hold past its buffer: the portion of a transfer that
# the cut to the buffer lies in, of every channel.
PORTION_SAMPLES = 4096
# Every export averages this many samples into one value.
RATIO = 16
FULL = "52: The capture buffer filled before the capture finished."


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _analog_export(path):
    """The begin, rate, ratio and values of a binary analog export."""
    data = path.read_bytes()
    begin, rate, ratio, count = struct.unpack("<dqqQ", data[16:48])
    assert len(data) == 48 + 4 * count, path
    return begin, rate, ratio, struct.unpack(f"<{count}f", data[48:])


def _digital_export(path):
    """The begin and end of a binary digital export's one chunk."""
    data = path.read_bytes()
    version, kind = struct.unpack("<ii", data[8:16])
    assert (version, kind) == (0, 0), path
    _, begin, end, _ = struct.unpack("<iddQ", data[16:44])
    return begin, end


def _full_capture(server, megabytes, digital=(), digital_rate=0):
    kavro = pb.KavroDeviceConfiguration(
        kavro_channels=pb.KavroChannels(analog_channels=list(CHANNELS), digital_channels=list(digital)),
        analog_sample_rate=RATE, digital_sample_rate=digital_rate)
    capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=PRO_16, kavro_device_configuration=kavro, capture_configuration=pb.CaptureConfiguration(
            buffer_size_megabytes=megabytes, timed_capture_mode=pb.TimedCaptureMode(duration_seconds=5))),
        timeout=DEADLINE).capture_info.capture_id
    with pytest.raises(grpc.RpcError) as ended:
        server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    assert ended.value.details().startswith(FULL), ended.value.details()
    return capture_id


def test_a_full_capture_smaller_than_a_transfer_cuts_every_channel(server, tmp_path):
    per_megabyte = _per_megabyte()
    for round_ in range(ROUNDS):
        for megabytes in BUFFERS_MB:
            where = f"round {round_}, {megabytes} MB"
            capture_id = _full_capture(server, megabytes)
            directory = tmp_path / f"{round_}_{megabytes}"
            # The whole capture: no channel named.
            server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
                capture_id=capture_id, directory=str(directory / "bin"), analog_downsample_ratio=RATIO),
                timeout=DEADLINE)
            server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
                capture_id=capture_id, directory=str(directory / "csv"), analog_downsample_ratio=RATIO),
                timeout=DEADLINE)
            server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)

            exports = {n: _analog_export(directory / "bin" / f"analog_{n}.bin") for n in CHANNELS}
            empty = [n for n, (_, _, _, values) in exports.items() if not values]
            assert not empty, f"{where}: channels {empty} hold nothing"
            for n, (begin, rate, ratio, _) in exports.items():
                assert (rate, ratio) == (RATE, RATIO), (where, n)
            begins = {begin for begin, _, _, _ in exports.values()}
            counts = {len(values) for _, _, _, values in exports.values()}
            # One shared span: every channel begins and ends together.
            assert max(begins) - min(begins) <= 1.0 / RATE, (where, begins)
            assert len(counts) == 1, (where, counts)
            held = len(CHANNELS) * counts.pop() * RATIO
            size = megabytes * per_megabyte
            # The export rounds every channel down to whole values.
            bound = size + len(CHANNELS) * PORTION_SAMPLES
            assert 0.85 * size <= held <= bound, (where, held, size, held / size)

            # analog.csv: one row per value, at the binary files' times and values.
            with open(directory / "csv" / "analog.csv", newline="") as file:
                table = list(csv.reader(file))
            assert table[0] == ["Time [s]"] + [f"Channel {n}" for n in CHANNELS], where
            first = exports[CHANNELS[0]]
            assert len(table) - 1 == len(first[3]), where
            for k in (0, len(table) // 2, len(table) - 2):
                assert float(table[k + 1][0]) == pytest.approx(first[0] + k * RATIO / RATE, abs=2e-9), (where, k)
                for column, n in enumerate(CHANNELS, start=1):
                    assert float(table[k + 1][column]) == pytest.approx(exports[n][3][k], abs=6e-4), (where, k, n)


def test_every_channel_of_a_full_capture_into_the_smallest_buffer_holds_data(server, tmp_path):
    # All 32 channels at the highest rates they take together; 1 MB holds
    # about a sixtieth of one transfer of them.
    digital_rate = 25_000_000
    per_megabyte = _per_megabyte()
    for round_ in range(2):
        capture_id = _full_capture(server, 1, CHANNELS, digital_rate)
        directory = tmp_path / str(round_)
        server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1), timeout=DEADLINE)
        server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        analog = {n: _analog_export(directory / f"analog_{n}.bin") for n in CHANNELS}
        digital = {n: _digital_export(directory / f"digital_{n}.bin") for n in CHANNELS}
        counts = {len(values) for _, _, _, values in analog.values()}
        assert len(counts) == 1 and min(counts) > 0, (round_, counts)
        count = counts.pop()
        begin = min(begin for begin, _, _, _ in analog.values())
        end = begin + count / RATE
        for n, (first, last) in digital.items():
            assert first < last, (round_, n, "holds nothing")
            assert abs(first - begin) <= 1.0 / RATE and abs(last - end) <= 1.0 / RATE, (round_, n, first, last, end)
        # The digital channels' changes take a share of the buffer too.
        assert len(CHANNELS) * count <= per_megabyte + len(CHANNELS) * PORTION_SAMPLES, (round_, count)
        assert len(CHANNELS) * count >= 0.5 * per_megabyte, (round_, count)
