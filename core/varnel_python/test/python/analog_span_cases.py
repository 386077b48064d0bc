"""Cases for varnel.data.analog_span and varnel.data._analog_span_wdc, run
inside the embedded interpreter over spans that the C++ test made.

run(spans) returns one line per failing case; an empty list means every case
held. An expected (ExceptionType, text) pair checks the raised error; text None
checks the type only.
"""

import copy
import gc
import math
import pickle
import random
import sys
import weakref

import numpy as np

import varnel.data.analog_span as adc
import varnel.data._analog_span_wdc as wdc
from varnel.data.timing import VarnelTime, VarnelTimeDelta

POSITIONAL = "{}() takes exactly {} positional argument{} ({} given)"


def positional(name, expected, given):
    return POSITIONAL.format(name, expected, "" if expected == 1 else "s", given)


class Failures:
    def __init__(self):
        self.lines = []

    def check(self, name, action, expected):
        try:
            got = action()
        except Exception as error:  # noqa: BLE001 - every error is a result here
            if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type) \
                    and issubclass(expected[0], BaseException):
                if not isinstance(error, expected[0]):
                    self.lines.append(f"{name}: raised {type(error).__name__}: {error}, "
                                      f"expected {expected[0].__name__}")
                elif expected[1] is not None and str(error) != expected[1]:
                    self.lines.append(f"{name}: raised {error!r}, expected text {expected[1]!r}")
                return
            self.lines.append(f"{name}: raised {type(error).__name__}: {error}")
            return
        if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type) \
                and issubclass(expected[0], BaseException):
            self.lines.append(f"{name}: returned {got!r}, expected {expected[0].__name__}")
        elif got != expected:
            self.lines.append(f"{name}: got {got!r}, expected {expected!r}")

    def true(self, name, condition):
        if not condition:
            self.lines.append(f"{name}: does not hold")


def sample_numbers(whole, span):
    """[first, end) of `span` in the sample numbers of `whole` (a span from 0)."""
    first = whole.time_to_sample_index_floor(span.sample_index_to_time(0))
    return first, first + len(span)


def check_module(f, spans):
    a = spans["a"]
    for module, own, imported in ((adc, "varnel.data.analog_span_adc", "varnel.data.analog_span"),
                                  (wdc, "varnel.data.analog_span_wdc",
                                   "varnel.data._analog_span_wdc")):
        f.true(f"{own} under both names", sys.modules[own] is sys.modules[imported] is module)
        f.check(f"{own} span type name", lambda: module.AnalogSpan.__module__, own)
        f.check(f"{own} acquisition info module", lambda: module.AcquisitionInfo.__module__, own)
        f.check(f"{own} test dict", lambda: module.__test__, {})
        f.true(f"{own} names", all(hasattr(module, name) for name in (
            "AnalogSampleIterator", "ChunksIterator", "dataclass", "Sequence", "Optional",
            "overload", "Union", "Tuple", "math", "statistics", "AnalogData", "VoltageTransform",
            "np")))
        del sys.modules[own], sys.modules[imported]
        __import__(imported)
        f.true(f"{own} import again", sys.modules[imported] is module)
        sys.modules[own] = module
    f.check("documented special methods", lambda: (
        adc.AnalogSpan.__len__.__doc__.splitlines()[0], wdc.AnalogSpan.__getitem__.__doc__.splitlines()[0],
        adc.AnalogSpan.__iter__.__doc__.splitlines()[0], wdc.ChunksIterator.__next__.__doc__,
        adc.AnalogSampleIterator.__next__.__doc__),
        ("AnalogSpan.__len__(self) -> int", "AnalogSpan.__getitem__(self, key: Union[int, slice])",
         "AnalogSpan.__iter__(self) -> AnalogSampleIterator",
         "ChunksIterator.__next__(self)\n\nReturn the next AnalogData object",
         "AnalogSampleIterator.__next__(self) -> float\n\nReturn the next voltage value"))
    f.check("special methods called", lambda: (a.__len__(), a.__getitem__(key=0) == a[0],
                                               next(a.__iter__()) == a[0]), (3000, True, True))
    f.true("spans of each variant", type(spans["w"]) is wdc.AnalogSpan and type(a) is adc.AnalogSpan)

    for name, action, expected in (
        ("construct", lambda: adc.AnalogSpan(), (RuntimeError,
                                                 "AnalogSpan cannot be constructed from Python")),
        ("construct 1", lambda: adc.AnalogSpan(1), (TypeError, positional("__init__", 0, 1))),
        ("construct keyword", lambda: wdc.AnalogSpan(x=1),
         (TypeError, "__init__() got an unexpected keyword argument 'x'")),
        ("pickle", lambda: pickle.dumps(a),
         (TypeError, "no default __reduce__ due to non-trivial __cinit__")),
        ("copy", lambda: copy.copy(spans["w"]),
         (TypeError, "no default __reduce__ due to non-trivial __cinit__")),
        ("set acquisition info", lambda: setattr(a, "acquisition_info", None), (AttributeError, None)),
        ("new attribute", lambda: setattr(a, "other", 1), (AttributeError, None)),
        ("weak reference", lambda: weakref.ref(a), (TypeError, None)),
        ("full code range", lambda: (spans["a_full_info"].acquisition_info.min_adc_code,
                                     spans["a_full_info"].acquisition_info.max_adc_code),
         (-32768, 32767)),
        ("float scale", lambda: spans["a_tenth"]._adc_to_voltage(1), 0.10000000149011612),
        ("waveform without chunks", lambda: str(spans["w_empty"].sample_index_to_time(2)),
         "1970-01-01T00:00:02.000000000000Z"),
    ):
        f.check(name, action, expected)


