"""Cases for the measurement base classes, run inside the embedded interpreter.

run() returns one line per failing case; an empty list means every case held.
"""

import varnel.data
import varnel.measurements
import varnel.range_measurements
from varnel.data.timing import VarnelTime, VarnelTimeDelta
from varnel.measurements.analog_measurer import AnalogMeasurer
from varnel.measurements.annotation import (Annotation, AnnotationInstance, HorizontalRule,
                                            VerticalRule)
from varnel.measurements.measure import Measure, MeasureInstance
from varnel.range_measurements.analog_measurer import AnalogMeasurer as RangeMeasurer


class Base(AnalogMeasurer):
    width = Measure(float, "Width", "Pulse width", "s")
    count = Measure(int, "Count")
    marks = Annotation(["width"])


class Derived(Base):
    # Replaces the base's declaration of `count` and withdraws `marks`.
    count = Measure(VarnelTimeDelta, "Period")
    marks = None
    level = Annotation("count")

    def measure_range(self, data):
        self.width.value = 2.5
        self.level.value = [HorizontalRule(1.0), VerticalRule(data)]


def measures_of(cls):
    return [(name, m.type, m.label, m.description, m.units) for name, m in cls._get_measures()]


def derived_run():
    measurer = Derived(["width"])
    measurer.measure_range("t")
    return (measurer.width.enabled, measurer.width.value, measurer.count.enabled,
            measurer.count.value, measurer.count.error, type(measurer.level.value[0]).__name__,
            measurer.level.value[1].time)


def instances_are_fresh():
    first, second = Derived(["width"]), Derived(["width"])
    first.width.value = 1.0
    return (second.width.value, type(first.width) is MeasureInstance,
            type(first.level) is AnnotationInstance, isinstance(Derived.width, Measure))


def error_report():
    instance = MeasureInstance(True)
    instance.set_error("Too short", "Fewer than two edges")
    return (instance.error.label, instance.error.description, instance.value)


CASES = [
    ("package exports", lambda: (varnel.data.VarnelTimeDelta is VarnelTimeDelta,
                                 varnel.data.VarnelTime is VarnelTime,
                                 varnel.data.AnalogData.__module__,
                                 varnel.measurements.AnalogMeasurer is AnalogMeasurer,
                                 varnel.range_measurements.AnalogMeasurer is RangeMeasurer),
     (True, True, "varnel.data.analog_data", True, True)),
    ("measures in declaration order", lambda: measures_of(Base),
     [("width", float, "Width", "Pulse width", "s"), ("count", int, "Count", "", "")]),
    ("subclass replaces a measure", lambda: measures_of(Derived),
     [("width", float, "Width", "Pulse width", "s"), ("count", VarnelTimeDelta, "Period", "", "")]),
    ("annotations", lambda: (Base._get_annotations(), Derived._get_annotations()),
     ([("marks", ["width"])], [("level", ["count"])])),
    ("no declarations", lambda: (AnalogMeasurer._get_measures(), AnalogMeasurer._get_annotations()),
     ([], [])),
    ("run sets values", derived_run, (True, 2.5, False, None, None, "HorizontalRule", "t")),
    ("instances are per measurer", instances_are_fresh, (None, True, True, True)),
    ("measure error", error_report, ("Too short", "Fewer than two edges", None)),
    ("instance defaults", lambda: (MeasureInstance(True).value, MeasureInstance(True).error,
                                   AnnotationInstance(True).value), (None, None, None)),
    ("measure_range overridden", lambda: (Derived.measure_range is AnalogMeasurer.measure_range,
                                          Base.measure_range is AnalogMeasurer.measure_range),
     (False, True)),
    ("base measure_range", lambda: Base([]).measure_range(None), (NotImplementedError, None)),
    ("range measurer keeps request", lambda: RangeMeasurer(("a", "b")).requested_measurements,
     ["a", "b"]),
    ("range base _process_data", lambda: RangeMeasurer([])._process_data(None),
     (NotImplementedError, None)),
    ("range base measure", lambda: RangeMeasurer([]).measure(), (NotImplementedError, None)),
]


def is_error(expected):
    return isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type) \
        and issubclass(expected[0], BaseException)


def run():
    failures = []
    for name, action, expected in CASES:
        try:
            result = action()
        except Exception as error:  # noqa: BLE001 - every outcome is compared
            if not is_error(expected) or type(error) is not expected[0] or (
                    expected[1] is not None and str(error) != expected[1]):
                failures.append(f"{name}: raised {error!r}, expected {expected!r}")
            continue
        if is_error(expected) or result != expected:
            failures.append(f"{name}: returned {result!r}, expected {expected!r}")
    return failures
