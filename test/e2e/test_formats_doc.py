"""docs/formats.md taken as a reader's only source: the parsers below follow
that document, not the server's code. They read the raw export's binary
files and CSV tables, the analyzer export and the capture package of
simulated Kavro Pro 16 and MSO captures, and what they read must match the
captures' requests and agree between the files. A layout that the document
gets wrong fails here, and so does an export that stops when its client
gives up on it."""

import bisect
import csv
import hashlib
import json
import math
import os
import re
import struct
import sys
import time
import zipfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import ROOT, document, quoted, section
from varnel_e2e.server import ServerProcess, program

sys.path.insert(0, str(ROOT / "examples" / "hla"))
from serial_text_capture import write_serial_capture  # noqa: E402

DEADLINE = 60
PRO_16 = "F4241"
MSO = "F424C"
MSO_RATE = 25_000_000
MAGIC = b"<VARNEL>"
ADC_CODES = 0x100000
SECONDS = 0.1


def _server(variable):
    with ServerProcess(program(variable), args=["--no-usb-scan"]) as running:
        yield running


@pytest.fixture(scope="module")
def kavro_server():
    yield from _server("VARNEL_SERVER")


@pytest.fixture(scope="module")
def mso_server():
    yield from _server("VARNEL_MSO_TEST_SERVER")


class Fields:
    """Little-endian fields one after another, without padding."""

    def __init__(self, data, at=0):
        self.data, self.at = data, at

    def take(self, layout):
        values = struct.unpack_from("<" + layout, self.data, self.at)
        self.at += struct.calcsize("<" + layout)
        return values[0] if len(values) == 1 else values

    def array(self, code, count):
        values = struct.unpack_from(f"<{count}{code}", self.data, self.at)
        self.at += struct.calcsize(f"<{count}{code}")
        return list(values)

    def raw(self, count):
        self.at += count
        return self.data[self.at - count:self.at]

    def time(self):
        """An absolute time: (whole milliseconds, fractional milliseconds)."""
        return self.take("qd")

    def optional(self):
        return self.take("q") if self.take("B") else None

    def done(self):
        return self.at == len(self.data)


def _seconds_between(later, earlier):
    """Seconds from one absolute time to another, whole and fractional
    milliseconds subtracted apart."""
    return ((later[0] - earlier[0]) + (later[1] - earlier[1])) / 1000.0


# ---- raw export binary files ("Binary files") ---------------------------

def read_export(path):
    fields = Fields(path.read_bytes())
    assert fields.raw(8) == MAGIC
    version, kind = fields.take("ii")
    if kind == 0:
        count = 1 if version == 0 else fields.take("Q")
        chunks = []
        for _ in range(count):
            initial = fields.take("i")
            rate = fields.take("d") if version == 1 else None
            begin, end, transitions = fields.take("ddQ")
            chunks.append({"initial": initial, "rate": rate, "begin": begin, "end": end,
                           "times": fields.array("d", transitions)})
        result = {"kind": "digital", "version": version, "chunks": chunks}
    elif (version, kind) == (0, 1):
        begin, rate, ratio, count = fields.take("dqqQ")
        result = {"kind": "analog", "begin": begin, "rate": rate, "ratio": ratio, "volts": fields.array("f", count)}
    else:
        assert version == 1 and kind in (1, ADC_CODES), (version, kind)
        waveforms = []
        for _ in range(fields.take("Q")):
            begin, trigger, rate, ratio = fields.take("dddq")
            if kind == ADC_CODES:
                scale, offset, _, _ = fields.take("ddhh")
                codes = fields.array("h", fields.take("Q"))
                volts = [code * scale + offset for code in codes]
            else:
                volts = fields.array("f", fields.take("Q"))
            waveforms.append({"begin": begin, "trigger": trigger, "rate": rate, "ratio": ratio, "volts": volts})
        result = {"kind": "waveform", "waveforms": waveforms}
    assert fields.done(), path
    return result


def level_at(chunk, time):
    """The level flips at every transition of the chunk. `time` may be a
    CSV's time, rounded to the nanosecond."""
    flips = bisect.bisect_right(chunk["times"], time + 1e-9)
    return chunk["initial"] ^ (flips % 2)


def check_digital_chunk(chunk, rate):
    times = chunk["times"]
    assert chunk["initial"] in (0, 1)
    assert chunk["begin"] < chunk["end"]
    assert all(chunk["begin"] < t < chunk["end"] for t in times)
    assert times == sorted(set(times))
    # Transitions fall on samples of the channel's rate.
    for t in times:
        steps = (t - times[0]) * rate
        assert abs(steps - round(steps)) < 1e-3


# ---- capture package channel data files ("Channel data files") ----------

def open_channel_file(data, file_type):
    fields = Fields(data)
    assert fields.raw(8) == MAGIC
    assert fields.take("II") == (4, file_type)
    return fields


