"""Frames for the frame module's conversion, run inside the embedded interpreter.

Each case is (name, make, expected). The native test converts make() into one
record it reuses for every case, in table order, and hands describe(outcome)
to compare(). expected is either ("frame", type, start, end, fields), with
times as (whole ms, fractional ms) and fields as (name, kind, value), or
(exception type name, message); message None checks the type only.
"""

import array
import datetime as dt
import enum

import numpy

from varnel.analyzers import AnalyzerFrame
from varnel.data.timing import VarnelTime

BASE = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
BASE_MS = 1704067200000
T0 = VarnelTime(BASE)
T1 = VarnelTime(BASE, millisecond=1.25)
I64_MIN = -2**63
I64_MAX = 2**63 - 1
UNSUPPORTED = "frame data value of unsupported type "


class SubTime(VarnelTime):
    pass


class Colour(enum.IntEnum):
    RED = 7


class Real(float):
    pass


class Text(str):
    pass


class SubDict(dict):
    pass


class SubFrame(AnalyzerFrame):
    pass


class Lookalike:
    def __init__(self):
        self.type, self.start_time, self.end_time, self.data = "x", T0, T1, None


class KeyErrorFrame(AnalyzerFrame):
    """A frame whose attribute `missing` raises KeyError when read."""

    def __init__(self, missing, error=KeyError):
        super().__init__("k", T0, T1)
        object.__setattr__(self, "_missing", (missing, error))

    def __getattribute__(self, name):
        missing, error = object.__getattribute__(self, "_missing")
        if name == missing:
            raise error(name)
        return object.__getattribute__(self, name)


def frame(data=None, type="t", start=T0, end=T1):  # noqa: A002
    return AnalyzerFrame(type, start, end, data)


def frame_without_data():
    f = frame()
    del f.data
    return f


def ok(*fields, type="t", start=(BASE_MS, 0.0), end=(BASE_MS + 1, 0.25)):  # noqa: A002
    return ("frame", type, start, end, list(fields))


def value(v):
    return frame({"v": v})


def refused(type_name):
    return ("TypeError", UNSUPPORTED + type_name)


