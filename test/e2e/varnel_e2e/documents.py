"""Readers of the Markdown documents the tests hold to the server: sections,
tables and fenced blocks."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[3]


def document(name):
    """The text of docs/`name`."""
    return (ROOT / "docs" / name).read_text(encoding="utf-8")


def section(text, heading):
    """The text under the one heading `heading` (a whole line such as
    "## Settings"), up to the next heading of the same or a higher level."""
    level = len(heading) - len(heading.lstrip("#"))
    lines = text.splitlines()
    starts = [number for number, line in enumerate(lines) if line == heading]
    assert len(starts) == 1, f"{heading!r} is not one heading of the document"
    body = []
    fence = False
    for line in lines[starts[0] + 1:]:
        fence = fence != line.startswith("```")
        match = None if fence else re.match(r"(#+) ", line)
        if match and len(match.group(1)) <= level:
            break
        body.append(line)
    return "\n".join(body)


def _cells(line):
    # Cells split at | outside backticks, so `a | b` stays one cell.
    cells, current, quoted = [], "", False
    for character in line.strip()[1:-1]:
        if character == "`":
            quoted = not quoted
        if character == "|" and not quoted:
            cells.append(current.strip())
            current = ""
        else:
            current += character
    cells.append(current.strip())
    return cells


def tables(text):
    """Every table of `text`: a list of rows, each a dict from the header's
    cells to the row's cells."""
    found = []
    lines = text.splitlines()
    number = 0
    while number < len(lines):
        if lines[number].startswith("|") and number + 1 < len(lines) and re.match(r"\|[-| ]+\|$",
                                                                                    lines[number + 1]):
            header = _cells(lines[number])
            rows = []
            number += 2
            while number < len(lines) and lines[number].startswith("|"):
                cells = _cells(lines[number])
                assert len(cells) == len(header), lines[number]
                rows.append(dict(zip(header, cells)))
                number += 1
            found.append(rows)
        else:
            number += 1
    return found


def table(text, first_column):
    """The one table of `text` whose first header cell is `first_column`."""
    matching = [rows for rows in tables(text) if rows and next(iter(rows[0])) == first_column]
    assert len(matching) == 1, f"no single table headed {first_column!r}"
    return matching[0]


def quoted(cell):
    """The texts in backticks of a table cell, in order."""
    return re.findall(r"`([^`]*)`", cell)


def fenced(text, language):
    """The fenced blocks of `language` ("" for blocks without one) in
    `text`, in order, without the indentation of a block inside a list."""
    blocks = re.findall(rf"^( *)```{language}\n(.*?)^\1```$", text, re.MULTILINE | re.DOTALL)
    return ["".join(line[len(indent):] if line.startswith(indent) else line for line in block.splitlines(True))
            for indent, block in blocks]


def bounds(text, pattern):
    """The numbers that the groups of `pattern` read in `text`, whose line
    breaks and runs of blanks count as one blank: a bound a document gives,
    read where a test holds it. The pattern must match exactly once."""
    found = list(re.finditer(pattern, " ".join(text.split())))
    assert len(found) == 1, (pattern, len(found))
    return tuple(float(group.replace(",", "")) for group in found[0].groups())
