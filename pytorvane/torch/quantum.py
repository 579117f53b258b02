"""State-vector helpers on torch tensors: gate matrices, outcome
probabilities and the batched application of a gate matrix.

Imports without torch (the functions then raise when called). The fused
batched-state gate kernels are not part of this build, so this module does
not define them and the torch backend reports them unavailable.
"""

from pytorvane.torch._tensor import FLOAT_2_COMPLEX
from pytorvane.torch.utils import _unary_operators_preprocess, torch

__all__ = ["_apply_unitary_bmm", "crz_matrix", "probs", "ry_matrix"]


def _angles(params):
    """The angles of a batch as a complex torch vector of shape [B]."""
    theta = FLOAT_2_COMPLEX(_unary_operators_preprocess(params))
    return theta.reshape(-1)


def ry_matrix(params):
    """[B, 2, 2] RY rotations: [[cos t/2, -sin t/2], [sin t/2, cos t/2]]."""
    half = _angles(params) / 2
    c, s = torch.cos(half), torch.sin(half)
    return torch.stack([torch.stack([c, -s], -1), torch.stack([s, c], -1)], -2)


def crz_matrix(params):
    """[B, 4, 4] controlled RZ: identity on the control's 0 half, RZ on its 1 half."""
    half = _angles(params) / 2
    one = torch.ones_like(half)
    return torch.diag_embed(torch.stack([one, one, torch.exp(-1j * half), torch.exp(1j * half)], -1))


def probs(q_state, num_wires, wires):
    """[B, 2^len(wires)] outcome probabilities of ``wires`` (the first listed
    wire the most significant bit) of a batched state with one axis per qubit."""
    state = _unary_operators_preprocess(q_state)
    if isinstance(wires, int):
        wires = [wires]
    wires = [int(w) for w in wires]
    prob = state.abs().square().reshape([state.shape[0]] + [2] * num_wires)
    inactive = [w + 1 for w in range(num_wires) if w not in wires]
    if inactive:
        prob = prob.sum(inactive)
    kept = sorted(wires)
    prob = prob.permute([0] + [kept.index(w) + 1 for w in wires])
    return prob.reshape(state.shape[0], -1)


def _apply_unitary_bmm(mat, state, permute_to, permute_back, original_shape, name):
    """``mat`` ([D, D], [1, D, D] or [B, D, D]) applied to the wires that
    ``permute_to`` brings after the batch axis of ``state`` by one batched
    matrix product; a new state, laid out again by ``permute_back`` in
    ``original_shape``."""
    mat = _unary_operators_preprocess(mat)
    state = _unary_operators_preprocess(state)
    batch = state.shape[0]
    mat = _mat_for_batch(mat, batch, name)
    rows = state.permute(list(permute_to)).reshape(batch, mat.shape[-1], -1)
    return torch.bmm(mat, rows).view(list(original_shape)).permute(list(permute_back))


def _mat_for_batch(mat, batch, name):
    """``mat`` as [batch, D, D]: a matrix without batch axis or with a batch of
    one is broadcast (a view); any other batch that differs is refused."""
    if mat.ndim < 3:
        return mat.expand(batch, *mat.shape)
    if mat.shape[0] != batch:
        if mat.shape[0] != 1:
            raise ValueError(
                "Quantum operator [" + str(name) + "] 's matrix batch_size is " + str(mat.shape[0])
                + ", QEngine's states batch_size is " + str(batch)
                + ".\nAt the beginning of the forward function, use QEngine.reset_states(batch_size: int).")
        return mat.expand(batch, *mat.shape[1:])
    return mat