CASES = [
    # Fields keep their order; True never becomes an integer.
    ("three fields", lambda: frame({"a": True, "b": 1, "c": 1.0}),
     ok(("a", "bool", True), ("b", "int", 1), ("c", "float", 1.0))),
    # The record above had three fields; each later frame replaces them.
    ("no data attribute", frame_without_data, ok()),
    ("data None", lambda: frame(None), ok()),
    ("empty dict", lambda: frame({}), ok()),
    ("four fields in order", lambda: frame({"z": 1, "y": 2, "x": 3, "w": 4}),
     ok(("z", "int", 1), ("y", "int", 2), ("x", "int", 3), ("w", "int", 4))),
    ("False", lambda: value(False), ok(("v", "bool", False))),
    ("int64 min", lambda: value(I64_MIN), ok(("v", "int", I64_MIN))),
    ("int64 max", lambda: value(I64_MAX), ok(("v", "int", I64_MAX))),
    ("2**63", lambda: value(2**63), ("OverflowError", None)),
    ("int enum", lambda: value(Colour.RED), ok(("v", "int", 7))),
    ("float subclass", lambda: value(Real(2.5)), ok(("v", "float", 2.5))),
    ("infinity kept", lambda: value(float("inf")), ok(("v", "float", float("inf")))),
    ("empty str", lambda: value(""), ok(("v", "str", b""))),
    ("e acute", lambda: value("\u00e9"), ok(("v", "str", b"\xc3\xa9"))),
    ("non-ASCII key", lambda: frame({"\u00e9": 1}), ok(("\u00e9", "int", 1))),
    ("unpaired surrogate", lambda: value("\ud800"), ("UnicodeEncodeError", None)),
    ("empty bytes", lambda: value(b""), ok(("v", "bytes", b""))),
    ("8 bytes", lambda: value(b"12345678"), ok(("v", "bytes", b"12345678"))),
    ("9 byte bytearray", lambda: value(bytearray(b"123456789")),
     ok(("v", "bytes", b"123456789"))),
    ("memoryview", lambda: value(memoryview(b"ab")), ok(("v", "bytes", b"ab"))),
    ("uint8 array", lambda: value(numpy.array([1, 255], dtype=numpy.uint8)),
     ok(("v", "bytes", b"\x01\xff"))),
    ("bool array", lambda: value(numpy.array([True, False])), ok(("v", "bytes", b"\x01\x00"))),
    ("array module bytes", lambda: value(array.array("B", b"xy")), ok(("v", "bytes", b"xy"))),
    ("strided memoryview", lambda: value(memoryview(b"abcd")[::2]), refused("memoryview")),
    ("int16 array", lambda: value(numpy.array([1, 2], dtype=numpy.int16)), refused("ndarray")),
    ("2-d bytes", lambda: value(numpy.zeros((2, 2), dtype=numpy.uint8)), refused("ndarray")),
    ("None value", lambda: value(None), refused("NoneType")),
    ("list value", lambda: value([1]), refused("list")),
    ("tuple value", lambda: value((1,)), refused("tuple")),
    ("dict value", lambda: value({"a": 1}), refused("dict")),
    ("VarnelTime value", lambda: value(T0), refused("VarnelTime")),
    ("str subclass value", lambda: value(Text("x")), refused("Text")),
    ("key not str", lambda: frame({1: 1}),
     ("TypeError", 'frame "data" field keys must be strings')),
    ("dict subclass data", lambda: frame(SubDict(a=1)),
     ("TypeError", 'frame "data" field must be a dictionary or None')),
    ("list data", lambda: frame([1]),
     ("TypeError", 'frame "data" field must be a dictionary or None')),
    ("type str subclass", lambda: frame(type=Text("t")),
     ("TypeError", 'frame "type" field must be a string')),
    ("type None", lambda: frame(type=None), ("TypeError", 'frame "type" field must be a string')),
    ("type e acute", lambda: frame(type="\u00e9"), ok(type="\u00e9".encode())),
    ("start None", lambda: frame(start=None),
     ("TypeError", 'frame "start_time" field must be a VarnelTime')),
    ("end a float", lambda: frame(end=1.0),
     ("TypeError", 'frame "end_time" field must be a VarnelTime')),
    ("time subclass", lambda: frame(start=SubTime(BASE)), ok()),
    ("begin after end kept", lambda: frame(start=T1, end=T0),
     ok(start=(BASE_MS + 1, 0.25), end=(BASE_MS, 0.0))),
    ("frame subclass", lambda: SubFrame("s", T0, T1, {"a": "b"}),
     ok(("a", "str", b"b"), type=b"s")),
    ("dict as frame", lambda: {"type": "t", "start_time": T0, "end_time": T1},
     ("TypeError", "AnalyzerFrame object expected for frame")),
    ("lookalike object", Lookalike, ("TypeError", "AnalyzerFrame object expected for frame")),
    ("type raising KeyError", lambda: KeyErrorFrame("type"),
     ("ValueError", 'frame must have a "type" field')),
    ("start raising KeyError", lambda: KeyErrorFrame("start_time"),
     ("ValueError", 'frame must have a "start_time" field')),
    ("end raising KeyError", lambda: KeyErrorFrame("end_time"),
     ("ValueError", 'frame must have a "end_time" field')),
    ("type raising TypeError", lambda: KeyErrorFrame("type", TypeError),
     ("TypeError", 'frame "type" field must be a string')),
    ("data raising TypeError", lambda: KeyErrorFrame("data", TypeError),
     ("TypeError", 'frame "data" field must be a dictionary or None')),
    ("type missing", lambda: KeyErrorFrame("type", AttributeError), ("AttributeError", None)),
    ("data raising ValueError", lambda: KeyErrorFrame("data", ValueError), ("ValueError", None)),
]


def normalise(expected):
    """Text in expected frames compares as UTF-8 bytes, as the record holds it."""
    if expected[0] != "frame":
        return expected
    _, type_, start, end, fields = expected
    if isinstance(type_, str):
        type_ = type_.encode()
    fields = [(n.encode(), k, v) for n, k, v in fields]
    return ("frame", type_, start, end, fields)


def compare(index, outcome):
    """A failure line for case `index`, or None when `outcome` matches."""
    name, _, expected = CASES[index]
    expected = normalise(expected)
    if expected[0] != "frame" and outcome[0] != "frame" and expected[1] is None:
        outcome = (outcome[0], None)
    if tuple(outcome) != tuple(expected):
        return f"{name}: got {outcome!r}, expected {expected!r}"
    return None