def read_digital_store(data):
    """(rate, sample-zero time, the runs as (first sample, level), the kept
    sample numbers where the level changes)."""
    fields = open_channel_file(data, 100)
    assert fields.take("B") == 1
    rate, zero = fields.take("d"), fields.time()
    first_kept, end_kept = fields.optional(), fields.optional()
    runs = []  # (first sample, level) of every run
    previous_end = None
    for _ in range(fields.take("q")):
        begin, end, level, flags, count = fields.take("qqBBq")
        assert flags == 0 and (previous_end is None or begin == previous_end)
        entries, at, sample = fields.raw(count), 0, begin
        while at < len(entries):
            byte = entries[at]
            value, more, at = byte & 0x3F, byte & 0x40, at + 1
            while more:
                byte = entries[at]
                value, more, at = (value << 7) | (byte & 0x7F), byte & 0x80, at + 1
            runs.append((sample, level))
            sample, level = sample + value + 1, level ^ 1
        assert sample == end
        previous_end = end
    assert fields.done()
    first_kept = runs[0][0] if first_kept is None else first_kept
    end_kept = previous_end if end_kept is None else end_kept
    changes = [sample for (sample, level), (_, before) in zip(runs[1:], runs)
               if level != before and first_kept < sample < end_kept]
    return rate, zero, runs, changes


def read_analog_store(data):
    """(rate, sample-zero time, {sample number: code}) of the kept samples."""
    fields = open_channel_file(data, 101)
    assert fields.take("B") == 1
    rate, zero = fields.take("d"), fields.time()
    first_kept, last_kept = fields.optional(), fields.optional()
    codes, previous_end = {}, None
    for _ in range(fields.take("q")):
        begin, end, count = fields.take("qqq")
        assert end == begin + count and (previous_end is None or begin == previous_end)
        for offset, code in enumerate(fields.array("h", count)):
            codes[begin + offset] = code
        fields.take("iq")
        for _ in range(fields.take("q")):
            fields.array("h", 2 * fields.take("q"))
        previous_end = end
    assert fields.done()
    kept = {n: c for n, c in codes.items()
            if (first_kept is None or n >= first_kept) and (last_kept is None or n <= last_kept)}
    return rate, zero, kept


def read_waveform_store(data):
    """The waveforms of a file type 102 body: id -> (rate, zero, first sample, volts)."""
    fields = open_channel_file(data, 102)
    waveforms = {}
    for _ in range(fields.take("q")):
        fields.time()
        waveform_id, index, _, _ = fields.take("QQQQ")
        first, end, scale, offset, _, _, rate = fields.take("qqddqBd")
        zero = fields.time()
        fields.take("Qhh")
        codes = fields.array("h", fields.take("Q"))
        assert len(codes) == end - first
        fields.array("h", fields.take("Q"))
        if index == 0:
            waveforms[waveform_id] = (rate, zero, first, [])
        assert waveforms[waveform_id][2] + len(waveforms[waveform_id][3]) == first
        waveforms[waveform_id][3].extend(code * scale + offset for code in codes)
    assert fields.done()
    return waveforms


def read_trigger_store(data):
    """The waveform ids of the triggers (None for a trigger without one)."""
    fields = open_channel_file(data, 103)
    fields.take("Q")
    waveforms = []
    for _ in range(fields.take("Q")):
        fields.take("QqdBB")
        waveforms.append(fields.take("Q") if fields.take("i") == 3 else None)
    assert fields.done()
    return waveforms


def read_package(path):
    with zipfile.ZipFile(path) as package:
        entries = {name: package.read(name) for name in package.namelist()}
    meta = json.loads(entries["meta.json"])
    data = meta["data"]
    start = (data["captureStartTime"]["unixTimeMilliseconds"], data["captureStartTime"]["fractionalMilliseconds"])
    trigger = data["digitalTriggerTime"]
    zero = (start[0], start[1] + trigger * 1000.0) if trigger >= 0 else start
    channels = {}
    for item in meta["binData"]:
        name = item["file"].replace("\\", "/").rsplit("/", 1)[-1]
        channels[name] = (item, entries[name])
    return meta, zero, channels, entries


# ---- the captures -------------------------------------------------------

