"""Saved and loaded MSO analog trigger captures export what the live ones
did: raw CSV of every channel with times from the trigger and as ISO 8601
byte for byte, the binary files with the same samples and the same times to
1e-15 s (a package holds times as seconds after the capture's start, so a
loaded time may differ from the live one in its last bits), ten captures in
one server process.

Once, a loaded analog trigger capture counted its times from the capture's
start: its trigger lay before the start, which the package cannot record."""

import pytest

from varnel_e2e.mso_trigger_window import ANALOG_EDGE, check_saved_and_loaded, mso_server

REPEATS = 10


@pytest.fixture(scope="module")
def server():
    running = mso_server()
    yield running
    running.stop()


def test_loaded_analog_trigger_captures_export_what_the_live_ones_did(server, tmp_path):
    for _ in check_saved_and_loaded(server, ANALOG_EDGE, REPEATS, tmp_path):
        pass
