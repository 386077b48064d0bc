"""Keeps every core busy while a test asks for it, as on a loaded CI machine.

CTest runs the end-to-end files side by side, and several may ask for busy
cores at once. They share one set of spinners, one per core: a set per test
would leave each server a fraction of what it has next to one set, and
starve the tests running beside them into their deadlines. Waiting for
another test's busy spell to end would instead add that spell to the
waiting test's time.

The sharing goes through lock files in VARNEL_E2E_LOCK_DIR (CTest sets it
to the build folder of the tests; else the temporary folder):
- every test that wants busy cores holds a shared lock on HOLDERS for the
  length of its spell;
- one supervisor process, started by the first of them, runs the spinners
  and holds the lock on SUPERVISOR for its life. Once it can lock HOLDERS
  exclusively, no test wants busy cores any more (and none can start to
  want them while it holds that lock): it stops its spinners and ends.
A test killed in its spell lets go of its locks with its process; spinners
whose supervisor was killed end by themselves after SPIN_SECONDS.
"""

import contextlib
import fcntl
import os
import select
import subprocess
import sys
import tempfile
import time

HOLDERS = "varnel-e2e-busy-cores.holders"
SUPERVISOR = "varnel-e2e-busy-cores.supervisor"
# The most a spinner runs when nothing stops it: CTest's limit of a test.
SPIN_SECONDS = 600
DEADLINE_SECONDS = 60
READY = "spinning"


def _lock_directory():
    return os.environ.get("VARNEL_E2E_LOCK_DIR") or tempfile.gettempdir()


def _try_lock(file, mode):
    try:
        fcntl.flock(file, mode | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def _start_supervisor(directory, supervisor_lock):
    """Starts a supervisor that takes over `supervisor_lock` (held by this
    process) and returns once its spinners run."""
    cores = len(os.sched_getaffinity(0))
    # The program forks the supervisor off and ends, so that no test process
    # is its parent. Its output goes to pipes of its own: it outlives the
    # test, and CTest waits for every holder of a test's output to let go.
    starter = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), directory, str(cores), str(supervisor_lock.fileno())],
        pass_fds=[supervisor_lock.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([starter.stdout], [], [], DEADLINE_SECONDS)
        if not ready or starter.stdout.readline().strip() != READY:
            starter.kill()
            raise RuntimeError("the spinners did not start: " + starter.stderr.read())
        starter.wait(timeout=DEADLINE_SECONDS)
    finally:
        starter.stdout.close()
        starter.stderr.close()


@contextlib.contextmanager
def every_core_busy():
    """A process spinning on every core this process may run on, for the
    length of the block, shared with the other tests that ask for it at the
    same time: a server then competes for every core."""
    directory = _lock_directory()
    with open(os.path.join(directory, HOLDERS), "a") as holders:
        # Refused only while a supervisor that found no holders ends.
        deadline = time.monotonic() + DEADLINE_SECONDS
        while not _try_lock(holders, fcntl.LOCK_SH):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the busy-cores supervisor did not end within {DEADLINE_SECONDS} s")
            time.sleep(0.01)
        with open(os.path.join(directory, SUPERVISOR), "a") as supervisor_lock:
            # Locked by a running supervisor; else this test starts one,
            # which inherits the lock.
            if _try_lock(supervisor_lock, fcntl.LOCK_EX):
                _start_supervisor(directory, supervisor_lock)
        yield


def _core_times(cores):
    """{core: (busy, total)} jiffies of `cores` from /proc/stat."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cores:
                values = [int(field) for field in fields]
                idle = values[3] + values[4]  # idle and iowait
                times[int(name[3:])] = (sum(values) - idle, sum(values))
    return times


# A block counts as run on an idle machine when the test's cores stood idle
# at least this share of its time (beside the test and its server, other
# tests or programs ran on them less than half the time).
IDLE_SHARE = 0.5


class IdleShare:
    """The share of the time the cores of this process's affinity stood
    idle over a block (`with IdleShare() as idle: ...; idle.share`): what
    else ran on them beside the test and its server, the test's own work
    included."""

    def __enter__(self):
        self._cores = os.sched_getaffinity(0)
        self._before = _core_times(self._cores)
        self.share = None
        return self

    def __exit__(self, *exception):
        after = _core_times(self._cores)
        busy = sum(after[c][0] - self._before[c][0] for c in after)
        total = sum(after[c][1] - self._before[c][1] for c in after)
        self.share = 1.0 - busy / total if total > 0 else 1.0
        return False


def _supervise(directory, cores, supervisor_fd):
    """Runs `cores` spinners until no test holds HOLDERS; holds the inherited
    lock on SUPERVISOR until its spinners are stopped. Reports READY on its
    output once they run, and lets go of its output then."""
    if os.fork() != 0:
        os._exit(0)
    loop = f"import time\nend = time.monotonic() + {SPIN_SECONDS}\nwhile time.monotonic() < end:\n    pass\n"
    spinners = [subprocess.Popen([sys.executable, "-c", loop], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL) for _ in range(cores)]
    print(READY, flush=True)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    with open(os.path.join(directory, HOLDERS), "a") as holders:
        while not _try_lock(holders, fcntl.LOCK_EX):
            time.sleep(0.05)
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()
        os.close(supervisor_fd)


if __name__ == "__main__":
    _supervise(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
