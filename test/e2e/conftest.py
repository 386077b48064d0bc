import pytest

from varnel_e2e.load import every_core_busy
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
    then competes for every core, as on a loaded CI machine. Tests that run
    side by side share the spinners (see varnel_e2e.load)."""
    with every_core_busy():
        yield
