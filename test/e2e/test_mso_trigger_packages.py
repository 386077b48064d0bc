"""Saved and loaded MSO trigger captures export what the live ones did: raw
CSV of every channel with times from the trigger and as ISO 8601 byte for
byte, the binary files with the same samples and the same times to 1e-15 s
(a package holds times as seconds after the capture's start, so a loaded
time may differ from the live one in its last bits), for analog trigger and
digital trigger captures one after the other in one server process.

Once, a loaded analog trigger capture counted its times from the capture's
start (its trigger lay before the start, which the package cannot record),
and a loaded digital trigger capture's zero time differed from the live one
in the last bits: its trigger row read "-0.000000000"."""

import math
import os
import struct

import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.mso_trigger_window import ANALOG_EDGE, DEADLINE, PROBE_EDGE, close, mso_server, record

REPEATS = 10
# The analog CSV files at the full rate are tens of MB a capture; every
# tenth sample shows the same times.
CSV_RATIO = 10


@pytest.fixture(scope="module")
def server():
    running = mso_server()
    yield running
    running.stop()


def exports(server, capture_id, directory):
    """{relative path: bytes} of the raw CSV (relative and ISO 8601 times)
    and binary exports of every channel."""
    requests = {
        "csv": lambda target: server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
            capture_id=capture_id, directory=target, analog_downsample_ratio=CSV_RATIO,
            mso_channels=pb.MsoChannels()), timeout=DEADLINE),
        "iso": lambda target: server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
            capture_id=capture_id, directory=target, analog_downsample_ratio=CSV_RATIO, iso8601_timestamp=True,
            mso_channels=pb.MsoChannels()), timeout=DEADLINE),
        "bin": lambda target: server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=target, analog_downsample_ratio=1,
            mso_channels=pb.MsoChannels()), timeout=DEADLINE),
    }
    files = {}
    for kind, export in requests.items():
        target = directory / kind
        export(str(target))
        for name in sorted(os.listdir(target)):
            files[f"{kind}/{name}"] = (target / name).read_bytes()
            (target / name).unlink()
    return files


def binary_fields(data):
    """The fields of a version 1 binary file in order: its header, each
    record's fields, its transition times (digital) or the bytes of its
    samples (analog)."""
    assert data[:8] == b"<VARNEL>"
    version, kind = struct.unpack_from("<ii", data, 8)
    (count,), at = struct.unpack_from("<Q", data, 16), 24
    fields = [version, kind, count]
    for _ in range(count):
        if kind == 0:
            record = struct.unpack_from("<idddQ", data, at)
            at += 36
            fields += list(record) + list(struct.unpack_from(f"<{record[4]}d", data, at))
            at += 8 * record[4]
        else:
            record = struct.unpack_from("<dddqQ", data, at)
            at += 40
            fields += list(record) + [data[at:at + 4 * record[4]]]
            at += 4 * record[4]
    assert at == len(data)
    return fields


def same_export(live, loaded):
    if live == loaded:
        return True
    first, second = binary_fields(live), binary_fields(loaded)
    return len(first) == len(second) and all(
        math.isclose(a, b, rel_tol=0.0, abs_tol=1e-15) if isinstance(a, float) else a == b
        for a, b in zip(first, second))


def test_loaded_trigger_captures_export_the_same_bytes(server, tmp_path):
    for attempt in range(REPEATS):
        for what, capture in (("analog", ANALOG_EDGE), ("digital", PROBE_EDGE)):
            directory = tmp_path / f"{what}-{attempt}"
            capture_id = record(server, capture)
            live = exports(server, capture_id, directory / "live")
            assert sorted(live) == sorted(
                [f"{kind}/{name}" for kind in ("csv", "iso") for name in ("analog.csv", "digital.csv")] +
                [f"bin/{name}" for name in ("analog_0.bin", "analog_2.bin", "digital_0.bin")] +
                [f"bin/digital_1_{c}.bin" for c in range(4)]), what
            path = directory / "capture.kvc"
            server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)),
                                    timeout=DEADLINE)
            close(server, capture_id)
            loaded_id = server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)),
                                                timeout=DEADLINE).capture_info.capture_id
            loaded = exports(server, loaded_id, directory / "loaded")
            close(server, loaded_id)
            assert sorted(loaded) == sorted(live), what
            for name, data in live.items():
                if name.startswith("bin/"):
                    assert same_export(data, loaded[name]), (what, attempt, name)
                else:
                    assert loaded[name] == data, (what, attempt, name)
            # Times count from the trigger: the digital file has a row at 0.
            rows = live["csv/digital.csv"].decode().splitlines()
            assert not any(row.startswith("-0.000000000,") for row in rows), what
            if what == "digital":
                assert any(row.startswith("0.000000000,") for row in rows), what
