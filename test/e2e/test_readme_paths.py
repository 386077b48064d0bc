"""Every path the README names exists in the checkout: a path in backticks or
a link target whose first folder is one of the repository's own (`core/...`,
`devices/mso_device/src/...`), or a file name alone (`CMakeLists.txt`), which
some tracked file must have. Placeholders (`nodes/<name>_node`), commands and
paths outside the repository (`client/`, `KavroAutomation/crashes`) are not
paths of the checkout and are left alone."""

import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FILE_NAME = re.compile(r"[\w-]+\.(?:cpp|h|py|cmake|proto|md|txt|csv|json)")


def _tracked():
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True, text=True)
    return [name for name in listed.stdout.split("\0") if name]


def _names(text):
    """The backticked texts and link targets of `text`, fenced blocks left out."""
    prose = re.sub(r"^```.*?^```", "", text, flags=re.MULTILINE | re.DOTALL)
    return re.findall(r"`([^`\n]+)`", prose) + re.findall(r"\]\(([^)\s]+)\)", prose)


def missing_paths(text, tracked):
    """The names in `text` that look like paths of the checkout but name
    nothing tracked."""
    files = set(tracked)
    folders = {str(parent) for name in tracked for parent in pathlib.PurePosixPath(name).parents}
    top = {name.split("/")[0] for name in tracked}
    base_names = {name.rsplit("/", 1)[-1] for name in tracked}
    missing = []
    for name in _names(text):
        if re.search(r"[\s<>*{}]|://|^#", name):
            continue
        if "/" in name:
            path = name.rstrip("/")
            if path.split("/")[0] in top and path not in files and path not in folders:
                missing.append(name)
        elif FILE_NAME.fullmatch(name) and name not in base_names:
            missing.append(name)
    return missing


def test_every_path_the_readme_names_exists():
    text = (ROOT / "README.md").read_text()
    assert len(_names(text)) > 100, "the README's names were not found"
    assert missing_paths(text, _tracked()) == []


TRACKED = ["CMakeLists.txt", "core/graph/src/graph.cpp", "devices/mso_device/src/board/json_fields.h"]


@pytest.mark.parametrize(
    "text, missing",
    [
        ("`core/graph`, `core/graph/`, `core/graph/src/graph.cpp` and `CMakeLists.txt`", []),
        ("the map names `core/graph/src/grahp.cpp` and `core/nodes`", ["core/graph/src/grahp.cpp", "core/nodes"]),
        ("a file name alone, `json_fields.h`, and one that is nowhere, `mso_device_gone.cpp`",
         ["mso_device_gone.cpp"]),
        ("a link [the graph](core/graph/src/old.cpp)", ["core/graph/src/old.cpp"]),
        ("placeholders `nodes/<name>_node`, `devices/<family>/testing`; outside the checkout `client/`, "
         "`KavroAutomation/crashes`; a command `scripts/test --asan`; an address [x](https://example.org/a.md)", []),
        ("```sh\nls core/graph/src/none.cpp `core/none`\n```\nbut not `core/none2`", ["core/none2"]),
    ],
)
def test_the_check_finds_the_paths_that_name_nothing(text, missing):
    assert missing_paths(text, TRACKED) == missing
