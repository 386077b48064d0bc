"""Writes a copy of a capture package whose digital channel carries text as
asynchronous serial data (8 data bits, no parity, one stop bit, idle high,
least significant bit first), so that "Async Serial" and a high-level
analyzer reading it have real characters to decode.

The simulated devices' digital channels toggle at random, which "Async
Serial" decodes as noise. Record a short capture of a simulated Kavro, save
it, then let this replace one of its digital channels:

    python3 serial_text_capture.py recorded.cap serial.cap "hello\\n" --channel 0

or from Python: write_serial_capture(recorded, written, b"hello\\n").

It uses only the layouts of docs/formats.md ("Capture package"): the
channel's entry is found through meta.json's "binData", and its digital
channel file is written again with the same sample rate and sample-zero
time, holding the serial line from sample 0 to the end of the kept samples.
"""

import argparse
import json
import struct
import zipfile

MAGIC = b"<VARNEL>"
DIGITAL_FILE = 100


def serial_levels(data, sample_rate, bit_rate, idle_bits=20, missing_stop=()):
    """The run lengths (in samples) of a serial line carrying the bytes
    `data`, starting at its high idle level, and the sample numbers at which
    each character's start bit begins. A character whose index is in
    `missing_stop` gets a low stop bit (the receiver sees a framing error)."""
    levels = [1] * idle_bits
    starts = []
    for index, value in enumerate(data):
        starts.append(len(levels))
        levels.append(0)
        levels.extend((value >> bit) & 1 for bit in range(8))
        levels.append(0 if index in missing_stop else 1)
        levels.append(1)  # one idle bit between characters
    levels.extend([1] * idle_bits)
    samples_per_bit = sample_rate / bit_rate
    edges = [round(bit * samples_per_bit) for bit in range(len(levels) + 1)]
    runs = []
    for bit, level in enumerate(levels):
        length = edges[bit + 1] - edges[bit]
        if bit > 0 and level == levels[bit - 1]:
            runs[-1] += length
        else:
            runs.append(length)
    return runs, [edges[bit] for bit in starts]


def run_entry(count):
    """The run entry of a run of `count` samples (docs/formats.md, digital
    channel)."""
    value = count - 1
    if value <= 63:
        return bytes([value])
    groups = [value & 0x7F]
    value >>= 7
    while value >= 0x40:
        groups.append(0x80 | (value & 0x7F))
        value >>= 7
    groups.append(0x40 | value)
    return bytes(reversed(groups))


def _optional(data, at):
    """An optional int64 at `at`: (value or None, offset after it)."""
    if data[at] == 0:
        return None, at + 1
    return struct.unpack_from("<q", data, at + 1)[0], at + 9


def serial_channel_file(recorded, data, bit_rate, missing_stop=()):
    """A digital channel file with the sampling of the file `recorded` whose
    samples carry `data`; also the start samples of the characters."""
    if recorded[:8] != MAGIC or struct.unpack_from("<I", recorded, 12)[0] != DIGITAL_FILE:
        raise ValueError("not a digital channel file")
    if recorded[16] == 0:
        raise ValueError("the recorded channel holds no data")
    rate, whole, fraction = struct.unpack_from("<dqd", recorded, 17)
    first, at = _optional(recorded, 41)
    end, at = _optional(recorded, at)
    runs, starts = serial_levels(data, rate, bit_rate, missing_stop=missing_stop)
    needed = sum(runs)
    end = needed if end is None else end
    if needed > end:
        raise ValueError(f"the text needs {needed} samples but the capture keeps {end}: record a longer capture")
    runs[-1] += end - needed  # idle up to the end of the kept samples
    entries = b"".join(run_entry(run) for run in runs)
    body = struct.pack("<Bdqd", 1, rate, whole, fraction)
    body += struct.pack("<BqBq", 1, 0 if first is None else first, 1, end)
    body += struct.pack("<q", 1)
    body += struct.pack("<qqBBq", 0, end, 1, 0, len(entries)) + entries
    return recorded[:16] + body, starts, rate


def write_serial_capture(recorded_path, written_path, data, channel=0, bit_rate=115200, missing_stop=()):
    """Copies the package `recorded_path` to `written_path` with Kavro digital
    channel `channel` carrying the bytes `data`. Returns the times (seconds
    after the channel's sample zero) at which the characters' start bits
    begin."""
    with zipfile.ZipFile(recorded_path) as package:
        entries = [(info.filename, package.read(info.filename)) for info in package.infolist()]
    meta = json.loads(dict(entries)["meta.json"])
    files = [item["file"].replace("\\", "/").rsplit("/", 1)[-1] for item in meta["binData"]
             if item.get("category") == "legacy" and item.get("type") == "Digital"
             and item.get("deviceChannel") == channel]
    if not files:
        raise ValueError(f"the capture has no Kavro digital channel {channel}")
    starts, rate = [], None
    with zipfile.ZipFile(written_path, "w", zipfile.ZIP_DEFLATED) as package:
        for name, content in entries:
            if name == files[0]:
                content, starts, rate = serial_channel_file(content, bytes(data), bit_rate, missing_stop)
            package.writestr(name, content)
    return [start / rate for start in starts]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recorded", help="a capture package saved by SaveCapture")
    parser.add_argument("written", help="the package to write")
    parser.add_argument("text", help='the text to send; "\\n" and "\\r" stand for line feed and carriage return')
    parser.add_argument("--channel", type=int, default=0, help="the Kavro digital channel to replace (default 0)")
    parser.add_argument("--bit-rate", type=int, default=115200, help="bits per second (default 115200)")
    arguments = parser.parse_args()
    text = arguments.text.replace("\\n", "\n").replace("\\r", "\r")
    try:
        write_serial_capture(arguments.recorded, arguments.written, text.encode("utf-8"), arguments.channel,
                             arguments.bit_rate)
    except ValueError as error:
        parser.error(str(error))


if __name__ == "__main__":
    main()
