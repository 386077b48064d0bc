"""Saved and loaded MSO trigger captures export what the live ones did, byte
for byte: raw CSV of every channel with times from the trigger, ISO 8601 CSV
and the binary files, ten analog and ten digital trigger captures, each kind
in one server process.

Once, a loaded analog trigger capture counted its times from the capture's
start: its trigger lay before the start, which the package cannot record.
Once, a loaded digital trigger capture's zero time differed from the live
one in its last bits: its trigger row read "-0.000000000", and the times in
its binary files differed from the live ones by up to 4e-18 s."""

from varnel_e2e.mso import ANALOG_EDGE, PROBE_EDGE, check_saved_and_loaded
from varnel_e2e.mso import server  # noqa: F401 (the file's server fixture)

REPEATS = 10


def test_loaded_analog_trigger_captures_export_what_the_live_ones_did(server, tmp_path):
    for _ in check_saved_and_loaded(server, ANALOG_EDGE, REPEATS, tmp_path):
        pass


def test_loaded_digital_trigger_captures_export_what_the_live_ones_did(server, tmp_path):
    for rows in check_saved_and_loaded(server, PROBE_EDGE, REPEATS, tmp_path):
        # The trigger's own row.
        assert any(row.startswith("0.000000000,") for row in rows)