def _csv(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


# (digital channels, analog channels, digital rate, analog rate, downsample ratio)
KAVRO_CAPTURES = [
    ([0, 1, 2], [0], 6_250_000, 781_250, 1),
    ([3], [1, 2], 6_250_000, 1_562_500, 3),
]


@pytest.mark.parametrize("digital,analog,digital_rate,analog_rate,ratio", KAVRO_CAPTURES)
def test_kavro_files_read_as_documented(kavro_server, tmp_path, digital, analog, digital_rate, analog_rate, ratio):
    stub = kavro_server.stub
    capture_id = stub.StartCapture(pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=digital, analog_channels=analog),
            digital_sample_rate=digital_rate, analog_sample_rate=analog_rate),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(
            duration_seconds=SECONDS))), timeout=DEADLINE).capture_info.capture_id
    stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    for name, call in (("bin", stub.ExportRawDataBinary), ("csv", stub.ExportRawDataCsv)):
        request = (pb.ExportRawDataBinaryRequest if name == "bin" else pb.ExportRawDataCsvRequest)(
            capture_id=capture_id, directory=str(tmp_path / name), analog_downsample_ratio=ratio)
        call(request, timeout=DEADLINE)
    stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(tmp_path / "c.cap")), timeout=DEADLINE)
    stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)

    assert sorted(os.listdir(tmp_path / "bin")) == sorted(
        [f"digital_{n}.bin" for n in digital] + [f"analog_{n}.bin" for n in analog])
    chunks = {}
    for n in digital:
        exported = read_export(tmp_path / "bin" / f"digital_{n}.bin")
        assert exported["kind"] == "digital" and exported["version"] == 0
        (chunk,) = exported["chunks"]
        check_digital_chunk(chunk, digital_rate)
        assert 0 <= chunk["begin"] < 1e-3 and chunk["end"] == pytest.approx(SECONDS, abs=1e-2)
        chunks[n] = chunk
    streams = {}
    for n in analog:
        exported = read_export(tmp_path / "bin" / f"analog_{n}.bin")
        assert exported["kind"] == "analog"
        assert (exported["rate"], exported["ratio"]) == (analog_rate, ratio)
        volts = exported["volts"]
        assert abs(len(volts) * ratio - SECONDS * analog_rate) <= 0.01 * SECONDS * analog_rate
        assert all(-10.0 <= v <= 10.0 for v in volts) and max(volts) > min(volts)
        streams[n] = exported

    # digital.csv: a first row, one row per change, a last row.
    table = _csv(tmp_path / "csv" / "digital.csv")
    assert table[0] == ["Time [s]"] + [f"Channel {n}" for n in digital]
    rows = [(float(row[0]), row[1:]) for row in table[1:]]
    begin, end = rows[0][0], rows[-1][0]
    changes = sorted({round(t, 9) for n in digital for t in chunks[n]["times"] if begin < t < end})
    assert [round(t, 9) for t, _ in rows[1:-1]] == changes
    for t, levels in rows:
        assert levels == [str(level_at(chunks[n], t)) for n in digital], t
    # analog.csv: one row per kept sample, at the binary file's sample times.
    table = _csv(tmp_path / "csv" / "analog.csv")
    assert table[0] == ["Time [s]"] + [f"Channel {n}" for n in analog]
    first = streams[analog[0]]
    assert len(table) - 1 == len(first["volts"])
    for k in (0, len(table) // 2, len(table) - 2):
        assert float(table[k + 1][0]) == pytest.approx(first["begin"] + k * ratio / analog_rate, abs=2e-9)
        for column, n in enumerate(analog, start=1):
            assert float(table[k + 1][column]) == pytest.approx(streams[n]["volts"][k], abs=6e-4)

    # The package holds the same samples.
    meta, zero, channels, entries = read_package(tmp_path / "c.cap")
    assert meta["version"] == 22
    assert set(entries) == {"meta.json", "trigger-store.bin"} | set(channels)
    assert meta["data"]["legacyDevice"]["deviceType"] == "KavroPro16"
    for n in digital:
        item, data = channels[f"digital-{n}.bin"]
        assert (item["category"], item["type"], item["deviceChannel"]) == ("legacy", "Digital", n)
        rate, sample_zero, runs, changes = read_digital_store(data)
        assert rate == digital_rate
        offset = _seconds_between(sample_zero, zero)
        chunk = chunks[n]
        inside = [s for s in changes if chunk["begin"] < offset + s / rate < chunk["end"]]
        assert inside == [round((t - offset) * rate) for t in chunk["times"]]
        first = round((chunk["begin"] - offset) * rate)
        assert [level for sample, level in runs if sample <= first][-1] == chunk["initial"]
    scale, translation = 20 / 4095, -10 + 2048 * 20 / 4095
    for n in analog:
        item, data = channels[f"analog-{n}.bin"]
        assert (item["category"], item["type"], item["deviceChannel"]) == ("legacy", "Analog", n)
        rate, sample_zero, codes = read_analog_store(data)
        assert rate == analog_rate
        exported = streams[n]
        origin = round((exported["begin"] - _seconds_between(sample_zero, zero)) * rate)
        for k, volts in enumerate(exported["volts"]):
            assert codes[origin + k * ratio] * scale + translation == pytest.approx(volts, abs=1e-5)
    # Its records account for every byte of the file.
    read_trigger_store(entries["trigger-store.bin"])


def _mso_configuration():
    analog = pb.MsoScopeAnalogChannelConfiguration(voltage_range=4.0, probe_attenuation=1.0, coupling=pb.COUPLING_DC,
                                                   bandwidth_limit=pb.BANDWIDTH_LIMIT_20MHZ)
    digital = pb.MsoScopeDigitalChannelConfiguration(threshold_high_voltage=0.1, threshold_low_voltage=-0.1)
    probe = pb.MsoDigitalProbeConfiguration(port_index=0, configuration=pb.MsoSingleEndedDigitalProbeConfiguration(
        threshold_voltage=1.2, channels=[pb.MsoDigitalProbeChannelConfiguration(index=0)]))
    return pb.MsoDeviceConfiguration(
        oscilloscope=pb.MsoOscilloscopeConfiguration(
            channels=[pb.MsoScopeChannelConfiguration(index=0, analog=analog, digital=digital)],
            analog_sample_rate=MSO_RATE),
        digital_probes=[probe])


def test_mso_files_read_as_documented(mso_server, tmp_path):
    stub = mso_server.stub
    capture_id = stub.StartCapture(pb.StartCaptureRequest(
        device_id=MSO, mso_device_configuration=_mso_configuration(),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(
            duration_seconds=0.3))), timeout=DEADLINE).capture_info.capture_id
    stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    channels = [("analog_0.bin", pb.MsoChannel(scope_channel=pb.ScopeChannel(
                    index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG))),
                ("digital_0.bin", pb.MsoChannel(scope_channel=pb.ScopeChannel(
                    index=0, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))),
                ("digital_1_0.bin", pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(
                    port_index=0, index=0)))]
    exported, tables = {}, {}
    for name, channel in channels:
        # One channel per call: the scope's waveforms and the digital streams
        # need not share a time range.
        target = tmp_path / name.removesuffix(".bin")
        selection = pb.MsoChannels(channels=[channel])
        stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
            capture_id=capture_id, directory=str(target), analog_downsample_ratio=2, mso_channels=selection),
            timeout=DEADLINE)
        assert os.listdir(target) == [name]
        exported[name] = read_export(target / name)
        stub.ExportRawDataCsv(pb.ExportRawDataCsvRequest(
            capture_id=capture_id, directory=str(target / "csv"), analog_downsample_ratio=2, mso_channels=selection),
            timeout=DEADLINE)
        tables[name] = _csv(target / "csv" / ("analog.csv" if name.startswith("analog") else "digital.csv"))
    stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(tmp_path / "m.cap")), timeout=DEADLINE)
    stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)

    waveforms = exported["analog_0.bin"]
    assert waveforms["kind"] == "waveform" and waveforms["waveforms"]
    table = tables["analog_0.bin"]
    assert table[0] == ["Trigger [s]", "Time [s]", "Channel 1"]
    assert len(table) - 1 == sum(len(waveform["volts"]) for waveform in waveforms["waveforms"])
    row = 1
    for waveform in waveforms["waveforms"]:
        assert float(table[row][1]) == pytest.approx(waveform["begin"], abs=1e-11)
        assert float(table[row][0]) == pytest.approx(waveform["begin"] - waveform["trigger"], abs=1e-11)
        assert float(table[row][2]) == pytest.approx(waveform["volts"][0], abs=1e-5)
        row += len(waveform["volts"])
        assert (waveform["rate"], waveform["ratio"]) == (MSO_RATE, 2)
        assert waveform["volts"] and all(abs(v) <= 4.0 for v in waveform["volts"])
        assert math.isfinite(waveform["trigger"])
    for name in ("digital_0.bin", "digital_1_0.bin"):
        digital = exported[name]
        assert digital["kind"] == "digital" and digital["version"] == 1 and digital["chunks"]
        for chunk, following in zip(digital["chunks"], digital["chunks"][1:] + [None]):
            assert chunk["rate"] > 0
            check_digital_chunk(chunk, chunk["rate"])
            assert following is None or chunk["end"] <= following["begin"]
        assert sum(len(chunk["times"]) for chunk in digital["chunks"]) >= 2, name
        # The CSV shows each chunk's levels, and X between chunks; its last
        # row repeats the levels at the range end.
        rows = tables[name][1:]
        assert rows[-1][1:] == rows[-2][1:]
        begins = [chunk["begin"] - 1e-9 for chunk in digital["chunks"]]
        for row in rows[:-1]:
            t = float(row[0])
            index = bisect.bisect_right(begins, t) - 1
            inside = index >= 0 and t < digital["chunks"][index]["end"] - 1e-9
            assert row[1] == (str(level_at(digital["chunks"][index], t)) if inside else "X"), (name, t)

    meta, zero, stored, entries = read_package(tmp_path / "m.cap")
    item, data = stored["instrument-0-analog-0.bin"]
    assert (item["category"], item["instrumentType"], item["instrumentPort"], item["instrumentChannel"],
            item["type"]) == ("mso", "Oscilloscope", 0, 0, "Analog")
    assert stored["instrument-1-digital-0.bin"][0]["instrumentType"] == "LogicAnalyzer"
    by_id = read_waveform_store(data)
    triggers = read_trigger_store(entries["trigger-store.bin"])
    # Triggers name the waveforms they caught (not every trigger's waveform
    # need be recorded when the capture ends).
    assert set(by_id) & set(triggers)
    package_waveforms = list(by_id.values())
    assert len(package_waveforms) == len(waveforms["waveforms"])
    for (rate, sample_zero, first, volts), waveform in zip(package_waveforms, waveforms["waveforms"]):
        assert rate == MSO_RATE
        assert _seconds_between(sample_zero, zero) + first / rate == pytest.approx(waveform["begin"], abs=1e-9)
        assert waveform["volts"] == pytest.approx(volts[::2], abs=1e-5)


