"""Quantum convolution layers on the SDK v3 circuits, with parameter-shift
weight gradients.

``QPatchConv``: every complete 2x2 window of a single-channel image is
RY-encoded on four qubits, a random trainable template follows, and the four
<Z_k> form the output channels. ``QFilter``: every window of every input
channel is angle-encoded on ``quantum_number`` qubits, entangled by a CNOT
ring and rotated by one trainable RY per qubit; the output is <Z0 Z1 Z2 Z3>
summed over the input channels.

The circuits of one call differ only in their angles, and a window enters
only through its encoding, a product state. So a call runs the trainable part
once per weight set (every shift included) on the basis states, as the rows
of one whole-circuit run, and meets all windows in one matrix product of
their encodings' Pauli products with the sets' Pauli coefficients. The SDK
functions (``qcnn_circuit``, a ``QPatchConv``'s ``m_prog_func``) build the
same circuits one window at a time.
"""

from functools import lru_cache

import numpy as np

from pytorvane import _core
from pytorvane.backends import cache_manager, global_backend
from pytorvane.config import get_if_grad_enabled
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kbfloat16, kcomplex128, kfloat32, kfloat64
from pytorvane.native.autograd import Function
from pytorvane.nn import Module, Parameter
from pytorvane.qnn.qcnn.conv_kernels import im2col_array
from pytorvane.qnn.bm3.template import RandomTemplate
from pytorvane.qnn.utils.utils import _to_numpy_maybe_b16, _validate_torvane_grad
from pytorvane.qnn.utils.utils import _validate_torvane_weights as _flat_weights
from pytorvane.qnn.vqc import CNOT, RX, RY, RZ
from pytorvane.qnn.vqc.common.utils import circuit_steps, run_circuit_steps
from pytorvane.tensor import QTensor, to_tensor
from pytorvane.utils.initializer import normal, quantum_uniform

__all__ = ["QPatchConv", "qpatchconvFun", "quan_forward_v2", "QFilter", "qcnnFun", "qcnn_forward_v2", "encode_cir", "entangle_cir", "param_cir", "qcnn_circuit"]

_torvane = _core.torvane
CoreTensor = _core.Tensor

# Rows of one whole-circuit run are cut into blocks of about this many amplitudes.
_BLOCK_AMPLITUDES = 1 << 22
# Up to this many wires a window's circuit is evaluated from its encoding's Pauli products
# (4**n per window); past it every (weight set, window) pair runs through the gates.
_PAULI_MAX_WIRES = 5
# Rows of Pauli products are cut into blocks of about this many entries.
_PRODUCT_ENTRIES = 1 << 22

_FLOATING = (kfloat32, kfloat64, kbfloat16)
_RUNTIME_GATES = {"RX": RX, "RY": RY, "RZ": RZ, "CNOT": CNOT}
_MACHINE_TYPE_MESSAGE = ("QnLayer supports pybelmora CPUQVM with machine_type == 'CPU' or 'cpu',"
                         + " " * 29 + "supports pybelmora GPUQVM with machine_type == 'GPU' or 'gpu'." + " " * 29)


