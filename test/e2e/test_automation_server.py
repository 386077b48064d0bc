"""The automation server program end to end: start-up, the informational
calls, statuses, the request log, analytics batches, shutdown and crashes."""

import base64
import glob
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2, varnel_pb2_grpc
from varnel_e2e.server import ServerProcess, program

VERSION = "2.4.45-insider.1"
DEADLINE = 20
SANITIZED_SHUTDOWN = DEADLINE if os.environ.get("VARNEL_E2E_SANITIZED") else None


def _wait_for(predicate, what):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def _run(args, appdata, timeout=DEADLINE):
    env = dict(os.environ, APPDATA=appdata, DISABLE_CONSOLE="1")
    return subprocess.run([program("VARNEL_SERVER"), *args], capture_output=True, text=True, env=env, timeout=timeout)


@pytest.fixture
def server():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        yield running


def test_app_info_names_the_api_the_build_and_the_process(server):
    info = server.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE).app_info
    assert (info.api_version.major, info.api_version.minor, info.api_version.patch) == (1, 2, 0)
    assert info.application_version == VERSION
    assert info.launch_pid == server.process.pid


def test_devices_list_the_simulated_ones_only_when_asked(server):
    without = server.stub.GetDevices(varnel_pb2.GetDevicesRequest(include_simulation_devices=False),
                                     timeout=DEADLINE)
    assert list(without.devices) == []
    reply = server.stub.GetDevices(varnel_pb2.GetDevicesRequest(include_simulation_devices=True),
                                   timeout=DEADLINE)
    assert [(d.device_id, d.device_type, d.is_simulation, d.HasField("mso_device_info"))
            for d in reply.devices] == [
        ("F4243", varnel_pb2.DEVICE_TYPE_KAVRO_8, True, False),
        ("F4244", varnel_pb2.DEVICE_TYPE_KAVRO_PRO_8, True, False),
        ("F4241", varnel_pb2.DEVICE_TYPE_KAVRO_PRO_16, True, False),
    ]


@pytest.mark.parametrize("request_fields, expected", [
    ({}, None),
    ({"enable_analytics": False}, None),
    ({"enable_crash_reporting": False}, None),
    # No analytics write key and endpoint are configured, no crash upload address.
    ({"enable_analytics": True},
     "1: Analytics could not be switched on: no analytics write key and https endpoint are configured."),
    ({"enable_crash_reporting": True, "enable_analytics": False},
     "1: The crash report upload setting could not be changed."),
])
def test_set_reporting_answers(server, request_fields, expected):
    request = varnel_pb2.SetReportingRequest(**request_fields)
    if expected is None:
        server.stub.SetReporting(request, timeout=DEADLINE)
        return
    with pytest.raises(grpc.RpcError) as error:
        server.stub.SetReporting(request, timeout=DEADLINE)
    assert error.value.code() == grpc.StatusCode.ABORTED
    assert error.value.details() == expected


def test_every_call_is_logged_with_its_outcome(server):
    server.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
    with pytest.raises(grpc.RpcError):
        server.stub.SetReporting(varnel_pb2.SetReportingRequest(enable_crash_reporting=True), timeout=DEADLINE)
    ok = re.compile(r"GetAppInfo -> OK \[\d+\.\d ms\]")
    refused = re.compile(r"SetReporting -> ABORTED \(1: The crash report upload setting could not be "
                         r"changed\.\) \[\d+\.\d ms\]")
    _wait_for(lambda: any(ok.search(line) for line in server.lines()), "the GetAppInfo log line")
    _wait_for(lambda: any(refused.search(line) for line in server.lines()), "the SetReporting log line")
    # At the default level the request-received line is left out.
    assert not any("--> GetAppInfo" in line for line in server.lines())


def test_request_received_lines_at_debug_level_come_before_the_outcome():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"],
                       env={"VARNEL_LOGGING": "automation=debug"}) as running:
        running.stub.GetDevices(varnel_pb2.GetDevicesRequest(), timeout=DEADLINE)

        def ordered():
            lines = running.lines()
            received = [i for i, line in enumerate(lines) if line.endswith("--> GetDevices")]
            done = [i for i, line in enumerate(lines) if "GetDevices -> OK [" in line]
            return received and done and received[0] < done[0]

        _wait_for(ordered, "the received line before the outcome line")


@pytest.mark.skipif(not os.environ.get("TSAN_OPTIONS"), reason="what ThreadSanitizer reports of a ThreadSanitizer "
                    "build")
