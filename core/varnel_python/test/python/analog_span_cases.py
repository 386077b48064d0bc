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


def run(spans):
    f = Failures()
    for part in (check_module, check_slicing):
        try:
            part(f, spans)
        except Exception as error:  # noqa: BLE001 - reported as a failing case
            f.lines.append(f"{part.__name__} stopped: {type(error).__name__}: {error}")
    return f.lines
