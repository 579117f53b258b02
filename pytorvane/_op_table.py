"""The operations every backend offers, one row each, and the forwarders
written from them.

A row names the backend method (``global_backend.<op>``), the module-level
function of ``pytorvane.tensor`` that forwards to it and that function's
aliases (the very same function object under another name), and the
``QTensor`` members (methods, properties and operators) that reach it.

The first block is the backend protocol (``pytorvane.backends.Backend``), in
its declaration order; the second holds the operations the package calls on
its backends beyond the protocol; the third the torch backend's own
operations. Adding an operation is one row here plus its kernel on each
backend: the conformance tests read this table, so an operation some backend
lacks, or a ``global_backend.<name>`` call without a row, fails them.

Forwarder lines, indented under their row (any number, in any order), say
what a forwarder needs; ``tools/generate_op_surface.py`` writes them into the
sources (a test keeps the sources in step):

    function[@MODULE] (PARAMETERS) [-> TARGET] [; RESULT] ["DOC"]
        the row's tensor function, in pytorvane/tensor/_MODULE_functions.py
        (_functions.py without MODULE); TARGET defaults to backend.<op>.
    method NAME [= ALIAS, ...] (PARAMETERS) -> TARGET [; RESULT] ["DOC"]
        a QTensor method; TARGET is backend.<op> or a tensor function's name.
    torch [= ALIAS, ...] (PARAMETERS) [-> TARGET] [; RESULT] ["DOC"]
        the torch backend's static method <op>; TARGET (default <op>) is the
        function of pytorvane.torch.torch_direct_backend it looks up at each call.
    protocol (PARAMETERS) -> ANNOTATION
        the declaration in pytorvane.backends.Backend.
    function hand / torch hand
        the row's tensor function / torch operation has a body of its own.

A forwarder hands its parameters on in their order, each converted by the
kind its annotation names (``KINDS``; the torch forwarders' annotations name
the kind only and are not written out). RESULT "none" drops the call's result,
"self" returns the tensor itself. A protocol declaration only checks its
arguments, a None default admitting None (a flag declared ``bool`` with a None
default must be exactly a bool there). QTensor members without a method line
are written by hand (operators dispatch on their operand's type).
"""

from __future__ import annotations

import ast
from typing import NamedTuple, Tuple

__all__ = ["Op", "Forwarder", "Parameter", "KINDS", "PROTOCOL_OPS", "EXTRA_OPS", "TORCH_ONLY_OPS", "OPS",
           "OPS_BY_NAME"]


# annotation -> argument kind: int (``int()`` of any real number), int? (the
# same, None allowed), truth (the truth value), bool? (exactly a bool, or
# None), float (``float()`` of a real number), list / str (exactly that type).
KINDS = {"int": "int", "Optional[int]": "int?", "Union[int, None]": "int?", "bool": "truth",
         "Optional[bool]": "bool?", "float": "float", "str": "str", "list": "list", "List": "list"}


class Parameter(NamedTuple):
    name: str
    text: str                     # as written in the signature
    text_without_annotation: str
    default: str | None           # the default's source text
    kind: str | None              # see KINDS; None: handed on as it is
    star: bool                    # a *args parameter


class Forwarder(NamedTuple):
    name: str | None              # own name (methods); the row's names otherwise
    aliases: Tuple[str, ...]
    parameters: Tuple[Parameter, ...]
    target: str | None
    result: str                   # "call", "none" or "self"
    doc: str | None               # the docstring as a Python literal
    module: str                   # functions: the module's stem


class Op(NamedTuple):
    name: str                 # the backend method
    function: str | None      # the forwarding function of pytorvane.tensor
    aliases: Tuple[str, ...]  # other names of that same function
    members: Tuple[str, ...]  # QTensor methods, properties and operators that reach it
    section: str | None = None                  # protocol group heading before the row
    protocol: Tuple[str, str] | None = None     # (parameters, result annotation)
    function_forwarder: Forwarder | None = None
    torch_forwarder: Forwarder | None = None
    method_forwarders: Tuple[Forwarder, ...] = ()
    hand: Tuple[str, ...] = ()                  # surfaces ("function", "torch") written by hand


def _kind(annotation):
    if annotation is None:
        return None
    if annotation.startswith("List["):
        return "list"
    return KINDS.get(annotation)


def _parameters(text):
    arguments = ast.parse(f"def f({text}): pass").body[0].args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    parameters = []
    for argument, default in zip(positional, defaults):
        annotation = None if argument.annotation is None else ast.unparse(argument.annotation)
        value = None if default is None else ast.unparse(default)
        bare = argument.arg if value is None else f"{argument.arg}={value}"
        full = argument.arg if annotation is None else f"{argument.arg}: {annotation}"
        if value is not None:
            full += (" = " if annotation is not None else "=") + value
        parameters.append(Parameter(argument.arg, full, bare, value, _kind(annotation), False))
    if arguments.vararg is not None:
        name = arguments.vararg.arg
        annotation = None if arguments.vararg.annotation is None else ast.unparse(arguments.vararg.annotation)
        full = "*" + name + ("" if annotation is None else ": " + annotation)
        parameters.append(Parameter(name, full, "*" + name, None, None, True))
    return tuple(parameters)


def _split_parameters(text):
    """The parameters of a parameter list, split at its top-level commas."""
    pieces, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += {"(": 1, "[": 1, ")": -1, "]": -1}.get(char, 0)
        if char == "," and depth == 0:
            pieces.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        pieces.append(text[start:].strip())
    return pieces


def _closing(text, start):
    depth = 0
    for i in range(start, len(text)):
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        if depth == 0:
            return i
    raise ValueError("unbalanced parentheses: " + text)


def _forwarder_line(op, line):
    words = line.split()
    if len(words) == 2 and words[1] == "hand":
        return op._replace(hand=op.hand + (words[0],))
    opening = line.index("(")
    closing = _closing(line, opening)
    head, params, tail = line[:opening].split(), line[opening + 1:closing], line[closing + 1:].strip()
    keyword, module = (head[0].split("@") + [""])[:2]
    names = " ".join(head[1:])
    name, _, aliases = names.partition("=")
    doc = None
    if tail.endswith('"'):
        doc = tail[tail.index('"'):]
        tail = tail[:tail.index('"')].strip()
    tail, _, result = tail.partition(";")
    target = tail.strip()[2:].strip() if tail.strip().startswith("->") else None
    if keyword == "protocol":
        return op._replace(protocol=(params, target))
    forwarder = Forwarder(name.strip() or None, tuple(a.strip() for a in aliases.split(",") if a.strip()),
                          _parameters(params), target, result.strip() or "call", doc, module)
    if keyword == "function":
        return op._replace(function_forwarder=forwarder)
    if keyword == "torch":
        return op._replace(torch_forwarder=forwarder)
    if keyword == "method":
        return op._replace(method_forwarders=op.method_forwarders + (forwarder,))
    raise ValueError("unknown forwarder line: " + line)


def _rows(text):
    rows, section = [], None
    for line in text.strip().splitlines():
        if not line.strip():
            continue
        if line.startswith("#"):
            section = line[1:].strip()
        elif line[0].isspace():
            rows[-1] = _forwarder_line(rows[-1], line.strip())
        else:
            name, function, aliases, members = (cell.strip() for cell in line.split("|"))
            rows.append(Op(name, None if function in ("", "-") else function, tuple(aliases.split()),
                           tuple(members.split()), section))
            section = None
    return tuple(rows)


