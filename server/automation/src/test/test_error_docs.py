"""docs/errors.md against the refusals the server's sources can answer with.

For every call of the Manager service, the texts and ErrorCodes its handler
can reach (refusal_texts.py reads them from the sources) must be listed in
the call's section of docs/errors.md or in a shared section it links to, and
every text the document lists must still be one the code can answer. A new
refusal in the code, or one moved to another call, fails this test until the
document says when it comes.
"""

import pathlib
import re
import textwrap

import pytest

import refusal_texts

DOCUMENT = pathlib.Path(__file__).resolve().parents[4] / "docs" / "errors.md"

# Calls whose result the caller drops: their errors never reach the client.
CUT = {
    # A saved analyzer that cannot be added again is left out of the loaded
    # capture with a log line.
    ("ReAddAnalyzers", "AddAnalyzer"),
    # Stop hands the capture's outcome to the waiting WaitCapture calls; its
    # own caller gets the outcome of stopping the device only.
    ("Stop", "StopOutcome"),
}

# Sentence-like literals of the reachable code that are no error text.
NOT_ERROR_TEXTS = {
    # "<code>: <text>" (or its prefix), and a reason joined to its context.
    "{}: {}",
    "{}: ",
    # Channel labels; they appear in texts that list channels.
    "Channel {}",
    "Channel {}.{}",
    # One item of the list of allowed sample rates.
    "{{ {}, {} }}",
    # Written into the saved capture's metadata.
    "Digital Trigger",
    "Kavro MSO",
    "{:.1f} Volts",
    "{} pulse of {:g} to {:g} s",
    "The trigger was found {:g} s into the capture and is marked.",
    "The capture was stopped before the trigger was found.",
    "Recorded through the automation API in digital trigger mode: {} on {}, keeping {:g} s before and "
    "{:g} s after the trigger. {}",
}

_ENTRY = re.compile(r"^- `(\d+|[A-Z_]+)` (.*)$")
_PAIR = re.compile(r"`(\d+|[A-Z_]+)` `([^`]+)`")
_LINK = re.compile(r"\]\(#([a-z0-9-]+)\)")


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


class Section:
    def __init__(self, title):
        self.title = title
        self.entries = []  # (code, text or None for a described family)
        self.links = []

    @property
    def texts(self):
        return [(code, text) for code, text in self.entries if text is not None]


def read_document(text):
    """Sections by anchor: the ### headings under "## Calls" and "## Shared
    refusals", with their entries and the sections their "Also:" lines link."""
    sections = {}
    current = None
    in_sections = False
    for line in text.splitlines():
        if line.startswith("## "):
            in_sections = line[3:].strip() in ("Calls", "Shared refusals")
            current = None
            continue
        if line.startswith("### ") and in_sections:
            current = Section(line[4:].strip())
            sections[slug(current.title)] = current
            continue
        if current is None:
            continue
        entry = _ENTRY.match(line)
        if entry:
            code, rest = entry.groups()
            if not rest.startswith("`"):
                current.entries.append((code, None))
            current.entries.extend(_PAIR.findall(line))
        elif line.startswith("Also:"):
            current.links.extend(_LINK.findall(line))
    return sections


def template_pattern(template):
    """A code text with its fmt placeholders as wildcards."""
    parts = re.split(r"(\{\{|\}\}|\{[^{}]*\})", template)
    pattern = ""
    for part in parts:
        if part == "{{":
            pattern += re.escape("{")
        elif part == "}}":
            pattern += re.escape("}")
        elif part.startswith("{") and part.endswith("}"):
            pattern += ".*?"
        else:
            pattern += re.escape(part)
    return re.compile(pattern, re.S)


def documented_for(sections, anchor, seen=None):
    """The entries of a section and of every section it links to."""
    seen = set() if seen is None else seen
    if anchor in seen or anchor not in sections:
        return []
    seen.add(anchor)
    section = sections[anchor]
    entries = list(section.entries)
    for link in section.links:
        entries.extend(documented_for(sections, link, seen))
    return entries