def check_slicing(f, spans):
    a, a10 = spans["a"], spans["a10"]
    f.check("a10 place", lambda: sample_numbers(a, a10), (1000, 1010))
    for key, expected in ((slice(2, 5), (1002, 1005)), (slice(-3, None), (1007, 1010)),
                          (slice(None, -1), (1000, 1009)), (slice(-20, 3), (1000, 1003)),
                          (slice(5, 2), (1005, 1005)), (slice(1.7, 4), (1001, 1004)),
                          (slice(2, 5, 1), (1002, 1005)), (slice(2, 5, 1.0), (1002, 1005)),
                          (slice(2, 5, True), (1002, 1005)), (slice(2 ** 40, None), (1010, 1010))):
        f.check(f"slice {key}", lambda: sample_numbers(a, a10[key]), expected)
    for key in (slice(0, 10), slice(None), slice(0, 100), slice(-100, 2 ** 40)):
        f.true(f"whole slice {key}", a10[key] is a10)
    f.check("slice of a slice", lambda: sample_numbers(a, a10[2:8][1:3]), (1003, 1005))
    empty = a10[4:4]
    f.true("slice of an empty span", empty[0:0] is empty and empty[:] is empty)
    f.true("slice shares the acquisition info", a10[2:5].acquisition_info is a10.acquisition_info)
    for name, key, expected in (
        ("step 2", slice(0, 5, 2), (RuntimeError, "Step sizes other than 1 are not supported by AnalogSpan")),
        ("step 2 bad start", slice("x", 5, 2),
         (RuntimeError, "Step sizes other than 1 are not supported by AnalogSpan")),
        ("string start", slice("x", 5), (TypeError, "an integer is required")),
        ("huge start", slice(2 ** 70, 5), (OverflowError, None)),
        ("float key", 1.0, (RuntimeError, "Unexpected key type")),
        ("numpy key", np.int64(1), (RuntimeError, "Unexpected key type")),
        ("tuple key", (1,), (RuntimeError, "Unexpected key type")),
        ("index len", 10, (IndexError, "AnalogSpan index out of range")),
        ("index -11", -11, (IndexError, "AnalogSpan index out of range")),
        ("huge index", 10 ** 30, (IndexError, "AnalogSpan index out of range")),
    ):
        f.check(name, lambda: a10[key], expected)
    codes = spans["a_codes"]
    f.check("index -1", lambda: a10[-1], codes[1009] * 0.5 - 1.0)
    f.check("index -len", lambda: a10[-10], codes[1000] * 0.5 - 1.0)
    f.check("index True", lambda: a10[True], a10[1])


