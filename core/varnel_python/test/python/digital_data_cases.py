"""Cases for varnel.data.digital_data, run inside the embedded interpreter.

run(whole) takes a DigitalData over the whole test channel, samples [0, 3000)
at 1 kS/s with sample zero at the epoch, whose runs are (bounds inclusive of
the first sample):
  [0, 800) low, [800, 1000) high, [1000, 1104) low, [1104, 1496) high,
  [1496, 1600) low, [1600, 1704) high in a flagged chunk, [1704, 2000) low,
  [2000, 2200) high, [2200, 2400) low in a flagged chunk, [2400, 3000) high.
It returns one line per failing case.
"""

import copy
import datetime as dt
import pickle

from varnel.data import VarnelTime
from varnel.data import digital_data
from varnel.data.digital_data import DigitalData, DigitalDataIterator, _clamp

DATA_PICKLE = ("self._bounding_interval,self._reader,self._sampling_config cannot be converted "
               "to a Python object for pickling")
ITERATOR_PICKLE = "no default __reduce__ due to non-trivial __cinit__"
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)


def sample_of(time, zero):
    return round(float(time - zero) * 1000)


def bounds(data, zero):
    return (sample_of(data.start_time, zero), sample_of(data.end_time, zero))


def transitions(data, zero):
    return [(sample_of(t, zero), level) for t, level in data]


class SubData(DigitalData):
    pass


