"""Gate and measurement kernels of the native autograd backend: gate matrices
applied to a batched state, the fused rotation and CNOT kernels, outcome
probabilities and Pauli expectations.

The holder class ``QuantumOps`` carries them as static methods; the backend
class in ``_gradflow_impl`` adopts every one of them under the same name.

A batched state is a complex tensor [B, 2, ..., 2] (wire k on axis k + 1,
wire 0 the most significant bit of a flat index). Every gate is one call of a
state-vector kernel of the core's autograd module, which addresses the
amplitudes by bit index, writes a new state and records the call; nothing is
reordered, reshaped or multiplied in Python.
"""

from __future__ import annotations

from pytorvane import _core
from pytorvane.dtype import kfloat32
from pytorvane.native._tensor_store import _marginal_prob
from pytorvane.native.autograd._gradflow_arith import ArithmeticOps
from pytorvane.native.autograd._gradflow_elementwise import ElementwiseOps
from pytorvane.native.utils import bind_on_first_call

torvane_ad = _core.torvane.autograd

to_tensor = bind_on_first_call(globals(), "to_tensor")

__all__ = ["QuantumOps"]

_ROTATION_KERNELS = {"x": torvane_ad.bs_1p_rx_forward, "y": torvane_ad.bs_1p_ry_forward,
                     "z": torvane_ad.bs_1p_rz_forward}


def _batch_mismatch(name, mat_batch, state_batch):
    return ValueError(
        "Quantum operator [" + str(name) + "] 's matrix batch_size is " + str(mat_batch)
        + ", QEngine's states batch_size is " + str(state_batch)
        + ".\nAt the beginning of the forward function , use QEngine.reset_states(batch_size: int) . "
    )


def _may_convert_mat_batch_size_before_unitary_bmm(mat, state, name=""):
    """``mat`` when its batch fits ``state`` (or it has none); a batch of one is
    shared by every row (the kernel reads it with stride 0, nothing is
    copied); any other batch is refused."""
    if mat.ndim > 2 and mat.shape[0] != state.shape[0] and mat.shape[0] != 1:
        raise _batch_mismatch(name, mat.shape[0], state.shape[0])
    return mat


def _targets_of(permute_to, mat):
    """The wires a matrix acts on, read from the axis order that would bring
    them next to the batch axis (log2 of the matrix size of them)."""
    d = int(mat.shape[-1])
    k = d.bit_length() - 1
    if d < 2 or 1 << k != d:
        raise ValueError(f"a gate matrix must act on 2^k amplitudes, got size {d}")
    if k + 1 > len(permute_to):
        raise ValueError(f"a {d}x{d} gate matrix needs {k} wires, the state has {len(permute_to) - 1}")
    return [int(a) - 1 for a in permute_to[1:k + 1]]


def _angle(theta):
    """The angle tensor as the fused kernels take it: float32 (a new tensor
    only when it is not float32 already)."""
    return theta if theta.dtype == kfloat32 else theta.astype(kfloat32)


# The state the machine offered for writing in place (see _offer_state_in_place).
_WRITABLE = [None]


def _rotate(t, theta, axis, obj_qubit, ctrls):
    """The fused rotation entries: a float32 angle, into ``t`` itself when it
    is the offered state."""
    angle = theta.data
    if angle.dtype != kfloat32:
        angle = _angle(theta).data
    return _rotation(t, angle, axis, obj_qubit, ctrls)


def _rotation(t, angle, axis, obj_qubit, ctrls):
    """The rotation kernel on the raw ``angle``, into ``t`` itself when it is
    the offered state."""
    if t is _WRITABLE[0]:
        return to_tensor(torvane_ad.rotation_inplace(t.data, angle, axis, obj_qubit, ctrls))
    return to_tensor(_ROTATION_KERNELS[axis](t.data, angle, obj_qubit, ctrls))