def test_answers_of_either_thread_match_no_race_suppression(tmp_path):
    """Calls answered on the completion-queue thread (GetAppInfo) and on
    handler threads (CloseCapture of a capture that does not exist, with
    its error; SetReporting), three times each: ThreadSanitizer matches none
    of its suppressions by the time the server has shut down. Once, every
    answer from a handler thread, which gRPC orders before the queue thread
    finishes it in a way the tool does not see, was a race report
    suppressed only after its stacks were symbolized: the first took the
    queue thread half a second, every other call waiting behind it."""
    log = tmp_path / "sanitizer"
    options = os.environ["TSAN_OPTIONS"] + f":print_suppressions=1:log_path={log}"
    running = ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"], env={"TSAN_OPTIONS": options})
    with running:
        for _ in range(3):
            running.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
            with pytest.raises(grpc.RpcError) as unknown:
                running.stub.CloseCapture(varnel_pb2.CloseCaptureRequest(capture_id=123456), timeout=DEADLINE)
            assert unknown.value.details() == "10: Unknown capture id 123456."
            running.stub.SetReporting(varnel_pb2.SetReportingRequest(enable_analytics=False),
                                      timeout=DEADLINE)
    assert running.process.returncode == 0
    # The tool writes to the log only what it has to say.
    written = {path.name: path.read_text() for path in tmp_path.glob("sanitizer*")}
    assert written == {}, written


def test_sigterm_shuts_down_with_exit_code_zero(server):
    server.process.send_signal(signal.SIGTERM)
    # The deadline stands for a hang; how fast the exit is depends on the
    # machine and the build (sanitizer builds take seconds).
    assert server.process.wait(timeout=DEADLINE) == 0
    _wait_for(lambda: "Shutting down." in server.lines(), "the shutdown line")


def test_port_zero_listens_on_a_chosen_port_and_prints_it():
    with tempfile.TemporaryDirectory() as appdata:
        env = dict(os.environ, APPDATA=appdata, DISABLE_CONSOLE="1")
        process = subprocess.Popen([program("VARNEL_SERVER"), "--no-usb-scan", "-p", "0"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env, text=True)
        try:
            # Read through a pipe: the line must arrive without waiting for exit.
            line = process.stdout.readline()
            match = re.fullmatch(r"Automation server listening on 127\.0\.0\.1:(\d+)\n", line)
            assert match, line
            assert int(match.group(1)) != 0
            # The port named is the one it listens on.
            with grpc.insecure_channel(f"127.0.0.1:{match.group(1)}") as channel:
                info = varnel_pb2_grpc.ManagerStub(channel).GetAppInfo(varnel_pb2.GetAppInfoRequest(),
                                                                       timeout=DEADLINE).app_info
            assert info.launch_pid == process.pid
        finally:
            process.send_signal(signal.SIGINT)
            assert process.wait(timeout=DEADLINE) == 0


def test_a_second_server_on_a_port_in_use_fails_to_start(server):
    with tempfile.TemporaryDirectory() as appdata:
        result = _run(["--no-usb-scan", "--port", str(server.port)], appdata)
    assert result.returncode == 1
    assert f"Error: Failed to start automation server on 127.0.0.1:{server.port}." in result.stderr
    server.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)


def test_command_line_help_version_and_bad_ports_start_nothing():
    with tempfile.TemporaryDirectory() as appdata:
        help_result = _run(["--help"], appdata)
        assert help_result.returncode == 0
        assert "Automation server port. 0 picks a free port, which the listening line names." in help_result.stdout
        assert help_result.stdout.endswith(
            "\nThe log file, crash reports and calibration cache are kept in KavroAutomation below the\n"
            "per-user data folder: $APPDATA when set, else $XDG_DATA_HOME, else $HOME/.local/share.\n")
        # The defaults a client connects to, beside their options.
        assert re.search(r"--port UINT=10430\s", help_result.stdout), help_result.stdout
        assert re.search(r"--host TEXT=127\.0\.0\.1\s", help_result.stdout), help_result.stdout
        assert "--crash-on-start" not in help_result.stdout
        version = _run(["--version"], appdata)
        assert (version.returncode, version.stdout.strip()) == (0, VERSION)
        for port in ["70000", "-1", "x"]:
            bad = _run(["--port", port], appdata)
            assert bad.returncode != 0, port
            assert "listening" not in bad.stdout
        assert os.listdir(appdata) == []


def test_crash_on_start_leaves_a_report():
    with tempfile.TemporaryDirectory() as appdata:
        result = _run(["--no-usb-scan", "--crash-on-start"], appdata)
        assert result.returncode == -signal.SIGSEGV
        assert "listening" not in result.stdout
        reports = glob.glob(os.path.join(appdata, "KavroAutomation", "crashes", "crash-*.txt"))
        assert len(reports) == 1
        with open(reports[0]) as report:
            text = report.read()
        for expected in ["signal: 11 (SIGSEGV)", f"version: {VERSION}", "commitId: 407561e05287",
                         "productionBuild: false", "kavro_automation_server.log", "stack trace:\n"]:
            assert expected in text
        with open(os.path.join(appdata, "KavroAutomation", "crashes", "kavro_automation_server.log")) as log:
            assert "Crashing on request." in log.read()