def cases(whole):
    zero = whole.start_time
    segment = whole.slice_samples(slice(1000, 2000))

    def part(begin, end):
        return transitions(whole.slice_samples(slice(begin, end)), zero)

    def sliced(s):
        return bounds(segment.slice_samples(s), zero)

    def exhausted():
        it = iter(segment.slice_samples(slice(0, 200)))
        before = it.sample_number
        items = [(sample_of(t, zero), level) for t, level in it]
        again = []
        for _ in range(2):
            try:
                again.append(next(it))
            except StopIteration:
                again.append("stop")
        return before, items, again, it.sample_number

    def sample_numbers():
        it = iter(segment.slice_samples(slice(1, None)))  # from 1001, inside a run
        numbers = [it.sample_number]
        for _ in it:
            numbers.append(it.sample_number)
        numbers.append(it.sample_number)
        return numbers

    def clamp_identity():
        value = 10**30 + 1
        return _clamp(value, 1, 10**40) is value

    def replaced_clamp():
        original = digital_data._clamp
        digital_data._clamp = lambda value, low, high: "replaced"
        try:
            return iter(segment).sample_number
        finally:
            digital_data._clamp = original

    def deleted_clamp():
        original = digital_data._clamp
        del digital_data._clamp
        try:
            return iter(segment).sample_number
        finally:
            digital_data._clamp = original

    def bare():
        data = DigitalData.__new__(DigitalData)
        return list(data), iter(data).sample_number, data.slice_samples(slice(None, None)) is not None

    return [
        # Transitions of segments of the channel.
        ("segment on a transition", lambda: transitions(segment, zero),
         [(1000, False), (1104, True), (1496, False), (1600, True), (1704, False), (2000, True)]),
        ("start inside a run", lambda: part(1001, 2000),
         [(1104, True), (1496, False), (1600, True), (1704, False), (2000, True)]),
        ("flagged run between ends", lambda: part(1600, 1704), [(1600, True), (1704, False)]),
        ("after a flagged run, end on one", lambda: part(1704, 2200), [(2000, True)]),
        ("reader's first sample", lambda: part(0, 100), []),
        ("constant channel", lambda: part(10, 700), []),
        ("empty on a transition", lambda: part(1104, 1104), [(1104, True)]),
        ("empty at the reader's end", lambda: part(3000, 3000), []),
        ("open tail", lambda: part(2300, 3000), [(2400, True)]),
        ("exhaustion", exhausted, (1000, [(1000, False), (1104, True)], ["stop", "stop"], 1200)),
        ("sample numbers", sample_numbers, [1001, 1104, 1496, 1600, 1704, 2000, 2000]),
        # Slicing by offsets within the segment.
        ("slice all", lambda: sliced(slice(None, None)), (1000, 2000)),
        ("slice 10:20", lambda: sliced(slice(10, 20)), (1010, 1020)),
        ("slice -20:-10", lambda: sliced(slice(-20, -10)), (1980, 1990)),
        ("slice 1000:", lambda: sliced(slice(1000, None)), (2000, 2000)),
        ("slice float bound", lambda: sliced(slice(2.7, None)), (1002, 2000)),
        ("slice of a slice", lambda: bounds(segment.slice_samples(slice(10, 20))
                                            .slice_samples(slice(2, -3)), zero), (1012, 1017)),
        ("subclass slices to the base", lambda: type(whole.slice_samples(slice(1, 2))),
         DigitalData),
        ("slice 1001:", lambda: sliced(slice(1001, None)), (IndexError, "out of range start index")),
        ("slice 0:1001", lambda: sliced(slice(0, 1001)), (IndexError, "out or range stop index")),
        ("slice -1001:", lambda: sliced(slice(-1001, None)),
         (IndexError, "out of range start index")),
        ("slice 20:10", lambda: sliced(slice(20, 10)),
         (ValueError, "DigitalData does not support inverted slicing")),
        ("slice with step", lambda: sliced(slice(0, 10, 1)),
         (ValueError, "step not supported for slicing DigitalData")),
        ("slice text bound", lambda: sliced(slice("a", None)), (TypeError, None)),
        ("slice beyond 64 bits", lambda: sliced(slice(2**64, None)), (OverflowError, None)),
        ("slice keyword", lambda: bounds(segment.slice_samples(s=slice(1, 2)), zero), (1001, 1002)),
        ("slice without step attribute", lambda: segment.slice_samples(5), (AttributeError, None)),
        # Times.
        ("start time at sample zero", lambda: whole.start_time == VarnelTime(EPOCH), True),
        ("time slice", lambda: (sample_of(segment.time_slice.start, zero),
                                sample_of(segment.time_slice.stop, zero), segment.time_slice.step),
         (1000, 2000, None)),
        # The iterator class and _clamp.
        ("iterator of None", lambda: DigitalDataIterator(None),
         (TypeError, "Argument 'data' has incorrect type (expected "
                     "varnel.data.digital_data.DigitalData, got NoneType)")),
        ("iterator by keyword", lambda: transitions(DigitalDataIterator(data=segment), zero)[:1],
         [(1000, False)]),
        ("clamp above", lambda: _clamp(5, 1, 3), 3),
        ("clamp below", lambda: _clamp(0, 1, 3), 1),
        ("clamp identity", clamp_identity, True),
        ("clamp keywords", lambda: _clamp(value=2, min_value=1, max_value=3), 2),
        ("replaced clamp used", replaced_clamp, "replaced"),
        ("deleted clamp", deleted_clamp, (NameError, "name '_clamp' is not defined")),
        # Construction and pickling.
        ("construct", lambda: DigitalData(), (RuntimeError, "DigitalData cannot be constructed "
                                                            "from Python")),
        ("construct with argument", lambda: DigitalData(1), (TypeError, None)),
        ("construct subclass", lambda: SubData(), (RuntimeError, None)),
        ("allocated without a reader", bare, ([], 0, True)),
        ("pickle data", lambda: pickle.dumps(segment), (TypeError, DATA_PICKLE)),
        ("copy data", lambda: copy.copy(segment), (TypeError, DATA_PICKLE)),
        ("pickle iterator", lambda: pickle.dumps(iter(segment)), (TypeError, ITERATOR_PICKLE)),
    ]


def is_error(expected):
    return isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type) \
        and issubclass(expected[0], BaseException)


def run(whole):
    failures = []
    for name, action, expected in cases(whole):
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