# ---- the analyzer export and the trigger store of Kavro captures --------

NO_DATA = "No exportable raw data is available for the requested channels."


def _export_answer(stub, directory, **request):
    """What a binary export answers: "OK" or the refusal's text."""
    try:
        stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(directory=str(directory), analog_downsample_ratio=1,
                                                               **request), timeout=DEADLINE)
        return "OK"
    except grpc.RpcError as error:
        return error.details()


def test_a_channel_that_holds_nothing_is_exported_with_no_other(kavro_server, mso_server, tmp_path):
    """An MSO trigger capture stopped before its analog trigger (a threshold
    the sine never reaches): its analog channel holds nothing, and every
    export that takes it, with the other channels named or none, answers 21,
    while the probe's channel alone exports; twice. A Kavro manual capture
    stopped within its first transfer answers 21 to every export."""
    page = " ".join(section(document("formats.md"), "## Raw data export").split())
    assert "Neither can a channel that holds nothing, with any other" in page
    assert "With neither, every channel of the capture is exported, so one that holds nothing makes the call fail" \
        in page
    transfer = _transfer_seconds(page)
    never = pb.MsoTriggerCaptureMode(pre_trigger_seconds=0.01, post_trigger_seconds=0.01,
                                     analog=pb.MsoAnalogTriggerConfiguration(
        channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG), threshold_voltage=5.0,
        edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING))
    analog = pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG))
    scope_digital = pb.MsoChannel(scope_channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_DIGITAL))
    probe = pb.MsoChannel(digital_probe_channel=pb.DigitalProbeChannel(port_index=0, index=0))
    stub = mso_server.stub
    for attempt in range(2):
        capture_id = stub.StartCapture(pb.StartCaptureRequest(
            device_id=MSO, mso_device_configuration=_mso_configuration(),
            capture_configuration=pb.CaptureConfiguration(mso_trigger_capture_mode=never)),
            timeout=DEADLINE).capture_info.capture_id
        time.sleep(0.3)
        stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        answers = [_export_answer(stub, tmp_path / f"{attempt}-{number}", capture_id=capture_id, **channels)
                   for number, channels in enumerate((
                       {"mso_channels": pb.MsoChannels(channels=[analog])},
                       {"mso_channels": pb.MsoChannels(channels=[analog, scope_digital, probe])},
                       {},
                       {"mso_channels": pb.MsoChannels(channels=[scope_digital])},
                       {"mso_channels": pb.MsoChannels(channels=[probe])}))]
        stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        assert answers == [f"21: {NO_DATA}"] * 3 + ["OK"] * 2, (attempt, answers)
    assert (tmp_path / "1-4" / "digital_1_0.bin").stat().st_size > 0

    stub = kavro_server.stub
    fast = 0
    for attempt in range(5):
        began = time.monotonic()
        capture_id = stub.StartCapture(pb.StartCaptureRequest(
            device_id=PRO_16, kavro_device_configuration=pb.KavroDeviceConfiguration(
                kavro_channels=pb.KavroChannels(digital_channels=[0, 1]), digital_sample_rate=10_000_000),
            capture_configuration=pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode())),
            timeout=DEADLINE).capture_info.capture_id
        stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        # The capture's start comes after `began`: a stop this soon lies within
        # its first transfer.
        within = time.monotonic() - began < transfer
        answers = [_export_answer(stub, tmp_path / f"kavro-{attempt}-{number}", capture_id=capture_id, **channels)
                   for number, channels in enumerate(({"kavro_channels": pb.KavroChannels(digital_channels=[0])},
                                                      {}))]
        stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        if within:
            fast += 1
            assert answers == [f"21: {NO_DATA}"] * 2, (attempt, answers)
    if not fast:
        pytest.skip("no stop came within one transfer of its start on this machine")


