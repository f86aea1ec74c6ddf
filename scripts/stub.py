"""Writes the type stubs of the installed build: the module's (stubs/zub_libraw.pyi) and the
toolkit's native part's (src/zub_libraw_tools/_native.pyi).

pybind11-stubgen writes what the build's signatures and docstrings say; the corrections
below put in what they cannot say, and ruff lays the result out as the repository's other
Python. Run it with the venv's Python after a rebuild (scripts/setup.sh), then review the
diff:

    .venv/bin/python scripts/stub.py        # rewrites both stubs
    .venv/bin/python scripts/stub.py DIR    # writes them under DIR (tests/stub compares)

Both stubs:
- Members in the order the module defines them (the generator sorts them by name), so
  the reference lists a record's fields in LibRaw's order; enum values come first.
- @final on a class that refuses subclasses (pybind11 says it only by refusing).
- A setter that takes no value is inert (assigning raises), so its property is read
  only and the setter goes.
- pybind11 names a parameter without a keyword argN: those are positional-only.
- A module constant is declared by its type only: LIBRAW_INTERFACE is the build's.
- No __all__: a module's public names are those without an underscore, as at runtime.
- Docstrings wrapped to the repository's line length (the module's are a line each).
zub_libraw:
- libraw_imgother_t is OtherParameters: a property's signature names the C++ record when
  its class is registered after the property (OtherParameters comes last).
- A std::string parameter, written as str, takes bytes and bytearray too.
- An array property is an NDArray of the dtype its record holds (the signature says only
  numpy.ndarray).
- RawData declares __buffer__: the buffer protocol has no Python-level method before
  Python 3.12, so type checkers would not let numpy.asarray or memoryview take it.
zub_libraw_tools._native, whose functions take Python objects and check them:
- processor is a zub_libraw.LibRaw; options the params' fields by name, as numbers;
  allocate(height, width, colours, bits) makes the buffer; catalogue_values gives the
  row's values by column, row_picture_of a row's picture as (status, value) and
  develop_params each field's kind by name.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Callable
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]
#: Each module and its stub, relative to the repository.
STUBS = {
    "zub_libraw": "stubs/zub_libraw.pyi",
    "zub_libraw_tools._native": "src/zub_libraw_tools/_native.pyi",
}

# The C++ names the generator meets for a Python class, and that class.
CPP_NAMES = {"libraw_imgother_t": "OtherParameters"}
TEXT_PARAMETER = "str | bytes | bytearray"
DOCSTRING_WIDTH = 100 - len('        """')
RAW_DATA_DOC = """The raw image is exported in place through the buffer protocol
(numpy.asarray, memoryview): 2-D, raw_height x raw_width samples."""
BUFFER = "def __buffer__(self, flags: int, /) -> memoryview: ..."
# The native part's parameters and results, by function and parameter ("return": result).
NATIVE_TYPES = {
    ("*", "processor"): "zub_libraw.LibRaw",
    ("*", "options"): "collections.abc.Mapping[str, float]",
    ("develop", "allocate"): "collections.abc.Callable[[int, int, int, int], typing.Any]",
    ("catalogue_values", "return"): "dict[str, typing.Any]",
    ("row_picture_of", "name"): "bytes | str",
    ("row_picture_of", "half_size"): "collections.abc.Mapping[str, float]",
    ("row_picture_of", "return"): "tuple[int, dict[str, typing.Any] | None]",
    ("develop_params", "return"): "dict[str, str]",
}


def expression(text: str) -> ast.expr:
    return ast.parse(text, mode="eval").body


def generated(module: str, folder: pathlib.Path) -> ast.Module:
    ignored = "|".join(CPP_NAMES)
    subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", "--exit-code", "-o", str(folder)]
        + ["--ignore-unresolved-names", f"^({ignored})$", module],
        check=True,
    )
    path = folder.joinpath(*module.split(".")).with_suffix(".pyi")
    return ast.parse(path.read_text(encoding="utf-8"))


