"""The Pauli-expectation operator on torch: ``pauliexp_ext::expval_pauli`` in
torch's operator registry (a CPU kernel over the core's one-pass Pauli
expectation, differentiable w.r.t. the state) and its entry point; and
``expval_pauli_sums``, a whole table of Pauli terms on a CPU state in one
core call."""

from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    import torch

from pytorvane import _core
from pytorvane.torch._core_bridge import core_of, leaf, torch_of, vjp

__all__ = ["expval_pauli", "expval_pauli_sums"]

_ad = _core.torvane.autograd
_lib = torch.library.Library("pauliexp_ext", "DEF")
_lib.define("expval_pauli(Tensor states, str[] observables, int[] wires, float coefficient) -> Tensor")
_lib.define("expval_pauli_backward(Tensor grad, Tensor states, str[] observables, int[] wires, float coefficient)"
            " -> Tensor")


def _expval(states, observables, wires, coefficient):
    return torch_of(_ad.expval_pauli(core_of(states), observables, wires, coefficient))


def _expval_backward(grad, states, observables, wires, coefficient):
    s = leaf(states)
    (g,) = vjp(lambda: _ad.expval_pauli(s, observables, wires, coefficient), grad, [s])
    return g


def _real_column(states, *rest):
    return states.new_empty((states.shape[0], 1), dtype=states.real.dtype)


_lib.impl("expval_pauli", _expval, "CPU")
_lib.impl("expval_pauli_backward", _expval_backward, "CPU")
torch.library.register_fake("pauliexp_ext::expval_pauli", _real_column, lib=_lib)
torch.library.register_fake("pauliexp_ext::expval_pauli_backward",
                            lambda grad, states, *rest: torch.empty_like(states), lib=_lib)


def _setup(ctx, inputs, output):
    states, observables, wires, coefficient = inputs
    ctx.save_for_backward(states)
    ctx.term = observables, wires, coefficient


def _backward(ctx, grad):
    (states,) = ctx.saved_tensors
    grad_states = None
    if ctx.needs_input_grad[0]:
        grad_states = torch.ops.pauliexp_ext.expval_pauli_backward.default(grad, states, *ctx.term)
    return grad_states, None, None, None


torch.library.register_autograd("pauliexp_ext::expval_pauli", _backward, setup_context=_setup, lib=_lib)


def expval_pauli(states, observables, wires, coefficient):
    """coefficient * <psi|P|psi> per row of ``states`` ([B, 2^n]) as [B, 1],
    P the Pauli product of ``observables`` (letters) on ``wires``."""
    return torch.ops.pauliexp_ext.expval_pauli.default(
        states, [str(o) for o in observables], [int(w) for w in wires], float(coefficient))


class _PauliSums(torch.autograd.Function):
    @staticmethod
    def forward(ctx, states2d, letters, wires, coefficients, columns, n_columns):
        ctx.save_for_backward(states2d)
        ctx.terms = letters, wires, coefficients, columns, n_columns
        return torch_of(_ad.expval_pauli_sums(core_of(states2d), *ctx.terms))

    @staticmethod
    def backward(ctx, grad):
        (states2d,) = ctx.saved_tensors
        if torch.is_grad_enabled():  # a backward building a graph of its own: the sums in torch's operators
            (g,) = torch.autograd.grad(_pauli_sums_in_torch(states2d, *ctx.terms), states2d, grad, create_graph=True)
            return g, None, None, None, None, None
        s = leaf(states2d)
        (g,) = vjp(lambda: _ad.expval_pauli_sums(s, *ctx.terms), grad.contiguous(), [s])
        return g, None, None, None, None, None


def _pauli_sums_in_torch(states2d, letters, wires, coefficients, columns, n_columns):
    """What ``expval_pauli_sums`` computes, in torch's own operators: each
    term's Pauli product moves the amplitudes (X, Y flip the wire's bit) and
    phases them (Y, Z)."""
    rows, dim = states2d.shape
    n = dim.bit_length() - 1
    index = torch.arange(dim)
    out = [states2d.real.new_zeros(rows) for _ in range(n_columns)]
    for term, term_wires, coefficient, column in zip(letters, wires, coefficients, columns):
        flip, phase = 0, torch.ones(dim, dtype=states2d.dtype)
        for letter, wire in zip(term, term_wires):
            bit = 1 << (n - 1 - wire)
            one = (index & bit) != 0
            letter = letter.upper()
            if letter in ("X", "Y"):
                flip ^= bit
            if letter == "Y":  # Y|0> = i|1>, Y|1> = -i|0>
                phase = phase * torch.where(one, 1j, -1j).to(states2d.dtype)
            elif letter == "Z":
                phase = phase * torch.where(one, -1.0, 1.0).to(states2d.dtype)
        moved = states2d[:, index ^ flip] * phase
        out[column] = out[column] + coefficient * (states2d.conj() * moved).real.sum(-1)
    return torch.stack(out, -1)


def expval_pauli_sums(states2d, letters, wires, coefficients, columns, n_columns):
    """[B, n_columns] from a CPU state ``states2d`` ([B, 2^n]): column c sums
    coefficients[t] * <psi|P_t|psi> over the terms t with columns[t] == c
    (letters[t] on wires[t]); differentiable w.r.t. the state."""
    if not states2d.is_contiguous():
        states2d = states2d.contiguous()
    if not states2d.requires_grad:  # nothing to differentiate (an adjoint layer's measurement, say): no node
        return torch_of(_ad.expval_pauli_sums(core_of(states2d), letters, wires, coefficients, columns, n_columns))
    return _PauliSums.apply(states2d, letters, wires, coefficients, columns, n_columns)
