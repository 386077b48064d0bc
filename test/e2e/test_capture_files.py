"""SaveCapture and LoadCapture end to end: each simulated Kavro model with an
"Async Serial" analyzer is saved, loaded and saved again; damaged or refused
packages and requests answer with their texts; nothing temporary is left."""

import concurrent.futures
import json
import os
import zipfile

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.server import ServerProcess, program

DEADLINE = 60
KAVRO_8, PRO_8, PRO_16 = "F4243", "F4244", "F4241"
SERIAL = "Async Serial"


@pytest.fixture(scope="module")
def temporary(tmp_path_factory):
    return tmp_path_factory.mktemp("server-tmp")


@pytest.fixture(scope="module")
def server(temporary):
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"], env={"TMPDIR": str(temporary)}) as running:
        yield running


def _recorded(server, device=PRO_16, digital=(0, 1, 2)):
    """A stopped 0.1 s capture of the digital channels."""
    request = pb.StartCaptureRequest(
        device_id=device,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=list(digital)), digital_sample_rate=10_000_000),
        capture_configuration=pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=0.1)))
    capture_id = server.stub.StartCapture(request, timeout=DEADLINE).capture_info.capture_id
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
    return capture_id


def _close(server, capture_id):
    server.stub.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)


def _save(server, capture_id, path):
    return server.stub.SaveCapture(pb.SaveCaptureRequest(capture_id=capture_id, filepath=str(path)), timeout=DEADLINE)


def _load(server, path):
    return server.stub.LoadCapture(pb.LoadCaptureRequest(filepath=str(path)), timeout=DEADLINE).capture_info.capture_id


def _refusal(call):
    with pytest.raises(grpc.RpcError) as error:
        call()
    assert error.value.code() == grpc.StatusCode.ABORTED
    return error.value.details()


def _add_serial(server, capture_id):
    settings = {"Input Channel": pb.AnalyzerSettingValue(int64_value=0),
                "Bit Rate": pb.AnalyzerSettingValue(int64_value=115200)}
    request = pb.AddAnalyzerRequest(capture_id=capture_id, analyzer_name=SERIAL, analyzer_label="uart",
                                    settings=settings)
    return server.stub.AddAnalyzer(request, timeout=DEADLINE).analyzer_id


def _without_data_ids(meta):
    document = json.loads(meta)
    for entry in document["binData"]:
        entry.pop("dataId", None)
    return document


@pytest.mark.parametrize("device", [KAVRO_8, PRO_8, PRO_16])
def test_saved_captures_load_and_save_again_unchanged(server, temporary, tmp_path, device):
    capture_id = _recorded(server, device)
    analyzer_id = _add_serial(server, capture_id)
    first = tmp_path / "first.cap"
    _save(server, capture_id, first)
    _close(server, capture_id)

    with zipfile.ZipFile(first) as package:
        infos = package.infolist()
        assert [info.filename for info in infos] == [
            "meta.json", "digital-0.bin", "digital-1.bin", "digital-2.bin", "trigger-store.bin"]
        assert all(info.compress_type == zipfile.ZIP_DEFLATED for info in infos)
        first_meta = package.read("meta.json")
    document = json.loads(first_meta)
    assert document["version"] == 22
    assert [a["type"] for a in document["data"]["analyzers"]] == [SERIAL]

    loaded = _load(server, first)
    assert loaded != capture_id
    second = tmp_path / "second.cap"
    _save(server, loaded, second)
    with zipfile.ZipFile(second) as package:
        assert [info.filename for info in package.infolist()] == [info.filename for info in infos]
        second_meta = package.read("meta.json")
        second_data = [package.read(info.filename) for info in infos[1:]]
    with zipfile.ZipFile(first) as package:
        first_data = [package.read(info.filename) for info in infos[1:]]
    assert _without_data_ids(second_meta) == _without_data_ids(first_meta)
    assert second_data == first_data
    assert [e["dataId"]["value"] for e in json.loads(second_meta)["binData"]] == [
        "loaded-digital-0", "loaded-digital-1", "loaded-digital-2"]

    # A loaded capture has ended.
    server.stub.StopCapture(pb.StopCaptureRequest(capture_id=loaded), timeout=DEADLINE)
    server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=loaded), timeout=DEADLINE)
    # The analyzer is back in the loaded capture under its saved id.
    server.stub.RemoveAnalyzer(pb.RemoveAnalyzerRequest(capture_id=loaded, analyzer_id=analyzer_id), timeout=DEADLINE)
    _close(server, loaded)
    assert not list(tmp_path.glob("*.partial*"))
    assert not list(temporary.iterdir())