def _transfer_seconds(page):
    """The time of a Kavro transfer's data, from the page's rule on a manual
    capture that holds nothing: a stop within that time of the start comes
    before the first transfer reaches the session."""
    assert "A Kavro manual capture stopped before the first transfer of its data reaches the session holds " \
           "nothing at all" in page
    return float(re.search(r"one stopped within a transfer's time of its start \(the device sends about (\d+) ms "
                           r"of data in each\) always does", page).group(1)) / 1000


def _saved(stub, capture_id, path):
    """What SaveCapture answers: "OK" or the refusal's text."""
    try:
        stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
        return "OK"
    except grpc.RpcError as error:
        return error.details()


def _values_of(node, key):
    """Every value of `key` in a parsed JSON document, at any depth."""
    if isinstance(node, dict):
        return [v for k, child in node.items() for v in ([child] if k == key else []) + _values_of(child, key)]
    if isinstance(node, list):
        return [v for child in node for v in _values_of(child, key)]
    return []


def test_a_save_leaves_out_an_mso_analog_channel_that_holds_nothing_and_no_other(kavro_server, mso_server, tmp_path):
    """errors.md's SaveCapture entry, twice: an MSO trigger capture stopped
    before its analog trigger, of analog channel 0 alone, is refused with
    "The session has no capture to save."; beside scope digital channel 0
    and the probe's channel 0 it saves without the analog channel (its
    analog use cleared in the package) and loads, the loaded capture
    exporting the two digital channels. A Kavro manual capture stopped
    within its first transfer, which holds nothing, saves and loads."""
    entry = " ".join(section(document("errors.md"), "### SaveCapture").split())
    assert ("`10` `The session has no capture to save.` when no channel is left to save: every channel an MSO "
            "capture records is an analog one that holds nothing") in entry
    assert "also one that holds nothing (a Kavro manual capture stopped within its first transfer saves and " \
           "loads), except an MSO analog channel that holds nothing" in entry
    never = pb.CaptureConfiguration(mso_trigger_capture_mode=pb.MsoTriggerCaptureMode(
        pre_trigger_seconds=0.01, post_trigger_seconds=0.01, analog=pb.MsoAnalogTriggerConfiguration(
            channel=pb.ScopeChannel(index=0, type=pb.SCOPE_CHANNEL_TYPE_ANALOG), threshold_voltage=5.0,
            edge=pb.MSO_ANALOG_TRIGGER_EDGE_TYPE_RISING)))
    beside = _mso_configuration()
    alone = pb.MsoDeviceConfiguration()
    alone.oscilloscope.CopyFrom(beside.oscilloscope)
    alone.oscilloscope.channels[0].ClearField("digital")
    stub = mso_server.stub
    for attempt in range(2):
        answers = {}
        for name, configuration in (("alone", alone), ("beside", beside)):
            capture_id = stub.StartCapture(pb.StartCaptureRequest(
                device_id=MSO, mso_device_configuration=configuration, capture_configuration=never),
                timeout=DEADLINE).capture_info.capture_id
            time.sleep(0.2)
            stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            answers[name] = _saved(stub, capture_id, tmp_path / f"{attempt}-{name}.cap")
            stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        assert answers == {"alone": "10: The session has no capture to save.", "beside": "OK"}, (attempt, answers)
        assert not (tmp_path / f"{attempt}-alone.cap").exists()
        package = tmp_path / f"{attempt}-beside.cap"
        with zipfile.ZipFile(package) as archive:
            names = sorted(name for name in archive.namelist() if name.endswith(".bin"))
            meta = json.loads(archive.read("meta.json"))
        assert names == ["instrument-0-digital-0.bin", "instrument-1-digital-0.bin", "trigger-store.bin"], names
        assert _values_of(meta, "analogEnabled") and not any(_values_of(meta, "analogEnabled")), meta
        loaded = stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(package)),
                                  timeout=DEADLINE).capture_info.capture_id
        exported = tmp_path / f"{attempt}-loaded"
        assert _export_answer(stub, exported, capture_id=loaded) == "OK"
        stub.CloseCapture(pb.CloseCaptureRequest(capture_id=loaded), timeout=DEADLINE)
        assert sorted(os.listdir(exported)) == ["digital_0.bin", "digital_1_0.bin"], os.listdir(exported)

    page = " ".join(section(document("formats.md"), "## Raw data export").split())
    transfer = _transfer_seconds(page)
    stub = kavro_server.stub
    fast = 0
    for attempt in range(5):
        began = time.monotonic()
        capture_id = stub.StartCapture(pb.StartCaptureRequest(
            device_id=PRO_16, kavro_device_configuration=pb.KavroDeviceConfiguration(
                kavro_channels=pb.KavroChannels(digital_channels=[0, 1]), digital_sample_rate=10_000_000),
            capture_configuration=pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode())),
            timeout=DEADLINE).capture_info.capture_id
        stub.StopCapture(pb.StopCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        within = time.monotonic() - began < transfer
        package = tmp_path / f"kavro-{attempt}.cap"
        saved = _saved(stub, capture_id, package)
        stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
        assert saved == "OK", (attempt, saved)
        # The package holds every channel recorded, each through its
        # "binData" item's file.
        with zipfile.ZipFile(package) as archive:
            names = set(archive.namelist())
            files = sorted(file for data in _values_of(json.loads(archive.read("meta.json")), "binData")
                           for file in _values_of(data, "file"))
        assert files == ["./digital-0.bin", "./digital-1.bin"], (attempt, files)
        assert {name[2:] for name in files} <= names, (attempt, files, names)
        loaded = stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(package)),
                                  timeout=DEADLINE).capture_info.capture_id
        stub.CloseCapture(pb.CloseCaptureRequest(capture_id=loaded), timeout=DEADLINE)
        fast += within
    if not fast:
        pytest.skip("no stop came within one transfer of its start on this machine")