# op | function | aliases | QTensor members ("-" or empty: none)
_PROTOCOL = r"""
# Creation.
create_new_qtensor        | -                | | maybe_convert_from_torch
    protocol (cls, t: Any) -> Any
    torch hand
create_tensor             | -                | | _convert_to_backend_tensor_format
    protocol (self, data: Any, device: Any, dtype: Any) -> Any
    torch (data, device, dtype)
zeros                     | zeros            | |
    protocol (self, shape: Any, device: Any = None, dtype: Any = None) -> Any
    function hand
    torch hand
ones                      | ones             | |
    protocol (self, shape: Any, device: Any = None, dtype: Any = None) -> Any
    function (shape, device=0, dtype=None) "A tensor of ``shape`` filled with ones on ``device``, of ``dtype`` (None: the default dtype)."
    torch (shape, device=None, dtype=None)
full                      | full             | |
    protocol (self, shape: Any, value: Any, device: Any = None, dtype: Any = None) -> Any
    torch (shape, value, device=DEV_CPU, dtype=None)
    function hand
empty                     | empty            | |
    protocol (self, shape: Any, device: Any = None, dtype: Any = None) -> Any
    torch (shape, device=DEV_CPU, dtype=None)
    function hand
eye                       | eye              | |
    protocol (self, n: int, dtype: Any = None) -> Any
    torch (size: int, offset: int = 0, device=DEV_CPU, dtype=None, requires_grad: bool = False)
    function hand
arange                    | arange           | |
    protocol (self, start: Any, end: Any, step: Any = None, device: Any = None, dtype: Any = None, requires_grad: bool = None) -> Any
    torch (start, end, step=1, device=DEV_CPU, dtype=None, requires_grad: bool = False)
    function hand
linspace                  | linspace         | |
    protocol (self, start: Any, end: Any, nums: int, device: Any = None, dtype: Any = None) -> Any
    torch (start, end, nums: int, device=DEV_CPU, dtype=None, requires_grad: bool = False)
    function hand
randn                     | randn            | |
    protocol (self, shape: Any, mean: Any = None, std: Any = None, device: Any = None, dtype: Any = None, requires_grad: bool = None) -> Any
    torch (shape, m=0.0, s=1.0, device=DEV_CPU, dtype=None, requires_grad: bool = False)
    function hand
randu                     | randu            | |
    protocol (self, shape: Any, min: Any = None, max: Any = None, device: Any = None, dtype: Any = None, requires_grad: bool = None) -> Any
    torch (shape, min, max, device=DEV_CPU, dtype=None, requires_grad=False)
    function hand
zeros_like                | zeros_like       | |
    protocol (self, t: Any, device: Any = None, dtype: Any = None) -> Any
    torch (t, device=None, dtype=None)
    function hand
ones_like                 | -                | |
    protocol (self, t: Any, device: Any = None, dtype: Any = None) -> Any
full_like                 | full_like        | |
    protocol (self, t: Any, value: Any, device: Any = None, dtype: Any = None) -> Any
    torch (data, value, device=None, dtype=None)
    function hand
empty_like                | empty_like       | |
    protocol (self, t: Any, device: Any = None, dtype: Any = None) -> Any
    torch (t, device=None, dtype=None)
    function hand
# Elementwise operations of one tensor.
abs                       | abs              | |
    protocol (self, t: Any) -> Any
    function (t) "Element-wise absolute value (the modulus for complex) of ``t``, a new tensor on the graph."
    torch (t) -> _abs
exp                       | exp              | | exp
    protocol (self, t: Any) -> Any
    function (t) "Element-wise exponential of ``t``, a new tensor on the graph."
    method exp (self) -> backend.exp "Element-wise exponential."
    torch (t)
log                       | log              | |
    protocol (self, t: Any) -> Any
    function (t) "Element-wise natural logarithm of ``t``, a new tensor on the graph."
    torch (t)
sqrt                      | sqrt             | |
    protocol (self, t: Any) -> Any
    function (t) "Element-wise square root of ``t``, a new tensor on the graph."
    torch (t)
sin                       | sin              | | sin
    protocol (self, t: Any) -> Any
    function (t) "Element-wise sine of ``t``, a new tensor on the graph."
    method sin (self) -> backend.sin "Element-wise sine."
    torch (t)
cos                       | cos              | | cos
    protocol (self, t: Any) -> Any
    function (t) "Element-wise cosine of ``t``, a new tensor on the graph."
    method cos (self) -> backend.cos "Element-wise cosine."
    torch (t)
tan                       | tan              | | tan
    protocol (self, t: Any) -> Any
    function (t) "Element-wise tangent of ``t``, a new tensor on the graph."
    method tan (self) -> backend.tan "Element-wise tangent."
    torch (t)
asin                      | asin             | | asin
    protocol (self, t: Any) -> Any
    function (t) "Element-wise arcsine of ``t``, a new tensor on the graph."
    method asin (self) -> backend.asin "Element-wise arc sine."
    torch (t)
acos                      | acos             | | acos
    protocol (self, t: Any) -> Any
    function (t) "Element-wise arccosine of ``t``, a new tensor on the graph."
    method acos (self) -> backend.acos "Element-wise arc cosine."
    torch (t)
atan                      | atan             | | atan
    protocol (self, t: Any) -> Any
    function (t) "Element-wise arctangent of ``t``, a new tensor on the graph."
    method atan (self) -> backend.atan "Element-wise arc tangent."
    torch (t)
sigmoid                   | sigmoid          | |
    protocol (self, t: Any) -> Any
    function (input) "Element-wise logistic sigmoid 1 / (1 + exp(-input))."
    torch (input)
relu                      | relu             | |
    protocol (self, t: Any) -> Any
    function (x) "Element-wise max(x, 0), on the graph."
    torch (x)
silu                      | silu             | |
    protocol (self, t: Any) -> Any
    function (input) "Element-wise ``input * sigmoid(input)``."
    torch (input)
tanh                      | tanh             | | tanh
    protocol (self, t: Any) -> Any
    function (t) "Element-wise hyperbolic tangent of ``t``, a new tensor on the graph."
    method tanh (self) -> backend.tanh "Element-wise hyperbolic tangent."
    torch (t)
ceil                      | ceil             | |
    protocol (self, t: Any) -> Any
    function (t) "Element-wise ceiling of ``t``, a new tensor on the graph."
    torch (t)
floor                     | floor            | |
    protocol (self, t: Any) -> Any
    function (t) "Element-wise floor of ``t``, a new tensor on the graph."
    torch (t)
round                     | round            | |
    protocol (self, t: Any) -> Any
    function (t) "Element-wise rounding to the nearest integer, halves to even of ``t``, a new tensor on the graph."
    torch (t) -> _round
sign                      | sign             | |
    protocol (self, t: Any) -> Any
    function (t) "Element-wise sign (-1, 0 or 1) of ``t``, a new tensor on the graph."
    torch (t)
neg                       | neg              | | neg __neg__
    protocol (self, t: Any) -> Any
    function (t) "Element-wise negation of ``t``, a new tensor on the graph."
    method neg (self) -> backend.neg "Element-wise negation."
    method __neg__ (self) -> neg
    torch (t)
reciprocal                | reciprocal       | |
    protocol (self, t: Any) -> Any
    function (t) "Element-wise reciprocal 1 / t of ``t``, a new tensor on the graph."
    torch (t)
square                    | square           | | square
    protocol (self, t: Any) -> Any
    function (t) "Element-wise square of ``t``, a new tensor on the graph."
    method square (self) -> square "Element-wise square."
    torch (t)
conj                      | conj             | conjugate | conj
    protocol (self, t: Any) -> Any
    function (t) "Complex conjugate of ``t`` (a lazy view on the native backend; a real tensor as it is)."
    method conj (self) -> conj "Complex conjugate."
    torch (t)
real                      | real             | | real
    protocol (self, t: Any) -> Any
    function (t) "Real parts of ``t``."
    method real (self) -> real "Real parts."
    torch (t)
imag                      | imag             | | imag
    protocol (self, t: Any) -> Any
    function (t) "Imaginary parts of ``t``."
    method imag (self) -> imag "Imaginary parts."
    torch (t)
adjoint                   | adjoint          | | adjoint
    protocol (self, t: Any) -> Any
    function (t) "Conjugate transpose of the last two axes of ``t``."
    method adjoint (self) -> adjoint "Conjugate transpose of the last two axes."
    torch (t)
nonzero                   | nonzero          | |
    protocol (self, t: Any) -> Any
    function (t) "The indices of the nonzero elements of ``t``, one row per element, one column per axis."
    torch (t)
# Binary arithmetic, products and Einstein summation.
add                       | add              | | add __add__ __radd__ __iadd__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise sum ``t1 + t2`` of two tensors, broadcast, on the graph. Raises ValueError when the shapes do\n    not broadcast."
    torch (t1, t2)
sub                       | sub              | | sub __sub__ __rsub__ __isub__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise difference ``t1 - t2`` of two tensors, broadcast, on the graph. Raises ValueError when the\n    shapes do not broadcast."
    torch (t1, t2)
mul                       | mul              | | mul mult __mul__ __rmul__ __imul__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise product ``t1 * t2`` of two tensors, broadcast, on the graph. Raises ValueError when the shapes\n    do not broadcast."
    torch (t1, t2)
divide                    | divide           | div | div __truediv__ __idiv__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise true quotient ``t1 / t2`` of two tensors, broadcast, on the graph. Raises ValueError when the\n    shapes do not broadcast."
    torch (t1, t2)
matmul                    | matmul           | | matmul __matmul__ __rmatmul__
    protocol (self, t1: Any, t2: Any) -> Any
    method matmul (self, other) -> matmul "Matrix product with ``other``."
    torch (t1, t2)
    function hand
bmm                       | bmm              | |
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Batched matrix product of two 3-D tensors [b, n, m] and [b, m, p]. Raises RuntimeError for other ranks."
    torch (t1, t2)
mv                        | mv               | |
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Matrix-vector product of ``t1`` [n, m] and ``t2`` [m]."
    torch (t1, t2)
outer                     | outer            | |
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Outer product of two vectors ``t1`` [n] and ``t2`` [m], a [n, m] tensor."
    torch (t1, t2)
maximum                   | maximum          | |
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise larger of ``t1`` and ``t2``, broadcast. Raises ValueError when the shapes do not broadcast."
    torch (t1, t2)
minimum                   | minimum          | |
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise smaller of ``t1`` and ``t2``, broadcast. Raises ValueError when the shapes do not broadcast."
    torch (t1, t2)
pow                       | power            | pow | __pow__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise power ``t1 ** t2`` (``t2`` a tensor or a number), on the graph. Raises ValueError when the\n    shapes do not broadcast."
    torch (t1, t2) -> _pow
kron                      | kron             | |
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Kronecker product of two matrices ``t1`` and ``t2``."
    torch (t1, t2)
einsum                    | -                | |
    protocol (self, equation: str, operands: Any) -> Any
    torch (equation: str, operands)
# Comparisons, logical operations and selection.
equal                     | equal            | | __eq__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise ``t1 == t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."
    torch (t1, t2)
not_equal                 | not_equal        | | __ne__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise ``t1 != t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."
    torch (t1, t2)
greater                   | greater          | | __gt__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise ``t1 > t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."
    torch (t1, t2)
greater_equal             | greater_equal    | | __ge__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise ``t1 >= t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."
    torch (t1, t2)
less                      | less             | | __lt__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise ``t1 < t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."
    torch (t1, t2)
less_equal                | less_equal       | | __le__
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise ``t1 <= t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."
    torch (t1, t2)
logical_and               | logical_and      | |
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise logical AND of ``t1`` and ``t2`` (nonzero is true), a new bool tensor. Raises ValueError when\n    the shapes do not broadcast."
    torch (t1, t2)
logical_or                | logical_or       | | logical_or
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise logical OR of ``t1`` and ``t2`` (nonzero is true), a new bool tensor. Raises ValueError when\n    the shapes do not broadcast."
    method logical_or (self, t2) -> logical_or "Element-wise logical or."
    torch (t1, t2)
logical_xor               | logical_xor      | |
    protocol (self, t1: Any, t2: Any) -> Any
    function (t1, t2) "Element-wise logical XOR of ``t1`` and ``t2`` (nonzero is true), a new bool tensor. Raises ValueError when\n    the shapes do not broadcast."
    torch (t1, t2)
logical_not               | logical_not      | | logical_not
    protocol (self, t: Any) -> Any
    function (t) "Element-wise logical NOT of ``t`` (nonzero is true), a new bool tensor."
    method logical_not (self) -> logical_not "Element-wise logical negation."
    torch (t)
where                     | where            | |
    protocol (self, condition: Any, t1: Any, t2: Any) -> Any
    function (condition, t1, t2) "Element-wise ``t1`` where ``condition`` holds, else ``t2``, broadcast. Raises ValueError when the shapes do\n    not broadcast."
    torch (condition, t1, t2)
# Reductions.
sums                      | sums             | sum | sum
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None) -> Any
    function (t, dim: _axis_type = None, keepdim: bool = False) "The sum of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises IndexError for an\n    axis out of range."
    method sum (self, dim: _axis_type = None, keepdim: bool = False) -> sums "Sum over ``dim`` (all elements when None)."
    torch (t, dim=None, keepdim: bool = False)
mean                      | mean             | | mean
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None) -> Any
    function (t, dim: _axis_type = None, keepdim: bool = False) "The mean of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises IndexError for\n    an axis out of range."
    method mean (self, dim: _axis_type = None, keepdim: bool = False) -> mean "Arithmetic mean over ``dim`` (all elements when None)."
    torch (t, dim=None, keepdim: bool = False)
max                       | max              | | max
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None) -> Any
    function (t, dim: _axis_type = None, keepdim: bool = False) "The largest values of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises\n    IndexError for an axis out of range."
    method max (self, dim: _axis_type = None, keepdim: bool = False) -> max "Largest values over ``dim`` (all elements when None)."
    torch (self_tensor, dim=None, keepdim: Optional[bool] = None) -> _max
min                       | min              | | min
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None) -> Any
    function (t, dim: _axis_type = None, keepdim: bool = False) "The smallest values of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises\n    IndexError for an axis out of range."
    method min (self, dim: _axis_type = None, keepdim: bool = False) -> min "Smallest values over ``dim`` (all elements when None)."
    torch (self_tensor, dim=None, keepdim: Optional[bool] = None) -> _min
median                    | median           | | median
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None) -> Any
    function (t, dim: _axis_type = None, keepdim: bool = False) "The median of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises IndexError for\n    an axis out of range."
    method median (self, dim: _axis_type = None, keepdim: bool = False) -> median "Median over ``dim`` (all elements when None)."
    torch (t, dim, keepdim)
std                       | std              | |
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None, unbiased: bool = None) -> Any
    function (t, dim: _axis_type = None, keepdim: bool = False, unbiased: bool = True) "The standard deviation of ``t`` over ``dim`` (None: all), with Bessel's correction when ``unbiased``. Raises\n    IndexError for an axis out of range."
    torch (t, dim=None, keepdim: bool = False, unbiased=True)
var                       | var              | |
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None, unbiased: bool = None) -> Any
    function (t, dim: _axis_type = None, keepdim: bool = False, unbiased: bool = True) "The variance of ``t`` over ``dim`` (None: all), with Bessel's correction when ``unbiased``. Raises\n    IndexError for an axis out of range."
    torch (t, dim=None, keepdim: bool = False, unbiased=True)
frobenius_norm            | frobenius_norm   | l2_norm | norm l2_norm
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None) -> Any
    function (t, dim: Union[int, None] = None, keepdim: bool = False) "The Frobenius (2-) norm of ``t`` over ``dim`` (None: all elements), the axis kept when ``keepdim``."
    method norm (self, dim: _axis_type = None) -> frobenius_norm "L2 (Frobenius) norm over ``dim`` (all elements when None)."
    method l2_norm (self) -> l2_norm "L2 norm of all elements."
    torch (t, dim: Optional[int] = None, keepdim: Optional[bool] = False)
argmax                    | -                | | argmax
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None) -> Any
    method argmax (self, dim: _axis_type = None, keepdim: bool = False) -> backend.argmax "Indices of the largest values (over all elements when ``dim`` is None)."
    torch (self_tensor, dim=None, keepdim: bool = False)
argmin                    | -                | | argmin
    protocol (self, t: Any, dim: Any = None, keepdim: bool = None) -> Any
    method argmin (self, dim: _axis_type = None, keepdim: bool = False) -> backend.argmin "Indices of the smallest values (over all elements when ``dim`` is None)."
    torch (self_tensor, dim=None, keepdim: bool = False)
all                       | -                | | all
    protocol (self, t: Any) -> Any
    method all (self) -> backend.all "Whether every element is non-zero."
    torch (t) -> _all
any                       | -                | | any
    protocol (self, t: Any) -> Any
    method any (self) -> backend.any "Whether any element is non-zero."
    torch (t) -> _any
# Sorting and top-k selection.
sort                      | sort             | |
    protocol (self, t: Any, dim: int = None, descending: bool = None, stable: bool = None) -> Any
    function (t, dim: int, descending: bool = False, stable: bool = True) "(values, indices) of ``t`` sorted along ``dim``, descending when ``descending``. Raises IndexError for an\n    axis out of range."
    torch (t, dim: int, descending: bool = False, stable: bool = True)
argsort                   | argsort          | |
    protocol (self, t: Any, dim: int = None, descending: bool = None, stable: bool = None) -> Any
    function (t, dim: int, descending: bool = False, stable=True) "The indices that sort ``t`` along ``dim``, descending when ``descending``. Raises IndexError for an axis out\n    of range."
    torch (t, dim: int, descending: bool = False, stable=True)
topk                      | topk             | topK |
    protocol (self, t: Any, k: int, dim: int = None, if_descent: bool = None) -> Any
    function@shape (t, k: int, dim: int = -1, if_descent: bool = True) "The ``k`` largest (smallest unless ``if_descent``) values of ``t`` along ``dim``. Raises when ``k`` exceeds\n    the axis."
    torch (t, k: int, dim: int = -1, if_descent: bool = True)
argtopk                   | argtopk          | argtopK |
    protocol (self, t: Any, k: int, dim: int = None, if_descent: bool = None) -> Any
    function@shape (t, k: int, dim: int = -1, if_descent: bool = True) "The indices of the ``k`` largest (smallest unless ``if_descent``) values of ``t`` along ``dim``."
    torch (t, k: int, dim: int = -1, if_descent: bool = True)
# Cumulative sum, softmax and sampling.
cumsum                    | cumsum           | |
    protocol (self, t: Any, dim: int = None) -> Any
    function@selection (t, dim: int = -1) "Cumulative sums along ``dim``."
    torch (t, dim: int = -1)
softmax                   | softmax          | |
    protocol (self, t: Any, dim: Any = None) -> Any
    function@selection (t, dim=-1) "Softmax of ``t`` along ``dim``: exp(t) divided by its sum over that axis. Raises IndexError for an axis out\n    of range."
    torch (t, dim)
log_softmax               | log_softmax      | |
    protocol (self, t: Any, dim: int = None) -> Any
    function@selection (t, dim: int = -1) "Log of the softmax of ``t`` along ``dim``. Raises IndexError for an axis out of range."
    torch (t, dim)
multinomial               | multinomial      | |
    protocol (self, t: Any, num_samples: int) -> Any
    function@selection (t, num_samples: int) "``num_samples`` positions per row of non-negative weights, drawn without replacement."
    torch (t, num_samples: int)
# Shape, joining and indexing.
reshape                   | reshape          | | reshape reshape_as
    protocol (self, t: Any, shape: Any) -> Any
    function@shape (t, shape) "``t`` with the shape ``shape`` (one -1 inferred), a view when the layout allows. Raises ValueError when the\n    sizes differ."
    method reshape (self, shape) -> reshape "The same elements under a new shape."
    torch (t, shape)
reshape_                  | -                | | reshape_
    protocol (self, t: Any, new_shape: Any) -> None
    method reshape_ (self, new_shape: _size_type) -> backend.reshape_ "Reshape in place; returns None."
view                      | -                | | view
    protocol (self, t: Any, shape: Any) -> Any
    method view (self, shape: _size_type) -> backend.view "A tensor sharing the data under a new shape."
    torch (self_tensor, shape)
flatten                   | flatten          | | flatten
    protocol (self, t: Any, start: int = None, end: int = None) -> Any
    function@shape (t, start: int = 0, end: int = -1) "``t`` with its axes ``start`` to ``end`` merged into one. Raises IndexError for an axis out of range."
    method flatten (self, start: int = 0, end: int = -1) -> flatten "Merge the axes ``start`` to ``end`` into one."
    torch (t, start: int = 0, end: int = -1)
squeeze                   | squeeze          | | squeeze
    protocol (self, t: Any, dim: Any = None) -> Any
    function@shape (t, dim: Union[List[int], Tuple[int, ...], int, None] = None) "``t`` without its axes of size 1 (only those of ``dim`` when given). Raises IndexError for an axis out of\n    range."
    torch (t, dim)
unsqueeze                 | unsqueeze        | | unsqueeze
    protocol (self, t: Any, dim: int = None) -> Any
    function@shape (t, dim: int = 0) "``t`` with a new axis of size 1 at ``dim``. Raises IndexError for an axis out of range."
    torch (t, dim)
swapaxis                  | swapaxis         | swapaxes |
    protocol (self, t: Any, dim1: int, dim2: int) -> Any
    function@shape (t, dim1: int, dim2: int) "``t`` with the axes ``dim1`` and ``dim2`` exchanged, a view. Raises IndexError for an axis out of range."
    torch (data, ax1, ax2)
permute                   | permute          | | permute transpose
    protocol (self, t: Any, dims: Any) -> Any
    function@shape (t, dim: _size_type) "``t`` with its axes in the order ``dim``, a view. Raises ValueError for an order that does not fit ``t``."
    method permute (self, permute_dim: _size_type) -> permute "The tensor with its axes in the order ``permute_dim``."
transpose                 | -                | |
    protocol (self, t: Any, dim: Any) -> Any
    torch = permute (t, dim) -> permute
moveaxis                  | moveaxis         | | moveaxis
    protocol (self, t: Any, src: Any, dst: Any) -> Any
    function@shape (t, src: _size_type, dst: _size_type) "``t`` with the axes ``src`` moved to the positions ``dst``. Raises IndexError for an axis out of range."
    method moveaxis (self, source: _size_type, destination: _size_type) -> moveaxis "Move axis (or axes) ``source`` to position ``destination``."
    torch (data, src, dst)
flip                      | flip             | |
    protocol (self, t: Any, dims: Any) -> Any
    function@shape (t, flip_dims: _size_type) "``t`` with its entries reversed along every axis of ``flip_dims``."
    torch (t, flip_dims)
roll                      | roll             | |
    protocol (self, t: Any, shifts: Any, dims: Any) -> Any
    function@shape (self, shifts, dims) "``self`` shifted circularly by ``shifts`` along ``dims`` (each an int or\n    one shift per axis)."
    torch (t, shifts, dims)
tile                      | tile             | | tile
    protocol (self, t: Any, reps: Any) -> Any
    function@shape (t, reps: Union[List[int], Tuple[int, ...]]) "``t`` repeated ``reps`` times along each axis."
    method tile (self, reps) -> tile "Repeat the tensor along its axes ``reps`` times."
    torch hand
narrow                    | narrow           | slice_in_dim | narrow
    protocol (self, t: Any, dim: int, start: int, length: int) -> Any
    function@shape (input, dim: int, start: int, length: int) "The slice ``start`` .. ``start + length - 1`` of ``input`` along ``dim``, a view. Raises IndexError for an\n    axis out of range."
    method narrow (self, dim: int, start: int, length: int) -> narrow "The ``length`` elements from ``start`` along ``dim``."
    torch (input, dim, start, length)
unbind                    | -                | | unbind __iter__
    protocol (self, t: Any, dim: int = None) -> Any
    method unbind (self, dim=0) -> backend.unbind "The slices along ``dim``, that axis removed."
    torch (t, dim=0)
broadcast_to              | broadcast_to     | | broadcast_to
    protocol (self, t: Any, ref: Any) -> Any
    function@shape (t, ref: _size_type) "``t`` broadcast to the shape ``ref``. Raises ValueError when the shapes do not broadcast."
    method broadcast_to (self, ref: _shape_type) -> broadcast_to "The tensor expanded to the shape ``ref``."
    torch (t, ref)
cat                       | concatenate      | |
    protocol (self, tensors: Any, dim: int = None) -> Any
    torch (tensors, dim)
    function hand
stack                     | stack            | |
    protocol (self, tensors: Any, dim: int = None) -> Any
    function@shape (QTensors, dim: int = 0) "The tensors, all of one shape, joined along a new axis at ``dim``."
    torch (tensors, dim: int = 0)
getitem                   | -                | | __getitem__
    protocol (self, t: Any, item: Any) -> Any
    method __getitem__ (self, item) -> backend.getitem "Select with a slice, an integer, a QTensor (integer indices or a\n        boolean mask) or a tuple of these, numpy-style; returns a new QTensor.\n\n        Chained indexing such as ``a[3][4][1]`` is not supported: write\n        ``a[3, 4, 1]``. Ellipsis (``...``) is not supported.\n\n        Example::\n\n            a = QTensor(np.arange(60.0).reshape(4, 5, 3))\n            a[1:3, 0]                     # basic slicing\n            a[a > 30.0]                   # boolean mask from a comparison\n            a[QTensor([0, 2]), QTensor([1, 4])]   # advanced indexing\n        "
    torch (data, key)
setitem                   | -                | | __setitem__
    protocol (self, t: Any, key: Any, value: Any) -> None
    method __setitem__ (self, key, value) -> backend.setitem; none "Write ``value`` in place into the part that ``key`` selects (the\n        index kinds of ``__getitem__``); returns None.\n\n        Example::\n\n            a = QTensor(np.zeros((4, 5, 3)))\n            a[1:3, 0] = 1.0                          # basic slicing\n            a[a > 0.5] = 2.0                         # boolean mask\n            a[QTensor([0, 2]), QTensor([1, 4])] = 3.0   # advanced indexing\n        "
    torch (self_tensor, key, value)
gather                    | gather           | |
    protocol (self, t: Any, dim: int, index: Any) -> Any
    function@selection (t, dim: int, index) "Values of ``t`` at ``index`` along ``dim``; the result has ``index``'s shape."
    torch (t, dim: int, index)
scatter                   | scatter          | |
    protocol (self, t: Any, dim: int, index: Any, src: Any) -> Any
    function@selection (input, dim: int, indices, src) "``input`` with the values of ``src`` written at ``indices`` along ``dim``."
    torch (t, dim: int, index, src)
index_select              | index_select     | |
    protocol (self, t: Any, dim: int, indice: Any) -> Any
    function@selection (t, dim: int, indice) "The positions listed in the 1-D integer tensor ``indice`` along ``dim``, in order."
    torch (t, dim: int, indice)
masked_fill               | masked_fill      | | masked_fill
    protocol (self, t: Any, mask: Any, value: Any) -> Any
    function@selection (t, mask, value: Union[float, int]) "``t`` with ``value`` wherever ``mask`` (broadcast to ``t``) is set."
    method masked_fill (self, mask, value) -> backend.masked_fill "A new tensor with ``value`` where ``mask`` is set."
    torch (t, mask, value)
masked_fill_              | -                | | masked_fill_
    protocol (self, t: Any, mask: Any, value: Any) -> None
    method masked_fill_ (self, mask, value) -> backend.masked_fill_ "Write ``value`` in place where ``mask`` is set."
    torch (t, mask, value); none
set_select                | set_select       | |
    protocol (self, t: Any, index: Any, set_tensor: Any) -> None
    function@selection (t, index: list, set_tensor); none "Writes ``set_tensor`` into ``t`` in place where ``index`` (items as for\n    ``select``) points."
pad                       | pad              | |
    protocol (self, t: Any, pad: Any, value: Any = None) -> Any
    function@padding (t, pad, value=0) "``t`` surrounded by ``value``: ``pad`` holds (before, after) amounts\n    for the last axis, then for the axis before it, and so on."
    torch (t, pad_list, value=0)
pad_sequence              | pad_sequence     | |
    protocol (self, sequences: Any, batch_first: bool = None, padding_value: Any = None) -> Any
    torch (qtensor_list, batch_first: bool = False, padding_value=0)
    function hand
# Autograd.
backward                  | -                | | backward
    protocol (self, t: Any, grad: Any = None, retain_graph: bool = None) -> None
    torch (self_tensor, grad=None, retain_graph: bool = False); none
grad                      | -                | | grad
    protocol (self, t: Any) -> Any
    torch (t)
grad_setter               | -                | | grad
    protocol (self, t: Any, new_value: Any) -> None
    torch (t, new_value)
requires_grad_getter      | -                | | requires_grad
    protocol (self, t: Any) -> Any
    torch (t)
requires_grad_setter      | -                | | requires_grad
    protocol (self, t: Any, new_value: Any) -> None
    torch (self, new_value)
zero_grad                 | -                | | zero_grad
    protocol (self, t: Any) -> None
    method zero_grad (self) -> backend.zero_grad "Set the gradient to zeros (creating it when there is none)."
    torch (t)
is_leaf                   | -                | | is_leaf
    protocol (self, t: Any) -> bool
    torch hand
_register_post_accumulate_grad_hook | -      | | _register_post_accumulate_grad_hook
    protocol (self, t: Any, hook: Any) -> Any
    method _register_post_accumulate_grad_hook (self, hook: Callable) -> backend._register_post_accumulate_grad_hook "Register ``hook`` to run after a gradient accumulates; returns its handle."
# Dtype, device, conversion and data movement.
get_torvane_dtype         | -                | | dtype dtype_str
    protocol (self, dtype: Any) -> Any
    torch (dtype)
get_torvane_device        | -                | | device
    protocol (self, device: Any) -> Any
    torch (device)
astype                    | astype           | | astype type
    protocol (self, t: Any, dtype: Any) -> Any
    function@shape (t1, dtype) "``t1`` converted to the dtype ``dtype`` (a dtype code), a new tensor."
    method astype = type (self, dtype) -> astype "A new tensor with the values converted to ``dtype``."
    torch (self_tensor, dtype)
to_numpy                  | -                | | to_numpy numpy getdata
    protocol (self, t: Any, *args: Any) -> Any
    method to_numpy (self) -> backend.to_numpy "A numpy array holding a copy of the values."
    method getdata (self) -> backend.to_numpy "The values as a numpy array."
    torch (t, copy: bool = True)
toCPU                     | -                | | to_cpu toCPU
    protocol (self, t: Any) -> Any
    torch (self)
toGPU                     | -                | | toGPU to_gpu
    protocol (self, t: Any, device: Any = None) -> Any
    torch (self, device=DEV_GPU_0)
move_to_device            | move_to_device   | | move_to_device
    protocol (self, t: Any, device: Any) -> Any
    method move_to_device (self, device) -> backend.move_to_device "Move the tensor to ``device`` in place."
    torch (self, device)
    function hand
copy_to_device            | copy_to_device   | | copy_to_device to
    protocol (self, t: Any, device: Any) -> None
    function (self, device) "A copy of the tensor ``self`` on ``device`` (a device code)."
    method copy_to_device = to (self, device) -> backend.copy_to_device "A new copy of the tensor on ``device``."
    torch (self, device)
copy_data_from            | -                | | _copy_c_data_from
    protocol (self, t: Any, other: Any) -> None
    method _copy_c_data_from (self, qtensor) -> backend.copy_data_from "Copy the values of ``qtensor`` into this tensor in place."
    torch = copy_ (dst, src); none
shallow_copy_raw_data     | -                | | _shallow_copy_raw_data
    protocol (self, t: Any, other: Any) -> None
    method _shallow_copy_raw_data (self, other) -> backend.shallow_copy_raw_data; none "Make the raw tensor share ``other``'s storage; no values are copied."
# Layout queries.
size                      | -                | | size numel
    protocol (self, t: Any) -> Any
    torch (data)
stride                    | -                | | stride
    protocol (self, t: Any) -> Any
    torch (data)
is_not_dense              | -                | | is_sparse is_dense
    protocol (self, t: Any) -> bool
    torch (self)
is_csr                    | -                | | is_csr is_sparse_csr
    protocol (self, t: Any) -> bool
    torch (self)
# In-place arithmetic and fills.
fill_                     | -                | | fill_
    protocol (self, t: Any, v: Any) -> None
    method fill_ (self, v: _scalar_type) -> backend.fill_; none "Set every element to ``v`` in place; returns None."
    torch (t, v)
add_                      | -                | | add_
    protocol (self, t1: Any, t2: Any) -> None
    method add_ (self, t) -> backend.add_; self "Add ``t`` in place and return this tensor."
    torch (self_t, t)
sub_                      | -                | | sub_
    protocol (self, t1: Any, t2: Any) -> None
    method sub_ (self, t) -> backend.sub_; self "Subtract ``t`` in place and return this tensor."
    torch (self_t, t)
mul_                      | -                | | mul_ mult_
    protocol (self, t1: Any, t2: Any) -> None
    method mul_ = mult_ (self, t) -> backend.mul_; self "Multiply by ``t`` in place and return this tensor."
    torch (self_t, t)
div_                      | -                | | div_
    protocol (self, t1: Any, t2: Any) -> None
    method div_ (self, t) -> backend.div_; self "Divide by ``t`` in place and return this tensor."
    torch (self_t, t)
uniform_                  | -                | | fill_rand_uniform_with_bound_
    protocol (self, t: Any, a: Any = None, b: Any = None) -> None
    method fill_rand_uniform_with_bound_ (self, min_value: _scalar_type, max_value: _scalar_type) -> backend.uniform_; none "Fill in place with uniform values between the bounds; returns None."
    torch (w, a=0, b=1)
# Copies, views, diagonals and triangles.
clone                     | -                | | clone
    protocol (self, t: Any, *args: Any) -> Any
    method clone (self) -> backend.clone "A differentiable copy: gradients of the copy flow back to this tensor."
    torch (t)
detach                    | -                | | detach
    protocol (self, t: Any) -> Any
    method detach (self) -> backend.detach "A new tensor over the same values, outside the autograd graph."
    torch (t)
contiguous                | -                | | contiguous
    protocol (self, t: Any) -> Any
    method contiguous (self) -> backend.contiguous "A tensor whose data is contiguous."
    torch (t)
item                      | -                | | item
    protocol (self, t: Any) -> Any
    method item (self) -> backend.item "The only element as a Python scalar."
    torch (self_tensor)
trace                     | trace            | |
    protocol (self, t: Any) -> Any
    function (t, k: int = 0) "Sum of the ``k``-th diagonal of the matrix ``t``."
    torch (t, k: int = 0)
diag                      | diag             | |
    protocol (self, t: Any, diagonal: int = None) -> Any
    function (t, k: int = 0) "The ``k``-th diagonal of a matrix ``t`` as a vector, or a vector ``t`` as a matrix with that diagonal."
    torch (t, k: int = 0)
diagonal                  | diagonal         | |
    protocol (self, t: Any, offset: int = None, dim1: int = None, dim2: int = None) -> Any
    function (t, offset: int = 0, dim1: int = 0, dim2: int = 1) "The diagonal of offset ``offset`` of the axes ``dim1`` and ``dim2`` of ``t``, moved to the last axis. Raises\n    IndexError for an axis out of range."
    torch (t, offset: int = 0, dim1: int = 0, dim2: int = 1)
tril                      | tril             | | tril
    protocol (self, t: Any, diagonal: int = None) -> Any
    function (t, diagonal: int = 0) "``t`` with the elements above its ``diagonal``-th diagonal set to zero."
    method tril (self, diagonal=0) -> backend.tril "Lower triangle of the last two axes, on and below ``diagonal``."
    torch (t, diagonal: int)
triu                      | triu             | | triu
    protocol (self, t: Any, diagonal: int = None) -> Any
    function (t, diagonal: int = 0) "``t`` with the elements below its ``diagonal``-th diagonal set to zero."
    method triu (self, diagonal=0) -> backend.triu "Upper triangle of the last two axes, on and above ``diagonal``."
    torch (t, diagonal: int)
# Dropout, complex views, clipping and random fills.
dropout                   | dropout          | |
    protocol (self, t: Any, p: float = None, training: bool = None) -> Any
    function@selection (self, p: float = 0.5, training: bool = True) "``self`` itself when ``p`` is 0 or not training; otherwise entries\n    zeroed with probability ``p`` and the rest scaled by 1 / (1 - p)."
    torch hand
resolve_conj              | resolve_conj     | | resolve_conj
    protocol (self, t: Any) -> Any
    function (t) "``t`` with a pending lazy conjugation applied to its values."
    method resolve_conj (self) -> backend.resolve_conj "The values with a pending conjugation carried out."
    torch (t)
view_as_complex           | view_as_complex  | |
    protocol (self, t: Any) -> Any
    function (t) "A real tensor ``t`` with a last axis of 2 as a complex one. Raises for another last axis or a complex\n    tensor."
    torch (t)
view_as_real              | view_as_real     | |
    protocol (self, t: Any) -> Any
    function (t) "A complex tensor ``t`` as a real one with a last axis of 2 (real, imaginary). Raises TypeError for a real\n    tensor."
    torch (t)
square_sum                | square_sum       | |
    protocol (self, a: Any, b: Any) -> Any
    function@selection (a, b) "The elementwise a * a + b * b."
as_qtensor                | as_qtensor       | |
    protocol (self, t: Any) -> Any
    function (x) "``x`` as a ``QTensor``: a tensor as it is, a backend tensor wrapped, anything else converted."
    torch (x)
clip                      | clip             | clamp | clamp
    protocol (self, t: Any, min: Any = None, max: Any = None) -> Any
    function (t, min_val: Union[int, float, None] = None, max_val: Union[int, float, None] = None) "``t`` with its values limited to [``min_val``, ``max_val``] (None: no bound on that side)."
    method clamp (self, min: Union[int, py_float, None] = None, max: Union[int, py_float, None] = None) -> clamp "Limit every element to [``min``, ``max``] (None bounds nothing)."
    torch (t, min_val=None, max_val=None)
clamp_                    | -                | | clamp_
    protocol (self, t: Any, min: Any = None, max: Any = None) -> Any
    method clamp_ (self, min: Union[int, float], max: Union[int, float]) -> backend.clamp_; self "Limit every element to [``min``, ``max``] in place and return this tensor."
    torch (self, min, max)
fill_rand_uniform_        | -                | | fill_rand_uniform_
    protocol (self, t: Any, v: Any = None) -> None
    method fill_rand_uniform_ (self, v: _scalar_type = 1) -> backend.fill_rand_uniform_; none "Fill in place with uniform random values scaled by ``v``; returns None."
    torch (self, v=1)
fill_rand_signed_uniform_ | -                | | fill_rand_signed_uniform_
    protocol (self, t: Any, v: Any = None) -> None
    method fill_rand_signed_uniform_ (self, v: _scalar_type = 1) -> backend.fill_rand_signed_uniform_; none "Fill in place with signed uniform random values scaled by ``v``; returns None."
    torch (self, v=1)
fill_rand_normal_         | -                | | fill_rand_normal_
    protocol (self, t: Any, mean: Any = None, std: Any = None) -> None
    method fill_rand_normal_ (self, m: _scalar_type = 0, s: _scalar_type = 1, fast_math: bool = True) -> backend.fill_rand_normal_; none "Fill in place with normal values of mean ``m`` and deviation ``s``; returns None."
    torch (self, m=0, s=1, fast_math: bool = True)
fill_rand_binary_         | -                | | fill_rand_binary_
    protocol (self, t: Any, v: Any = None) -> None
    method fill_rand_binary_ (self, v: _scalar_type = 0.5) -> backend.fill_rand_binary_; none "Fill in place with 1 where a uniform draw is at least ``v``, else 0; returns None."
    torch (self, v=0.5)
# Selection, contraction and JAX.
select                    | select           | |
    protocol (self, t: Any, dim: int, index: int) -> Any
    function@selection (t, index: List) "The part of ``t`` chosen by ``index``: one item per leading axis, a\n    slice as text (\":\", \"1:3\", \"-12:14:2\"), an integer or an index tensor."
    torch hand
tensordot                 | tensordot        | |
    protocol (self, x: Any, y: Any, dim1: Any, dim2: Any) -> Any
    function@contraction (x, y, dim1: _size_type, dim2: _size_type) "``x`` and ``y`` contracted over the axes ``dim1[k]`` of ``x`` paired with\n    ``dim2[k]`` of ``y``; the kept axes of ``x`` then of ``y`` form the result."
    torch (x, y, dim1, dim2)
jax_circuit_autograd      | -                | |
    torch (fun, jit=True, vmap=True, vmap_in_axes=None) "A callable on torch tensors running the JAX function ``fun``,\n    differentiable by torch's autograd (see ``jax_circuit_torch_autograd``)."
    protocol (self, fun: Callable[..., Any], jit: bool = True, vmap: bool = False, vmap_in_axes: Any = None) -> Callable[..., Any]
from_jax                  | -                | |
    torch (x) "A torch tensor of a JAX array (zero-copy through DLPack), a numpy array or a number."
    protocol (self, x: Any) -> Any
"""

