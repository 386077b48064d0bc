"""Starts a server program on a free loopback port and stops it again."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import grpc
import pytest

from varnel.grpc import varnel_pb2_grpc

LISTENING = re.compile(r"Automation server listening on ([^:\s]+):(\d+)")
START_DEADLINE_SECONDS = 60
STOP_DEADLINE_SECONDS = 15


def program(variable):
    """The server program named by the environment variable `variable`, which
    CTest sets; the test is skipped when it is not set."""
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set: run the tests through CTest")
    return path


def vm_rss_megabytes(server):
    """The server's resident memory (VmRSS), in MB."""
    with open(f"/proc/{server.process.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def free_port():
    """A loopback port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class ServerProcess:
    """One server program with its own temporary APPDATA folder.

    Use as a context manager; `channel` and `stub` talk to it once it listens.
    The program's output is kept in `output` (lines) for assertions. It runs
    in `cwd`, else in the test's working directory, and through the command
    `prefix` when one is given (e.g. taskset), which must exec the program.
    """

    def __init__(self, program, args=(), env=None, cwd=None, prefix=()):
        if not program or not os.path.exists(program):
            raise RuntimeError(f"server program not found: {program!r}")
        self.program = program
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.cwd = cwd
        self.prefix = list(prefix)
        self.appdata = None
        self.process = None
        self.port = None
        self.output = []
        self._output_lock = threading.Lock()
        self._listening = threading.Event()
        self.channel = None
        self.stub = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.appdata = tempfile.mkdtemp(prefix="varnel-e2e-")
        env = dict(os.environ)
        env["APPDATA"] = self.appdata
        env.setdefault("DISABLE_CONSOLE", "")
        env.update(self.extra_env)
        for attempt in range(3):
            port = free_port()
            self._listening.clear()
            self.output = []
            self.process = subprocess.Popen(
                [*self.prefix, self.program, "--port", str(port), *self.args],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                env=env,
                cwd=self.cwd,
                text=True,
            )
            threading.Thread(target=self._pump, daemon=True).start()
            if self._wait_listening():
                self.channel = grpc.insecure_channel(f"127.0.0.1:{self.port}")
                grpc.channel_ready_future(self.channel).result(timeout=START_DEADLINE_SECONDS)
                self.stub = varnel_pb2_grpc.ManagerStub(self.channel)
                return
            self._kill()
        raise RuntimeError("server did not start:\n" + "\n".join(self.output))

    def _pump(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            with self._output_lock:
                self.output.append(line)
            match = LISTENING.search(line)
            if match:
                self.port = int(match.group(2))
                self._listening.set()

    def _wait_listening(self):
        deadline = time.monotonic() + START_DEADLINE_SECONDS
        while time.monotonic() < deadline:
            if self._listening.wait(timeout=0.05):
                return True
            if self.process.poll() is not None:
                return False
        return False

    def _kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=STOP_DEADLINE_SECONDS)

    def stop(self):
        """Stops the server with SIGINT; returns its exit code."""
        if self.channel is not None:
            self.channel.close()
            self.channel = None
        code = None
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGINT)
                try:
                    self.process.wait(timeout=STOP_DEADLINE_SECONDS)
                except subprocess.TimeoutExpired:
                    self._kill()
            else:
                self._report_early_end()
            code = self.process.returncode
        if self.appdata:
            shutil.rmtree(self.appdata, ignore_errors=True)
            self.appdata = None
        return code

    def _report_early_end(self):
        """A program that ended before it was stopped prints (for the test's
        captured output) its last lines and the crash reports it wrote, which
        go with its APPDATA folder."""
        print(f"{self.program} ended by itself with exit code {self.process.returncode}; its last lines:")
        print("\n".join(self.lines()[-200:]))
        crashes = os.path.join(self.appdata or "", "KavroAutomation", "crashes")
        for name in sorted(os.listdir(crashes)) if os.path.isdir(crashes) else []:
            if not name.endswith(".log"):
                with open(os.path.join(crashes, name), errors="replace") as report:
                    print(f"--- {name}\n{report.read()}")

    def lines(self):
        with self._output_lock:
            return list(self.output)

    def lines_through_answer(self, said, method, timeout=60):
        """The lines from line `said` on, up to the server's line on the
        outcome of a `method` call at least ("StopCapture -> OK", or its
        error): the reader of the server's output may still be behind when
        the call has answered (a loaded machine), and what the server logs
        while it handles the call comes before that line."""
        answered = re.compile(rf"\b{re.escape(method)} -> ")
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()[said:]
            if any(answered.search(line) for line in lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.01)