def _package(path, entries):
    with zipfile.ZipFile(path, "w") as package:
        for name, data in entries:
            package.writestr(zipfile.ZipInfo(name), data)
    return path


CHANNEL = {"category": "legacy", "type": "Digital", "deviceChannel": 0, "file": "./digital-0.bin"}


def _meta(version=22, bin_data=(CHANNEL,), **data):
    data.setdefault("legacyDevice", {"deviceId": "1", "deviceType": "Kavro8"})
    data.setdefault("captureStartTime", {"unixTimeMilliseconds": 5})
    return json.dumps({"version": version, "binData": list(bin_data), "data": data})


def test_refusals_answer_with_their_texts(server, temporary, tmp_path):
    def read_as_capture(path, reason):
        return f'10: "{path}" could not be read as a capture. {reason}'

    outside = 'The archive contains an entry that points outside it ("{}").'
    absolute = 'The archive contains an entry with an absolute path ("{}").'
    cases = [
        ("version 3", [("meta.json", _meta(version=3))],
         "10: The capture is in format version 3, which is too old to open."),
        ("version 23", [("meta.json", _meta(version=23))],
         "10: The capture is in format version 23, which is newer than the latest supported version 22."),
        ("version 22.0", [("meta.json", _meta().replace('"version": 22', '"version": 22.0'))],
         "10: The capture does not say what format it is in."),
        ("no meta.json", [("digital-0.bin", b"x")], "10: The capture is missing its metadata."),
        ("empty binData", [("meta.json", _meta(bin_data=()))], "10: The capture does not contain any channel data."),
        ("two devices", [("meta.json", _meta(msoDevice={"deviceId": "2"}))],
         "10: The capture describes more than one device."),
        ("device id", [("meta.json", _meta(legacyDevice={"deviceId": "x1", "deviceType": "Kavro8"}))],
         '10: The capture\'s device id "x1" is not a decimal number.'),
    ]
    for name, entries, details in cases:
        path = _package(tmp_path / f"{name}.cap", entries)
        assert _refusal(lambda: _load(server, path)) == details, name
    for entry, reason in [("../x", outside), ("C:/x", absolute), ("\\x", absolute), ("//host/share/x", absolute)]:
        path = _package(tmp_path / "entry.cap", [("meta.json", _meta()), (entry, b"x")])
        assert _refusal(lambda: _load(server, path)) == read_as_capture(path, reason.format(entry)), entry
    assert not (tmp_path.parent / "x").exists()

    assert _refusal(lambda: _load(server, "")) == "10: A capture filepath is required."
    assert _refusal(lambda: _save(server, 1, "")) == "10: A capture filepath is required."
    assert _refusal(lambda: _save(server, 9999, tmp_path / "none.cap")) == "10: Unknown capture id 9999."
    huge = "/" + "x" * 1_000_000
    details = _refusal(lambda: _load(server, huge))
    assert "xxx" in details and len(details) <= 1000

    running = server.stub.StartCapture(pb.StartCaptureRequest(
        device_id=PRO_16,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0]), digital_sample_rate=10_000_000),
        capture_configuration=pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode())),
        timeout=DEADLINE).capture_info.capture_id
    try:
        assert _refusal(lambda: _save(server, running, tmp_path / "running.cap")) == \
            "10: The capture is still running. Stop it before saving."
    finally:
        _close(server, running)
    assert not (tmp_path / "running.cap").exists()
    assert not list(tmp_path.glob("*.partial*"))
    assert not list(temporary.iterdir())


