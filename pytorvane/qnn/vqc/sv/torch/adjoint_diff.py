"""Adjoint differentiation on the torch state-vector machine.

The adjoint layer's forward under the torch backend: the layer's common
forward runs the circuit once in recording mode and computes the Jacobian
with the same backward sweep as on the native backend (the core's kernel
works on the torch tensors through DLPack, without copies). The output then
enters torch's autograd graph through ``_AdjointFunction``, whose backward
only contracts that Jacobian with the output gradient.
"""

from functools import lru_cache
from math import prod

import torch

from pytorvane.qnn.vqc.sv.common.adjoint_diff import _differentiated_parameters
from pytorvane.torch.direct_gates import _entry

__all__ = ["torch_qadjoint_forward"]


def torch_qadjoint_forward(layer, common_func, x, *args, **kwargs):
    """The adjoint layer's output on the torch backend.

    ``common_func(layer, x, *args, **kwargs)`` runs the circuit: with
    gradients enabled it returns the output [B, K] and the Jacobian [B, K, P]
    over the differentiated parameter slots, and the output is returned
    attached to the parameters the circuit's gates applied; with gradients
    disabled its output is returned as it is.
    """
    result = common_func(layer, x, *args, **kwargs)
    if not torch.is_grad_enabled():
        return result
    y, jac = result
    # The records the core's sweep read off the tape, or else those of the op history.
    found = layer.__dict__.pop("_tape_differentiated", None)
    if found is not None:
        values = found.angles
        columns = (None, tuple(found.per_row), found.shapes)  # the Jacobian's columns 0, 1, ... in order
    else:
        records = [r for r in _differentiated_parameters(layer.qm).values() if r["value"].requires_grad]
        values = [r["value"] for r in records]
        columns = (tuple(r["total_train_params"] for r in records), tuple(r["input_or_w"] == "input" for r in records),
                   tuple(tuple(v.shape) for v in values))
    # torch's own entry, past the Python layer of Function.apply (it unwraps functorch wrappers, one frame per
    # argument), where no transform is active.
    apply = _AdjointFunction.apply if _functorch_active() else _adjoint_entry
    return apply(y, jac, columns, *values)


class _AdjointFunction(torch.autograd.Function):
    """Forward hands back the output already computed; backward turns the
    output gradient into each parameter's gradient through the Jacobian of
    that same forward."""

    @staticmethod
    def forward(ctx, y, jac, columns, *params):
        # (The Jacobian is made off the graph: detached only where a transform handed in one on it.)
        ctx.jac = jac.detach() if jac.requires_grad else jac
        ctx.plan = plan = _gradient_plan(columns)
        # Every parameter one value shared by the rows, the Jacobian's columns theirs in order: the
        # backward's product, viewed so, is their gradients.
        ctx.whole = plan[3] if plan[3] is not None and jac.shape[-1] == plan[2] else None
        # A copy of its own (the circuit's module may keep what it returned); forward runs without gradients.
        return y.clone()

    @staticmethod
    def backward(ctx, grad_output):
        jac = ctx.jac
        shared, others, count, _ = ctx.plan
        if grad_output.dtype != jac.dtype:
            grad_output = grad_output.to(jac.dtype)
        if shared:
            # The columns of the values every row shares, summed over the rows and outputs: one product,
            # [1, B K] x [B K, P].
            summed = torch.mm(grad_output.reshape(1, -1), jac.reshape(-1, jac.shape[-1]))
            if ctx.whole is not None:
                return (None, None, None, *summed.view(ctx.whole).unbind(0))
            summed = summed[0]
        grads = [None] * count
        if shared:
            for shape, positions, index in shared:
                picked = summed[index].view(len(positions), *shape).unbind(0)
                for position, grad in zip(positions, picked):
                    grads[position] = grad
        if others:
            # One product for every column: [B, 1, K] x [B, K, P] -> [B, P].
            per_column = torch.bmm(grad_output.unsqueeze(1), jac).squeeze(1)
            for position, column, per_row, shape in others:
                grad = per_column[:, column:column + 1]
                if not per_row:
                    grad = grad.sum(0, keepdim=True)
                grads[position] = grad.reshape(shape) if grad.numel() == prod(shape) else grad
        return (None, None, None, *grads)


@lru_cache(maxsize=64)
def _gradient_plan(columns):
    """How the backward cuts the parameters' gradients from the [B, P]
    product, for the Jacobian ``columns``: each parameter's column (or None
    for 0, 1, ... in order), whether it holds one value per row, and its
    shape (a tuple). The plan: the single values shared by the rows
    grouped by shape, each group one view of the columns' sums (a slice where
    its columns follow each other, else an index), then each other parameter
    on its own; the parameter count; and the shape the product takes where
    it is every parameter's gradient at once (see ``forward``), else None."""
    indices, rows, shapes = columns
    groups, others = {}, []
    for position, (column, per_row, shape) in enumerate(zip(range(len(rows)) if indices is None else indices, rows,
                                                             shapes)):
        if not per_row and prod(shape) == 1:
            groups.setdefault(shape, []).append((position, column))
        else:
            others.append((position, column, per_row, shape))
    shared = []
    for shape, members in groups.items():
        positions = tuple(p for p, _ in members)
        picked = [c for _, c in members]
        follow = picked == list(range(picked[0], picked[0] + len(picked)))
        shared.append((shape, positions, slice(picked[0], picked[0] + len(picked)) if follow
                       else torch.tensor(picked)))
    # (count, *shape) where one group holds every parameter, in the order of its columns 0, 1, ...
    whole = None
    if len(shared) == 1 and not others and shared[0][1] == tuple(range(len(shapes))) and shared[0][2] == slice(
            0, len(shapes)):
        whole = (len(shapes), *shared[0][0])
    return tuple(shared), tuple(others), len(shapes), whole


_functorch_active = torch._C._are_functorch_transforms_active
_adjoint_entry = _entry(_AdjointFunction)