def waveform_voltages(spans):
    codes = spans["w_codes"]
    voltages = []
    for begin, end, scale, translation in spans["w_chunks"]:
        voltages += [codes[i] * scale + translation for i in range(begin, end)]
    return voltages


def check_iteration(f, spans):
    a, w = spans["a"], spans["w"]
    expected = [code * 0.5 - 1.0 for code in spans["a_codes"]]
    f.check("A iteration", lambda: list(a), expected)
    f.check("A items", lambda: [a[i] for i in range(len(a))], expected)
    f.check("W iteration across chunks", lambda: list(w), waveform_voltages(spans))
    f.check("W items", lambda: [w[i] for i in range(len(w))], waveform_voltages(spans))
    f.check("W slice iteration", lambda: list(w[95:255]), waveform_voltages(spans)[95:255])
    f.check("lengths", lambda: (len(a), len(w), len(a[5:2]), len(spans["w_empty"])), (3000, 400, 0, 0))
    for name, span in (("A", a), ("W", w)):
        empty = span[7:7]
        f.check(f"{name} empty iteration", lambda: list(empty), [])
        f.check(f"{name} empty index", lambda: empty[0], (IndexError, "AnalogSpan index out of range"))
        it = iter(span[len(span) - 2:])
        f.true(f"{name} iter of iterator", iter(it) is it)
        f.check(f"{name} two left", lambda: [next(it), next(it)], list(span)[-2:])
        f.check(f"{name} exhausted", lambda: next(it), (StopIteration, None))
        f.check(f"{name} stays exhausted", lambda: it.__next__(), (StopIteration, None))
    kept = iter(spans["a10"][3:])
    next(kept)
    span_codes = spans["a_codes"][1004:1010]
    gc.collect()
    f.check("iterator outlives its span", lambda: list(kept), [c * 0.5 - 1.0 for c in span_codes])
    for module in (adc, wdc):
        f.check("construct iterator", lambda: module.AnalogSampleIterator(),
                (RuntimeError, "AnalogSampleIterator cannot be constructed from Python"))
        f.check("construct iterator 1", lambda: module.AnalogSampleIterator(1),
                (TypeError, positional("__init__", 0, 1)))
        f.check("pickle iterator", lambda: pickle.dumps(iter(spans["a"])),
                (TypeError, "self._iterator,self._reader,self._sample_interval cannot be "
                            "converted to a Python object for pickling"))
        f.check("copy iterator", lambda: copy.copy(iter(spans["w"])), (TypeError, None))
        f.check("unfilled iterator", lambda: list(module.AnalogSampleIterator.__new__(
            module.AnalogSampleIterator)), [])
    f.check("voltage of 0", lambda: a._adc_to_voltage(0), -1.0)
    f.check("voltage keyword", lambda: a._adc_to_voltage(adc=4), 1.0)
    f.check("voltage of an array", lambda: list(a._adc_to_voltage(np.array([0, 2]))), [-1.0, 0.0])
    f.check("voltage no argument", lambda: a._adc_to_voltage(),
            (TypeError, positional("_adc_to_voltage", 1, 0)))
    f.check("voltage repeated", lambda: a._adc_to_voltage(1, adc=2),
            (TypeError, "_adc_to_voltage() got multiple values for keyword argument 'adc'"))
    f.check("voltage of text", lambda: a._adc_to_voltage("x"), (TypeError, None))


