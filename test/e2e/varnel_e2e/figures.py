"""Figures a run of the tests measures, kept for the one who reads the run:
each line of VARNEL_E2E_LOCK_DIR/figures.log (CTest sets the folder to the
tests' build folder; else the temporary folder) says what was measured,
its value and the test that measured it. Nothing checks them here; the
tests that measure them hold their own bounds."""

import os
import tempfile


def note(kind, value):
    directory = os.environ.get("VARNEL_E2E_LOCK_DIR") or tempfile.gettempdir()
    test = os.environ.get("PYTEST_CURRENT_TEST", "").split(" ")[0]
    # One write of one line: the tests running side by side append whole lines.
    with open(os.path.join(directory, "figures.log"), "a") as figures:
        figures.write(f"{kind} {value:.6f} {test}\n")
