"""Saved and loaded MSO digital trigger captures export what the live ones
did: raw CSV of every channel with times from the trigger and as ISO 8601
byte for byte, the binary files with the same samples and the same times to
1e-15 s (a package holds times as seconds after the capture's start, so a
loaded time may differ from the live one in its last bits), ten captures in
one server process.

Once, a loaded digital trigger capture's zero time differed from the live
one in its last bits: its trigger row read "-0.000000000"."""

import pytest

from varnel_e2e.mso_trigger_window import PROBE_EDGE, check_saved_and_loaded, mso_server

REPEATS = 10


@pytest.fixture(scope="module")
def server():
    running = mso_server()
    yield running
    running.stop()


def test_loaded_digital_trigger_captures_export_what_the_live_ones_did(server, tmp_path):
    for rows in check_saved_and_loaded(server, PROBE_EDGE, REPEATS, tmp_path):
        # The trigger's own row.
        assert any(row.startswith("0.000000000,") for row in rows)