_EXTRA = r"""
columns                   | -                | |
    torch (t, count)
CPU                       | -                | | CPU cpu
    method CPU (self) -> backend.CPU "A new copy of the tensor on the CPU."
    torch (t)
GPU                       | -                | | GPU gpu
    torch (self, device=DEV_GPU_0)
csr_members               | -                | | csr_members
    torch (data)
_binary_helper            | -                | | _binary_helper
    torch hand
add_scalar                | add_scalar       | |
    function (t1, val: _scalar_type) "``t1 + val`` for a number ``val``, on the graph."
    torch (t1, val)
mul_scalar                | mul_scalar       | |
    function (t1, val: _scalar_type) "``t1 * val`` for a number ``val``, on the graph."
    torch (data1, data2)
rsub_scalar               | rsub_scalar      | |
    function (tensor, scalar: _scalar_type) "``scalar - tensor`` for a number ``scalar``, on the graph."
    torch (t, scalar)
div_scalar                | -                | | __truediv__ __idiv__ div
    torch (t, number)
rdivide                   | rdivide          | | __rtruediv__
    function (t1, t2) "Element-wise quotient ``t2 / t1`` (the reflected division), broadcast, on the graph. Raises ValueError when\n    the shapes do not broadcast."
    method __rtruediv__ (self, t) -> rdivide
    torch (t1, t2)
pow_scalar                | -                | |
    torch (t1, scalar_exp)
rpow_scalar               | -                | | __rpow__
    method __rpow__ (self, base) -> backend.rpow_scalar
    torch (t1, base)
atan2                     | atan2            | |
    function (y, x) "Element-wise arctangent of ``y / x`` in the quadrant of (x, y), broadcast. Raises ValueError when the shapes\n    do not broadcast."
    torch (y, x)
broadcast                 | broadcast        | |
    torch (t1, t2)
    function hand
sinh                      | sinh             | | sinh
    function (t) "Element-wise hyperbolic sine of ``t``, a new tensor on the graph."
    method sinh (self) -> backend.sinh "Element-wise hyperbolic sine."
    torch (t)
cosh                      | cosh             | | cosh
    function (t) "Element-wise hyperbolic cosine of ``t``, a new tensor on the graph."
    method cosh (self) -> backend.cosh "Element-wise hyperbolic cosine."
    torch (t)
swiglu                    | swiglu           | |
    function (gate, up) "``silu(gate) * up``, element-wise. Raises ValueError when the shapes do not broadcast."
    torch (gate, up)
is_nonzero                | is_nonzero       | | __bool__
    function (t) "The truth value of the single element of ``t``. Raises for a tensor of other than one element."
    method __bool__ (self) -> is_nonzero
    torch (t)
isfinite                  | isfinite         | |
    function (t) "Element-wise test of ``t`` for finite values, a new bool tensor."
    torch (t)
isinf                     | isinf            | | isinf
    function (t) "Element-wise test of ``t`` for infinities of either sign, a new bool tensor."
    method isinf (self) -> isinf "Boolean tensor, true where an element is infinite."
    torch (t)
isnan                     | isnan            | | isnan
    function (t) "Element-wise test of ``t`` for NaN, a new bool tensor."
    method isnan (self) -> isnan "Boolean tensor, true where an element is NaN."
    torch (t)
isneginf                  | isneginf         | |
    function (t) "Element-wise test of ``t`` for negative infinity, a new bool tensor."
    torch (t)
isposinf                  | isposinf         | |
    function (t) "Element-wise test of ``t`` for positive infinity, a new bool tensor."
    torch (t)
bitwise_and               | bitwise_and      | | __and__
    function (t1, t2) "Element-wise bitwise AND of two integer or bool tensors, broadcast. Raises ValueError when the shapes do not\n    broadcast."
    torch (t1, t2)
logspace                  | logspace         | |
    torch (start, end, nums: int, base, device=DEV_CPU, dtype=None, requires_grad: bool = False)
    function hand
binomial                  | binomial         | |
    function (total_counts, probs) "Binomial draws of ``total_counts`` trials with success probabilities ``probs``, element-wise."
    torch (total_counts, probs)
default_matmul2d          | default_matmul2d | |
    function (t1, t2) "Matrix product of two 2-D tensors ``t1`` [n, m] and ``t2`` [m, p]."
    torch (t1, t2) -> matmul
eigh                      | eigh             | |
    torch (t)
    function hand
eigvalsh                  | eigvalsh         | |
    function (t) "Eigenvalues, ascending, of the Hermitian matrices in the last two axes of ``t``. Raises ValueError for non-\n    square matrices."
    torch (t)
init_from_other_tensor    | -                | |
    torch (self_tensor, other_tensor)
_state_dict_copy_helper   | -                | |
    torch hand
_apply_operation          | -                | |
    torch hand
FLOAT_2_COMPLEX           | -                | |
    torch (param)
ry_matrix                 | -                | |
    torch (params)
crz_matrix                | -                | |
    torch (params)
_apply_unitary_bmm        | -                | |
    torch (mat, state, permute_to, permute_back, original_shape, name)
_apply_1q_gate            | -                | |
    torch hand
_apply_gate_family        | -                | |
    torch hand
_apply_rotation           | -                | |
apply_1q_gate_forward     | -                | |
    torch hand
bs_1p_rx_forward          | -                | |
    torch hand
bs_1p_ry_forward          | -                | |
    torch hand
bs_1p_rz_forward          | -                | |
    torch hand
bs_1p_crx_forward         | -                | |
    torch hand
bs_1p_cry_forward         | -                | |
    torch hand
bs_1p_crz_forward         | -                | |
    torch hand
bs_1p_fused_linear_crz_forward | -                | |
    torch hand
bs_1p_fused_crx_forward   | -                | |
    torch hand
bs_1p_fused_cry_forward   | -                | |
    torch hand
cnot_forward              | -                | |
    torch (state, obj_qubit, ctrl_qubits)
bs_fused_cnot_forward     | -                | |
    torch (state, obj_qubits, ctrls)
probs                     | -                | |
    torch (q_state, num_wires, wires)
marginal_prob             | -                | |
    torch hand
expval_pauli              | -                | |
    torch hand
exp_pauli                 | -                | |
    torch hand
op_class_dict             | -                | |
    torch hand
get_qengine               | -                | |
    torch hand
find_nodes_without_post   | -                | |
    torch hand
zero_graph_grad           | -                | |
    torch hand
copy_                     | -                | |
_execute_ops_from_history | -                | |
    torch hand
_init_zero_state          | -                | |
    torch hand
_save_op_history_params   | -                | |
    torch hand
_basis_states             | -                | |
_gate_matrix_from_table   | -                | |
    torch hand
_offer_state_in_place     | -                | |
_core_view                | -                | |
    torch hand
_from_core                | -                | |
    torch hand
expval_pauli_sums         | -                | |
    torch hand
_run_circuit              | -                | |
act_relu                  | -                | |
elu                       | -                | |
gelu                      | -                | |
hard_sigmoid              | -                | |
leakyrelu                 | -                | |
softplus                  | -                | |
softsign                  | -                | |
linear_forward            | -                | |
mse_forward               | -                | |
bce_forward               | -                | |
cce_forward               | -                | |
sce_forward               | -                | |
nll_loss_forward          | -                | |
select_1dim               | select_1dim      | |
    function@selection (t, dim, index) "The sub-tensor at position ``index`` of axis ``dim``, without that axis."
    torch (t, dim, index)
_recurrent_sequence       | -                | |
_common_linear_fw         | -                | |
functional_linear         | -                | |
    torch (x, weight, bias)
functional_conv2d         | -                | |
    torch (x, weight, bias, stride, padding, dilation, groups)
conv1d_forward            | -                | |
conv2d_forward            | -                | |
convt2d_forward           | -                | |
mp1d_forward              | -                | |
mp2d_forward              | -                | |
ap1d_forward              | -                | |
ap2d_forward              | -                | |
adaptive_avg_pool2d       | -                | |
interpolate               | -                | |
embedding                 | -                | |
pixel_regroup             | -                | |
pixel_unshuffle           | -                | |
bn_forward                | -                | |
gn_forward                | -                | |
lnnd_forward              | -                | |
ln1d_forward              | -                | |
ln2d_forward              | -                | |
rmsscale_forward          | -                | |
pack_padded_sequence      | pack_pad_sequence | |
    torch (input, lengths: list, batch_first: bool = False, enforce_sorted: bool = True)
    function hand
pad_packed_sequence       | -                | |
    torch (data, batch_sizes, sort_indice, unsorted_indices, batch_first, padding_value, total_length)
_fused_step_cuda          | -                | |
scaled_softmax            | -                | |
    torch (input, scale: float)
scaled_masked_softmax     | -                | |
    torch (input, mask, scale: float)
scaled_upper_triang_masked_softmax | -       | |
    torch (input, scale: float)
fused_moe                 | -                | |
rope_forward              | -                | |
pqc_forward               | -                | |
qae_forward               | -                | |
quan_forward              | -                | |
qcnn_forward              | -                | |
qdrl_forward              | -                | |
qgan_forward              | -                | |
qdense_forward            | -                | |
cirq_forward              | -                | |
qiskit_forward            | -                | |
bm2_base_default_forward  | -                | |
bm2_noise_default_forward | -                | |
bm2_qlayer_forward        | -                | |
bm2_qlayerv2_forward      | -                | |
qadjoint_forward          | -                | |
    torch hand
row_paralled_forward      | -                | |
col_paralled_forward      | -                | |
syncnorm_forward          | -                | |
check_optimizer_params    | -                | |
    torch (param_groups)
optimizer_state_zeros     | -                | |
    torch (p, moment)
adam_init_params          | -                | |
    torch (self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)
adamw_init_params         | -                | |
    torch (self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)
adamax_init_params        | -                | |
    torch (self, group, params_with_grad, grads, ms, vs, state_steps)
rmsprop_init_params       | -                | |
    torch (self, group, params_with_grad, grads, E, state_steps)
adadelta_init_params      | -                | |
    torch (self, group, params_with_grad, grads, E, A, state_steps)
adagrad_init_params       | -                | |
    torch (self, group, params_with_grad, grads, G, state_steps)
sgd_init_params           | -                | |
    torch (self, group, params_with_grad, grads, ms, state_steps)
adam                      | -                | |
    torch (params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad)
adamw                     | -                | |
    torch (params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, amsgrad)
adamax                    | -                | |
    torch (params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon)
rmsprop                   | -                | |
    torch (params, grads, E, state_steps, lr, beta, epsilon)
adadelta                  | -                | |
    torch (params, grads, E, A, state_steps, lr, beta, epsilon)
adagrad                   | -                | |
    torch (params, grads, G, state_steps, lr, epsilon)
sgd                       | -                | |
    torch (params, grads, ms, lr, momentum, nesterov)
inplace_requires_grad     | -                | |
    torch (t)
set_random_seed           | -                | |
    torch (seed); none
get_random_seed           | -                | |
    torch ()
convert_to_device_dtype   | -                | |
    torch (t, device, dtype)
get_grad_enabled          | -                | |
    torch ()
convert_to_jax            | -                | |
    torch (tensor) "A JAX array of a torch tensor (detached, copied to the host) or of a\n    numpy array; a JAX array itself and any other value come back unchanged."
"""

