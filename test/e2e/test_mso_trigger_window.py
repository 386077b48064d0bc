"""MSO trigger captures hold what they report, on the test server's
simulated MSO "F424C" (the 1 kHz, 1 V sine of default.csv on every scope
channel, a digital probe on port_index 0): an analog edge and an analog
pulse trigger capture, back to back in one server process, each end by
themselves with a trigger no earlier than the capture's start, and every
recorded channel holds the whole post-trigger window; raw CSV of every
channel exports. The same with every core busy.

Once, the simulated scope searched each 100 ms step from its begin, before
the configuration had armed it: the trigger lay before the capture began,
where the other channels hold no data, and exporting every channel found
nothing."""

import os

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.mso import (ANALOG_EDGE, ANALOG_PULSE, DEADLINE, POST, SLACK, channel_spans, close,
                            record, trigger_seconds)
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

REPEATS = 10


def check_trigger_capture(server, capture_id, directory, csv_ratio):
    """The trigger lies after the capture's start, every channel holds the
    whole post-trigger window, and a raw CSV export of every channel has
    rows from the trigger to the window's end."""
    assert trigger_seconds(server, capture_id, directory / "capture.kvc") >= 0.0
    for name, begin, end in channel_spans(server, capture_id, directory):
        assert begin <= SLACK, (name, begin)
        assert end >= POST - SLACK, (name, end)
    target = directory / "csv"
    server.stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=csv_ratio,
        mso_channels=pb.MsoChannels()), timeout=DEADLINE)
    assert sorted(os.listdir(target)) == ["analog.csv", "digital.csv"]
    for name in ("analog.csv", "digital.csv"):
        with open(target / name) as rows:
            header = next(rows)
            first = next(rows)
            last = first
            for last in rows:
                pass
        column = 1 if name == "analog.csv" else 0
        assert float(first.split(",")[column]) <= SLACK, (name, header, first)
        assert float(last.split(",")[column]) >= POST - SLACK, (name, header, last)
        (target / name).unlink()


def run_trigger_captures(server, directory):
    for attempt in range(REPEATS):
        for what, capture in (("edge", ANALOG_EDGE), ("pulse", ANALOG_PULSE)):
            capture_id = record(server, capture)
            # Every sample in the first CSV export; a part of them after it
            # (the rows still span the window, in a tenth of the time).
            check_trigger_capture(server, capture_id, directory / f"{what}-{attempt}",
                                  csv_ratio=1 if attempt == 0 else 25)
            close(server, capture_id)


def test_analog_edge_and_pulse_trigger_captures_hold_their_window(server, tmp_path):
    run_trigger_captures(server, tmp_path)


def test_the_same_with_every_core_busy(server, busy_cores, tmp_path):
    run_trigger_captures(server, tmp_path)
