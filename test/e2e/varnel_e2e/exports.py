"""Readers of the files ExportRawDataBinary writes."""

import struct
from array import array


def read_waveform_bin(path, most=None):
    """The waveforms of a version 1 analog file: (begin, trigger time, rate,
    downsample ratio, volts), the volts cut to the first `most` samples when
    it is given."""
    return waveforms_of(open(path, "rb").read(), most)


def _waveform_records(data):
    """(begin, trigger time, rate, downsample ratio, sample count, offset of
    the volts) of every record of a version 1 analog file."""
    assert data[:8] == b"<VARNEL>"
    assert struct.unpack_from("<ii", data, 8) == (1, 1)
    (count,), at = struct.unpack_from("<Q", data, 16), 24
    records = []
    for _ in range(count):
        record = struct.unpack_from("<dddqQ", data, at)
        records.append((*record, at + 40))
        at += 40 + 4 * record[4]
    assert at == len(data)
    return records


def waveforms_of(data, most=None):
    """read_waveform_bin of the bytes of a file."""
    waveforms = []
    for begin, trigger, rate, ratio, samples, at in _waveform_records(data):
        volts = array("f")
        volts.frombytes(data[at:at + 4 * (samples if most is None else min(samples, most))])
        waveforms.append((begin, trigger, rate, ratio, volts))
    return waveforms


def run_start(waveforms, count):
    """The first `count` volts of a run of joined waveforms (waveforms_of,
    each read to at least `count` volts), fewer when the run is shorter: a
    waveform shorter than `count` goes on in the ones after it."""
    volts = []
    for waveform in waveforms:
        if len(volts) == count:
            break
        volts.extend(waveform[4][:count - len(volts)])
    return volts


def waveform_records_of(data):
    """The waveforms of a version 1 analog file without their volts: (begin,
    trigger time, rate, downsample ratio, sample count)."""
    return [record[:5] for record in _waveform_records(data)]


def digital_chunks_of(data):
    """The chunks of a version 1 digital file: (initial level, rate, begin,
    end, transition times)."""
    assert data[:8] == b"<VARNEL>"
    assert struct.unpack_from("<ii", data, 8) == (1, 0)
    (count,), at = struct.unpack_from("<Q", data, 16), 24
    chunks = []
    for _ in range(count):
        initial, rate, begin, end, transitions = struct.unpack_from("<idddQ", data, at)
        at += 36
        chunks.append((initial, rate, begin, end, memoryview(data)[at:at + 8 * transitions].cast("d")))
        at += 8 * transitions
    assert at == len(data)
    return chunks
