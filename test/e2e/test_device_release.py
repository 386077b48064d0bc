"""When a device is free again, as docs/errors.md, the README and
varnel.proto say: a capture holds its device until it ends, and an ended
capture that is not closed has given it back. A second client's StartCapture
is refused while the first client's manual capture runs, and takes the
device once StopCapture has answered; a timed capture that ended by itself
frees it for the first client again. Every capture keeps its own data
meanwhile: the stopped one exports the same bytes after the others ran. On
the simulated Kavro Pro 16 and the simulated MSO, twice in one server each."""

import grpc
import pytest

from varnel.grpc import varnel_pb2 as pb
from varnel.grpc import varnel_pb2_grpc
from varnel_e2e.documents import ROOT, document, section
from varnel_e2e.mso import DEADLINE, MSO, scope_analog_configuration, wait_for_probe
from varnel_e2e.server import ServerProcess, program
from test_formats_doc import read_export

PRO_16 = "F4241"
IN_USE = "51: Device is currently in use by another session."
SECONDS = 0.05


def _kavro_request(capture):
    return pb.StartCaptureRequest(
        device_id=PRO_16, capture_configuration=capture,
        kavro_device_configuration=pb.KavroDeviceConfiguration(
            kavro_channels=pb.KavroChannels(digital_channels=[0, 1], analog_channels=[0, 1]),
            digital_sample_rate=6_250_000, analog_sample_rate=1_562_500))


def _mso_request(capture):
    mso = scope_analog_configuration(1_000_000, analog=(0,), probes=True, digital=(1,))
    return pb.StartCaptureRequest(device_id=MSO, mso_device_configuration=mso, capture_configuration=capture)


@pytest.fixture(scope="module", params=["kavro", "mso"])
def device(request):
    """(first client, second client, request of a capture) on one server."""
    if request.param == "kavro":
        running, start = ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]), _kavro_request
    else:
        running, start = ServerProcess(program("VARNEL_MSO_TEST_SERVER"), args=["--no-usb-scan"]), _mso_request
    running.start()
    second = grpc.insecure_channel(f"127.0.0.1:{running.port}")
    try:
        if request.param == "mso":
            wait_for_probe(running)
        yield running.stub, varnel_pb2_grpc.ManagerStub(second), start
    finally:
        second.close()
        running.stop()


def _start(stub, start, capture):
    return stub.StartCapture(start(capture), timeout=DEADLINE).capture_info.capture_id


def _exports(stub, capture_id, directory):
    """{file name: bytes} of the capture's binary export of every channel."""
    stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(directory), analog_downsample_ratio=1), timeout=DEADLINE)
    files = {path.name: path.read_bytes() for path in directory.iterdir()}
    for path in directory.iterdir():
        path.unlink()
    directory.rmdir()
    return files


def _span(path, data):
    """(first, last) time of a binary export file's samples, in seconds."""
    path.write_bytes(data)
    read = read_export(path)
    path.unlink()
    if read["kind"] == "digital":
        return read["chunks"][0]["begin"], read["chunks"][-1]["end"]
    if read["kind"] == "analog":
        return read["begin"], read["begin"] + len(read["volts"]) * read["ratio"] / read["rate"]
    first, last = read["waveforms"][0], read["waveforms"][-1]
    return first["begin"], last["begin"] + len(last["volts"]) * last["ratio"] / last["rate"]


def test_the_documents_say_an_ended_capture_has_freed_its_device():
    entry = " ".join(section(document("errors.md"), "### Capture sessions").split())
    assert (f"`{IN_USE[:2]}` `{IN_USE[4:]}` when another capture holds the device. A capture holds its device "
            "from its StartCapture until it ends") in entry
    assert ("An ended capture has given its device back, also before it is closed: once StopCapture has answered, "
            "or WaitCapture has answered with success or `52`, another capture can take the device") in entry
    assert "close that capture first" not in document("errors.md")
    readme = " ".join((ROOT / "README.md").read_text().split())
    assert "A capture holds its device only until it ends" in readme
    proto = " ".join((ROOT / "varnel/grpc/varnel.proto").read_text().replace("//", " ").split())
    assert "a capture holds its device until it ends" in proto
    assert "once it has answered the device is free for another capture" in proto


def test_a_stopped_capture_not_yet_closed_leaves_its_device_to_another_client(device, tmp_path):
    first_client, second_client, start = device
    manual = pb.CaptureConfiguration(manual_capture_mode=pb.ManualCaptureMode())
    timed = pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=SECONDS))
    for attempt in range(2):
        directory = tmp_path / str(attempt)
        directory.mkdir()
        stopped = _start(first_client, start, manual)
        with pytest.raises(grpc.RpcError) as refused:
            _start(second_client, start, timed)
        assert refused.value.details() == IN_USE, attempt
        # The manual capture runs on, recording.
        with pytest.raises(grpc.RpcError) as running:
            first_client.WaitCapture(pb.WaitCaptureRequest(capture_id=stopped), timeout=0.3)
        assert running.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED, attempt
        first_client.StopCapture(pb.StopCaptureRequest(capture_id=stopped), timeout=DEADLINE)
        kept = _exports(first_client, stopped, directory / "stopped")

        # Stopped, not closed: the second client takes the device. Its timed
        # capture, once ended, leaves the device to the first client again.
        second = _start(second_client, start, timed)
        second_client.WaitCapture(pb.WaitCaptureRequest(capture_id=second), timeout=DEADLINE)
        third = _start(first_client, start, timed)
        first_client.WaitCapture(pb.WaitCaptureRequest(capture_id=third), timeout=DEADLINE)

        assert _exports(first_client, stopped, directory / "again") == kept, attempt
        for capture_id in (second, third):
            files = _exports(second_client, capture_id, directory / str(capture_id))
            assert sorted(files) == sorted(kept), (attempt, capture_id)
            for name, data in files.items():
                begin, end = _span(directory / name, data)
                assert end - begin == pytest.approx(SECONDS, abs=0.005), (attempt, capture_id, name, begin, end)
        for capture_id in (stopped, second, third):
            first_client.CloseCapture(pb.CloseCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
