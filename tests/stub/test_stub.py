"""The type stubs against the runtime modules: the same names, property kinds and signatures,
and the committed stubs exactly as scripts/stub.py writes them from this build."""

from __future__ import annotations

import ast
import difflib
import pathlib
import re
import subprocess
import sys

import pytest

import zub_libraw

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "stubs" / "zub_libraw.pyi"

# A record property's signature text names the C++ record when its Python class is
# registered after the property (OtherParameters comes last).
RUNTIME_ALIASES = {"libraw_imgother_t": "OtherParameters"}
# Declared for type checkers only: the buffer protocol has no Python-level method before 3.12.
STUB_ONLY = {("RawData", "__buffer__")}
# pybind11 writes a std::string parameter as str, though it takes bytes and bytearray too.
STUB_TEXT_PARAMETER = "str | bytes | bytearray"


def runtime_type(text: str) -> str:
    text = text.strip().removeprefix("zub_libraw.")
    return RUNTIME_ALIASES.get(text, text)


def stub_type(node: ast.expr | None) -> str:
    text = ast.unparse(node) if node is not None else "None"
    return "numpy.ndarray" if text.startswith("NDArray[") else text


def stub_parameter_type(node: ast.expr | None) -> str:
    text = stub_type(node)
    return "str" if text == STUB_TEXT_PARAMETER else text


def parse_signature(doc: str) -> tuple[tuple[tuple[str, str, bool], ...], str]:
    """Parameters after the instance (name, type, positional-only), and the result, from a
    pybind11 signature text. pybind11 names a parameter without keyword name argN."""
    match = re.match(r"\w*\((.*?)\) -> (.+)", doc.splitlines()[0])
    assert match, doc
    params = [p.split(":", 1) for p in match.group(1).split(", ")][1:]
    return (
        tuple((p, runtime_type(t), re.fullmatch(r"arg\d+", p) is not None) for p, t in params),
        runtime_type(match.group(2)),
    )


def runtime_members(cls: type) -> dict[str, tuple]:
    members: dict[str, tuple] = {}
    for name, value in vars(cls).items():
        if name.startswith("_") and name != "__init__":
            continue
        if isinstance(value, property):
            _, result = parse_signature(value.fget.__doc__)
            setter = parse_signature(value.fset.__doc__)[0] if value.fset else ()
            # An inert setter takes no value, so the property cannot be assigned.
            members[name] = ("property", result, setter[0][1] if setter else None)
        elif isinstance(value, cls):
            members[name] = ("constant",)
        else:
            members[name] = ("method", *parse_signature(value.__doc__))
    return members


def stub_members(node: ast.ClassDef) -> dict[str, tuple]:
    members: dict[str, tuple] = {}
    for item in node.body:
        if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            members[item.target.id] = ("constant",)
        elif isinstance(item, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in item.decorator_list]
            only = len(item.args.posonlyargs)
            params = tuple(
                (a.arg, stub_parameter_type(a.annotation), i < only)
                for i, a in enumerate(item.args.posonlyargs + item.args.args)
            )[1:]
            if "property" in decorators:
                members[item.name] = ("property", stub_type(item.returns), None)
            elif decorators == [f"{item.name}.setter"]:
                kind, result, _ = members[item.name]
                members[item.name] = (kind, result, params[0][1])
            else:
                members[item.name] = ("method", params, stub_type(item.returns))
    return members


def stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def runtime_classes() -> dict[str, type]:
    return {name: value for name, value in vars(zub_libraw).items() if isinstance(value, type)}


def test_stub_declares_every_class_of_the_module():
    assert sorted(stub_classes()) == sorted(runtime_classes())


@pytest.mark.parametrize("name", sorted(runtime_classes()))
def test_stub_matches_runtime_members(name):
    stub = stub_members(stub_classes()[name])
    runtime = runtime_members(runtime_classes()[name])
    public_stub = {k: v for k, v in stub.items() if not k.startswith("_") or k == "__init__"}
    assert public_stub == runtime


@pytest.mark.parametrize("name", sorted(runtime_classes()))
def test_stub_dunders_exist_at_runtime(name):
    cls = runtime_classes()[name]
    for member in stub_members(stub_classes()[name]):
        if member.startswith("__") and (name, member) not in STUB_ONLY:
            assert hasattr(cls, member), member


def test_stub_only_buffer_method_stands_for_the_buffer_protocol():
    assert memoryview(zub_libraw.RawData()).nbytes == 0


@pytest.mark.parametrize("name", sorted(runtime_classes()))
def test_final_marks_follow_runtime(name):
    node = stub_classes()[name]
    marked = any(ast.unparse(d) == "final" for d in node.decorator_list)
    try:
        type("Derived", (runtime_classes()[name],), {})
        final = False
    except TypeError:
        final = True
    assert marked == final


def test_committed_stubs_are_what_the_generator_writes(tmp_path):
    """Both releases tested give the same stubs (their fields differ only in how the module
    reaches them), so each build regenerates and compares."""
    subprocess.run([sys.executable, str(ROOT / "scripts" / "stub.py"), str(tmp_path)], check=True)
    stubs = ["stubs/zub_libraw.pyi", "src/zub_libraw_tools/_native.pyi"]
    diff = "".join(
        "".join(
            difflib.unified_diff(
                (ROOT / stub).read_text(encoding="utf-8").splitlines(keepends=True),
                (tmp_path / stub).read_text(encoding="utf-8").splitlines(keepends=True),
                f"{stub} (committed)",
                f"{stub} (generated)",
            )
        )
        for stub in stubs
    )
    assert not diff, f"run .venv/bin/python scripts/stub.py, then review:\n{diff}"
