"""The automation server's log file: in the per-user data folder that the
environment names, and keeping up with the calls while the server runs."""

import os
import re
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2
from varnel_e2e.server import ServerProcess, program

DEADLINE = 20
# The file is flushed at least once a second; a few seconds leave room for a
# slow (sanitizer) build.
LOG_DEADLINE = 5


def _log_file(server):
    return os.path.join(server.appdata, "KavroAutomation", "crashes", "kavro_automation_server.log")


def _wait_for_log_line(server, pattern):
    deadline = time.monotonic() + LOG_DEADLINE
    text = ""
    while time.monotonic() < deadline:
        with open(_log_file(server), encoding="utf-8", errors="replace") as log:
            text = log.read()
        if pattern.search(text):
            return
        time.sleep(0.05)
    raise AssertionError(f"{pattern.pattern!r} not in the log file within {LOG_DEADLINE} s; it holds:\n{text}")


def test_each_call_reaches_the_log_file_while_the_server_runs():
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"]) as server:
        server.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
        _wait_for_log_line(server, re.compile(r"\[automation\] \[info\] .*GetAppInfo -> OK \[\d+\.\d ms\]"))

        # A later call, a refused one, appears as well.
        with pytest.raises(grpc.RpcError):
            server.stub.SetReporting(varnel_pb2.SetReportingRequest(enable_crash_reporting=True),
                                     timeout=DEADLINE)
        _wait_for_log_line(server, re.compile(r"\[automation\] \[info\] .*SetReporting -> ABORTED \("))
        assert server.process.poll() is None


# (the environment, the per-user data folder below the test's temporary
# folder); an empty variable counts as unset.
DATA_FOLDERS = [
    ({"APPDATA": "{tmp}/app", "XDG_DATA_HOME": "{tmp}/xdg", "HOME": "{tmp}/home"}, "app"),
    ({"APPDATA": "", "XDG_DATA_HOME": "{tmp}/xdg", "HOME": "{tmp}/home"}, "xdg"),
    ({"APPDATA": "", "XDG_DATA_HOME": "", "HOME": "{tmp}/home"}, "home/.local/share"),
]


@pytest.mark.parametrize("env, folder", DATA_FOLDERS, ids=["APPDATA", "XDG_DATA_HOME", "HOME"])
def test_the_log_file_is_in_the_per_user_data_folder(tmp_path, env, folder):
    env = {name: value.replace("{tmp}", str(tmp_path)) for name, value in env.items()}
    with ServerProcess(program("VARNEL_SERVER"), args=["--no-usb-scan"], env=env) as server:
        server.stub.GetAppInfo(varnel_pb2.GetAppInfoRequest(), timeout=DEADLINE)
        log = tmp_path / folder / "KavroAutomation" / "crashes" / "kavro_automation_server.log"
        assert log.is_file()
        # Nothing in the folders the rule passes over.
        assert [path.relative_to(tmp_path) for path in tmp_path.rglob("KavroAutomation")] == \
            [log.parent.parent.relative_to(tmp_path)]