class qpatchconvFun(Function):
    """QPatchConv's differentiable run: every sample through the circuit
    function, the weight gradient by the parameter-shift rule; none for the input."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        qlayer._jacobian = None
        qlayer._x_jacobian = None
        qlayer.history_expectation = []
        qlayer._forward_derivative = None
        if len(x.shape) != 4 or x.shape[1] != 1:
            raise ValueError(" input for QPatchConv should be 3 dim [batch ,1, h ,w]")
        if x.shape[0] == 0:
            raise ValueError("QPatchConv needs at least one sample, got an empty batch")
        weights = qlayer._validate_torvane_weights(w).reshape(qlayer.params_shape)
        X = qlayer._validate_torvane_input(x)
        if qlayer.m_prog_func is qlayer._own_prog_func and getattr(qlayer, "_derive_in_forward", False):
            # A backward will follow: the shifted weights share this forward's run and products.
            sets, mix = _value_and_shifted_sets(weights.reshape(-1))
            values = _patch_conv_values(X[:, 0], sets.reshape(-1, *qlayer.params_shape), qlayer._strides, mix)
            qlayer._forward_derivative = (X.copy(), weights.reshape(-1).copy(), tuple(qlayer._strides), values[1:])
            outputs = list(values[0])
        elif qlayer.m_prog_func is qlayer._own_prog_func:
            outputs = list(_patch_conv_values(X[:, 0], weights[None], qlayer._strides)[0])
        else:
            outputs = [qlayer.m_prog_func(X[b, :], weights, qlayer.m_qubits, qlayer.m_cbits, qlayer.m_machine,
                                          qlayer._strides) for b in range(X.shape[0])]
        # Integer images would truncate every expectation: those take the weights' dtype.
        dtype = x.dtype if x.dtype in _FLOATING else w.dtype
        host_dtype = _host_dtype(dtype)
        qlayer.history_expectation = np.stack([np.asarray(o, dtype=host_dtype) for o in outputs])
        out = CoreTensor(np.ascontiguousarray(qlayer.history_expectation), x.device, dtype)
        qlayer._attr["input_shape"] = list(x.shape)
        qlayer._attr["output_shape"] = list(out.shape)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return out

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad_w = qlayer._grad(grad_output, qlayer.m_prog_func, x_data, w_data, qlayer._diff_method, qlayer.delta,
                              qlayer.m_qubits, qlayer.m_cbits, qlayer.m_machine, qlayer.history_expectation,
                              qlayer._jacobian, qlayer._strides)
        return None, grad_w, None


class QPatchConv(Module):
    """Quantum convolution of [batch, 1, H, W] to [batch, 4, nh, nw]: cell
    [k, a, b] is <Z_k> of the 2x2 window at row a, column b of the window grid
    placed with ``strides``; the trainable circuit is ``RandomTemplate`` of
    weights shaped ``params_shape``.

    Example::

        import numpy as np
        from pytorvane.qnn.qcnn.qfilter import QPatchConv
        from pytorvane.tensor import QTensor

        layer = QPatchConv([2, 2], strides=(2, 2))  # 2 x 2 weights of the random circuit
        x = QTensor(np.random.default_rng(0).uniform(0, 1, (2, 1, 6, 6)))
        y = layer(x)                                # [2, 4, 3, 3]
        y.sum().backward()                          # parameter-shift gradients of layer.m_para
    """

    def __init__(self, params_shape, strides=(1, 1), kernel_initializer=quantum_uniform, machine_type="cpu"):
        if type(machine_type) is not str:
            raise TypeError(f"machine_type should be a str, got {type(machine_type).__name__}")
        import pybelmora3.core as bm  # the SDK loads only with a layer

        super().__init__()
        self._strides = strides
        n = 1
        for extent in params_shape:
            n *= extent
        self.m_para = Parameter(shape=(n,), initializer=kernel_initializer)
        self.params_shape = params_shape
        if machine_type in ("cpu", "CPU"):
            self.m_machine = bm.CPUQVM()
        elif machine_type in ("GPU", "gpu"):
            self.m_machine = bm.GPUQVM()
        else:
            raise ValueError(_MACHINE_TYPE_MESSAGE)
        self.m_qubits = range(4)
        self.m_cbits = range(4)
        self.history_expectation = []
        self._jacobian = None
        # The forward's shifted-weight derivatives, kept for the backward of the same input and weights.
        self._derive_in_forward = False
        self._forward_derivative = None
        self._x_jacobian = None
        self._attr = {"machine_type": machine_type, "qubits_num": 4}
        self._diff_method = "parameter_shift"
        self.delta = 0.01
        self.m_prog_func = self._own_prog_func = _patch_circuit_function(bm)

    def extra_repr(self) -> str:
        # The windows are 2x2 whatever the weights: one qubit per pixel of a window.
        return f"params_shape={self.params_shape!r}, kernel_size=(2, 2), strides={self._strides!r}"

    def forward(self, x):
        return global_backend.quan_forward(self, x)

    def _validate_torvane_input(self, input_data):
        data = _to_numpy_maybe_b16(input_data)
        if data.ndim == 0:
            return data.reshape(1, 1)
        if data.ndim == 2 and data.shape[0] == 1:
            return data.reshape(data.shape[1])
        return data

    def _validate_torvane_weights(self, weights):
        return _flat_weights(weights)

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine, history_expectation,
              _jacobian, strides):
        """The weight gradient sum_b sum_j g[b, j] J[b, j, k], in the weights' dtype."""
        device = g.device
        g = _validate_torvane_grad(g).astype(np.float64)
        batchsize = xdata.shape[0]
        num_para = 1
        for extent in param.shape:
            num_para *= extent
        if g.ndim > 2:
            g = g.reshape(g.shape[0], -1)
        X = self._validate_torvane_input(xdata)
        if prog_func is self._own_prog_func:
            weights = self._validate_torvane_weights(param)
            kept = getattr(self, "_forward_derivative", None)
            if (kept is not None and kept[2] == tuple(strides) and np.array_equal(kept[0], X)
                    and np.array_equal(kept[1], weights)):
                derivative = kept[3]
            else:
                sets, mix = _value_and_shifted_sets(weights)
                derivative = _patch_conv_values(X[:, 0], sets[1:].reshape(-1, *self.params_shape), strides,
                                                mix[1:, 1:])  # [P, B, 4, nh, nw]
            jacobian = derivative.reshape(num_para, batchsize, -1).transpose(1, 2, 0)
        else:
            jacobian = np.zeros((batchsize, g.shape[1], num_para))
            for b in range(batchsize):
                for k in range(num_para):
                    d = self._fun_of_calc_w_grad(prog_func, qubits, cbits, machine, X[b, :], k, b, param,
                                                 history_expectation, delta, diff_method, strides)
                    jacobian[b, :, k] = np.asarray(d).reshape(-1)
        self._jacobian = jacobian
        grad = np.einsum("ij,ijk->k", g, jacobian)
        grad = CoreTensor(np.ascontiguousarray(grad.astype(_host_dtype(param.dtype))), _torvane.DEV_CPU, param.dtype)
        if self.backend != DEV_CPU:
            grad = grad.GPU(device)
        return grad

    def _fun_of_calc_w_grad(self, prog_func, qubits, cbits, machine, x_, idx, b, param, history_expectation, delta,
                            diff_method, strides):
        """d output / d weight ``idx`` of one sample by the shift of +-pi/2."""
        weights_plus = self._validate_torvane_weights(param)
        weights_plus[idx] += np.pi / 2
        output_plus = np.array(prog_func(x_, weights_plus.reshape(self.params_shape), qubits, cbits, machine,
                                         strides))
        weights_sub = self._validate_torvane_weights(param)
        weights_sub[idx] -= np.pi / 2
        output_sub = np.array(prog_func(x_, weights_sub.reshape(self.params_shape), qubits, cbits, machine,
                                        strides))
        return (output_plus - output_sub) / 2