def test_paths_with_a_nul_character_are_refused_before_any_file_is_touched(server, temporary, tmp_path):
    capture_id = _recorded(server)
    try:
        _save(server, capture_id, tmp_path / "a.cap")
        nul = "10: The path must not contain a NUL character."
        cases = [
            ("save", lambda path: _save(server, capture_id, path), "b.cap\0.txt"),
            ("save into a new folder", lambda path: _save(server, capture_id, path), "new/b.cap\0.txt"),
            ("load", lambda path: _load(server, path), "a.cap\0other"),
        ]
        for name, call, relative in cases:
            assert _refusal(lambda: call(f"{tmp_path}/{relative}")) == nul, name
            assert sorted(os.listdir(tmp_path)) == ["a.cap"], name
    finally:
        _close(server, capture_id)
    assert not list(temporary.iterdir())


def test_saves_keep_the_users_files_and_refuse_targets_that_are_not_regular_files(server, temporary, tmp_path):
    capture_id = _recorded(server)
    try:
        (tmp_path / "x.cap.partial").write_text("mine")
        _save(server, capture_id, tmp_path / "x.cap")
        assert (tmp_path / "x.cap.partial").read_text() == "mine"
        assert sorted(os.listdir(tmp_path)) == ["x.cap", "x.cap.partial"]

        os.mkfifo(tmp_path / "pipe.cap")
        (tmp_path / "folder.cap").mkdir()
        for name in ("pipe.cap", "folder.cap"):
            details = _refusal(lambda: _save(server, capture_id, tmp_path / name))
            assert details.endswith("it exists and is not a regular file."), details
        assert (tmp_path / "pipe.cap").is_fifo()
        assert (tmp_path / "folder.cap").is_dir()
        assert sorted(os.listdir(tmp_path)) == ["folder.cap", "pipe.cap", "x.cap", "x.cap.partial"]
    finally:
        _close(server, capture_id)
    assert not list(temporary.iterdir())


def test_concurrent_saves_of_one_capture_answer_cleanly(server, temporary, tmp_path):
    capture_id = _recorded(server, PRO_16, digital=(0,))
    target = tmp_path / "both.cap"

    def save(_):
        try:
            _save(server, capture_id, target)
            return "ok"
        except grpc.RpcError as error:
            assert error.code() == grpc.StatusCode.ABORTED
            assert error.details() == "10: A save of this capture is already in progress."
            return "busy"

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        outcomes = list(pool.map(save, range(2)))
    assert "ok" in outcomes
    _close(server, capture_id)
    with zipfile.ZipFile(target) as package:
        assert package.testzip() is None
        assert package.namelist() == ["meta.json", "digital-0.bin", "trigger-store.bin"]
    assert not list(tmp_path.glob("*.partial*"))
    assert not list(temporary.iterdir())


