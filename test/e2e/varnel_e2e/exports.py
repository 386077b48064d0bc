"""Readers of the files ExportRawDataBinary writes."""

import datetime
import os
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


def waveform_headers(path):
    """(begin, trigger, rate, ratio, samples) of every record of a waveform
    file, read without its volts (a 25 MHz channel holds 800 MB of them)."""
    records = []
    with open(path, "rb") as file:
        head = file.read(24)
        assert head[:8] == b"<VARNEL>" and struct.unpack_from("<ii", head, 8) == (1, 1)
        (count,) = struct.unpack_from("<Q", head, 16)
        for _ in range(count):
            record = struct.unpack("<dddqQ", file.read(40))
            records.append(record)
            file.seek(4 * record[4], os.SEEK_CUR)
        assert file.read(1) == b""
    return records


def absolute_seconds(text):
    """Seconds since the epoch of the server's ISO text with nanoseconds."""
    whole, fraction = text.split(".")
    digits, offset = fraction[:9], fraction[9:]
    moment = datetime.datetime.fromisoformat(whole + offset)
    return moment.timestamp() + int(digits) / 1e9