def quan_forward_v2(self, x):
    x1, w1 = qpatchconvFun.preprocess(x, self.m_para)
    self._derive_in_forward = get_if_grad_enabled() and self.m_para.requires_grad
    return to_tensor(qpatchconvFun.apply(x1, w1, self))


def _value_and_shifted_sets(weights):
    """(sets [1 + 2P, P], mix [1 + P, 1 + 2P]) for the P flat ``weights``: the
    weights, then weight k shifted by +pi/2 and by -pi/2 (in the weights' own
    precision, as the per-window road shifts them); mix row 0 takes the
    output, row 1 + k (f(+) - f(-)) / 2 of weight k."""
    P = weights.size
    sets = np.repeat(weights[None], 1 + 2 * P, axis=0)
    sets[1 + 2 * np.arange(P), np.arange(P)] += np.pi / 2
    sets[2 + 2 * np.arange(P), np.arange(P)] -= np.pi / 2
    mix = np.zeros((1 + P, 1 + 2 * P))
    mix[0, 0] = 1
    mix[1:, 1:] = np.kron(np.eye(P), [0.5, -0.5])
    return sets, mix


def _host_dtype(dtype):
    return np.float32 if dtype in (kfloat32, kbfloat16) else np.float64


def _window_offsets(size, stride):
    return [r for r in range(0, size, stride) if r + 2 <= size]


@cache_manager.register
@lru_cache(maxsize=None)
def _gate(name, wires):
    """The runtime gate ``name`` on ``wires``: it holds no angles (a call hands them
    over row by row), so one object serves every call of the active backend."""
    return _RUNTIME_GATES[name](wires=list(wires) if len(wires) > 1 else wires[0])