def docstring(node: ast.AST) -> ast.Constant | None:
    body = getattr(node, "body", [])
    first = body[0] if body else None
    if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant):
        return first.value if isinstance(first.value.value, str) else None
    return None


def wrapped(text: str) -> str:
    """A docstring in lines that fit the repository's 100 columns at a method's indent
    (the module's are a line each); a line's own indent is kept, as Members: lists have."""
    lines = []
    for line in inspect.cleandoc(text).splitlines():
        indent = line[: len(line) - len(line.lstrip())]
        lines += textwrap.wrap(
            line,
            DOCSTRING_WIDTH,
            subsequent_indent=indent,
            break_long_words=False,
            break_on_hyphens=False,
        ) or [""]
    return "\n".join(lines)


def wrap_docstrings(tree: ast.Module) -> None:
    for node in ast.walk(tree):
        found = docstring(node)
        if found is not None:
            found.value = wrapped(str(found.value))


def member_name(node: ast.stmt) -> str | None:
    if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
        return node.target.id
    if isinstance(node, ast.FunctionDef | ast.ClassDef):
        return node.name
    return None


def in_runtime_order(body: list[ast.stmt], namespace: Any) -> list[ast.stmt]:
    """The docstring first, then enum values, other attributes, and the rest, each as
    defined; a property's setter stays after its getter (the sort is stable)."""
    defined = list(vars(namespace))

    def key(node: ast.stmt) -> tuple[int, int]:
        name = member_name(node)
        if name is None:
            return (0, 0)
        value = getattr(namespace, name, None)
        if isinstance(namespace, type) and isinstance(value, namespace):
            group = 1
        else:
            group = 2 if isinstance(node, ast.AnnAssign) else 3
        return (group, defined.index(name) if name in defined else len(defined))

    return sorted(body, key=key)


def refuses_subclasses(cls: type) -> bool:
    try:
        type("Derived", (cls,), {})
    except TypeError:
        return True
    return False


def is_setter(function: ast.FunctionDef) -> bool:
    return any(ast.unparse(d).endswith(".setter") for d in function.decorator_list)


def positional_only(function: ast.FunctionDef) -> None:
    args = function.args
    unnamed = [i for i, a in enumerate(args.args) if re.fullmatch(r"arg\d+", a.arg)]
    if unnamed:
        args.posonlyargs, args.args = args.args[: unnamed[-1] + 1], args.args[unnamed[-1] + 1 :]


# types(class or None, function, parameter or "return", annotation) -> annotation
Types = Callable[[Any, ast.FunctionDef, str, str], str]


def retype(cls: Any, function: ast.FunctionDef, types: Types) -> None:
    positional_only(function)
    args = function.args
    for arg in args.posonlyargs + args.args + args.kwonlyargs:
        if arg.annotation is not None:
            annotation = types(cls, function, arg.arg, ast.unparse(arg.annotation))
            arg.annotation = expression(annotation)
    if function.returns is not None:
        returns = types(cls, function, "return", ast.unparse(function.returns))
        function.returns = expression(returns)


def correct_class(node: ast.ClassDef, cls: type, types: Types) -> None:
    body: list[ast.stmt] = []
    for item in in_runtime_order(node.body, cls):
        if isinstance(item, ast.FunctionDef):
            if is_setter(item) and len(item.args.args) == 1:
                continue
            retype(cls, item, types)
        body.append(item)
    node.body = body
    if refuses_subclasses(cls):
        node.decorator_list.append(expression("typing.final"))


def module_types(cls: Any, function: ast.FunctionDef, parameter: str, text: str) -> str:
    text = re.sub(r"\w+", lambda word: CPP_NAMES.get(word[0], word[0]), text)
    if text == "str" and parameter != "return":
        return TEXT_PARAMETER
    if text == "numpy.ndarray" and parameter == "return":
        dtype = getattr(cls(), function.name).dtype
        return f"numpy.typing.NDArray[numpy.{dtype.type.__name__}]"
    return text


