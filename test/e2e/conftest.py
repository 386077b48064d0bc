import os

import pytest

from varnel_e2e.server import ServerProcess


def _program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set: run the tests through CTest")
    return path


@pytest.fixture
def skeleton_server():
    with ServerProcess(_program("VARNEL_SKELETON_SERVER")) as server:
        yield server


@pytest.fixture
def roundtrip_program():
    return _program("VARNEL_PROTO_ROUNDTRIP")