def check_time(f, spans):
    a, a10, w = spans["a"], spans["a10"], spans["w"]
    for name, span, period in (("A", a, VarnelTimeDelta(millisecond=1)),
                               ("A10", a10, VarnelTimeDelta(millisecond=1)),
                               ("W", w, VarnelTimeDelta(microsecond=1))):
        bad = [k for k in range(len(span))
               if span.time_to_sample_index_floor(span.sample_index_to_time(k)) != k
               or span.time_to_sample_index_ceil(span.sample_index_to_time(k)) != k]
        f.check(f"{name} floor and ceil give k back", lambda: bad[:5], [])
        half = period * 0.5
        f.check(f"{name} between samples", lambda: (
            span.time_to_sample_index_floor(span.sample_index_to_time(3) + half),
            span.time_to_sample_index_ceil(span.sample_index_to_time(3) + half)), (3, 4))
        f.check(f"{name} before the first", lambda: (
            span.time_to_sample_index_floor(span.sample_index_to_time(-5)),
            span.time_to_sample_index_ceil(span.sample_index_to_time(-1) - half)), (0, 0))
        f.check(f"{name} after the last", lambda: (
            span.time_to_sample_index_floor(span.sample_index_to_time(len(span) + 7)),
            span.time_to_sample_index_ceil(span.sample_index_to_time(len(span)))),
            (len(span) - 1, len(span) - 1))
        f.check(f"{name} interval end", lambda: span.time_interval().end == span.sample_index_to_time(len(span)), True)
        f.check(f"{name} interval begin", lambda: span.time_interval().begin == span.sample_index_to_time(0), True)
    f.check("index one before", lambda: a10.sample_index_to_time(-1) == a.sample_index_to_time(999), True)
    f.check("sample zero exact", lambda: str(a.sample_index_to_time(0)), "2023-11-14T22:13:20.000000000000Z")
    f.check("float index", lambda: a.sample_index_to_time(2.9) == a.sample_index_to_time(2), True)
    f.check("numpy index", lambda: a.sample_index_to_time(np.int64(2)) == a.sample_index_to_time(2), True)
    f.check("string index", lambda: a.sample_index_to_time("2"), (TypeError, "an integer is required"))
    f.check("index count", lambda: a.sample_index_to_time(1, 2),
            (TypeError, positional("sample_index_to_time", 1, 2)))
    f.check("interval count", lambda: a.time_interval(1), (TypeError, positional("time_interval", 0, 1)))
    empty = a10[4:4]
    f.check("empty floor and ceil", lambda: (empty.time_to_sample_index_floor(a.sample_index_to_time(7)),
                                             empty.time_to_sample_index_ceil(a.sample_index_to_time(-7))),
            (0, 0))
    f.check("empty interval", lambda: empty.time_interval().begin == empty.time_interval().end, True)
    f.check("floor of None", lambda: a.time_to_sample_index_floor(None),
            (TypeError, "Argument 'time' has incorrect type (expected varnel.data.timing.VarnelTime, "
                        "got NoneType)"))
    f.check("ceil of a float", lambda: a.time_to_sample_index_ceil(time=1.0),
            (TypeError, "Argument 'time' has incorrect type (expected varnel.data.timing.VarnelTime, "
                        "got float)"))
    sanitize = a10._AnalogSpan__sanitize_start_end
    for args, expected in (((None, None), (0, 10)), ((-5, 3), (0, 3)), ((2, 1000), (2, 10)),
                           ((3.9, None), (3, 10)), ((True, 2 ** 80), (1, 10)), ((7, 2), (7, 2)),
                           (("x", None), (TypeError, "Argument 'start' has incorrect type (expected int, got str)")),
                           ((1, "x"), (TypeError, "Argument 'end' has incorrect type (expected int, got str)"))):
        f.check(f"sanitize {args}", lambda: sanitize(*args), expected)
    f.check("sanitize one", lambda: sanitize(1), (TypeError, positional("_AnalogSpan__sanitize_start_end", 2, 1)))


OPERATORS = {"gt": lambda v, t: v > t, "ge": lambda v, t: v >= t,
             "lt": lambda v, t: v < t, "le": lambda v, t: v <= t}