def what_calls_answer(sources):
    """Per call: its texts with the codes the code gives them (empty when
    decided elsewhere), and the codes of the errors it makes of texts it does
    not spell."""
    answers = {}
    for call in refusal_texts.CALLS:
        texts = {}
        dynamic = set()
        for function in sources.reachable(call):
            for text, index in sources.literals(function):
                if text in NOT_ERROR_TEXTS:
                    continue
                code = sources.code_at(function, index)
                texts.setdefault(text, set())
                if code is not None:
                    texts[text].add(code)
            dynamic.update(code for code, _ in sources.dynamic_sites(function))
        answers[call] = (texts, dynamic)
    return answers


def check(sections, answers):
    """Every disagreement between the document and the code, as lines."""
    problems = []
    anchors_of_call = {call: slug(call) for call in answers}
    for call, anchor in anchors_of_call.items():
        if anchor not in sections:
            problems.append(f"{call}: no section")
    includers = {}
    for call, anchor in anchors_of_call.items():
        for code, text in documented_for(sections, anchor):
            includers.setdefault(text, set()).add(call)
    for call, (texts, dynamic) in answers.items():
        entries = documented_for(sections, anchors_of_call[call])
        codes = {code for code, _ in entries}
        for text, text_codes in sorted(texts.items()):
            pattern = template_pattern(text)
            listed = [documented for _, documented in entries if documented and pattern.search(documented)]
            # A text listed on its own carries its code; inside a longer
            # text it carries the code of the error that wraps it.
            whole = [code for code, documented in entries if documented and pattern.fullmatch(documented)]
            if not listed:
                problems.append(f"{call}: \"{text}\" ({sorted(text_codes) or 'code decided elsewhere'}) "
                                "is not listed")
            elif whole and text_codes and not (text_codes | dynamic) & {int(c) for c in whole if c.isdigit()}:
                problems.append(f"{call}: \"{text}\" is listed with {whole}, the code gives {sorted(text_codes)}")
        for code in sorted(dynamic):
            if str(code) not in codes:
                problems.append(f"{call}: code {code} (an error made of another error's text) is not listed")
    # Every listed text is one that a call which lists it can answer, with a
    # code that call can give it.
    for anchor, section in sections.items():
        callers = {call for call, call_anchor in anchors_of_call.items()
                   if anchor in _linked_from(sections, call_anchor)}
        for code, documented in section.texts:
            possible = set()
            found = False
            whole = False
            for call in callers:
                texts, dynamic = answers[call]
                for text, text_codes in texts.items():
                    pattern = template_pattern(text)
                    if pattern.fullmatch(documented):
                        whole = True
                        possible |= text_codes or dynamic
                        possible |= dynamic
                    found = found or bool(pattern.search(documented))
            if not found:
                problems.append(f"{section.title}: \"{documented}\" is no text of "
                                f"{' or '.join(sorted(callers)) or 'any call'}")
            elif whole and code.isdigit() and int(code) not in possible:
                problems.append(f"{section.title}: \"{documented}\" is listed with {code}, "
                                f"possible: {sorted(possible)}")
    return problems


def _linked_from(sections, anchor, seen=None):
    seen = set() if seen is None else seen
    if anchor in seen or anchor not in sections:
        return seen
    seen.add(anchor)
    for link in sections[anchor].links:
        _linked_from(sections, link, seen)
    return seen


def test_the_document_lists_every_refusal_of_every_call():
    sections = read_document(DOCUMENT.read_text())
    answers = what_calls_answer(refusal_texts.Sources(cut=CUT, libraries=refusal_texts.LIBRARIES))
    problems = check(sections, answers)
    assert not problems, "docs/errors.md disagrees with the server:\n" + "\n".join(problems)