def _start_kavro(stub, capture):
    capture_id = stub.StartCapture(pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0, 1]), digital_sample_rate=10_000_000),
        capture_configuration=capture), timeout=DEADLINE).capture_info.capture_id
    stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return capture_id


TRIGGERED = pb.CaptureConfiguration(digital_capture_mode=pb.DigitalTriggerCaptureMode(
    trigger_type=pb.DIGITAL_TRIGGER_TYPE_FALLING, trigger_channel_index=0, after_trigger_seconds=0.1))
TIMED = pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.1))
RADIXES = [pb.RADIX_TYPE_HEXADECIMAL, pb.RADIX_TYPE_DECIMAL, pb.RADIX_TYPE_BINARY, pb.RADIX_TYPE_UNSPECIFIED]
FRAMING = " (framing error)"


@pytest.mark.parametrize("capture", [TRIGGERED, TIMED], ids=["trigger", "timed"])
def test_kavro_analyzer_export_and_trigger_store_read_as_documented(kavro_server, tmp_path, capture):
    stub = kavro_server.stub
    capture_id = _start_kavro(stub, capture)
    analyzer_id = stub.AddAnalyzer(pb.AddAnalyzerRequest(
        capture_id=capture_id, analyzer_name="Async Serial", analyzer_label="uart",
        settings={"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                  "Bit Rate": pb.AnalyzerSettingValue(int64_value=115200)}), timeout=DEADLINE).analyzer_id
    stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(tmp_path / "c.cap")), timeout=DEADLINE)
    meta, _, _, entries = read_package(tmp_path / "c.cap")
    trigger = meta["data"]["digitalTriggerTime"]
    if capture is TRIGGERED:
        assert trigger > 0 and meta["data"]["timeManager"] == {"t0": {"type": "trigger"}}
    else:
        assert trigger == -1
    # No trigger record, whatever the capture's mode.
    store = entries["trigger-store.bin"]
    assert len(store) == 32
    fields = open_channel_file(store, 103)
    assert fields.take("QQ") == (1, 0) and fields.done()

    # One file, written again for each radix: it is replaced each time.
    legacy = tmp_path / "missing" / "folder" / "serial.csv"
    for radix in RADIXES:
        stub.LegacyExportAnalyzer(pb.LegacyExportAnalyzerRequest(
            capture_id=capture_id, filepath=str(legacy), analyzer_id=analyzer_id, radix_type=radix), timeout=DEADLINE)
        stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(
            capture_id=capture_id, filepath=str(tmp_path / "table.csv"),
            analyzers=[pb.DataTableAnalyzerConfiguration(analyzer_id=analyzer_id, radix_type=radix)]),
            timeout=DEADLINE)
        text = legacy.read_text()
        assert '"' not in text and text.endswith("\n") and "\r" not in text
        lines = text.splitlines()
        assert lines[0] == "Time [s],Value,Framing Error"
        rows = [line.split(",") for line in lines[1:]]
        table = _csv(tmp_path / "table.csv")[1:]
        assert len(rows) == len(table) > 0, radix
        offset = trigger if trigger >= 0 else 0.0
        for (seconds, value, error), frame in zip(rows, table):
            assert seconds == f"{float(seconds):.12g}"
            assert float(seconds) == pytest.approx(float(frame[2]) + offset, abs=2e-9)
            framing = frame[4].endswith(FRAMING)
            assert value == frame[4].removesuffix(FRAMING), radix
            assert error == ("Error" if framing else "")
        times = [float(row[0]) for row in rows]
        assert times == sorted(times)
    stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


