"""The fused-gate operator library ``fusedgate_ext``: its 26 operators (twelve
forward, fourteen gradient) defined in torch's operator registry, with a CPU
kernel each and a fake kernel for torch's tracing.

The CPU kernels hand torch's memory to the core's state-vector kernels
through DLPack (no copy either way) and return the core's new tensor as a
torch tensor; no input is written. The angle gradient of a single rotation
is an inner product of ``grad`` with the state under the angle-shifted gate;
when the state gradient is wanted too, both come from the core's one-pass
rotation backward instead. The other gradient operators take their values
from the core's own backward of the gate they differentiate (the gate is
re-run on core tensors that ask for gradients, and the core's backward walks
``grad`` and the state).

Importing this module defines the operators; it happens once per process
(a namespace is defined only once).
"""

import math

from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    import torch

from pytorvane import _core
from pytorvane.torch._core_bridge import core_of as _core_of
from pytorvane.torch._core_bridge import leaf as _leaf
from pytorvane.torch._core_bridge import torch_of as _torch_of
from pytorvane.torch._core_bridge import vjp as _vjp

_ad = _core.torvane.autograd

_lib = torch.library.Library("fusedgate_ext", "DEF")

_ROTATIONS = {"x": _ad.bs_1p_rx_forward, "y": _ad.bs_1p_ry_forward, "z": _ad.bs_1p_rz_forward}
_FUSED_ROTATIONS = {"x": _ad.bs_1p_fused_crx_forward, "y": _ad.bs_1p_fused_cry_forward,
                    "z": _ad.bs_1p_fused_linear_crz_forward}


def _define(schema, cpu, fake):
    name = schema.split("(", 1)[0]
    _lib.define(schema)
    _lib.impl(name, cpu, "CPU")
    torch.library.register_fake("fusedgate_ext::" + name, fake, lib=_lib)


def _new_state(states, *rest):
    return torch.empty_like(states)


# ---- gate kernels shared by the forward and gradient operators


def _fused_cnot(states, targets, ctrls):
    """A run of CNOTs ctrls[i] -> targets[i] in list order; without controls a
    run of NOTs on the targets."""
    s = _core_of(states)
    if not ctrls and targets:
        for t in targets:
            s = _ad.cnot_forward(s, t, [])
        return _torch_of(s)
    return _torch_of(_ad.bs_fused_cnot_forward(s, targets, ctrls))


def _adjoint_gate(gate):
    return gate.detach().conj().transpose(-2, -1).resolve_conj()


# ---- forward operators


def _rotation_forward(axis):
    kernel = _ROTATIONS[axis]

    def forward(states, theta, obj_qubit, ctrls):
        return _torch_of(kernel(_core_of(states), _core_of(theta), obj_qubit, ctrls))
    return forward


def _fused_rotation_forward(axis):
    # The CRZ gates are diagonal: the whole layer is one pass over the state.
    kernel = _core.torvane.crz_layer if axis == "z" else _FUSED_ROTATIONS[axis]

    def forward(states, thetas, obj_qubits, ctrls):
        return _torch_of(kernel(_core_of(states), _core_of(thetas), obj_qubits, ctrls))
    return forward


def _cnot_apply(states, obj_qubit, ctrls):
    return _torch_of(_ad.cnot_forward(_core_of(states), obj_qubit, ctrls))


def _single_qubit_gate_apply(states, gate, obj_qubit, ctrls):
    return _torch_of(_ad.apply_1q_gate_forward(_core_of(states), _core_of(gate), obj_qubit, ctrls))


# ---- gradient operators


def _rotation_angle_grad(axis):
    """The gradient of the one angle, all batch rows summed: one element.

    d/dt R(t) = -i/2 P R(t) = (R(t + pi) - R(t - pi)) / 4 for a rotation
    about the Pauli axis P, and the same holds for the controlled gate (both
    shifted gates are the identity where a control is 0). So the gradient is
    Re <grad, (CR(t + pi) - CR(t - pi)) psi> / 4: two gate passes and two
    inner products; without controls R(t - pi) = -R(t + pi), and one of each
    suffices."""
    kernel = _ROTATIONS[axis]

    def shifted_overlap(grad, states, theta, shift, obj_qubit, ctrls):
        moved = _torch_of(kernel(_core_of(states), _core_of(theta.detach() + shift), obj_qubit, ctrls))
        return torch.vdot(grad.reshape(-1), moved.reshape(-1)).real

    def backward(grad, states, theta, obj_qubit, ctrls):
        value = shifted_overlap(grad, states, theta, math.pi, obj_qubit, ctrls)
        if ctrls:
            value = (value - shifted_overlap(grad, states, theta, -math.pi, obj_qubit, ctrls)) / 4
        else:
            value = value / 2
        return value.reshape(1).to(theta.dtype)
    return backward