# A small server: one handler whose helper refuses, in the shapes the real
# one uses.
FIXTURE_STATUS = textwrap.dedent("""\
    namespace Varnel::Automation {
    namespace {
    constexpr int kInternalException = 1;
    constexpr int kInvalidRequest = 10;
    constexpr int kExportFailed = 21;
    }
    int ApiErrorCode(const ExportError& error)
    {
        switch (error.mType) {
        case ExportError::kInvalidRequest: return kInvalidRequest;
        case ExportError::kExportFailed: return kExportFailed;
        default: return kInternalException;
        }
    }
    }
""")
FIXTURE_HANDLERS = textwrap.dedent("""\
    namespace Varnel::Automation {
    namespace {
    ExportError Failed(std::string message) { return ExportError{ExportError::kExportFailed, std::move(message)}; }
    Result<void, ExportError> Write(const Request& request)
    {
        if (request.path().empty()) {
            return Failed(fmt::format("Nothing to write to {}.", request.id()));
        }
        return {};
    }
    }
    grpc::Status AutomationServer::ServiceImpl::DoExportRawDataCsv(grpc::ServerContext*, const Request* request,
                                                                   Reply*, CallAnalytics&)
    {
        if (request->id() == 0) {
            return InvalidRequestStatus("An id is required.");
        }
        if (auto checked = CheckItems(*request); !checked.HasValue()) {
            return ToStatus(Failed(checked.Error()));
        }
        return ToStatus(Write(*request));
    }
    }
""")
# A library outside the server whose check the handler passes on.
FIXTURE_LIBRARY = textwrap.dedent("""\
    namespace Varnel {
    Result<void, std::string> CheckItems(const Request& request)
    {
        if (request.items() > 3) {
            return fmt::format("At most 3 items, got {}", request.items());
        }
        return {};
    }
    }
""")
FIXTURE_DOCUMENT = textwrap.dedent("""\
    ## Calls

    ### ExportRawDataCsv

    - `10` `An id is required.` when the id is 0.
    - `21` `At most 3 items, got <count>` for more items.
    Also: [Writing](#writing)

    ## Shared refusals

    ### Writing

    - `21` `Nothing to write to <id>.` when the path is empty.
""")


@pytest.fixture
def fixture_server(tmp_path):
    """(the server's folder, the library's folder)."""
    server, library = tmp_path / "server", tmp_path / "check"
    (server / "src").mkdir(parents=True)
    (server / "src" / "error_status.cpp").write_text(FIXTURE_STATUS)
    (server / "src" / "export_handlers.cpp").write_text(FIXTURE_HANDLERS)
    (library / "src").mkdir(parents=True)
    (library / "src" / "check.cpp").write_text(FIXTURE_LIBRARY)
    return server, library


def fixture_problems(folders, document):
    server, library = folders
    answers = what_calls_answer(refusal_texts.Sources(root=server, libraries=[library]))
    answers = {"ExportRawDataCsv": answers["ExportRawDataCsv"]}
    return check(read_document(document), answers)


@pytest.mark.parametrize("document, expected", [
    (FIXTURE_DOCUMENT, []),
    # The library's text left out: not listed.
    (FIXTURE_DOCUMENT.replace("- `21` `At most 3 items, got <count>` for more items.\n", ""),
     ['ExportRawDataCsv: "At most 3 items, got {}" (code decided elsewhere) is not listed']),
    # The helper's text left out: not listed.
    (FIXTURE_DOCUMENT.replace("- `21` `Nothing to write to <id>.` when the path is empty.\n", ""),
     ['ExportRawDataCsv: "Nothing to write to {}." ([21]) is not listed']),
    # Listed with the wrong code.
    (FIXTURE_DOCUMENT.replace("`21` `Nothing", "`10` `Nothing"),
     ['ExportRawDataCsv: "Nothing to write to {}." is listed with [\'10\'], the code gives [21]',
      'Writing: "Nothing to write to <id>." is listed with 10, possible: [21]']),
    # A text the code does not have.
    (FIXTURE_DOCUMENT + "- `10` `The id is too large.` never.\n",
     ['Writing: "The id is too large." is no text of ExportRawDataCsv']),
], ids=["complete", "library-missing", "missing", "wrong-code", "stale"])
def test_the_check_finds_what_the_document_leaves_out(fixture_server, document, expected):
    assert fixture_problems(fixture_server, document) == expected