def brute(voltages, method, value, start, end, backward):
    n = len(voltages)
    first = 0 if start is None else max(0, min(start, n))
    last = n if end is None else max(0, min(end, n))
    indices = range(first, last)
    for i in (reversed(indices) if backward else indices):
        if OPERATORS[method](voltages[i], value):
            return i
    return None


def check_search(f, spans):
    s = spans["s"]  # codes 2, 3, -2, -1, 0, 1, 1, 0, -2, 3 at 0.5 V per code
    f.check("scale 0.5 forward", lambda: [getattr(s[0:2], "find_" + m)(1.2) for m in ("gt", "ge", "lt", "le")],
            [1, 1, 0, 0])
    f.check("scale 0.5 backward", lambda: [getattr(s[0:2], "rfind_" + m)(1.2) for m in ("gt", "ge", "lt", "le")],
            [1, 1, 0, 0])
    f.check("raw codes of 1.2 V", lambda: (s._AnalogSpan__find_raw_sample_value(2, "gt"),
                                           s._AnalogSpan__find_raw_sample_value(3, "ge")), (1, 1))
    f.check("exactly at the threshold", lambda: (s.find_gt(1.5), s.find_ge(1.5), s.find_lt(-1.0),
                                                 s.find_le(-1.0)), (None, 1, None, 2))
    f.check("rfind reaches the data's first sample", lambda: (s[0:1].rfind_le(1.2), s[0:1].rfind_gt(1.2),
                                                              spans["w"][0:1].rfind_le(1e3)), (0, None, 0))
    f.check("zero scale", lambda: spans["a_zero"].find_gt(1.0), (ZeroDivisionError, "float division"))
    f.check("zero scale backward", lambda: spans["a_zero"].rfind_le(1.0), (ZeroDivisionError, "float division"))
    f.check("nan", lambda: s.find_gt(float("nan")), (ValueError, None))
    f.check("infinity", lambda: s.rfind_lt(float("inf")), (OverflowError, None))
    f.check("beyond the codes", lambda: s.find_gt(20000.0), (OverflowError, "value too large to convert to int16_t"))
    f.check("below the codes", lambda: s.find_lt(-20000.0), (OverflowError, "value too large to convert to int16_t"))
    f.check("far beyond", lambda: s.find_lt(1e12), (OverflowError, None))
    f.check("start clamped", lambda: s.find_gt(0.2, start=-5), s.find_gt(0.2))
    f.check("empty ranges", lambda: (s.find_gt(-5.0, start=7, end=2), s.rfind_gt(-5.0, start=4, end=4),
                                     s[3:3].find_ge(-5.0)), (None, None, None))
    f.check("match at start and end - 1", lambda: (s.find_ge(1.5, start=1), s.rfind_ge(1.5, end=2),
                                                   s.find_ge(1.5, start=2, end=9)), (1, 1, None))
    f.check("relative to the span", lambda: s[2:].find_ge(0.5), 3)
    f.check("string threshold", lambda: s.find_gt("x"), (TypeError, None))
    f.check("search count", lambda: s.find_gt(1.0, 2), (TypeError, positional("find_gt", 1, 2)))
    f.check("search keyword", lambda: s.find_gt(1.0, begin=2),
            (TypeError, "find_gt() got an unexpected keyword argument 'begin'"))
    f.check("search keyword value", lambda: s.rfind_gt(value=1.2), 9)
    f.check("unknown method", lambda: (s._AnalogSpan__find_raw_sample_value(0, "eq", start=3, end=8),
                                       s._AnalogSpan__rfind_raw_sample_value(0, "eq", start=3, end=8)), (3, 7))
    f.check("raw code range", lambda: s._AnalogSpan__find_raw_sample_value(40000, "gt"),
            (OverflowError, "value too large to convert to int16_t"))
    f.check("raw count", lambda: s._AnalogSpan__rfind_raw_sample_value(1),
            (TypeError, positional("_AnalogSpan__rfind_raw_sample_value", 2, 1)))

    rng = random.Random(5)
    codes = spans["a_codes"]
    wave_codes = spans["w_codes"][:400]
    cases = (("A", spans["a"], [c * 0.5 - 1.0 for c in codes], 0.5, -1.0),
             ("A negative", spans["a_neg"], [c * -0.25 + 0.5 for c in codes], -0.25, 0.5),
             ("W", spans["w"], [c * 0.5 for c in wave_codes], 0.5, 0.0),
             ("W negative", spans["w_neg"], [c * -0.5 + 2.0 for c in wave_codes], -0.5, 2.0))
    for name, span, voltages, scale, translation in cases:
        mismatches = []
        for _ in range(300):
            first = rng.randrange(0, len(span) - 1)
            sub = span[first:first + rng.randrange(1, 600)]
            sub_voltages = voltages[first:first + len(sub)]
            code = rng.randrange(-320, 320) + rng.choice((0.0, 0.25, 0.5, 0.75))
            value = code * scale + translation
            start = rng.choice((None, rng.randrange(-5, len(sub) + 5)))
            end = rng.choice((None, rng.randrange(-5, len(sub) + 5)))
            for method in OPERATORS:
                for backward in (False, True):
                    search = getattr(sub, ("rfind_" if backward else "find_") + method)
                    got = search(value, start=start, end=end)
                    want = brute(sub_voltages, method, value, start, end, backward)
                    if got != want:
                        mismatches.append((first, len(sub), method, backward, value, start, end, got, want))
        f.check(f"{name} searches against a scan", lambda: mismatches[:3], [])

    find = s._AnalogSpan__find_in_span
    rfind = s._AnalogSpan__rfind_in_span
    f.check("predicate", lambda: find(lambda v: v < 0), 2)
    f.check("predicate start", lambda: find(lambda v: v >= 1.5, 2), 9)
    f.check("predicate negative start", lambda: find(lambda v: v >= 0, -3), 7)
    f.check("predicate none", lambda: find(lambda v: v > 5), None)
    f.check("predicate backward", lambda: rfind(lambda v: v >= 0, 2, 6), 5)
    f.check("predicate backward keywords", lambda: rfind(fn=lambda v: v == -1.0, end=8), 2)
    f.check("predicate raises", lambda: find(lambda v: 1 / 0), (ZeroDivisionError, None))
    f.check("predicate count", lambda: find(), (TypeError, "_AnalogSpan__find_in_span() takes at least 1 positional argument (0 given)"))


