"""Serial Lines: groups the characters that an "Async Serial" analyzer
decodes into lines of text, one "line" frame per line.

A line runs from the start of its first character to the end of the
character that ends it. Its fields are "text" (the line without its end,
decoded as UTF-8) and "framing_errors" (how many of its characters had no
stop bit). Characters after the last line end are never reported: decode()
is not told that the input has ended.
"""

from varnel.analyzers import AnalyzerFrame, HighLevelAnalyzer, NumberSetting, StringSetting


class SerialLines(HighLevelAnalyzer):
    # The text that ends a line: "\n", "\r\n", ";" ...; it is not part of
    # the line's text.
    line_end = StringSetting(label="Line end")
    # A line that reaches this many characters without its end is ended
    # there (the server passes every number as a float).
    longest_line = NumberSetting(min_value=1, max_value=65536, label="Longest line")

    result_types = {"line": {"format": "{{data.text}}"}}

    def __init__(self, settings=None):
        super().__init__(settings)
        if not self.line_end:
            raise ValueError("line_end must not be empty")
        self._end = self.line_end.encode("utf-8")
        self._longest = int(self.longest_line)
        self._bytes = bytearray()
        self._framing_errors = 0
        self._start = None

    def decode(self, frame):
        # "Async Serial" gives each character's value as text in several
        # bases. "Decimal" is the number, followed by " (framing error)"
        # when the character's stop bit was missing.
        value, _, error = frame.data["Decimal"].partition(" ")
        value = int(value)
        if value > 0xFF:
            raise ValueError(f"character {value} does not fit in a byte: use 7 or 8 bits per frame")
        if self._start is None:
            self._start = frame.start_time
        self._bytes.append(value)
        if error:
            self._framing_errors += 1
        if self._bytes.endswith(self._end):
            return self._line(frame.end_time, len(self._end))
        if len(self._bytes) >= self._longest:
            return self._line(frame.end_time, 0)
        return None

    def _line(self, end_time, end_length):
        text = bytes(self._bytes[:len(self._bytes) - end_length]).decode("utf-8", errors="replace")
        line = AnalyzerFrame("line", self._start, end_time,
                             {"text": text, "framing_errors": self._framing_errors})
        self._bytes.clear()
        self._framing_errors = 0
        self._start = None
        return line