# "g", a double quote and "g" without its stop bit.
SERIAL_TEXT = b'g"g'
HEX, BINARY, ASCII = pb.RADIX_TYPE_HEXADECIMAL, pb.RADIX_TYPE_BINARY, pb.RADIX_TYPE_ASCII


@pytest.fixture(scope="module")
def serial_capture(kavro_server, tmp_path_factory):
    """A loaded capture whose channel 0 carries SERIAL_TEXT, decoded by
    "Async Serial"."""
    folder = tmp_path_factory.mktemp("serial")
    stub = kavro_server.stub
    capture_id = _start_kavro(stub, pb.CaptureConfiguration(
        timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.01)))
    stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(folder / "recorded.cap")),
                     timeout=DEADLINE)
    stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    write_serial_capture(folder / "recorded.cap", folder / "serial.cap", SERIAL_TEXT, missing_stop={2})
    capture_id = stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(folder / "serial.cap")),
                                  timeout=DEADLINE).capture_info.capture_id
    analyzer_id = stub.AddAnalyzer(pb.AddAnalyzerRequest(
        capture_id=capture_id, analyzer_name="Async Serial", analyzer_label="uart",
        settings={"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                  "Bit Rate": pb.AnalyzerSettingValue(int64_value=115200)}), timeout=DEADLINE).analyzer_id
    yield capture_id, analyzer_id
    stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


# (radix, query, filter columns, export columns, the rows kept: of "g", of
# the quote, of "g" with a framing error)
FILTERS = [
    (HEX, '"', [], [], [0, 1, 2]),
    (HEX, '"0x67"', [], [], [0]),
    (HEX, "0x67", [], [], [0, 2]),
    (ASCII, '""""', [], [], [1]),
    (ASCII, '"g"', [], [], [0]),
    (BINARY, '"01100111"', [], [], [0]),
    (BINARY, "0b", [], [], []),
    # Fields the table leaves out are searched all the same.
    (HEX, "0x67", [], ["Type"], [0, 2]),
    (HEX, "0x67", ["value"], ["Start"], [0, 2]),
    # The label and the type are not.
    (HEX, "uart", [], [], []),
    (HEX, "v1frame", [], [], []),
]


def test_the_filter_searches_cells_as_the_table_writes_them(kavro_server, serial_capture, tmp_path):
    stub = kavro_server.stub
    capture_id, analyzer_id = serial_capture
    page = section(document("formats.md"), "## Data table CSV")
    for query in ['"', '"0x67"', "0x67", '""""']:
        assert query in quoted(page), query

    def table(radix, export_columns, query=None, columns=()):
        path = tmp_path / "table.csv"
        stub.ExportDataTableCsv(pb.ExportDataTableCsvRequest(
            capture_id=capture_id, filepath=str(path), export_columns=export_columns,
            analyzers=[pb.DataTableAnalyzerConfiguration(analyzer_id=analyzer_id, radix_type=radix)],
            filter=None if query is None else pb.DataTableFilter(query=query, columns=columns)), timeout=DEADLINE)
        return path.read_text().splitlines()

    # In binary, the analyzer's own bits, without "0b", as its own export
    # writes them too.
    assert [line.rsplit(",", 1)[1] for line in table(BINARY, [])[1:]] == \
        ['"01100111"', '"00100010"', '"01100111 (framing error)"']
    legacy = tmp_path / "legacy.csv"
    stub.LegacyExportAnalyzer(pb.LegacyExportAnalyzerRequest(
        capture_id=capture_id, filepath=str(legacy), analyzer_id=analyzer_id, radix_type=BINARY), timeout=DEADLINE)
    assert [line.split(",")[1] for line in legacy.read_text().splitlines()[1:]] == ["01100111", "00100010", "01100111"]
    assert table(ASCII, [])[2].endswith(',""""')

    for radix, query, columns, export_columns, kept in FILTERS:
        everything = table(radix, export_columns)
        assert len(everything) == 1 + len(SERIAL_TEXT)
        assert table(radix, export_columns, query, columns) == everything[:1] + [everything[1 + i] for i in kept], \
            (radix, query, columns, export_columns)


# ---- exports that the client gives up on ---------------------------------

def _digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def _ended(server, method, after):
    """Waits for the log line of `method`'s end among the server's lines
    from index `after` on."""
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        if any(f"{method} -> OK" in line for line in server.lines()[after:]):
            return
        time.sleep(0.01)
    raise AssertionError(f"the server never logged the end of {method}")


@pytest.mark.parametrize("give_up", ["cancel", "deadline"])
def test_an_export_the_client_gives_up_on_runs_to_its_end(kavro_server, tmp_path, give_up):
    stub = kavro_server.stub
    # 2,500,000 rows of analog.csv: far longer to write than the deadline.
    capture_id = stub.StartCapture(pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(analog_channels=[0]), analog_sample_rate=12_500_000),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(
            duration_seconds=0.2))), timeout=DEADLINE).capture_info.capture_id
    stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)

    def request(name):
        return pb.ExportRawDataCsvRequest(capture_id=capture_id, directory=str(tmp_path / name),
                                          analog_downsample_ratio=1)

    before = len(kavro_server.lines())
    target = tmp_path / "given-up" / "analog.csv"
    if give_up == "cancel":
        call = stub.ExportRawDataCsv.future(request("given-up"), timeout=DEADLINE)
        deadline = time.monotonic() + DEADLINE
        while not target.exists():
            assert time.monotonic() < deadline, "the export never began"
            time.sleep(0.001)
        assert call.cancel(), "the export ended before the client gave up"
    else:
        with pytest.raises(grpc.RpcError) as error:
            stub.ExportRawDataCsv(request("given-up"), timeout=0.02)
        assert error.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    _ended(kavro_server, "ExportRawDataCsv", before)

    # The file is whole: the same as that of an export nobody gave up on.
    stub.ExportRawDataCsv(request("whole"), timeout=DEADLINE)
    stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    whole = tmp_path / "whole" / "analog.csv"
    with open(whole, newline="") as file:
        rows = sum(1 for _ in file) - 1
    assert rows == pytest.approx(0.2 * 12_500_000, rel=0.01)
    assert _digest(target) == _digest(whole)
    target.unlink()
    whole.unlink()