def native_types(cls: Any, function: ast.FunctionDef, parameter: str, text: str) -> str:
    return NATIVE_TYPES.get((function.name, parameter), NATIVE_TYPES.get(("*", parameter), text))


TYPES: dict[str, Types] = {"zub_libraw": module_types, "zub_libraw_tools._native": native_types}


def declare_buffer(raw_data: ast.ClassDef) -> None:
    raw_data.body[:0] = [ast.Expr(ast.Constant(RAW_DATA_DOC))]
    init = next(i for i, n in enumerate(raw_data.body) if member_name(n) == "__init__")
    raw_data.body.insert(init + 1, ast.parse(BUFFER).body[0])


class ShortNames(ast.NodeTransformer):
    """Names as the repository's stubs write them: `ClassVar`, `NDArray[np.int32]`,
    `Mapping` (the generator writes `typing.ClassVar`, `numpy.ndarray`)."""

    FROM = ("typing", "collections.abc", "numpy.typing")

    def __init__(self) -> None:
        self.taken: dict[str, set[str]] = {}

    def visit_Attribute(self, node: ast.Attribute) -> ast.expr:
        dotted = ast.unparse(node)
        module, _, name = dotted.rpartition(".")
        if module in self.FROM:
            self.taken.setdefault(module, set()).add(name)
            return ast.Name(name)
        if dotted.startswith("numpy."):
            self.taken.setdefault("numpy", set())
            return expression("np." + dotted.removeprefix("numpy."))
        if module == "zub_libraw":
            self.taken.setdefault(module, set())
        return node

    def imports(self) -> list[ast.stmt]:
        found: list[ast.stmt] = []
        for module, names in self.taken.items():
            if names:
                found.append(ast.ImportFrom(module, [ast.alias(n) for n in sorted(names)], 0))
            else:
                found.append(ast.Import([ast.alias(module, "np" if module == "numpy" else None)]))
        return found  # ruff sorts them


def corrected(module_name: str, tree: ast.Module) -> ast.Module:
    module = importlib.import_module(module_name)
    types = TYPES[module_name]
    wrap_docstrings(tree)
    body: list[ast.stmt] = []
    for node in in_runtime_order(tree.body, module):
        if isinstance(node, ast.Import | ast.ImportFrom) or member_name(node) == "__all__":
            continue  # the stub's own imports follow from the names it uses (below)
        if isinstance(node, ast.ClassDef):
            correct_class(node, getattr(module, node.name), types)
            if f"{module_name}.{node.name}" == "zub_libraw.RawData":
                declare_buffer(node)
        elif isinstance(node, ast.FunctionDef):
            retype(None, node, types)
        elif isinstance(node, ast.AnnAssign):
            node.value = None
        body.append(node)
    head = 1 if docstring(tree) else 0
    names = ShortNames()
    rest = [names.visit(node) for node in body[head:]]
    tree.body = body[:head] + names.imports() + rest
    return tree


def stub_text(module: str, tree: ast.Module) -> str:
    """The corrected stub with its imports sorted, laid out by ruff as in the repository."""
    text = ast.unparse(tree) + "\n"
    for command in (["check", "--fix-only", "--quiet"], ["format"]):
        text = subprocess.run(
            [sys.executable, "-m", "ruff", *command, "--stdin-filename", STUBS[module], "-"],
            input=text,
            capture_output=True,
            text=True,
            check=True,
            cwd=ROOT,
        ).stdout
    return text


def main(argv: list[str]) -> int:
    out = pathlib.Path(argv[0]) if argv else ROOT
    with tempfile.TemporaryDirectory() as scratch:
        for module, stub in STUBS.items():
            tree = corrected(module, generated(module, pathlib.Path(scratch)))
            target = out / stub
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(stub_text(module, tree), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
