"""The build the tests run against, and what it does to their time bounds.

CTest sets VARNEL_E2E_SANITIZED to the sanitizer a build was configured
with ("address" or "thread"), and leaves it unset for the plain build.

A bound on time that the documents give is the plain build's. A sanitizer
build does the same work with every memory access checked, so every such
bound there is the plain bound times one factor for its sanitizer, taken
from `in_this_build` and from nowhere else:
- AddressSanitizer checks each access against its shadow and holds freed
  blocks back: the server runs up to about twice as slowly.
- ThreadSanitizer records every access for its race detection, which slows
  the work several times; a stop's last step, which waits for the
  simulation step in progress, and the other waits these bounds measure
  spend most of their time waiting, not computing, and stay within twice
  the plain bound (a loaded suite's worst stop took 1.08 s of its 1 s).
"""

import os

SANITIZER = os.environ.get("VARNEL_E2E_SANITIZED", "")
SANITIZED = bool(SANITIZER)
SLOWDOWN = {"": 1.0, "address": 2.0, "thread": 2.0}[SANITIZER]


def in_this_build(seconds):
    """The plain build's time bound `seconds` in the build the tests run
    against."""
    return seconds * SLOWDOWN
