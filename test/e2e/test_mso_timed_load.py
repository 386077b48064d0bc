"""Timed MSO captures under load, on the test server's simulated MSO
"F424C": with every core busy, eight clients calling GetDevices and one
asking for the capturing device (refused as in use), each 0.02 s capture
ends by itself and every channel exports its 0.02 s.

Once, a simulation step delivered the first messages of a configuration
(its streams' starts among them) before the capture had learnt the
configuration's id: they were dropped without a word, every later message
of the stream was dropped as arriving before its start, and the capture ran
until its buffer filled."""

import os
import threading

import grpc
from varnel.grpc import varnel_pb2 as pb
from varnel_e2e.exports import digital_chunks_of, waveforms_of
from varnel_e2e.mso import DEADLINE, MSO, SANITIZED, SLACK, close, mso_configuration
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

# Fewer in the sanitizer builds, which take seconds a capture under load;
# 900 in a row passed by hand.
CAPTURES = 8 if SANITIZED else 40
DURATION = 0.02
CLIENTS = 8


def callers(server, stop, failures):
    """The other clients: GetDevices in a loop, and a start on the busy
    device, which is refused as in use."""
    def list_devices():
        while not stop.is_set():
            try:
                server.stub.GetDevices(pb.GetDevicesRequest(include_simulation_devices=True), timeout=DEADLINE)
            except grpc.RpcError as error:
                failures.append(error)

    def start_again():
        while not stop.wait(0.05):
            try:
                capture_id = server.stub.StartCapture(pb.StartCaptureRequest(
                    device_id=MSO, mso_device_configuration=mso_configuration(),
                    capture_configuration=timed()), timeout=DEADLINE).capture_info.capture_id
            except grpc.RpcError as error:
                if error.code() != grpc.StatusCode.ABORTED:
                    failures.append(error)
                continue
            # Between two captures of the test the device can be free.
            server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
            close(server, capture_id)

    threads = [threading.Thread(target=list_devices) for _ in range(CLIENTS)]
    threads.append(threading.Thread(target=start_again))
    for thread in threads:
        thread.start()
    return threads


def timed():
    return pb.CaptureConfiguration(timed_capture_mode=pb.TimedCaptureMode(duration_seconds=DURATION))


def start_when_free(server):
    """The test's own start: the other client's capture may hold the device."""
    while True:
        try:
            return server.stub.StartCapture(pb.StartCaptureRequest(
                device_id=MSO, mso_device_configuration=mso_configuration(), capture_configuration=timed()),
                timeout=DEADLINE).capture_info.capture_id
        except grpc.RpcError as error:
            if error.code() != grpc.StatusCode.ABORTED:
                raise


def check_every_channel(server, capture_id, target):
    server.stub.ExportRawDataBinary(pb.ExportRawDataBinaryRequest(
        capture_id=capture_id, directory=str(target), analog_downsample_ratio=1, mso_channels=pb.MsoChannels()),
        timeout=DEADLINE)
    names = sorted(os.listdir(target))
    assert names == sorted(["analog_0.bin", "analog_2.bin", "digital_0.bin"] +
                           [f"digital_1_{c}.bin" for c in range(4)])
    for name in names:
        data = (target / name).read_bytes()
        (target / name).unlink()
        if name.startswith("analog"):
            assert waveforms_of(data, most=0), name
        else:
            chunks = digital_chunks_of(data)
            assert chunks, name
            assert chunks[-1][3] - chunks[0][2] >= DURATION - SLACK, (name, [chunk[2:4] for chunk in chunks])


def test_timed_captures_end_and_hold_every_channel_under_load(server, busy_cores, tmp_path):
    stop = threading.Event()
    failures = []
    threads = callers(server, stop, failures)
    try:
        for attempt in range(CAPTURES):
            capture_id = start_when_free(server)
            try:
                # Ends by itself within its duration and a bounded delay.
                server.stub.WaitCapture(pb.WaitCaptureRequest(capture_id=capture_id), timeout=DEADLINE)
                check_every_channel(server, capture_id, tmp_path / str(attempt))
            finally:
                close(server, capture_id)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert not failures