# Operations of the torch backend alone (its initialisers, losses and collectives).
_TORCH_ONLY = r"""
xavier_uniform_           | -                | |
    torch (w, gain=1); none
xavier_normal_            | -                | |
    torch (w, gain=1); none
he_normal_                | -                | |
    torch (w, a, mode, nonlinearity); none
he_uniform_               | -                | |
    torch (w, a=math.sqrt(5), mode='fan_in', nonlinearity='leaky_relu'); none
initializer_empty         | -                | |
    torch (shape, dtype)
initializer_zeros         | -                | |
    torch (shape, torvane_dtype)
initializer_ones          | -                | |
    torch (shape, torvane_dtype)
initializer_normal        | -                | |
    torch (shape, dtype=None, m=0, s=1)
initializer_uniform       | -                | |
    torch (shape, torvane_dtype, a=0, b=1)
initializer_xavier_normal | -                | |
    torch (shape, dtype=None, gain=1)
initializer_xavier_uniform | -                | |
    torch (shape, torvane_dtype, gain=1)
initializer_he_normal     | -                | |
    torch (shape, dtype, a, mode, nonlinearity)
initializer_he_uniform    | -                | |
    torch (shape, dtype, a, mode, nonlinearity)
unary_operators_preprocess | -                | |
    torch (t)
csr_to_dense              | -                | |
    torch (x)
dense_to_csr              | -                | |
    torch (x)
mse_loss                  | -                | |
    torch (output, target)
softmax_cross_entropy     | -                | |
    torch (output, target)
binary_cross_entropy      | -                | |
    torch (output, target)
nll_loss                  | -                | |
    torch (output, target)
cross_entropy             | -                | |
    torch (output, target)
init_process_group        | -                | |
    torch (backend, rank, world_size); none
get_local_rank            | -                | |
    torch ()
get_rank                  | -                | |
    torch (group=None)
get_size                  | -                | |
    torch = get_world_size (group=None)
all_reduce                | -                | |
    torch (t, c_op, group=None); none
reduce                    | -                | |
    torch (t, dst, c_op, group=None); none
send                      | -                | |
    torch (t, dst, group=None); none
recv                      | -                | |
    torch (t, src, group=None); none
send_recv                 | -                | |
    torch (send, dst, recv, src, group=None); none
distributed_broadcast     | -                | |
    torch (t, dst, group=None); none
all_gather_to_tensor      | -                | |
    torch (t, group=None)
check_comm                | -                | |
    torch (comm); none
barrier                   | -                | |
    torch (group=None); none
init_groups               | -                | |
    torch (rank_lists)
destroy                   | -                | |
    torch (); none
get_device_num            | -                | |
    torch ()
is_initialized            | -                | |
    torch ()
is_available              | -                | |
    torch ()
"""


PROTOCOL_OPS = _rows(_PROTOCOL)
EXTRA_OPS = _rows(_EXTRA)
TORCH_ONLY_OPS = _rows(_TORCH_ONLY)
OPS = PROTOCOL_OPS + EXTRA_OPS
OPS_BY_NAME = {op.name: op for op in OPS}
