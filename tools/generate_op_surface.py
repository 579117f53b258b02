"""Write the forwarding surface of the op table into the package sources.

Every forwarder line of ``pytorvane/_op_table.py`` becomes code in a marked
region of one source file: the tensor functions (``pytorvane/tensor/_*.py``),
the ``QTensor`` forwarding methods (``tensor.py``), the torch backend's static
forwarders (``torch/torch_direct_backend.py``) and the backend protocol
(``backends.py``). Code outside the regions is written by hand.

    python tools/generate_op_surface.py          rewrite the regions
    python tools/generate_op_surface.py --check  list the files whose region is stale

The generated code is checked in (so importing the package compiles nothing
and a traceback points at real lines); a test runs ``--check``.
"""

from __future__ import annotations

import ast
import importlib.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _load_table():
    # By its path: the package itself need not import (its generated parts may be stale).
    spec = importlib.util.spec_from_file_location("_op_table", ROOT / "pytorvane" / "_op_table.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_TABLE = _load_table()
OPS, TORCH_ONLY_OPS = _TABLE.OPS, _TABLE.TORCH_ONLY_OPS

BEGIN = "# ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit"
END = "# ---- end of generated code"

FUNCTION_FILES = {
    "": "pytorvane/tensor/_functions.py",
    "shape": "pytorvane/tensor/_shape_functions.py",
    "selection": "pytorvane/tensor/_selection_functions.py",
    "padding": "pytorvane/tensor/_padding_functions.py",
    "contraction": "pytorvane/tensor/_contraction_functions.py",
    "composite": "pytorvane/tensor/_composite_functions.py",
}
METHOD_FILE = "pytorvane/tensor/tensor.py"
TORCH_FILE = "pytorvane/torch/torch_direct_backend.py"
PROTOCOL_FILE = "pytorvane/backends.py"

# How an argument of each kind (see ``_op_table.KINDS``) is converted before it
# is handed on; ``{0}`` is the parameter's name. One set of helpers
# (``pytorvane.utils._args``) serves every surface.
_CONVERSIONS = {"int": 'as_int({0}, "{0}")', "int?": 'as_optional_int({0}, "{0}")', "truth": "True if {0} else False",
                "bool?": 'check_exact({0}, bool, "{0}", allow_none=True)', "float": 'as_float({0}, "{0}")',
                "list": 'check_exact({0}, list, "{0}")', "str": 'check_exact({0}, str, "{0}")',
                "float?": 'None if {0} is None else as_float({0}, "{0}")'}

# A protocol declaration only checks its arguments, a None default admitting
# None; there a flag declared ``bool`` with a None default must be exactly a bool.
_PROTOCOL_KINDS = {("int", True): "int?", ("truth", True): "bool?", ("float", True): "float?"}


def _arguments(forwarder):
    return ", ".join(("*" if p.star else "") + (_CONVERSIONS[p.kind].format(p.name) if p.kind else p.name)
                     for p in forwarder.parameters)


def _parameter_text(forwarder, surface):
    # The torch forwarders' annotations name argument kinds only: they are not written out.
    if surface == "torch":
        return ", ".join(p.text_without_annotation for p in forwarder.parameters)
    return ", ".join(p.text for p in forwarder.parameters)


def _doc_lines(literal, indent):
    """The docstring ``literal`` as source lines of a body indented by ``indent``
    spaces (the region adds the indentation back to every non-empty line)."""
    value = ast.literal_eval(literal)
    lines = value.split("\n")
    if all(not line.strip() or line.startswith(" " * indent) for line in lines[1:]) and '"""' not in value \
            and "\\" not in value:
        text = ['"""' + lines[0]] + [line[indent:] for line in lines[1:]]
        text[-1] += '"""'
        return text
    # Lines indented less than the body: one literal per line, joined by the parser.
    pieces = [repr(line + "\n") for line in lines[:-1]] + [repr(lines[-1])]
    return ["(" + pieces[0]] + [" " + piece for piece in pieces[1:-1]] + [" " + pieces[-1] + ")"] \
        if len(pieces) > 1 else [pieces[0]]


def _body(forwarder, surface, call):
    indent = 4 if surface == "functions" else 8
    lines = []
    if forwarder.doc is not None:
        lines += _doc_lines(forwarder.doc, indent)
    if forwarder.result == "none":
        lines += _wrapped(call, indent)
    elif forwarder.result == "self":
        lines += _wrapped(call, indent) + ["return self"]
    else:
        lines += _wrapped("return " + call, indent)
    return lines


def _wrapped(statement, indent):
    """``statement`` (ending in one call) split at the call's top-level commas
    when it would pass the line length."""
    if indent + len(statement) <= 116:
        return [statement]
    opening = statement.index("(")
    pieces = _TABLE._split_parameters(statement[opening + 1:-1])
    lines, line = [], statement[:opening + 1]
    for i, piece in enumerate(pieces):
        piece += ", " if i < len(pieces) - 1 else ")"
        if indent + len(line) + len(piece.rstrip()) > 116 and line.strip() != statement[:opening + 1].strip():
            lines.append(line.rstrip())
            line = " " * (opening + 1)
        line += piece
    return lines + [line]


def _head(name, parameters, tail):
    """``def name(parameters)tail``, its parameter list wrapped at commas to keep lines short."""
    head = f"def {name}({parameters}){tail}"
    if len(head) <= 112:
        return [head]
    lines, line = [], f"def {name}("
    pieces = _TABLE._split_parameters(parameters)
    for i, piece in enumerate(pieces):
        piece += ", " if i < len(pieces) - 1 else f"){tail}"
        if len(line) + len(piece.rstrip()) > 112 and line.strip() != f"def {name}(":
            lines.append(line.rstrip())
            line = " " * (len(name) + 5)
        line += piece
    return lines + [line]


def _def(name, parameters, body, decorator=None):
    lines = ([decorator] if decorator else []) + _head(name, parameters, ":")
    return lines + [("    " + line if line else "") for line in body]


def _target_call(target, forwarder):
    if target.startswith("backend."):
        target = "global_backend." + target[len("backend."):]
    return f"{target}({_arguments(forwarder)})"


def render_functions(module):
    blocks = []
    for op in OPS:
        forwarder = op.function_forwarder
        if forwarder is None or forwarder.module != module:
            continue
        target = forwarder.target or "backend." + op.name
        call = _target_call(target, forwarder)
        lines = _def(op.function, _parameter_text(forwarder, "functions"), _body(forwarder, "functions", call))
        if op.aliases:
            lines.append("")
            lines += [f"{alias} = {op.function}" for alias in op.aliases]
        blocks.append("\n".join(lines))
    return "\n\n\n".join(blocks) + "\n" if blocks else ""


def render_methods():
    blocks = []
    for op in OPS:
        for forwarder in op.method_forwarders:
            call = _target_call(forwarder.target, forwarder)
            lines = _def(forwarder.name, _parameter_text(forwarder, "methods"), _body(forwarder, "methods", call))
            if forwarder.aliases:
                lines.append("")
                lines += [f"{alias} = {forwarder.name}" for alias in forwarder.aliases]
            blocks.append("\n".join(lines))
    return "\n\n".join(blocks) + "\n"


def render_torch():
    blocks = []
    for op in OPS + TORCH_ONLY_OPS:
        forwarder = op.torch_forwarder
        if forwarder is None:
            continue
        call = _target_call(forwarder.target or op.name, forwarder)
        lines = _def(op.name, _parameter_text(forwarder, "torch"), _body(forwarder, "torch", call), "@staticmethod")
        if forwarder.aliases:
            lines.append("")
            lines += [f"{alias} = {op.name}" for alias in forwarder.aliases]
        blocks.append("\n".join(lines))
    return "\n\n".join(blocks) + "\n"


def render_protocol():
    lines = []
    for op in OPS:
        if op.protocol is None:
            continue
        if op.section:
            if lines:
                lines.append("")
            lines.append("# " + op.section)
        parameters, result = op.protocol
        checks = []
        for p in _TABLE._parameters(parameters):
            kind = _PROTOCOL_KINDS.get((p.kind, p.default == "None"), p.kind)
            if kind is not None:
                checks.append(_CONVERSIONS[kind].format(p.name))
        lines += _head(op.name, parameters, f" -> {result}:" + ("" if checks else " ..."))
        lines += ["    " + check for check in checks]
    return "\n".join(lines) + "\n"


def regions():
    """{file: generated text of its region}."""
    texts = {path: render_functions(module) for module, path in FUNCTION_FILES.items()}
    texts[METHOD_FILE] = render_methods()
    texts[TORCH_FILE] = render_torch()
    texts[PROTOCOL_FILE] = render_protocol()
    return texts


def _with_region(source, text, path):
    if not text and BEGIN not in source:
        return source
    lines = source.split("\n")
    begin = [i for i, line in enumerate(lines) if line.strip() == BEGIN]
    end = [i for i, line in enumerate(lines) if line.strip() == END]
    if len(begin) != 1 or len(end) != 1 or end[0] < begin[0]:
        raise SystemExit(f"{path}: expected one generated region")
    indent = lines[begin[0]][: len(lines[begin[0]]) - len(lines[begin[0]].lstrip())]
    body = [(indent + line if line else "") for line in text.rstrip("\n").split("\n")] if text else []
    return "\n".join(lines[: begin[0] + 1] + body + lines[end[0]:])


def stale_files():
    stale = []
    for path, text in regions().items():
        source = (ROOT / path).read_text()
        if _with_region(source, text, path) != source:
            stale.append(path)
    return stale


def main(argv):
    if "--check" in argv:
        stale = stale_files()
        for path in stale:
            print(path)
        return 1 if stale else 0
    for path, text in regions().items():
        file = ROOT / path
        source = file.read_text()
        new = _with_region(source, text, path)
        if new != source:
            file.write_text(new)
            print("wrote", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