def _patch_circuit_function(bm):
    """A layer's circuit function on the SDK: [4, nh, nw] for one sample [C, H, W]."""
    from pytorvane.qnn.bm3 import expval  # the SDK-v3 measurement module, loaded with its first layer

    def qfun(inputs, param, qubits, cbits, m_machine, strides):
        C, H, W = inputs.shape
        rows, cols = _window_offsets(H, strides[0]), _window_offsets(W, strides[1])
        values = []
        for r in range(0, H, strides[0]):
            for c in range(0, W, strides[1]):
                for i in range(C):
                    block = inputs[i, r:r + 2, c:c + 2]
                    if block.shape != (2, 2):
                        continue
                    circuit = bm.QWeave()
                    template = RandomTemplate(param, len(qubits), seed=12)
                    for q, pixel in enumerate((block[0, 0], block[0, 1], block[1, 0], block[1, 1])):
                        circuit << bm.RY(qubits[q], float(pixel))
                    circuit << template.create_circuit(qubits)
                    prog = bm.QProg()
                    prog << circuit
                    for k in range(4):
                        values.append(expval(m_machine, prog, {"Z" + str(k): 1}))
        # window-major values; channel k of the output is the map of <Z_k>
        return np.array(values, dtype=np.float64).reshape(len(rows), len(cols), 4).transpose(2, 0, 1).copy()

    return qfun


def _run_rows(n_wires, gates, state, repeat=1):
    """``state`` ([rows, 2**n_wires] amplitudes, overwritten) after ``gates``
    (pairs of a gate and its angles or None), as one whole-circuit run. Angle
    row a serves the ``repeat`` state rows a * repeat ...: its matrix is made
    once and repeated."""
    tensor = QTensor(state.reshape(-1, *(2,) * n_wires), dtype=kcomplex128)
    own_rows = state.shape[0] // repeat
    angle_rows = tensor if repeat == 1 else QTensor(np.zeros((own_rows, *(2,) * n_wires), dtype=np.complex128))
    steps = circuit_steps([(gate, None if angles is None else QTensor(np.ascontiguousarray(angles)))
                           for gate, angles in gates], angle_rows)
    if repeat > 1:
        steps = [(QTensor(np.repeat(mat.to_numpy(), repeat, axis=0)) if len(mat.shape) == 3 and own_rows > 1
                  else mat, *rest) for mat, *rest in steps]
    return run_circuit_steps(tensor, steps).to_numpy().reshape(state.shape)


def _set_unitaries(n_wires, trained, n_sets):
    """[n_sets, d, d]: [s, j, i] = <i|U_s|j>, U_s the ``trained`` gates (with
    [n_sets, 1] angles, or none) of set s, from one run on the basis states."""
    dim = 2**n_wires
    basis = np.tile(np.eye(dim, dtype=np.complex128), (n_sets, 1))  # row s * dim + j is |j> of set s
    return _run_rows(n_wires, trained, basis, repeat=dim).reshape(n_sets, dim, dim)


def _pair_expectations(n_wires, encode, trained, signs, n_sets, n_rows):
    """[n_sets, n_rows, k]: <D_k> (the diagonal observable ``signs[:, k]``) of
    |0...0> after ``encode`` (gates with [n_rows, 1] angles, or none) and then
    ``trained`` (gates with [n_sets, 1] angles, or none): the encoded rows
    from one run, then every (set, row) pair through the trained gates."""
    encoded = np.zeros((n_rows, 2**n_wires), dtype=np.complex128)
    encoded[:, 0] = 1
    pairs = np.tile(_run_rows(n_wires, encode, encoded), (n_sets, 1))  # row s * n_rows + r: row r, set s
    states = np.abs(_run_rows(n_wires, trained, pairs, repeat=n_rows)) ** 2
    return (states @ signs).reshape(n_sets, n_rows, -1)


