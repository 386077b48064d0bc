"""Cases for varnel.data.timing, run inside the embedded interpreter.

run() returns one line per failing case; an empty list means every case held.
Texts the module itself produces are compared exactly; texts the interpreter
produces are checked by exception type only (message None).
"""

import copy
import datetime as dt
import pickle

from varnel.data.timing import VarnelTime, VarnelTimeDelta, VarnelTimeInterval, _try_float

UTC = dt.timezone.utc
BASE = dt.datetime(2024, 1, 1, tzinfo=UTC)
PICKLE = "self._inner cannot be converted to a Python object for pickling"
ARG = "Argument 'other' has incorrect type (expected varnel.data.timing.{}, got {})"
EDGE = 0.001  # picoseconds: exactly 1e-15 s once carried as milliseconds


class SubTime(VarnelTime):
    pass


def t(**kw):
    return VarnelTime(BASE, **kw)


def d(*args, **kw):
    return VarnelTimeDelta(*args, **kw)


CASES = [
    # Construction and argument errors.
    ("time two positionals", lambda: VarnelTime(BASE, 5),
     (TypeError, "__init__() takes exactly 1 positional argument (2 given)")),
    ("time keyword datetime", lambda: str(VarnelTime(datetime=BASE, millisecond=5)),
     "2024-01-01T00:00:00.005000000000Z"),
    ("delta two positionals", lambda: d(1, 2),
     (TypeError, "__init__() takes at most 1 positional argument (2 given)")),
    ("interval one argument", lambda: VarnelTimeInterval(t()),
     (TypeError, "__init__() takes exactly 2 positional arguments (1 given)")),
    ("unexpected keyword", lambda: d(hour=1),
     (TypeError, "__init__() got an unexpected keyword argument 'hour'")),
    ("repeated keyword", lambda: d(1, second=2),
     (TypeError, "__init__() got multiple values for keyword argument 'second'")),
    ("string second", lambda: d("1"),
     (TypeError, "a float or float-convertible type was expected")),
    ("string context suppressed", lambda: _try_float("1"),
     (TypeError, "a float or float-convertible type was expected")),
    ("1.5 seconds", lambda: (float(d(1.5)), repr(d(1.5))),
     (1.5, "VarnelTimeDelta(second=1, millisecond=500.0)")),
    ("negative millisecond", lambda: repr(d(millisecond=-1.25)),
     "VarnelTimeDelta(second=-1, millisecond=998.75)"),
    ("microseconds", lambda: repr(d(microsecond=1500)),
     "VarnelTimeDelta(second=0, millisecond=1.5)"),
    ("bool second", lambda: d(True) == d(1), True),
    # Text forms.
    ("str to the picosecond", lambda: str(t(millisecond=1, picosecond=1)),
     "2024-01-01T00:00:00.001000000001Z"),
    ("picosecond difference", lambda: repr(t(picosecond=1) - t()),
     "VarnelTimeDelta(second=0, millisecond=1e-09)"),
    ("time repr", lambda: repr(t(millisecond=2.5)),
     "VarnelTime(datetime.datetime(2024, 1, 1, 0, 0, tzinfo=datetime.timezone.utc), "
     "millisecond=2.5)"),
    ("as_datetime", lambda: t(microsecond=7).as_datetime(), BASE.replace(microsecond=7)),
    # Tolerances: times compare within 1e-15 s, durations with strict edges.
    ("times 1e-16 s apart", lambda: t() == t() + d(picosecond=0.0001), True),
    ("durations 1e-13 ms apart", lambda: d(millisecond=1) == d(millisecond=1 + 1e-13), True),
    ("times 1e-15 s apart", lambda: (t(picosecond=EDGE) <= t(), t() >= t(picosecond=EDGE),
                                      t(picosecond=EDGE) == t()), (True, True, True)),
    ("durations 1e-15 s apart", lambda: (d(picosecond=EDGE) <= d(), d() >= d(picosecond=EDGE),
                                         d(picosecond=EDGE) == d()), (False, False, True)),
    ("times 1e-9 s apart", lambda: (t(picosecond=1000) <= t(), t() < t(picosecond=1000)),
     (False, True)),
    ("durations ordering", lambda: (d(1) < d(2), d(2) > d(1), d(1) != d(2)), (True, True, True)),
    # Operand types.
    ("time equals int", lambda: (t() == 5, t() != 5), (False, True)),
    ("time less than int", lambda: t() < 5, (TypeError, ARG.format("VarnelTime", "int"))),
    ("time never equals duration", lambda: t() == d(), False),
    ("d + t", lambda: d() + t(), (TypeError, ARG.format("VarnelTimeDelta", "varnel.data.timing.VarnelTime"))),
    ("t + u", lambda: t() + t(),
     (TypeError, ARG.format("VarnelTimeDelta", "varnel.data.timing.VarnelTime"))),
    ("t - 5", lambda: t() - 5,
     (TypeError, "expected either VarnelTime or VarnelTimeDelta in subtraction operation")),
    ("5 - t", lambda: 5 - t(), (TypeError, None)),
    ("2 * d", lambda: 2 * d(1), (TypeError, None)),
    ("d * string", lambda: d(1) * "x", (TypeError, None)),
    # Arithmetic.
    ("t - d is a time", lambda: type(t() - d(1)) is VarnelTime and t() - d(1) + d(1) == t(), True),
    ("d / duration", lambda: d(3) / d(2) == d(3) / 2.0, True),
    ("d * True", lambda: d(3) * True == d(3), True),
    ("d * 0.5", lambda: repr(d(3) * 0.5), "VarnelTimeDelta(second=1, millisecond=500.0)"),
    ("subclass operand", lambda: type(SubTime(BASE) + d(1)) is VarnelTime, True),
    # Intervals.
    ("interval begin cached", lambda: (lambda i: (i.begin is i.begin, i.begin == t()))(
        VarnelTimeInterval(t(), t())), (True, True)),
    ("interval copy of argument", lambda: (lambda b: VarnelTimeInterval(b, b).begin is b)(t()),
     False),
    ("interval reversed", lambda: VarnelTimeInterval(t(millisecond=5), t()).end == t(), True),
    ("interval None end", lambda: VarnelTimeInterval(t(), None),
     (TypeError, "Argument 'end' has incorrect type (expected varnel.data.timing.VarnelTime, "
      "got NoneType)")),
    # Hashing, pickling and truth.
    ("hash time", lambda: hash(t()), (TypeError, None)),
    ("hash duration", lambda: hash(d()), (TypeError, None)),
    ("pickle time", lambda: pickle.dumps(t()), (TypeError, PICKLE)),
    ("copy duration", lambda: copy.copy(d(1)), (TypeError, PICKLE)),
    ("deepcopy interval", lambda: copy.deepcopy(VarnelTimeInterval(t(), t())), (TypeError, PICKLE)),
    ("zero duration is true", lambda: bool(d()), True),
    # Values that could not become finite 64-bit milliseconds are refused.
    ("infinite second", lambda: d(float("inf")), (OverflowError, None)),
    ("nan millisecond", lambda: d(millisecond=float("nan")), (ValueError, None)),
    ("nan picosecond", lambda: d(picosecond=float("nan")), (ValueError, None)),
    ("infinite microsecond", lambda: d(microsecond=float("inf")), (ValueError, None)),
    ("second beyond 64 bits", lambda: d(1e17), (OverflowError, None)),
    ("divide by zero", lambda: d(1) / 0, (ZeroDivisionError, None)),
    ("multiply by nan", lambda: d(1) * float("nan"), (ValueError, None)),
    ("multiply by inf", lambda: d(1) * float("inf"), (ValueError, None)),
    ("multiply beyond 64 bits", lambda: d(1e15) * 1e6, (OverflowError, None)),
    ("sum beyond 64 bits", lambda: d(9e15) + d(9e15), (OverflowError, None)),
]


def run():
    failures = []
    for name, action, expected in CASES:
        try:
            result = action()
        except Exception as error:  # noqa: BLE001 - every outcome is compared
            if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type) \
                    and issubclass(expected[0], BaseException):
                if type(error) is not expected[0] or (
                        expected[1] is not None and str(error) != expected[1]):
                    failures.append(f"{name}: raised {error!r}, expected {expected!r}")
            else:
                failures.append(f"{name}: raised {error!r}, expected {expected!r}")
            continue
        if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type) \
                and issubclass(expected[0], BaseException):
            failures.append(f"{name}: returned {result!r}, expected {expected!r}")
        elif result != expected:
            failures.append(f"{name}: returned {result!r}, expected {expected!r}")
    return failures
