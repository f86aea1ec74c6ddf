"""The site as scripts/docs.sh builds it: a reference of every public name, made from the
code; no broken link and no resource from the network; a home for all the README held."""

from __future__ import annotations

import ast
import html
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zlib

import pytest
from docs_support import ROOT, WITHOUT_DOCS, build, built_site, pages

pytest.importorskip("sphinx", reason=WITHOUT_DOCS)
pytest.importorskip("myst_parser", reason=WITHOUT_DOCS)
from markdown_it import MarkdownIt  # noqa: E402

import zub_libraw  # noqa: E402
from zub_libraw_tools import cli  # noqa: E402

TOOLKIT = ROOT / "src" / "zub_libraw_tools"


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> pathlib.Path:
    return built_site(tmp_path_factory)


def inventory(site: pathlib.Path) -> dict[str, str]:
    """{name: role} of every object the site documents, from Sphinx's objects.inv."""
    data = (site / "objects.inv").read_bytes()
    body = zlib.decompress(data.split(b"\n", 4)[4]).decode()
    entries = (re.match(r"(.+?)\s+(\S+:\S+)\s+-?\d+\s", line) for line in body.splitlines())
    return {m.group(1): m.group(2) for m in entries if m}


def public_members(cls: type) -> list[str]:
    return [name for name in vars(cls) if not name.startswith("_")]


def public_toolkit_modules() -> dict[str, list[str]]:
    """{module: its __all__} for every toolkit module that declares one."""
    found = {}
    for path in sorted(TOOLKIT.rglob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        for node in tree.body:
            targets = node.targets if isinstance(node, ast.Assign) else []
            if any(isinstance(t, ast.Name) and t.id == "__all__" for t in targets):
                parts = path.relative_to(TOOLKIT.parent).with_suffix("").parts
                name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
                if name == "zub_libraw_tools":  # the package's names are its modules'
                    continue
                found[name] = list(ast.literal_eval(node.value))
    return found


def test_reference_lists_every_public_name_of_the_module(site):
    documented = inventory(site)
    public = [n for n in dir(zub_libraw) if not n.startswith("_")]
    expected = [f"zub_libraw.{name}" for name in public] + [
        f"zub_libraw.{name}.{member}"
        for name in public
        for member in public_members(getattr(zub_libraw, name))
    ]
    assert [name for name in expected if name not in documented] == []
    assert documented["zub_libraw.LibRaw.open_file"] == "py:method"
    assert documented["zub_libraw.RawImageSizes.raw_width"] == "py:property"


def test_reference_lists_every_public_name_of_the_toolkit(site):
    documented = inventory(site)
    modules = public_toolkit_modules()
    assert {"zub_libraw_tools.names", "zub_libraw_tools.codes"} <= set(modules)
    # A module is in the reference exactly when it declares what it makes public.
    in_reference = {n for n, role in documented.items() if role == "py:module"}
    assert in_reference - {"zub_libraw", "zub_libraw_tools"} == set(modules)
    missing = [
        f"{module}.{name}"
        for module, names in modules.items()
        for name in names
        if f"{module}.{name}" not in documented
    ]
    assert missing == []


def page_text(page: pathlib.Path) -> str:
    text = re.sub(r"<[^>]+>", " ", page.read_text(encoding="utf-8"))
    return " ".join(html.unescape(text).replace("\u00b6", " ").split())


def test_module_reference_shows_the_module_docstrings_with_the_stub_types(site):
    text = page_text(site / "docs" / "reference" / "zub_libraw.html")
    docs = [
        " ".join(doc.split())
        for name in dir(zub_libraw)
        if not name.startswith("_")
        for attribute, member in vars(getattr(zub_libraw, name)).items()
        if isinstance(member, property)
        # pybind11's own properties (an enum's name) carry only a signature
        if (doc := inspect.getdoc(member)) and not doc.startswith(f"{attribute}(")
    ]
    assert docs and [doc for doc in docs if doc not in text] == []
    # The stub's types, not the ones pybind11 writes into the docstrings.
    assert "open_file ( arg0 : str | bytes | bytearray , / ) → int" in text
    assert "open_file(self: zub_libraw.LibRaw" not in text


def test_every_field_of_the_reference_says_what_it_holds(site):
    # Python's own docstring of a named tuple's field, shown where its `#:` comment is missing
    bare = [
        f"{page.relative_to(site).as_posix()}: {name}"
        for page in sorted((site / "docs" / "reference").glob("*.html"))
        for name, text in re.findall(
            r'<dt class="sig sig-object py" id="([^"]+)">((?:(?!<dt ).)*?)</dd>',
            page.read_text(encoding="utf-8"),
            re.DOTALL,
        )
        if "Alias for field number" in text
    ]
    assert bare == [], "\n".join(bare)


def test_commands_reference_has_every_subcommand_with_its_options(site):
    page = (site / "docs" / "commands.html").read_text(encoding="utf-8")
    starts = {name: page.find(f'<section id="zub-raw-{name}">') for name in cli.SUBCOMMANDS}
    assert [name for name, start in starts.items() if start < 0] == []
    order = sorted(starts, key=starts.__getitem__)
    bounds = [starts[name] for name in order] + [len(page)]
    parsers = cli.subcommand_parsers(cli.reference_parser())
    for name, start, end in zip(order, bounds[:-1], bounds[1:], strict=True):
        section = page[start:end]
        text = " ".join(html.unescape(re.sub(r"<[^>]+>", " ", section)).split())
        for action in parsers[name]._actions[1:]:  # after --help, which the reference omits
            if action.option_strings:
                assert f"<kbd>{', '.join(action.option_strings)}</kbd>" in section, name
            if action.help:  # as --help says it: no markup read into it
                assert " ".join(action.help.replace("%%", "%").split()) in text, name
        # An epilog laid out by hand (the catalogue's status table) keeps its lines.
        lines = (cli.command_parser(name).epilog or "").splitlines()
        assert [line for line in lines if f"{line}\n" not in html.unescape(section)] == [], name


def test_site_loads_nothing_from_the_network(site):
    remote = re.compile(r"<(?:script|link|img|iframe)\b[^>]*\b(?:src|href)=\"(?:https?:)?//")
    pages_with_remote = [
        page.relative_to(site).as_posix()
        for page in site.rglob("*.html")
        if remote.search(page.read_text(encoding="utf-8"))
    ]
    assert pages_with_remote == []


@pytest.mark.parametrize(
    "broken",
    [
        "[a page that is not there](nowhere.md)",
        "[a heading that is not there](install.md#no-such-heading)",
        "{py:func}`zub_libraw_tools.names.no_such_function`",
        "{bench}`develop:no-such-case`",
        "{commands:command}`zub-raw no-such-command`",
    ],
)
def test_a_broken_link_fails_the_build(tmp_path, broken):
    copy = tmp_path / "repo"
    for name in ("README.md", "CONTRIBUTING.md"):
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / name, copy / name)
    for folder in ("docs", "stubs", "scripts"):
        shutil.copytree(ROOT / folder, copy / folder)
    page = copy / "docs" / "limits.md"
    page.write_text(page.read_text(encoding="utf-8") + f"\nSee {broken}.\n", encoding="utf-8")
    result = build(copy, tmp_path / "out")
    assert result.returncode != 0
    assert "limits.md" in result.stderr, result.stderr