class QuantumOps:
    # ---- gate matrices ---------------------------------------------------------------

    @staticmethod
    def _apply_unitary_bmm(mat, state, permute_to, permute_back, original_shape, name):
        """``mat`` ([D, D], [1, D, D] or [B, D, D]) applied to the wires that
        ``permute_to`` brings after the batch axis; a new state of the input's
        shape. One kernel call: the target wires are read off the axis order
        instead of permuting the state."""
        _may_convert_mat_batch_size_before_unitary_bmm(mat, state, name)
        if len(original_shape) != state.ndim or int(original_shape[0]) != state.shape[0]:
            raise ValueError(f"Quantum operator [{name}]: the shape {list(original_shape)} does not fit the "
                             f"state of shape {state.shape}")
        targets = _targets_of(permute_to, mat)
        return to_tensor(torvane_ad.apply_unitary(state.data, mat.data, targets, []))

    @staticmethod
    def _apply_gate_family(state, mat, wires, family, mat_ctrls, ctrls=()):
        """``mat`` on ``wires`` by the path its gate declares: ``family`` is
        "dense", "diagonal" or "permutation", and the first ``mat_ctrls`` wires
        are controls of a diag(I, U) matrix (only U is applied, to the rest);
        ``ctrls`` control the whole matrix."""
        ctrls = list(ctrls)
        if state is _WRITABLE[0]:
            return to_tensor(torvane_ad.apply_gate_inplace(state.data, mat.data, wires, ctrls, family, mat_ctrls))
        return to_tensor(torvane_ad.apply_gate(state.data, mat.data, wires, ctrls, family, mat_ctrls))

    @staticmethod
    def _gate_matrix_from_table(params, entry, coef, alpha, K, dtype):
        """[rows, K, K] gate matrices of the complex ``dtype`` for the [rows, k]
        angles ``params`` from a term table (``entry``, ``coef``, ``alpha``:
        entry[t] gets coef[t] * exp(i alpha[t] . theta)); differentiable
        w.r.t. the angles. One kernel call."""
        return to_tensor(torvane_ad.trig_matrix(params.data, entry.data, coef.data, alpha.data, K, dtype))

    @staticmethod
    def _offer_state_in_place(state):
        """Let the gate kernels write into ``state`` itself (None: into no
        state) until the next offer: the machine offers its state when nothing
        else holds it. The kernels still write a new state when the core sees
        another holder or, under a gradient, the gate is not unitary (the
        backward recomputes a gate's input by undoing the gates after it)."""
        _WRITABLE[0] = state

    @staticmethod
    def _core_view(t):
        """The core tensor of the backend tensor ``t`` for a kernel that reads
        it or writes into it in place, off the autograd graph (the same
        memory)."""
        raw = t if isinstance(t, _core.Tensor) else t.data
        return raw.detach() if raw.requires_grad else raw

    @staticmethod
    def _from_core(c):
        """The core tensor ``c`` as the backend's tensor."""
        return to_tensor(c)

    @staticmethod
    def _basis_states(batch, num_wires, dtype, device):
        """[batch, 2, ..., 2] states of ``dtype`` on ``device``, every row |0...0>."""
        state = to_tensor(torvane_ad.basis_states(batch, num_wires, dtype))
        return state if device == state.device else state.to(device)

    @staticmethod
    def expval_pauli_sums(state2d, letters, wires, coefficients, columns, n_columns):
        """[B, n_columns]: column c sums coefficients[t] * <P_t> over the terms t
        with columns[t] == c (letters[t] on wires[t]); one kernel call."""
        return to_tensor(torvane_ad.expval_pauli_sums(state2d.data, letters, wires, coefficients, columns, n_columns))

    @staticmethod
    def _run_circuit(state, steps):
        """``steps`` (``(matrix, wires, ctrls, family, mat_ctrls, dagger)``
        each) applied in order to ``state``, overwriting it: one kernel call
        for the whole circuit, nothing recorded."""
        _core.torvane.run_circuit(state.data, [(m.data, w, c, f, k, d) for m, w, c, f, k, d in steps])

    @staticmethod
    def _apply_rotation(state, theta, axis, target, ctrls):
        """Rotation about ``axis`` ("x", "y" or "z") by the one-element angle
        ``theta`` on ``target``, controlled by ``ctrls``: the rotation kernel
        with the angle at its own precision (the route of rotation gates on
        states the float32-angle entries above do not take)."""
        return _rotation(state, theta.data, axis, target, ctrls)

    @staticmethod
    def _apply_1q_gate(state, mat, qubit):
        """A single-qubit matrix ([2, 2] or [B|1, 2, 2]) on wire ``qubit``: one
        call of the core's single-qubit kernel, for every device and complex
        dtype of this build."""
        _may_convert_mat_batch_size_before_unitary_bmm(mat, state)
        if mat.device != state.device:
            mat = to_tensor(torvane_ad.copy_to_device(mat.data, state.data.device()))
        return to_tensor(torvane_ad.apply_unitary(state.data, mat.data, [qubit], []))

    @staticmethod
    def apply_1q_gate_forward(t, gate, obj_qubit, ctrls):
        return to_tensor(torvane_ad.apply_1q_gate_forward(t.data, gate.data, obj_qubit, ctrls))

    # ---- fused rotations and CNOTs ---------------------------------------------------

    @staticmethod
    def bs_1p_rx_forward(t, theta, obj_qubit, ctrls):
        return _rotate(t, theta, "x", obj_qubit, ctrls)

    @staticmethod
    def bs_1p_ry_forward(t, theta, obj_qubit, ctrls):
        return _rotate(t, theta, "y", obj_qubit, ctrls)

    @staticmethod
    def bs_1p_rz_forward(t, theta, obj_qubit, ctrls):
        return _rotate(t, theta, "z", obj_qubit, ctrls)

    # The controlled rotations are the rotation kernels with the control list.
    @staticmethod
    def bs_1p_crx_forward(t, theta, obj_qubit, ctrls):
        return _rotate(t, theta, "x", obj_qubit, ctrls)

    @staticmethod
    def bs_1p_cry_forward(t, theta, obj_qubit, ctrls):
        return _rotate(t, theta, "y", obj_qubit, ctrls)

    @staticmethod
    def bs_1p_crz_forward(t, theta, obj_qubit, ctrls):
        return _rotate(t, theta, "z", obj_qubit, ctrls)

    @staticmethod
    def bs_1p_fused_linear_crz_forward(t, thetas, obj_qubits, ctrls):
        return to_tensor(torvane_ad.bs_1p_fused_linear_crz_forward(t.data, _angle(thetas).data, obj_qubits, ctrls))

    @staticmethod
    def bs_1p_fused_crx_forward(t, thetas, obj_qubits, ctrls):
        return to_tensor(torvane_ad.bs_1p_fused_crx_forward(t.data, _angle(thetas).data, obj_qubits, ctrls))

    @staticmethod
    def bs_1p_fused_cry_forward(t, thetas, obj_qubits, ctrls):
        return to_tensor(torvane_ad.bs_1p_fused_cry_forward(t.data, _angle(thetas).data, obj_qubits, ctrls))

    @staticmethod
    def cnot_forward(t, obj_qubit, ctrls):
        if t is _WRITABLE[0]:
            return to_tensor(torvane_ad.cnot_inplace(t.data, obj_qubit, ctrls))
        return to_tensor(torvane_ad.cnot_forward(t.data, obj_qubit, ctrls))

    @staticmethod
    def bs_fused_cnot_forward(t, obj_qubits, ctrls):
        return to_tensor(torvane_ad.bs_fused_cnot_forward(t.data, obj_qubits, ctrls))

    # ---- probabilities and Pauli expectations ------------------------------------------

    @staticmethod
    def probs(q_state, num_wires, wires):
        """[B, 2^len(wires)] outcome probabilities of ``wires`` (the first listed
        wire the most significant bit), differentiable w.r.t. the state."""
        dim = int(2 ** num_wires)
        if isinstance(wires, int):
            wires = [wires]
        flat = ArithmeticOps.reshape(q_state, [q_state.shape[0], dim])
        prob = ElementwiseOps.square_sum(ArithmeticOps.real(flat), ArithmeticOps.imag(flat))
        return QuantumOps.marginal_prob(prob, num_wires, wires)

    @staticmethod
    def marginal_prob(prob, num_wires, wires):
        """The [B, 2^num_wires] table ``prob`` summed over the wires not listed
        and ordered as ``wires`` lists them (the first listed wire the most
        significant bit); ``prob`` itself when every wire is listed in
        increasing order."""
        return _marginal_prob(prob, num_wires, wires, ArithmeticOps.reshape, ArithmeticOps.sums,
                              ArithmeticOps.transpose, ElementwiseOps.flatten)

    @staticmethod
    def expval_pauli(measurements, q_machine, obs):
        if any(s != "I" for s in obs["observables"]) and not q_machine.use_qr:
            return measurements._process_pauli_op_product_cpp(q_machine, obs)
        return measurements._process_pauli_op_product(q_machine, obs)

    @staticmethod
    def exp_pauli(reshape_qstates, obs, **kwargs):
        return to_tensor(torvane_ad.expval_pauli(reshape_qstates.data, obs["observables"], obs["wires"],
                                                 obs["coefficient"][0]))
