"""Adjoint differentiation on the torch state-vector machine.

The adjoint layer's forward under the torch backend: the layer's common
forward runs the circuit once in recording mode and computes the Jacobian
with the same backward sweep as on the native backend (the core's kernel
works on the torch tensors through DLPack, without copies). The output then
enters torch's autograd graph through ``_AdjointFunction``, whose backward
only contracts that Jacobian with the output gradient.
"""

import torch

from pytorvane.qnn.vqc.sv.common.adjoint_diff import _differentiated_parameters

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
        columns = tuple(zip(range(len(values)), found.per_row))
    else:
        records = [r for r in _differentiated_parameters(layer.qm).values() if r["value"].requires_grad]
        values = [r["value"] for r in records]
        columns = tuple((r["total_train_params"], r["input_or_w"] == "input") for r in records)
    return _AdjointFunction.apply(y, jac, columns, *values)


class _AdjointFunction(torch.autograd.Function):
    """Forward hands back the output already computed; backward turns the
    output gradient into each parameter's gradient through the Jacobian of
    that same forward."""

    @staticmethod
    def forward(ctx, y, jac, columns, *params):
        ctx.jac = jac.detach()
        ctx.columns = columns
        ctx.shapes = [p.shape for p in params]
        return y.detach().clone()

    @staticmethod
    def backward(ctx, grad_output):
        jac = ctx.jac
        # One product for every column: [B, 1, K] x [B, K, P] -> [B, P].
        per_column = torch.bmm(grad_output.to(jac.dtype).unsqueeze(1), jac).squeeze(1)
        grads = []
        for (column, per_row), shape in zip(ctx.columns, ctx.shapes):
            grad = per_column[:, column:column + 1]
            if not per_row:  # one value shared by every row
                grad = grad.sum(0, keepdim=True)
            grads.append(grad.reshape(shape) if grad.numel() == shape.numel() else grad)
        return (None, None, None, *grads)