def docs_script(python: pathlib.Path, out: pathlib.Path, *args: str, **env: str):
    environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(ZUB_DOCS_PYTHON=str(python), ZUB_DOCS_OUT=str(out), **env)
    return subprocess.run(
        ["bash", str(ROOT / "scripts" / "docs.sh"), *args],
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


def test_without_the_docs_extra_the_script_says_how_to_get_it(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", tmp_path / "bare"], check=True)
    result = docs_script(tmp_path / "bare" / "bin" / "python", tmp_path / "out")
    assert result.returncode == 1 and not (tmp_path / "out").exists()
    assert "needs the docs extra" in result.stderr, result.stderr
    assert "ZUB_EXTRAS=docs bash scripts/setup.sh" in result.stderr


@pytest.mark.parametrize("display", [None, ":99"], ids=["no display", "a display"])
def test_open_without_a_display_says_where_the_site_is(tmp_path, display):
    """The site's build and the browser are stood in for: what is checked is what the
    script says around them."""
    python = tmp_path / "python"
    python.write_text("#!/bin/sh\nexit 0\n")  # an interpreter with the docs extra, a browser
    python.chmod(0o755)
    shown = {} if display is None else {"DISPLAY": display}
    result = docs_script(python, tmp_path, "--open", **shown)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"docs: {tmp_path.resolve()}/docs/index.html\n"
    assert ("no display to open it on" in result.stderr) == (display is None), result.stderr


# Every subject the README's sections cover, with the page and heading that hold it: no
# subject goes without a home on the site.
README_SECTIONS = {
    "zub_libraw": ("README.md", "zub_libraw"),
    "Set-up and the two commands": ("docs/install.md", "Set-up and the two commands"),
    "Installing": ("docs/install.md", "Installing"),
    "Open and unpack": ("docs/opening.md", "Open and unpack"),
    "Reading and writing records": ("docs/records.md", "Reading and writing records"),
    "The raw image, in place": ("docs/raw-image.md", "The raw image, in place"),
    "Return codes": ("docs/opening.md", "Return codes"),
    "The zub-raw toolkit": ("docs/toolkit.md", "The zub-raw toolkit"),
    "Examples": ("docs/toolkit.md", "Examples"),
    "Cataloguing an archive": ("docs/catalogue.md", "Cataloguing an archive"),
    "On a cluster": ("docs/catalogue.md", "On a cluster"),
    "Throughput": ("docs/catalogue.md", "Throughput"),
    "Known limits of LibRaw 0.20": ("docs/limits.md", "Known limits of LibRaw, per release"),
    "Benchmarks": ("docs/performance.md", "Performance"),
}

# Statements each page must keep, on the page that describes their subject.
STATEMENTS = [
    (
        "docs/records.md",
        "a text write cuts inside a UTF-8 character (the next read raises UnicodeDecodeError) "
        "and a NUL drops the rest of a text",
    ),
    ("docs/schema.md", "`capture_epoch`"),
    ("docs/schema.md", "`path` is the key"),
    (
        "docs/schema.md",
        "`capture_epoch` is that time read as UTC — a key for sorting, not an instant",
    ),
    ("docs/schema.md", "WHERE path = CAST("),
    ("docs/schema.md", "WHERE name LIKE"),
    ("docs/reader.md", "## What it costs"),
    ("docs/reader.md", "## When to read in process instead"),
    ("README.md", "from zub_libraw_tools.reader import IsolatedReader"),
]


def headings(page: pathlib.Path) -> list[str]:
    tokens = MarkdownIt("commonmark").parse(page.read_text(encoding="utf-8"))
    return [tokens[i + 1].content for i, token in enumerate(tokens) if token.type == "heading_open"]


@pytest.mark.parametrize("section", README_SECTIONS)
def test_every_section_of_the_old_readme_has_a_home(section):
    page, heading = README_SECTIONS[section]
    assert ROOT / page in pages()
    assert heading in headings(ROOT / page)


@pytest.mark.parametrize("page, words", STATEMENTS)
def test_stated_behaviour_keeps_its_words(page, words):
    assert words in " ".join((ROOT / page).read_text(encoding="utf-8").split())
