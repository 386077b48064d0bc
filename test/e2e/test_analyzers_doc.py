"""docs/analyzers.md's table of "Async Serial" settings against the
analyzer's own setting descriptions, as the server saves them in a capture
package's meta.json (title, kind, default, range and options, in the
analyzer's order), on two captures of one server; and against AddAnalyzer,
which must take each setting in every member the table names and refuse a
bit rate just outside the table's range."""

import json
import zipfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.documents import document, quoted, section, table
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
PRO_16 = "F4241"
SERIAL = "Async Serial"

# The table's words for the kinds of the saved descriptions.
KINDS = {"channel": "Channel", "integer": "Integer", "list": "NumberList", "check box": "Bool"}


@pytest.fixture(scope="module")
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def _record(server):
    """A stopped simulated capture of digital channels 0 and 1."""
    request = pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0, 1]), digital_sample_rate=10_000_000),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.01)))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return capture_id


def _close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


@pytest.fixture
def capture(server):
    capture_id = _record(server)
    yield capture_id
    _close(server, capture_id)


def _rows():
    return table(section(document("analyzers.md"), '## "Async Serial"'), "setting")


def _add(server, capture_id, settings):
    return server.stub.AddAnalyzer(pb.AddAnalyzerRequest(capture_id=capture_id, analyzer_name=SERIAL,
                                                         analyzer_label="uart", settings=settings),
                                   timeout=DEADLINE).analyzer_id


def _descriptions(server, capture_id, path):
    """The saved settings of an "Async Serial" given only its required
    channel: every other setting at its default."""
    _add(server, capture_id, {"Input Channel": pb.AnalyzerSettingValue(int64_value=1)})
    server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)
    with zipfile.ZipFile(path) as package:
        analyzers = json.loads(package.read("meta.json"))["data"]["analyzers"]
    assert [analyzer["type"] for analyzer in analyzers] == [SERIAL]
    return analyzers[0]["settings"]


def _documented(row):
    """A table row as the saved description it states."""
    kind = next(word for word in KINDS if row["kind"].startswith(word))
    setting = {"type": KINDS[kind]}
    default = quoted(row["default"])
    ranges = quoted(row["range or choices"])
    if kind == "channel":
        setting["channelRequired"] = "required" in row["kind"]
        assert default == [] and row["default"].startswith("none")
    elif kind == "integer":
        setting.update(minimumValue=int(ranges[0]), maximumValue=int(ranges[1]), value=int(default[0]))
    elif kind == "list":
        values = [float(text) for text in row["range or choices"].replace(")", "(").split("(")[1::2]]
        setting["options"] = [{"dropdownText": text, "value": value} for text, value in zip(ranges, values)]
        # The default is named by an option's text and value.
        setting["value"] = dict(zip(ranges, values))[default[0]]
        assert row["default"] == f"`{default[0]}` ({setting['value']:g})"
    else:
        setting.update(checkboxText=quoted(row["kind"])[0], value=json.loads(default[0]))
        assert ranges == ["true", "false"]
    return {"title": quoted(row["setting"])[0], "setting": setting}


def test_the_table_is_the_analyzers_own_settings_on_two_captures(server, tmp_path):
    documented = [_documented(row) for row in _rows()]
    for run in ["first", "second"]:
        capture_id = _record(server)
        saved = _descriptions(server, capture_id, tmp_path / f"{run}.cap")
        _close(server, capture_id)
        # The channel's value is the one given, not a default.
        assert saved[0]["setting"].pop("value") == 1, run
        assert [{key: entry[key] for key in ("title", "setting")} for entry in saved] == documented, run


def _valid(row, member):
    """A value of the row's setting in `member` that the table allows."""
    ranges = quoted(row["range or choices"])
    kind = next(word for word in KINDS if row["kind"].startswith(word))
    if kind == "channel":
        return pb.AnalyzerSettingValue(int64_value=0)
    if kind == "list":
        text = ranges[-1]
        value = int(text.split()[0])
        return pb.AnalyzerSettingValue(**{member: {"string_value": text, "int64_value": value,
                                                   "double_value": float(value)}[member]})
    if kind == "integer":
        return pb.AnalyzerSettingValue(int64_value=int(ranges[-1]))
    return pb.AnalyzerSettingValue(bool_value=True)


def test_add_analyzer_takes_every_member_the_table_names(server, capture):
    rows = _rows()
    channel = next(row for row in rows if row["kind"].startswith("channel"))
    required = {quoted(channel["setting"])[0]: pb.AnalyzerSettingValue(int64_value=0)}
    for row in rows:
        for member in quoted(row["passed as"]):
            if member == "mso_channel_value":
                continue  # an MSO capture's channel; test_analyzers.py adds one
            name = quoted(row["setting"])[0]
            _add(server, capture, dict(required, **{name: _valid(row, member)}))

    # The bit rate's range as the table gives it is the one AddAnalyzer holds.
    bit_rate = next(row for row in rows if quoted(row["setting"])[0] == "Bit Rate")
    low, high = (int(text) for text in quoted(bit_rate["range or choices"]))
    for value in [low, high]:
        _add(server, capture, dict(required, **{"Bit Rate": pb.AnalyzerSettingValue(int64_value=value)}))
    for value in [low - 1, high + 1]:
        with pytest.raises(grpc.RpcError) as error:
            _add(server, capture, dict(required, **{"Bit Rate": pb.AnalyzerSettingValue(int64_value=value)}))
        assert error.value.details() == f'10: Analyzer setting "Bit Rate" must be between {low} and {high}.'
