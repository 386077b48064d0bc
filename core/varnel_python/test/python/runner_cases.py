"""Measurers for the runner module's run_measurement, run inside the embedded interpreter.

Each case is (name, make, check): make() returns (measurer, data, names); the
native test calls run_measurement with them and hands check(measurer, result,
error) the result (1 or 0) and the pending error (None on success). check
returns a failure text or None.
"""

from varnel.measurements import AnalogMeasurer as DeclaringBase
from varnel.measurements.measure import MeasureInstance
from varnel.range_measurements import AnalogMeasurer as RangeBase


class Data:
    """Stands in for an analog span: raw_chunks() yields the given chunks."""

    def __init__(self, chunks=("c1", "c2")):
        self.chunks = list(chunks)

    def raw_chunks(self):
        return iter(self.chunks)


class Range(RangeBase):
    def __init__(self, results):
        super().__init__([])
        self.results = results
        self.calls = []

    def _process_data(self, data):
        self.calls.append(("chunk", data))

    def measure(self):
        self.calls.append(("measure",))
        return self.results


class Declaring(DeclaringBase):
    def __init__(self):
        super().__init__([])
        self.calls = []

    def measure_range(self, data):
        self.calls.append(("range", data))


class Both(Range, Declaring):
    def __init__(self, results):
        Range.__init__(self, results)


def expect(result=1, error=None, calls=None, values=None, absent=()):
    """A check of the result, the error (type, message), the calls and attribute values."""

    def check(measurer, got, raised):
        if got != result:
            return f"result {got}, expected {result}"
        if error is None and raised is not None:
            return f"raised {raised!r}"
        if error is not None:
            if type(raised) is not error[0] or (error[1] is not None and str(raised) != error[1]):
                return f"raised {raised!r}, expected {error!r}"
        if calls is not None and measurer.calls != calls:
            return f"calls {measurer.calls!r}, expected {calls!r}"
        for name, value in (values or {}).items():
            attr = getattr(measurer, name, None)
            if type(attr) is not MeasureInstance or attr.value != value or \
                    type(attr.value) is not type(value):
                return f"{name} is {attr!r}, expected a MeasureInstance of {value!r}"
        for name in absent:
            if hasattr(measurer, name):
                return f"{name} was set"
        return None

    return check


CHUNKS = [("chunk", "c1"), ("chunk", "c2"), ("measure",)]

CASES = [
    ("range measurer", lambda: (Range({"a": 3, "b": "2.5", "c": b"1"}), Data(), ["a", "b", "c"]),
     expect(calls=CHUNKS, values={"a": 3.0, "b": 2.5, "c": 1.0})),
    ("no names", lambda: (Range({"a": 1}), Data(), []), expect(calls=CHUNKS, absent=["a"])),
    ("no chunks", lambda: (Range({}), Data([]), ["x"]),
     expect(calls=[("measure",)], values={"x": None})),
    ("name missing from results", lambda: (Range({"a": 1}), Data(), ["a", "z"]),
     expect(values={"a": 1.0, "z": None})),
    ("None result keeps earlier names", lambda: (Range({"a": 1, "b": None}), Data(), ["a", "b", "c"]),
     expect(result=0, error=(TypeError, None), values={"a": 1.0}, absent=["b", "c"])),
    ("tuple chunk passed whole", lambda: (Range({}), Data([(1, 2)]), []),
     expect(calls=[("chunk", (1, 2)), ("measure",)])),
    ("declaring measurer", lambda: (Declaring(), "span", ["a"]),
     expect(calls=[("range", "span")], absent=["a"])),
    ("both bases take the range path", lambda: (Both({"a": 1}), Data(), ["a"]),
     expect(calls=CHUNKS, values={"a": 1.0})),
    ("neither", lambda: (object(), Data(), ["a"]),
     expect(result=0, error=(RuntimeError, "Unexpected measurer type"))),
    ("measure raising", lambda: (Range(None), Data(), ["a"]),
     expect(result=0, error=(TypeError, None))),
    ("raw_chunks missing", lambda: (Range({}), object(), []),
     expect(result=0, error=(AttributeError, None))),
]
