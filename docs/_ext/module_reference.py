"""The reference of the compiled module, made from the code at build time.

The C++ module carries the docstrings (LibRaw's own texts) and the stub carries the
Python types, so neither is copied by hand: the directive walks the stub's classes and
members in order, takes each signature and type from the stub and each docstring from
the imported module, and writes them as the Python domain's entries, in
reStructuredText (so a Markdown page holds it in `eval-rst`, as autodoc's are):

    ```{eval-rst}
    .. module-reference:: /stubs/zub_libraw.pyi
    ```
"""

from __future__ import annotations

import ast
import importlib
import re
from typing import Any

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

# The docstring of a pybind11 enum ends in a list of its members, one "NAME : text" each.
ENUM_MEMBERS = re.compile(r"^\s+(\w+) : (.*)$", re.MULTILINE)


def escaped(text: str) -> str:
    """Plain text as reStructuredText that shows it unchanged: LibRaw's texts hold
    brackets, stars and colons that would otherwise be markup."""
    return re.sub(r"([\\`*_|\[\]<>:])", r"\\\1", text)


def runtime_doc(obj: object, name: str) -> str:
    """The docstring without the signature line pybind11 puts first: the stub's
    signature is the one shown, since it has the types callers pass."""
    doc = (obj.__doc__ or "").strip()
    if doc.startswith(f"{name}("):
        doc = doc.partition("\n\n")[2].strip()
    return doc


def decorators(node: ast.FunctionDef | ast.ClassDef) -> set[str]:
    return {ast.unparse(d) for d in node.decorator_list}


def signature(function: ast.FunctionDef) -> str:
    """`(arg0: int, /) -> int`: the stub's parameters without self."""
    args = function.args
    params = ast.arguments(
        posonlyargs=args.posonlyargs[1:] if args.posonlyargs else [],
        args=args.args if args.posonlyargs else args.args[1:],
        vararg=args.vararg,
        kwonlyargs=args.kwonlyargs,
        kw_defaults=args.kw_defaults,
        kwarg=args.kwarg,
        defaults=args.defaults,
    )
    returns = f" -> {ast.unparse(function.returns)}" if function.returns else ""
    return f"({ast.unparse(params)}){returns}"


def block(lines: list[str], text: str, indent: str) -> None:
    if text:
        lines.append("")
        lines.extend(indent + line if line else "" for line in escaped(text).splitlines())


def class_entry(module: Any, stub: ast.ClassDef) -> list[str]:
    runtime = getattr(module, stub.name)
    body = [node for node in stub.body if not isinstance(node, ast.Expr)]  # stub docstrings
    functions = [node for node in body if isinstance(node, ast.FunctionDef)]
    init = next((f for f in functions if f.name == "__init__"), None)
    doc, _, members_text = runtime_doc(runtime, stub.name).partition("\n\nMembers:")
    member_docs = dict(ENUM_MEMBERS.findall(members_text))
    lines = [f".. py:class:: {stub.name}{signature(init).partition(' ->')[0] if init else ''}"]
    if "final" in decorators(stub):
        lines.append("   :final:")
    block(lines, doc, "   ")
    setters = {f.name for f in functions if any(d.endswith(".setter") for d in decorators(f))}
    for node in body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
            annotation = node.annotation
            if (
                isinstance(annotation, ast.Subscript)
                and ast.unparse(annotation.value) == "ClassVar"
            ):
                annotation = annotation.slice
            lines += ["", f"   .. py:attribute:: {name}", f"      :type: {ast.unparse(annotation)}"]
            value = getattr(runtime, name)
            if isinstance(value, runtime):
                lines.append(f"      :value: {int(value)}")
            block(lines, member_docs.get(name, ""), "      ")
        elif isinstance(node, ast.FunctionDef) and node.name != "__init__":
            kinds = decorators(node)
            if any(d.endswith(".setter") for d in kinds):
                continue
            if "property" in kinds:
                returns = ast.unparse(node.returns) if node.returns else ""
                lines += ["", f"   .. py:property:: {node.name}", f"      :type: {returns}"]
                access = "Read and written." if node.name in setters else "Read only."
                member_doc = runtime_doc(vars(runtime)[node.name], node.name)
                block(lines, f"{member_doc}\n\n{access}" if member_doc else access, "      ")
            else:
                lines += ["", f"   .. py:method:: {node.name}{signature(node)}"]
                # __buffer__ is a type only: the module implements the protocol in C.
                block(lines, runtime_doc(getattr(runtime, node.name, None), node.name), "      ")
    return lines


class ModuleReference(SphinxDirective):
    required_arguments = 1  # the stub, relative to the page or (with a leading /) the source root
    option_spec = {"module": str}

    def run(self) -> list[nodes.Node]:
        relative, path = self.env.relfn2path(self.arguments[0], self.env.docname)
        self.env.note_dependency(relative)
        with open(path, encoding="utf-8") as file:
            stub = ast.parse(file.read())
        name = self.options.get("module") or path.rsplit("/", 1)[-1].removesuffix(".pyi")
        module = importlib.import_module(name)
        classes = [node for node in stub.body if isinstance(node, ast.ClassDef)]
        public = {n for n in dir(module) if not n.startswith("_")}
        for missing in sorted(public - {c.name for c in classes}):
            logger.warning(
                "%s.%s is not in the stub, so the reference misses it",
                name,
                missing,
                location=(self.env.docname, self.lineno),
            )
        lines = [f".. py:module:: {name}"]
        block(lines, module.__doc__ or "", "")
        for stub_class in classes:
            lines += [""] + class_entry(module, stub_class)
        container = nodes.Element()  # only a holder: its children are returned
        self.state.nested_parse(StringList(lines, source=path), self.content_offset, container)
        return container.children


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("module-reference", ModuleReference)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