def _rotation_grads(grad, states, theta, axis, obj_qubit, ctrls):
    """Both gradients of one rotation from the core's one-pass rotation
    backward: the inverse gate applied to ``grad`` and, in the same walk, the
    angle's gradient summed over the batch."""
    gs, gt = _ad.rotation_backward(_core_of(grad), _core_of(states), _core_of(theta), axis, obj_qubit, ctrls)
    return _torch_of(gs).to(grad.dtype), _torch_of(gt)  # gt in the angle's dtype


def _fused_rotation_grads(axis):
    kernel = _FUSED_ROTATIONS[axis]

    def backward(grad, states, thetas, obj_qubits, ctrls):
        s, th = _leaf(states), _leaf(thetas)
        gs, gt = _vjp(lambda: kernel(s, th, obj_qubits, ctrls), grad, [s, th])
        return gs.to(grad.dtype), gt.reshape(thetas.shape).to(thetas.dtype)
    return backward


def _cnot_backward(grad, obj_qubit, ctrls):
    return _cnot_apply(grad, obj_qubit, ctrls)  # a CNOT is its own inverse


def _fused_cnot_backward(grad, obj_qubits, ctrls):
    return _fused_cnot(grad, obj_qubits[::-1], ctrls[::-1])


def _single_qubit_gate_state_grad(grad, states, gate, obj_qubit, ctrls):
    return _single_qubit_gate_apply(grad, _adjoint_gate(gate), obj_qubit, ctrls)


def _single_qubit_gate_matrix_grad(grad, states, gate, obj_qubit, ctrls):
    """[B, 2, 2]: row b holds the gradient of the gate from batch row b."""
    rows = _leaf(gate.detach().reshape(2, 2).expand(states.shape[0], 2, 2))
    (g,) = _vjp(lambda: _ad.apply_unitary(_core_of(states), rows, [obj_qubit], ctrls), grad, [rows])
    return g.to(gate.dtype)


# ---- the operator set

_ANGLE = "(Tensor states, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor"
_ANGLE_GRAD = "(Tensor grad, Tensor states, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor"

for _name, _axis in (("single_qubit_gate_1p_rx_apply", "x"), ("single_qubit_gate_1p_ry_apply", "y"),
                     ("single_qubit_gate_1p_rz_apply", "z"), ("single_qubit_gate_1p_crz_apply", "z"),
                     ("crx_apply", "x"), ("cry_apply", "y")):
    _define(_name + _ANGLE, _rotation_forward(_axis), _new_state)
    _define(_name + "_backward" + _ANGLE_GRAD, _rotation_angle_grad(_axis),
            lambda grad, states, theta, q, c: theta.new_empty((1,)))

_define("rotation_grads(Tensor grad, Tensor states, Tensor theta, str axis, int obj_qubit, int[] ctrls)"
        " -> (Tensor, Tensor)", _rotation_grads,
        lambda grad, states, theta, axis, q, c: (torch.empty_like(grad), theta.new_empty((1,))))

for _name, _angles, _axis in (("fused_linear_crz_apply", "theta", "z"), ("fused_crx_apply", "thetas", "x"),
                              ("fused_cry_apply", "thetas", "y")):
    _define(f"{_name}(Tensor states, Tensor {_angles}, int[] obj_qubits, int[] ctrls) -> Tensor",
            _fused_rotation_forward(_axis), _new_state)
    _define(f"{_name}_backward(Tensor grad, Tensor states, Tensor {_angles}, int[] obj_qubits, int[] ctrls)"
            " -> (Tensor, Tensor)", _fused_rotation_grads(_axis),
            lambda grad, states, angles, q, c: (torch.empty_like(grad), torch.empty_like(angles)))

_define("cnot_apply(Tensor states, int obj_qubit, int[] ctrls) -> Tensor", _cnot_apply, _new_state)
_define("fused_cnot_apply(Tensor states, int[] obj_qubits, int[] ctrls) -> Tensor",
        lambda states, obj_qubits, ctrls: _fused_cnot(states, obj_qubits, ctrls), _new_state)
_define("single_qubit_gate_apply(Tensor states, Tensor gate, int obj_qubit, int[] ctrls) -> Tensor",
        _single_qubit_gate_apply, _new_state)
_define("cnot_backward(Tensor grad, int obj_qubit, int[] ctrls) -> Tensor", _cnot_backward, _new_state)
_define("fused_cnot_backward(Tensor grad, int[] obj_qubits, int[] ctrls) -> Tensor", _fused_cnot_backward,
        _new_state)
_define("single_qubit_gate_state_grad(Tensor grad, Tensor states, Tensor gate, int obj_qubit, int[] ctrls)"
        " -> Tensor", _single_qubit_gate_state_grad, _new_state)
_define("single_qubit_gate_matrix_grad(Tensor grad, Tensor states, Tensor gate, int obj_qubit, int[] ctrls)"
        " -> Tensor", _single_qubit_gate_matrix_grad,
        lambda grad, states, gate, q, c: gate.new_empty((states.shape[0], 2, 2)))

del _name, _angles, _axis

