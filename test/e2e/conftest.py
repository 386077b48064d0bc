import os
import subprocess
import sys

import pytest

from varnel_e2e.server import ServerProcess, program


@pytest.fixture
def skeleton_server():
    with ServerProcess(program("VARNEL_SKELETON_SERVER")) as server:
        yield server


@pytest.fixture
def roundtrip_program():
    return program("VARNEL_PROTO_ROUNDTRIP")


@pytest.fixture
def busy_cores():
    """A process spinning on every core for the length of a test: the server
    then competes for every core, as on a loaded CI machine."""
    cores = len(os.sched_getaffinity(0))
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(cores)]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()