class _BatchHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.received.append((self.path, self.headers.get("Authorization"), json.loads(body)))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def batch_receiver():
    receiver = http.server.HTTPServer(("127.0.0.1", 0), _BatchHandler)
    receiver.received = []
    thread = threading.Thread(target=receiver.serve_forever, daemon=True)
    thread.start()
    receiver.env = {"VARNEL_ANALYTICS_ENDPOINT": f"http://127.0.0.1:{receiver.server_port}/v1/batch",
                    "VARNEL_ANALYTICS_WRITE_KEY": "testkey"}
    receiver.events = lambda name: [e for _, _, b in list(receiver.received) for e in b["batch"]
                                    if e["event"] == name]
    yield receiver
    receiver.shutdown()
    receiver.server_close()


def test_usage_events_reach_a_configured_loopback_endpoint(batch_receiver):
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan", "--report-analytics"],
                       env=batch_receiver.env) as running:
        running.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
        info = _wait_for(lambda: batch_receiver.events("automation::GetAppInfo"), "the GetAppInfo event")
        with pytest.raises(grpc.RpcError):
            running.stub.StopCapture(varnel_pb2.StopCaptureRequest(), timeout=DEADLINE)
        events = _wait_for(lambda: batch_receiver.events("automation::StopCapture"), "the StopCapture event")
    for path, authorization, _ in batch_receiver.received:
        assert path == "/v1/batch"
        assert authorization == "Basic " + base64.b64encode(b"testkey:").decode()
    assert info[0]["properties"]["isError"] == 0
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", info[0]["anonymousId"])
    event = events[0]
    assert event["type"] == "track"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", event["timestamp"])
    assert event["context"]["app"] == {"name": "kavro_automation_server", "version": VERSION}
    properties = event["properties"]
    assert properties["isError"] == 1
    assert properties["errorCode"] == 10
    assert properties["errorMessage"] == "Unknown capture id 0."
    assert properties["version"] == VERSION
    assert properties["productionBuild"] == 0
    assert isinstance(properties["durationMs"], int)


def test_calls_made_while_reporting_is_off_are_never_sent(batch_receiver):
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"], env=batch_receiver.env) as running:
        running.stub.GetDevices(varnel_pb2.GetDevicesRequest(include_simulation_devices=True), timeout=DEADLINE)
        running.stub.SetReporting(varnel_pb2.SetReportingRequest(enable_analytics=True), timeout=DEADLINE)
        running.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
        _wait_for(lambda: batch_receiver.events("automation::GetAppInfo"), "the first GetAppInfo event")
        switch = _wait_for(lambda: batch_receiver.events("automation::SetReporting"), "the SetReporting event")

        running.stub.SetReporting(varnel_pb2.SetReportingRequest(enable_analytics=False), timeout=DEADLINE)
        running.stub.GetDevices(varnel_pb2.GetDevicesRequest(include_simulation_devices=True), timeout=DEADLINE)
        running.stub.SetReporting(varnel_pb2.SetReportingRequest(enable_analytics=True), timeout=DEADLINE)
        running.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
        _wait_for(lambda: len(batch_receiver.events("automation::GetAppInfo")) == 2, "the second GetAppInfo event")
    # Batches leave in call order: anything recorded while off would have come first.
    assert batch_receiver.events("automation::GetDevices") == []
    assert len(batch_receiver.events("automation::SetReporting")) == 2
    properties = switch[0]["properties"]
    assert (properties["setAnalytics"], properties["enableAnalytics"], properties["setCrashReporting"]) == (1, 1, 0)
    assert "enableCrashReporting" not in properties


def test_a_non_loopback_host_is_warned_about():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan", "--host", "0.0.0.0"]) as running:
        assert any(line.startswith("Automation server listening on 0.0.0.0:") for line in running.lines())
        _wait_for(lambda: any("not a loopback address" in line and "any peer that can reach the port" in line
                              for line in running.lines()), "the exposure warning")
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as running:
        running.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
        assert not any("not a loopback address" in line for line in running.lines())


def test_shutdown_does_not_wait_for_an_analytics_endpoint_that_never_answers():
    # Accepts connections and never answers them.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        env = {"VARNEL_ANALYTICS_ENDPOINT": f"http://127.0.0.1:{silent.getsockname()[1]}/v1/batch",
               "VARNEL_ANALYTICS_WRITE_KEY": "testkey"}
        running = ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan", "--report-analytics"], env=env)
        running.start()
        try:
            running.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
            _wait_for(lambda: _accepts(silent), "the batch connection")
            # The client hangs up first: this test measures what analytics
            # adds to the shutdown.
            running.channel.close()
            running.channel = None
            running.process.send_signal(signal.SIGTERM)
            # One flush of at most 1 s, then the transfer in progress is
            # abandoned rather than waited for: the exit comes before the
            # transfer's own 10-s time-out. A sanitizer build alone takes 4-9 s
            # to shut down on a busy machine, so there only the clean exit is
            # checked.
            assert running.process.wait(timeout=SANITIZED_SHUTDOWN or 8) == 0
        finally:
            running.stop()