def test_saved_high_level_analyzers_are_kept_not_run(server, temporary, tmp_path):
    capture_id = _recorded(server, PRO_16, digital=(0,))
    analyzer_id = _add_serial(server, capture_id)
    first = tmp_path / "first.cap"
    _save(server, capture_id, first)
    _close(server, capture_id)

    hla = {"llaNodeId": analyzer_id, "name": "Decoder", "path": str(tmp_path / "nowhere" / "extension.json"),
           "customName": "mine", "settings": {"b": "x", "a": 1}}
    orphan = dict(hla, llaNodeId=analyzer_id + 50, customName="orphan")
    with zipfile.ZipFile(first) as package:
        entries = [(info.filename, package.read(info.filename)) for info in package.infolist()]
    document = json.loads(entries[0][1])
    document["data"]["highLevelAnalyzers"] = [hla, orphan]
    entries[0] = ("meta.json", json.dumps(document))
    edited = _package(tmp_path / "edited.cap", entries)

    loaded = _load(server, edited)
    second = tmp_path / "second.cap"
    _save(server, loaded, second)
    with zipfile.ZipFile(second) as package:
        saved = json.loads(package.read("meta.json"))["data"]["highLevelAnalyzers"]
    assert saved == [{"llaNodeId": analyzer_id, "name": "Decoder", "path": hla["path"], "customName": "mine",
                      "color": "#D1B56E", "displayRadix": "Hexadecimal", "showInDataTable": True,
                      "streamToTerminal": True, "settings": {"a": 1.0, "b": "x"}}]

    # Removing its input analyzer drops the kept high-level analyzer too.
    server.stub.RemoveAnalyzer(pb.RemoveAnalyzerRequest(capture_id=loaded, analyzer_id=analyzer_id), timeout=DEADLINE)
    third = tmp_path / "third.cap"
    _save(server, loaded, third)
    with zipfile.ZipFile(third) as package:
        assert json.loads(package.read("meta.json"))["data"]["highLevelAnalyzers"] == []
    _close(server, loaded)
    assert not list(temporary.iterdir())


def test_disabled_channels_still_count_in_channel_numbers(server, tmp_path):
    capture_id = _recorded(server, PRO_16, digital=(0, 2))
    target = tmp_path / "gap.cap"
    _save(server, capture_id, target)
    _close(server, capture_id)
    with zipfile.ZipFile(target) as package:
        assert package.namelist() == ["meta.json", "digital-0.bin", "digital-2.bin", "trigger-store.bin"]
        meta = json.loads(package.read("meta.json"))
    assert [entry["deviceChannel"] for entry in meta["binData"]] == [0, 2]
    assert meta["data"]["legacyDevice"]["deviceType"] == "KavroPro16"
    assert meta["data"]["timeManager"]["t0"] == {"type": "startOfCapture"}
    assert meta["data"]["digitalTriggerTime"] == -1


def test_analyzers_that_cannot_come_back_are_left_out(server, tmp_path):
    capture_id = _recorded(server, PRO_16, digital=(0,))
    analyzer_id = _add_serial(server, capture_id)
    first = tmp_path / "first.cap"
    _save(server, capture_id, first)
    _close(server, capture_id)

    with zipfile.ZipFile(first) as package:
        entries = [(info.filename, package.read(info.filename)) for info in package.infolist()]
    document = json.loads(entries[0][1])
    serial = document["data"]["analyzers"][0]
    duplicate = dict(serial, name="second")
    unknown = dict(serial, type="Nope", nodeId=analyzer_id + 1)

    def with_setting(title, value, node_id):
        settings = json.loads(json.dumps(serial["settings"]))
        for setting in settings:
            if setting["title"] == title:
                setting["setting"]["value"] = value
        return dict(serial, settings=settings, name=f"{title} {value}", nodeId=node_id)

    # Settings AddAnalyzer refuses are refused on load too.
    refused = [with_setting("Bit Rate", 0, analyzer_id + 2), with_setting("Input Channel", 99, analyzer_id + 3)]
    document["data"]["analyzers"] = [serial, duplicate, unknown] + refused
    entries[0] = ("meta.json", json.dumps(document))
    edited = _package(tmp_path / "edited.cap", entries)

    # The first analyzer of a node id stays; the duplicate and the unknown
    # type are logged and left out, and the load succeeds.
    loaded = _load(server, edited)
    second = tmp_path / "second.cap"
    _save(server, loaded, second)
    with zipfile.ZipFile(second) as package:
        analyzers = json.loads(package.read("meta.json"))["data"]["analyzers"]
    assert [(a["type"], a["name"]) for a in analyzers] == [(SERIAL, "uart")]
    # Each entry of the list used up its id, the ones left out too.
    assert _add_serial(server, loaded) == 6
    _close(server, loaded)