def _pauli_expectations(bloch, letters, trained, signs, n_sets, row_weights=None, mix=None):
    """<U_s^+ D_k U_s> (``signs[:, k]`` the diagonal of D_k) of product states,
    row r with wire q holding the components ``bloch[r, q]`` (<P> for each P
    in ``letters``, from "IXYZ"; the letters left out are 0 on every row).
    [n_sets, rows, k]; with ``row_weights`` [G, rows, k] (the sets in G groups,
    in order) [n_sets]: sum over r and k of row_weights[g] times those values.
    ``mix`` [M, n_sets] asks for M combinations of the sets instead: [M, rows, k].

    The observable's expectation is linear in the products of the wires'
    components, sum over P of tr(P O) / 2**n times prod_q <P_q>: the sets'
    unitaries come from one run of ``trained`` on the basis states, and the
    rows meet the sets' coefficients in one matrix product."""
    rows, n_wires, _ = bloch.shape
    dim = 2**n_wires
    columns = _set_unitaries(n_wires, trained, n_sets)
    # U^+ D_k U as [s, k, j, l] = sum_i conj(U[i, j]) d_k[i] U[i, l]
    observables = columns.conj()[:, None] @ (columns[:, None] * signs.T[None, :, None, :]).transpose(0, 1, 3, 2)
    coefficients = _pauli_coefficients(observables.reshape(-1, dim, dim), letters, n_wires)
    if mix is not None:  # the values are linear in the coefficients
        coefficients = (mix @ coefficients.reshape(n_sets, -1)).reshape(-1, coefficients.shape[1])
        n_sets = mix.shape[0]
    # [rows, P]: wire 0 the slowest index, as in _pauli_coefficients; neighbours joined pairwise
    parts = [bloch[:, q] for q in range(n_wires)]
    while len(parts) > 1:
        parts = [(a[:, :, None] * b[:, None, :]).reshape(rows, -1) for a, b in zip(parts[0::2], parts[1::2])] \
            + parts[len(parts) // 2 * 2:]
    products = parts[0]
    if row_weights is None:
        return (products @ coefficients.T).reshape(rows, n_sets, -1).transpose(1, 0, 2)
    groups = row_weights.shape[0]
    summed = np.einsum("grk,rp->gkp", row_weights, products)
    return np.einsum("gskp,gkp->gs", coefficients.reshape(groups, n_sets // groups, -1, products.shape[1]),
                     summed).reshape(-1)


_PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
          "Z": np.array([[1, 0], [0, -1]])}


def _pauli_coefficients(observables, letters, n_wires):
    """[M, len(letters)**n]: tr(P O) / 2**n of the Hermitian ``observables``
    [M, d, d] for P the Kronecker products of the Paulis ``letters`` (wire 0
    the outermost): tr(P O) = sum_jl prod_q P_q[l_q, j_q] O[j, l], taken one
    wire at a time."""
    M, dim = observables.shape[0], 2**n_wires
    # axes (j_0, l_0, j_1, l_1, ...): the row and column bit of each wire side by side
    order = [0] + [axis for q in range(n_wires) for axis in (1 + q, 1 + n_wires + q)]
    out = observables.reshape(M, *(2,) * (2 * n_wires)).transpose(order).reshape(M, *(4,) * n_wires)
    per_wire = np.stack([_PAULI[letter].T.reshape(4) for letter in letters])  # [letter, (j, l)]
    for _ in range(n_wires):  # contracts wire q's pair; its letter axis goes last
        out = np.tensordot(out, per_wire, axes=([1], [1]))
    return out.reshape(M, -1).real / dim


def _patch_conv_values(images, weights, strides, mix=None):
    """[S, B, 4, nh, nw]: the layer's output for each of S weight arrays
    (``weights`` [S, *params_shape]) on the images [B, H, W], or for the M
    combinations of them that ``mix`` [M, S] gives. A window's
    encoding RY(pixel) per wire leaves the product state whose wire q has
    <X> = sin p_q, <Z> = cos p_q and <Y> = 0."""
    S, B = weights.shape[0], images.shape[0]
    H, W = images.shape[1:]
    rows, cols = _window_offsets(H, strides[0]), _window_offsets(W, strides[1])
    nh, nw = len(rows), len(cols)
    if nh == 0 or nw == 0:
        return np.zeros((S if mix is None else mix.shape[0], B, 4, nh, nw))
    r, c = np.asarray(rows)[:, None], np.asarray(cols)[None, :]
    images = np.asarray(images, dtype=np.float64)
    pixels = np.stack([images[:, r, c], images[:, r, c + 1], images[:, r + 1, c], images[:, r + 1, c + 1]], -1)
    pixels = pixels.reshape(B * nh * nw, 4)
    flat = np.asarray(weights, dtype=np.float64).reshape(S, -1)
    per_layer = weights.shape[2]
    template = []
    for name, wires, weight_index in _template_structure(weights.shape[1:]):
        if weight_index is None:
            template.append((_gate("CNOT", wires), None))
        else:
            column = weight_index[0] * per_layer + weight_index[1]
            template.append((_gate(name, wires), flat[:, column:column + 1]))
    signs = 1.0 - 2.0 * ((np.arange(16)[:, None] >> (3 - np.arange(4)[None])) & 1)  # [16, 4]: Z_k on wire k
    M = S if mix is None else mix.shape[0]
    out = np.empty((M, pixels.shape[0], 4))
    block = _PRODUCT_ENTRIES >> 8
    for start in range(0, pixels.shape[0], block):
        part = pixels[start:start + block]
        bloch = np.stack([np.ones_like(part), np.sin(part), np.cos(part)], -1)
        out[:, start:start + block] = _pauli_expectations(bloch, "IXZ", template, signs, S, mix=mix)
    return out.reshape(M, B, nh, nw, 4).transpose(0, 1, 4, 2, 3)


@lru_cache(maxsize=None)
def _template_structure(params_shape):
    """The layer template's gate list for weights of ``params_shape``: drawn once per shape."""
    return RandomTemplate(np.zeros(params_shape), 4, seed=12).structure


class qcnnFun(Function):
    """QFilter's differentiable run: the output from ``_q_conv``, the weight
    gradient from ``_q_conv_grad``; none for the input."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        if qlayer.backend != _torvane.DEV_CPU:
            raise ValueError("qfilter() only support cpu.")
        if x.device != _torvane.DEV_CPU:
            raise ValueError("qfilter() input only support cpu.")
        batch_exp = _q_conv(x, w, qlayer.stride, qlayer._padding, qlayer.machine, qlayer.qlist)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return batch_exp

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output = cgrad_output.cpu_raii()
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad_w = _q_conv_grad(grad_output, x_data, w_data, qlayer.stride, qlayer._padding, qlayer.machine,
                              qlayer.qlist)
        return None, grad_w, None


class QFilter(Module):
    """Quantum convolution of ``input_channels`` to ``output_channels`` on
    square windows of side int(sqrt(quantum_number)); weights of shape
    (output_channels, input_channels, quantum_number, 1), no bias.

    Example::

        import numpy as np
        from pytorvane.qnn.qcnn.qfilter import QFilter
        from pytorvane.tensor import QTensor

        layer = QFilter(1, 2, 4, stride=(2, 2))     # 1 -> 2 channels, 4 qubits per 2 x 2 window
        x = QTensor(np.random.default_rng(0).uniform(0, 1, (2, 1, 6, 6)))
        y = layer(x)                                # [2, 2, 3, 3]
        y.sum().backward()                          # parameter-shift gradients of layer.weights
    """

    def __init__(self, input_channels, output_channels, quantum_number, stride=(1, 1), padding=(0, 0),
                 kernel_initializer=normal, machine="cpu", dtype=None, name=""):
        if type(machine) is not str:
            raise TypeError(f"machine should be a str, got {type(machine).__name__}")
        import pybelmora3.core as bm  # the SDK loads only with a layer

        super().__init__()
        self.name = name
        self.backend = DEV_CPU
        self.stride = stride
        self._padding = padding
        self.weights = Parameter(shape=(output_channels, input_channels, quantum_number, 1),
                                 initializer=kernel_initializer, device=DEV_CPU, dtype=dtype)
        if machine not in ("cpu", "CPU"):
            raise ValueError("machine only tested on cpu simulation")
        # The CNOT ring needs two distinct qubits to pair.
        if quantum_number < 2:
            raise ValueError(f"QFilter needs quantum_number of at least 2, got {quantum_number}")
        self.machine = bm.CPUQVM()
        self.qlist = range(quantum_number)

    def forward(self, x):
        return global_backend.qcnn_forward(self, x)


def qcnn_forward_v2(self, x):
    x1, w1 = qcnnFun.preprocess(x, self.weights)
    output = qcnnFun.apply(x1, w1, self)
    return to_tensor(output)


# ---- the window circuit on the SDK ----


def encode_cir(qlist, pixels):
    """RY(arctan x) then RZ(arctan x^2) on qubit j for pixel j."""
    import pybelmora3.core as bm  # the SDK loads only when used

    circuit = bm.QWeave()
    for j, x in enumerate(pixels):
        circuit << bm.RY(qlist[j], np.arctan(x))
        circuit << bm.RZ(qlist[j], np.arctan(x * x))
    return circuit


def entangle_cir(qlist):
    """CNOT(q_i, q_{i+1}) round the ring, the last onto the first."""
    import pybelmora3.core as bm  # the SDK loads only when used

    k = len(qlist)
    circuit = bm.QWeave()
    for i in range(k):
        t = i + 1
        if t == k:
            t = 0
        circuit << bm.CNOT(qlist[i], qlist[t])
    return circuit


def param_cir(qlist, params):
    """RY(params[i][0]) on qubit i."""
    import pybelmora3.core as bm  # the SDK loads only when used

    circuit = bm.QWeave()
    for i in range(len(qlist)):
        circuit << bm.RY(qlist[i], params[i][0])
    return circuit


def qcnn_circuit(pixels, params, machine, qlist):
    """<Z0 Z1 Z2 Z3> of one window's circuit on the SDK."""
    import pybelmora3.core as bm  # the SDK loads only when used
    from pybelmora3.hamiltonian import PauliOperator

    circuit = bm.QWeave()
    circuit << encode_cir(qlist, pixels)
    circuit << entangle_cir(qlist)
    circuit << param_cir(qlist, params)
    prog = bm.QProg()
    prog << circuit
    operator = PauliOperator({" ".join("Z" + str(i) for i in range(4)): 1})
    try:
        return bm.expval_pauli_operator(prog, operator)
    except Exception:  # noqa: BLE001 (the machine's own evaluator is the fall-back)
        return machine.expval_pauli_operator(prog, operator)


# ---- the convolution kernels ----


def _patches(x, w, stride, padding):
    """(patch rows [N, C, P, KH*KW], OH, OW) for the input array x and weights w."""
    KH = int(w.shape[2] ** 0.5)
    col = im2col_array(x, (KH, KH), stride, padding, to_matrix=False)
    N, C, KH, KW, OH, OW = col.shape
    return col.transpose((0, 1, 4, 5, 2, 3)).reshape(N, C, OH * OW, KH * KW), OH, OW


def _window_values(pixels, weight_sets, n_qubits, row_weights=None):
    """[G, R]: <Z0 Z1 Z2 Z3> of the window circuit for every weight set
    (``weight_sets`` [G, K]) on every row of ``pixels`` [R, KH*KW], on a
    register of max(K, 4) qubits (qubits the circuit never touches stay |0>).
    With ``row_weights`` [H, R] (the sets in H groups, in order): [G], sum_r
    row_weights[h, r] <Z0 Z1 Z2 Z3> of each set.

    On up to ``_PAULI_MAX_WIRES`` wires the encoding is a product state, wire
    j at Bloch vector (sin t cos f, sin t sin f, cos t) for t = arctan x_j,
    f = arctan x_j^2 (|0> past the pixels), and the ring and the trained
    rotations are each set's unitary; on more wires every (set, window) pair
    runs through the whole circuit."""
    rows, n_pixels = pixels.shape
    n_wires = max(n_qubits, 4)
    theta, phi = np.arctan(pixels), np.arctan(pixels * pixels)
    index = np.arange(2 ** n_wires)
    parity = sum((index >> (n_wires - 1 - q)) & 1 for q in range(4))
    sign = (1.0 - 2.0 * (parity % 2))[:, None]
    sets = weight_sets.shape[0]
    ring = [(_gate("CNOT", (i, (i + 1) % n_qubits)), None) for i in range(n_qubits)]
    weight_sets = np.asarray(weight_sets, dtype=np.float64)
    trained = [(_gate("RY", (i,)), weight_sets[:, i:i + 1]) for i in range(n_qubits)]
    weights = None if row_weights is None else row_weights[:, :, None]
    if n_wires <= _PAULI_MAX_WIRES:
        bloch = np.zeros((rows, n_wires, 4))
        bloch[:, :, 0] = 1
        bloch[:, n_pixels:, 3] = 1
        sin_theta = np.sin(theta)
        bloch[:, :n_pixels, 1] = sin_theta * np.cos(phi)
        bloch[:, :n_pixels, 2] = sin_theta * np.sin(phi)
        bloch[:, :n_pixels, 3] = np.cos(theta)
        out = np.empty((sets, rows)) if weights is None else np.zeros(sets)
        block = max(1, _PRODUCT_ENTRIES >> (2 * n_wires))
        for start in range(0, rows, block):
            part = slice(start, min(rows, start + block))
            if weights is None:
                out[:, part] = _pauli_expectations(bloch[part], "IXYZ", ring + trained, sign, sets)[..., 0]
            else:
                out += _pauli_expectations(bloch[part], "IXYZ", ring + trained, sign, sets, weights[:, part])
        return out
    out = np.empty((sets, rows))
    block = max(1, (_BLOCK_AMPLITUDES >> n_wires) // max(sets, 1))
    for start in range(0, rows, block):
        part = slice(start, min(rows, start + block))
        encode = []
        for j in range(n_pixels):
            encode.append((_gate("RY", (j,)), theta[part, j:j + 1]))
            encode.append((_gate("RZ", (j,)), phi[part, j:j + 1]))
        out[:, part] = _pair_expectations(n_wires, encode + ring, trained, sign, sets, part.stop - part.start)[..., 0]
    return out if weights is None else np.einsum("hgr,hr->hg", out.reshape(weights.shape[0], -1, rows),
                                                 row_weights).reshape(-1)


def _q_conv(x, w, stride, padding, machine, qlist):
    """output[n, co, y, x] = sum over c of the window value of (n, c, y, x) under w[co, c]."""
    w_array = _validate_torvane_grad(w).astype(np.float64)
    x_array = _validate_torvane_grad(x)
    Cout, _, K, _ = w_array.shape
    patches, OH, OW = _patches(x_array, w_array, stride, padding)
    N, C, P, n_pixels = patches.shape
    values = np.zeros((Cout, N, P))
    for c in range(C):
        pixels = patches[:, c].reshape(-1, n_pixels).astype(np.float64)
        values += _window_values(pixels, w_array[:, c, :, 0], len(qlist)).reshape(Cout, N, P)
    out = values.transpose(1, 0, 2).reshape(N, Cout, OH, OW)
    return CoreTensor(np.ascontiguousarray(out), _torvane.DEV_CPU, w.dtype)


def _q_conv_grad(g, x, w, stride, padding, machine, qlist, delta=np.pi / 2):
    """The weight gradient sum_n sum_p g[n, co, p] (f(theta + delta e_i) - f(theta - delta e_i)) / 2."""
    w_array = _validate_torvane_grad(w).astype(np.float64)
    x_array = _validate_torvane_grad(x)
    g_array = _validate_torvane_grad(g).astype(np.float64)
    Cout, _, K, _ = w_array.shape
    patches, OH, OW = _patches(x_array, w_array, stride, padding)
    N, C, P, n_pixels = patches.shape
    g_array = g_array.reshape(N, Cout, P)
    # weight sets ordered (co, i, sign): w[co, c] shifted by +-delta in entry i
    shifts = np.zeros((K, 2, K))
    shifts[np.arange(K), 0, np.arange(K)] = delta
    shifts[np.arange(K), 1, np.arange(K)] = -delta
    grad = np.zeros((Cout, C, K))
    for c in range(C):
        pixels = patches[:, c].reshape(-1, n_pixels).astype(np.float64)
        sets = (w_array[:, c, None, None, :, 0] + shifts[None]).reshape(-1, K)
        sums = _window_values(pixels, sets, len(qlist), g_array.transpose(1, 0, 2).reshape(Cout, N * P))
        grad[:, c] = (sums.reshape(Cout, K, 2) @ np.array([0.5, -0.5]))
    return CoreTensor(np.ascontiguousarray(grad[..., None].astype(w_array.dtype)), _torvane.DEV_CPU, w.dtype)