def check_statistics(f, spans):
    h = spans["h"]  # codes -2, -1, 0, 1, 1, 0, -2 at 0.5 V per code + 0.25 V, info (-2, 1)
    f.check("min and max", lambda: (h.min, h.max), (-0.75, 0.75))
    f.check("negative scale", lambda: (spans["a_neg"].min > spans["a_neg"].max), True)
    f.check("sub-span range", lambda: (h[2:5].min, h[2:5].max), (0.25, 0.75))
    first = h.histogram()
    hist, edges = first
    f.check("counts", lambda: hist.tolist(), [2, 1, 2, 2])
    f.check("edges", lambda: edges.tolist(), [-1.0, -0.5, 0.0, 0.5, 1.0])
    f.check("dtypes", lambda: (hist.dtype, edges.dtype), (np.dtype(np.int64), np.dtype(np.float64)))
    second = h.histogram()
    f.true("cached tuple", h.histogram() is second and first is not second
           and first[0] is second[0] and first[1] is second[1])
    f.check("sub-span histogram", lambda: h[0:2].histogram()[0].tolist(), [1, 1, 0, 0])
    f.check("empty histogram", lambda: [a.tolist() for a in h[3:3].histogram()],
            [[0, 0, 0, 0], [-1.0, -0.5, 0.0, 0.5, 1.0]])
    f.check("code below the range", lambda: spans["h_low"].histogram(),
            (IndexError, "Out of bounds on buffer access (axis 0)"))
    f.check("code above the range", lambda: spans["h_high"].histogram(),
            (IndexError, "Out of bounds on buffer access (axis 0)"))
    f.check("after a failure", lambda: spans["h_high"].histogram(), (IndexError, None))
    f.check("no bins", lambda: spans["h_tight"].histogram(), (IndexError, None))
    f.check("no bins empty", lambda: [a.tolist() for a in spans["h_tight"][0:0].histogram()], [[], [-1.25]])
    f.check("one code", lambda: [a.tolist() for a in spans["s"][5:7].histogram()][0][3:4], [2])
    f.check("histogram count", lambda: h.histogram(1), (TypeError, positional("histogram", 0, 1)))
    f.check("W min and max", lambda: (spans["w"].min, spans["w"].max),
            (min(spans["w_codes"]) * 0.5, max(spans["w_codes"]) * 0.5))
    f.check("W histogram total", lambda: int(spans["w"][10:390].histogram()[0].sum()), 380)
    f.check("empty min", lambda: h[2:2].min, (ValueError, None))
    f.check("empty max", lambda: spans["w"][9:3].max, (ValueError, None))
    for args, expected in (((None, None), (None, None)), ((1.9, -3.7), (1, -3)), ((True, 2), (1, 2))):
        info = adc.AcquisitionInfo(*args)
        f.check(f"info {args}", lambda: (info.min_adc_code, info.max_adc_code), expected)
    f.check("info keywords", lambda: wdc.AcquisitionInfo(max_adc_code=4, min_adc_code=-4).max_adc_code, 4)
    f.check("info string", lambda: adc.AcquisitionInfo("x", 1),
            (TypeError, "Argument 'min_adc_code' has incorrect type (expected int, got str)"))
    f.check("info one argument", lambda: adc.AcquisitionInfo(1), (TypeError, positional("__init__", 3, 2)))
    f.check("info names", lambda: (adc.AcquisitionInfo.__qualname__, adc.AcquisitionInfo.__init__.__qualname__,
                                   adc.AcquisitionInfo.__init__.__annotations__),
            ("AcquisitionInfo", "AcquisitionInfo.__init__",
             {"min_adc_code": "Optional[int]", "max_adc_code": "Optional[int]"}))