def _accepts(listener):
    listener.settimeout(0.05)
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        return False
    _held.append(connection)
    return True


_held = []


class _ReportHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.received.append(body.decode())
        self.send_response(self.server.statuses.pop(0) if self.server.statuses else 200)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def report_receiver():
    receiver = http.server.HTTPServer(("127.0.0.1", 0), _ReportHandler)
    receiver.received = []
    receiver.statuses = []
    thread = threading.Thread(target=receiver.serve_forever, daemon=True)
    thread.start()
    receiver.url = f"http://127.0.0.1:{receiver.server_port}/reports"
    yield receiver
    receiver.shutdown()
    receiver.server_close()


def _upload_pass(appdata, env, args):
    """Starts the server and stops it once its crash report upload pass has logged its result."""
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan", *args],
                       env=dict(env, APPDATA=appdata)) as running:
        return _wait_for(lambda: next((line for line in running.lines() if "Crash report upload pass" in line),
                                      None), "the upload pass")


def _crash(appdata, args):
    crashed = _run(["--no-usb-scan", "--crash-on-start", *args], appdata)
    assert crashed.returncode == -signal.SIGSEGV
    [report] = glob.glob(os.path.join(appdata, "KavroAutomation", "crashes", "crash-*.txt"))
    with open(report) as file:
        return report, file.read()


def test_crash_reports_upload_once_each_and_a_refused_upload_stays_pending(report_receiver):
    env = {"VARNEL_CRASH_UPLOAD_URL": report_receiver.url}
    with tempfile.TemporaryDirectory() as appdata:
        report, content = _crash(appdata, ["--report-crashes"])
        report_receiver.statuses = [500]
        assert "0 uploaded, 1 pending" in _upload_pass(appdata, env, ["--report-crashes"])
        assert os.path.exists(report)
        assert "1 uploaded, 0 pending" in _upload_pass(appdata, env, ["--report-crashes"])
        assert "0 uploaded, 0 pending" in _upload_pass(appdata, env, ["--report-crashes"])
        assert report_receiver.received == [content, content]
        uploaded = os.path.join(os.path.dirname(report), "uploaded", os.path.basename(report))
        assert (os.path.exists(uploaded), os.path.exists(report)) == (True, False)


def test_crash_reports_stay_local_while_uploads_are_off(report_receiver):
    env = {"VARNEL_CRASH_UPLOAD_URL": report_receiver.url}
    with tempfile.TemporaryDirectory() as appdata:
        report, _ = _crash(appdata, [])
        assert "skipped: uploads are off" in _upload_pass(appdata, env, [])
        assert report_receiver.received == []
        assert os.path.exists(report)


def test_start_up_removes_only_the_leftovers_of_ended_servers(tmp_path):
    temporary = tmp_path / "tmp"
    runtime = tmp_path / "run"
    temporary.mkdir()
    runtime.mkdir(mode=0o700)
    ended = subprocess.Popen(["true"])
    ended.wait()
    dead, alive = ended.pid, os.getpid()
    for name in (f"varnel_capture_{dead}_aaaaaa", f"varnel_capture_{alive}_bbbbbb", "varnel_capture_cccccc"):
        (temporary / name).mkdir()
        (temporary / name / "digital-0.bin").write_bytes(b"x" * 1000)
    (temporary / f"varnel_capture_{dead}_file").write_text("not a folder")

    def bound(name, listen):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(str(runtime / name))
        if listen:
            sock.listen(1)
        return sock

    abandoned = bound("VarnelAnalyzer-1", listen=False)
    abandoned.close()
    other = bound("SomethingElse-1", listen=False)
    other.close()
    listening = bound("VarnelAnalyzer-2", listen=True)
    (runtime / "VarnelAnalyzer-3").write_text("a user's file")
    try:
        with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"],
                           env={"TMPDIR": str(temporary), "XDG_RUNTIME_DIR": str(runtime)}):
            left = set(os.listdir(temporary))
            assert f"varnel_capture_{dead}_aaaaaa" not in left
            assert {f"varnel_capture_{alive}_bbbbbb", "varnel_capture_cccccc", f"varnel_capture_{dead}_file"} <= left
            left = set(os.listdir(runtime))
            assert "VarnelAnalyzer-1" not in left
            assert {"SomethingElse-1", "VarnelAnalyzer-2", "VarnelAnalyzer-3"} <= left
    finally:
        listening.close()