class CountingData:
    """Stands in for AnalogData to record the slicing of each chunk."""
    slices = []

    def __init__(self, samples, scale, offset, begin, end):
        self.samples, self.scale, self.offset, self.begin, self.end = samples, scale, offset, begin, end

    def slice_samples(self, key):
        CountingData.slices.append((key.start, key.stop))
        sliced = CountingData(self.samples[key], self.scale, self.offset, self.begin, self.end)
        return sliced


def owner(array):
    """The first base along the chain of views that is not an array."""
    while isinstance(array, np.ndarray):
        array = array.base
    return array


def check_chunks(f, spans):
    a, w = spans["a"], spans["w"]
    a_codes, w_codes = spans["a_codes"], spans["w_codes"]
    for name, span, codes, window in (("A", a, a_codes, slice(650, 2500)), ("W", w, w_codes, slice(50, 300)),
                                     ("A inside one chunk", a, a_codes, slice(710, 720)),
                                     ("W inside one chunk", w, w_codes, slice(110, 120))):
        sub = span[window]
        got = list(sub.raw_chunks())
        f.check(f"{name} chunk codes", lambda: [c for d in got for c in d.samples.tolist()], codes[window])
        arrays = [d.samples for d in got]
        f.true(f"{name} arrays", all(x.dtype == np.int16 and x.ndim == 1 and not x.flags.writeable
                                     for x in arrays))
        f.check(f"{name} base is the iterator", lambda: [type(owner(x)).__name__ for x in arrays],
                ["ChunksIterator"] * len(arrays))
        f.check(f"{name} write refused", lambda: arrays[0].__setitem__(0, 1), (ValueError, None))
        f.check(f"{name} writeable refused", lambda: setattr(arrays[0].flags, "writeable", True), (ValueError, None))
        del sub, got
        gc.collect()
        f.check(f"{name} readable after the span", lambda: [c for x in arrays for c in x.tolist()], codes[window])
    f.check("A chunk times", lambda: [(str(d.begin_time), str(d.end_time)) for d in a[0:701].raw_chunks()][1],
            (str(a.sample_index_to_time(700)), str(a.sample_index_to_time(701))))
    cut = next(a[650:800].raw_chunks())
    f.check("A cut chunk times", lambda: (abs(float(cut.begin_time - a.sample_index_to_time(650))) < 1e-12,
                                          abs(float(cut.end_time - a.sample_index_to_time(700))) < 1e-12,
                                          len(cut)), (True, True, 50))
    f.check("W chunk count", lambda: len(list(w[50:300].raw_chunks())), 3)
    f.check("A chunk count", lambda: len(list(a[650:2500].raw_chunks())), 4)
    original = adc.AnalogData, wdc.AnalogData
    adc.AnalogData = wdc.AnalogData = CountingData
    try:
        for name, span, window, expected in (
                ("W on boundaries", w, slice(100, 400), []), ("W cut", w, slice(50, 300), [(50, None), (None, 50)]),
                ("A on boundaries", a, slice(700, 2000), [(0, None), (None, 1299)]),
                ("A cut", a, slice(650, 2500), [(650, None), (None, 500)]),
                ("A inside one chunk", a, slice(710, 720), [(9, 19)]),
                ("W whole", w, slice(None), [])):
            CountingData.slices = []
            f.check(f"{name} slicing", lambda: (list(span[window].raw_chunks()) and CountingData.slices), expected)
    finally:
        adc.AnalogData, wdc.AnalogData = original
    chunks = w.raw_chunks()
    list(chunks)
    f.check("exhausted chunks", lambda: next(chunks), (StopIteration, None))
    f.check("exhausted again", lambda: chunks.__next__(), (StopIteration, None))
    f.check("empty span chunks", lambda: (list(a[5:5].raw_chunks()), list(w[400:].raw_chunks())), ([], []))
    f.check("raw_chunks count", lambda: a.raw_chunks(1), (TypeError, positional("raw_chunks", 0, 1)))
    for module, text in ((adc, "self._chunk_reader,self._reader,self._sample_interval,self._sampling_config"),
                         (wdc, "self._chunk_it,self._end_chunk_it,self._reader,self._sample_interval,"
                               "self._sampling_config")):
        f.check("construct chunks", lambda: module.ChunksIterator(),
                (RuntimeError, "ChunksIterator cannot be constructed from Python"))
        f.check("construct chunks 1", lambda: module.ChunksIterator(1), (TypeError, positional("__init__", 0, 1)))
        f.check("unfilled chunks", lambda: list(module.ChunksIterator.__new__(module.ChunksIterator)), [])
        span = spans["a"] if module is adc else spans["w"]
        f.check("pickle chunks", lambda: pickle.dumps(span.raw_chunks()),
                (TypeError, text + " cannot be converted to a Python object for pickling"))


def check_unfilled_span(f, spans):
    for module in (adc, wdc):
        span = module.AnalogSpan.__new__(module.AnalogSpan)
        f.check("unfilled span", lambda: (len(span), list(span), list(span.raw_chunks()),
                                          span._AnalogSpan__find_raw_sample_value(0, "gt"),
                                          span.acquisition_info, span[0:0] is span), (0, [], [], None, None, True))
        f.check("unfilled min", lambda: span.min, (ValueError, None))
        f.check("unfilled histogram", lambda: span.histogram(), (AttributeError, None))


def run(spans):
    f = Failures()
    for group in (check_module, check_slicing, check_iteration, check_time, check_search,
                 check_statistics, check_chunks, check_unfilled_span):
        try:
            group(f, spans)
        except Exception as error:  # noqa: BLE001 - reported as a failing case
            f.lines.append(f"{group.__name__} stopped: {type(error).__name__}: {error}")
    return f.lines
