"""The quantum GAN: an n-qubit generator circuit run on the SDK v3 simulator,
whose basis-state probabilities are the generated distribution over a grid of
2^n values, its layer with a parameter-shift weight gradient, and a small
classical discriminator.

The SDK is imported inside the functions that run circuits, at every call:
the module loads without it.
"""

import datetime
import io
import itertools
import os
import pickle
import tempfile
from collections import OrderedDict

import numpy as np

from pytorvane import _core, tensor
from pytorvane.backends import global_backend
from pytorvane.dtype import kfloat32, torvane_float_dtypes
from pytorvane.native.autograd import Function
from pytorvane.nn import LeakyReLu, Sigmoid
from pytorvane.nn.linear import Linear
from pytorvane.nn.module import Module, Parameter
from pytorvane.optim import Adam
from pytorvane.tensor import QTensor
from pytorvane.tensor.tensor import to_tensor
from pytorvane.utils._args import check_exact
from pytorvane.utils.initializer import ones

CoreTensor = _core.Tensor

# Plots, where matplotlib is present; the interactive backend where it can be
# selected (on a headless machine the switch fails and the default stays).
try:
    import matplotlib
    import matplotlib.pyplot as plt

    matplotlib.use("TkAgg")
except Exception:
    pass

__all__ = ["ClassicDiscriminator", "QGANAPI", "QGANLayer", "QuantumGenerator", "qgenrator_cir"]


# ---- the generator circuit ----------------------------------------------------------------------


def _append_ansatz(bm3, circuit, qubits, num_of_qubits, rep, param, start):
    """H on every qubit, an RY layer, then ``rep`` blocks of a CZ ring (the
    closing pair first) and an RY layer; angles read from ``param[start]`` on."""
    n, k = num_of_qubits, start
    for i in range(n):
        circuit << bm3.H(qubits[i])
    for i in range(n):
        circuit << bm3.RY(qubits[i], param[k])
        k += 1
    for _ in range(rep):
        circuit << bm3.CZ(qubits[n - 1], qubits[0])
        for i in range(n - 1):
            circuit << bm3.CZ(qubits[i], qubits[i + 1])
        for i in range(n):
            circuit << bm3.RY(qubits[i], param[k])
            k += 1
    return circuit


def qgenrator_cir(x, param, num_of_qubits, rep):
    """The default generator circuit: the ansatz on qubits 0 .. n - 1 of a fresh
    CPU simulator, run exactly; returns the probability of every basis state.
    ``x`` is not read. The circuit of the latest call is kept as
    ``qgenrator_cir.circuit``."""
    import pybelmora3.core as bm3

    machine = bm3.CPUQVM()
    qubits = list(range(num_of_qubits))
    circuit = _append_ansatz(bm3, bm3.QWeave(), qubits, num_of_qubits, rep, param, 0)
    prog = bm3.QProg()
    prog << circuit
    qgenrator_cir.circuit = circuit
    machine.run(prog, shots=1)
    return machine.result().get_prob_dict(qubits)


qgenrator_cir.circuit = None


def _fun_to_create_default_circuit(circuit, qubits, num_of_qubits, rep, param, prarm_idx):
    """Append the generator's ansatz to ``circuit`` on the caller's ``qubits``,
    angles from ``param[prarm_idx]`` on; returns ``circuit``."""
    import pybelmora3.core as bm3

    return _append_ansatz(bm3, circuit, qubits, num_of_qubits, rep, param, prarm_idx)


# ---- checks on what the circuit function gets and gives ------------------------------------------


def _as_array(value):
    return np.array(value.data) if isinstance(value, QTensor) else np.array(value)


def _validate_torvane_input(input_data):
    """A row or a batch as a numpy array: a scalar as [[v]], a single row [1, m] as [m]."""
    input_ = _as_array(input_data)
    if input_.ndim == 0:
        return input_.reshape(1, 1)
    if input_.ndim == 1:
        return input_
    if input_.ndim == 2:
        return input_.reshape(input_.shape[1]) if input_.shape[0] == 1 else input_
    raise ValueError("Input data for quantum circuits should not more than two dim.")


def _validate_torvane_weights(weights):
    """The weights as a new one-dimensional numpy array, or an ordered
    dictionary of named weights as a new one of copies."""
    if isinstance(weights, OrderedDict):
        return OrderedDict((key, value.to_numpy() if isinstance(value, QTensor) else value.copy())
                           for key, value in weights.items())
    if len(weights.shape) > 1:
        raise ValueError("parameter data in quantum circuits should not more than 1 dim")
    return _as_array(weights)


def _validate_torvane_output(output_data, batch_or_not):
    """Outputs as a numpy array of rank 2: a vector as a column when
    ``batch_or_not`` is True itself, else as a row."""
    output_ = _as_array(output_data)
    if output_.ndim == 0:
        return output_.reshape(1, 1)
    if output_.ndim == 1:
        return output_.reshape(-1, 1) if batch_or_not is True else output_.reshape(1, -1)
    return output_


def _validate_torvane_grad(g):
    return _as_array(g)


# ---- the generator layer -----------------------------------------------------------------------------


def _parse_dict_fun(x, all_len):
    """(probabilities in state order, the labels in that order) of the
    probability dictionary of an ``all_len``-qubit register; label j is j in
    base 2, most significant bit first; a missing label has probability 0."""
    probs = OrderedDict()
    keys = x.keys()
    for j in range(2**all_len):
        label = format(j, "b").rjust(all_len, "0")
        probs[label] = x[label] if label in keys else 0
    return list(probs.values()), probs.keys()


def _generate_gdata(keys_dict, num_qubits, data_grid):
    """The grid value(s) each label stands for, one list per label."""
    widths = [num_qubits] if isinstance(num_qubits, (int, np.integer)) else list(num_qubits)
    samples = []
    for label in list(keys_dict):
        position, values = 0, []
        for k, p in enumerate(widths):
            bin_rep = 0
            for j in range(p):
                bin_rep += int(label[position]) * 2 ** (p - j - 1)
                position += 1
            values.append(data_grid[k][bin_rep] if len(widths) > 1 else data_grid[bin_rep])
        samples.append(values)
    return samples


class QGANLayer(Module):
    """The generator's quantum layer: for every input row, the probabilities of
    the 2^n basis states of ``qprog_with_meansure`` run with the layer's
    weights ``m_para``, and the grid values these states stand for.

    ``QGANLayer(qprog_with_meansure, para_num, data_grid, num_qubits,
    diff_method="parameter_shift", delta=0.01)``: the circuit function is called
    as ``(row, weights, num_qubits, rep)`` with rep = para_num / num_qubits - 1
    and returns the probability dictionary. The weight gradient is the
    parameter-shift rule; there is no input gradient.

    Example::

        import numpy as np
        from pytorvane.qnn.qgan.qgen_tools import ClassicDiscriminator, QGANLayer, QuantumGenerator, qgenrator_cir
        from pytorvane.tensor import QTensor

        grid = np.linspace(0, 7, 8)                     # the values the 2**3 basis states stand for
        layer = QGANLayer(qgenrator_cir, 3 * 2, grid, 3)   # 3 qubits, rep = 6 / 3 - 1 = 1
        probs, samples = layer(QTensor([[1.0]]))        # probs [1, 8]
        probs.sum().backward()                          # parameter-shift gradients of layer.m_para
        generator = QuantumGenerator(qgenrator_cir, 3, grid, reps=1)
        discriminator = ClassicDiscriminator()          # 1 -> 50 -> 20 -> 1, a sigmoid at the end
        print(probs.shape, discriminator(QTensor(np.array([[0.5], [3.0]], dtype=np.float32))).shape)
    """

    def __init__(self, qprog_with_meansure, para_num, data_grid, num_qubits, diff_method="parameter_shift",
                 delta=0.01):
        check_exact(diff_method, str, "diff_method")
        try:
            delta = float(delta)
        except (TypeError, ValueError):
            raise TypeError(f"delta must be a number, got {type(delta).__name__}") from None
        super().__init__()
        self.m_prog_func = qprog_with_meansure
        if para_num == 0:
            raise ValueError("QGANLayer needs at least one weight: para_num is 0")
        self._non_param_cir = False
        self.m_para = Parameter((para_num,), initializer=ones)
        self.m_para.fill_rand_normal_(0, 0.01)
        self._diff_method = diff_method
        if diff_method not in ("finite_diff", "parameter_shift"):
            raise ValueError("diff method should be 'finite_diff' or 'parameter_shift'")
        self.delta = delta
        self.history_expectation = []
        self.w_jacobian = None
        self.x_jacobian = None
        self._g_samples = None
        self._num_qubits = num_qubits
        self._data_grid = data_grid
        self._rep = int(para_num / num_qubits - 1)

    def forward(self, x):
        return global_backend.qgan_forward(self, x)

    def _fun_calc_w_grad(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        """d p_j / d w_idx for every basis state j, by the two-term shift rule."""
        if diff_method != "parameter_shift":
            # Raised even under ``python -O``: no other gradient exists.
            raise AssertionError
        shifted = []
        for shift in (np.pi / 2, -np.pi / 2):
            weights = _validate_torvane_weights(param)
            weights[idx] += shift
            probs, _ = _parse_dict_fun(prog_func(x_, weights, self._num_qubits, self._rep), self._num_qubits)
            shifted.append(np.array(probs))
        return (shifted[0] - shifted[1]) / 2


def _common_forward(self, x, w):
    """The [B, 2^n] probabilities of the rows of ``x`` (raw tensors), keeping
    them in ``history_expectation`` and the samples in ``_g_samples``."""
    self.w_jacobian = None
    self.x_jacobian = None
    self.history_expectation = []
    if x.ndim != 2:
        raise ValueError(" input for qnlayer should be 2 dim [batch , input]")
    batch = x.shape[0]
    batch_exp = []
    param = _validate_torvane_weights(w)
    rows = _validate_torvane_input(x)
    for b in range(batch):
        row = rows if batch == 1 else rows[b]
        output, gkeys = _parse_dict_fun(self.m_prog_func(row, param, self._num_qubits, self._rep), self._num_qubits)
        self._g_samples = _generate_gdata(gkeys, self._num_qubits, self._data_grid)
        self.history_expectation.append(output)
        batch_exp.append(output)
    flag = batch != 1
    self.history_expectation = _validate_torvane_output(self.history_expectation, flag)
    return _validate_torvane_output(batch_exp, flag)


def _grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, w_jacobian):
    """The weight gradient: the parameter-shift Jacobian [1, 2^n, P] (kept as
    ``self.w_jacobian``) contracted with the incoming gradient, in the
    weights' dtype."""
    g = _validate_torvane_grad(g)
    batch = 1 if xdata.ndim == 1 else xdata.shape[0]
    num_para = int(np.prod(param.shape))
    if g.ndim > 2:
        raise ValueError("grad for quantum circutis should not more than two dim")
    num_grad = int(np.prod(g.shape[1:]))
    jacobian = np.zeros((batch, num_grad, num_para))
    if batch != 1:
        # Raised even under ``python -O``: only row 0 would be differentiated.
        raise AssertionError
    x_ = _validate_torvane_input(xdata)
    for idx in range(num_para):
        jacobian[0, :, idx] = self._fun_calc_w_grad(prog_func, x_, idx, 0, param, history_expectation, delta,
                                                    diff_method)
    self.w_jacobian = jacobian
    grad = np.einsum("ij,ijk->k", g, jacobian)
    return CoreTensor(np.ascontiguousarray(grad), param.device, param.dtype)


class qganFun(Function):
    """The generator layer's forward (circuit runs on the host) and its
    parameter-shift weight gradient."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        batch_exp = _common_forward(qlayer, x, w)
        # Probabilities in the input's dtype when it is a float one: an integer
        # input (such as a constant [[1]]) would truncate them to 0 or 1.
        dtype = x.dtype if x.dtype in torvane_float_dtypes else w.dtype
        out = CoreTensor(np.ascontiguousarray(batch_exp), x.device, dtype)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return out

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad_w = _grad(qlayer, grad_output, qlayer.m_prog_func, x_data, w_data, qlayer._diff_method, qlayer.delta,
                       qlayer.history_expectation, qlayer.w_jacobian)
        return None, grad_w, None


def qgan_forward_v2(self, x):
    """The generator layer's forward on the native backend: (probabilities, samples)."""
    x1, w1 = qganFun.preprocess(x, self.m_para)
    output = qganFun.apply(x1, w1, self)
    return to_tensor(output), self._g_samples


# ---- generator and discriminator -------------------------------------------------------------------


class QuantumGenerator(Module):
    """The generator network: one ``QGANLayer`` of (reps + 1) * num_of_qubits
    weights on the circuit ``cir``; forward returns (probabilities, samples).

    Example::

        import numpy as np
        from pytorvane.qnn.qgan.qgen_tools import QuantumGenerator, qgenrator_cir
        from pytorvane.tensor import QTensor

        generator = QuantumGenerator(qgenrator_cir, 3, np.linspace(0, 7, 8), reps=1)
        probs, samples = generator(QTensor([[1.0]]))    # probs [1, 8] over the grid values
    """

    def __init__(self, cir, num_of_qubits, data_grid, reps=1):
        super().__init__()
        if cir is qgenrator_cir and num_of_qubits == 1 and reps >= 1:
            # The default ansatz's CZ ring would pair qubit 0 with itself.
            raise ValueError("a one-qubit generator has no entangling ring: use reps=0")
        self.qgenrator = QGANLayer(cir, (reps + 1) * num_of_qubits, data_grid, num_of_qubits)

    def forward(self, x):
        yp, ydata = self.qgenrator(x)
        return yp, ydata


class ClassicDiscriminator(Module):
    """The discriminator: 1 -> 50 -> 20 -> 1 linear layers with leaky
    rectifiers (slope 0.2) between them and a sigmoid at the end.

    Example::

        import numpy as np
        from pytorvane.qnn.qgan.qgen_tools import ClassicDiscriminator
        from pytorvane.tensor import QTensor

        d = ClassicDiscriminator()
        p = d(QTensor(np.array([[0.5], [3.0]], dtype=np.float32)))   # [2, 1], each in (0, 1)
    """

    def __init__(self):
        super().__init__()
        self.mlp1 = Linear(1, 50)
        self.mlp2 = Linear(50, 20)
        self.mlp3 = Linear(20, 1)

    def forward(self, x):
        y = self.mlp1(x)
        y = LeakyReLu(0.2)(y)
        y = self.mlp2(y)
        y = LeakyReLu(0.2)(y)
        y = self.mlp3(y)
        return Sigmoid()(y)


# ---- data ---------------------------------------------------------------------------------------------


def _discretize_and_truncate(data, bin_centers, num_qubits):
    """Drop the samples outside the grid's range (extended by half a bin), move
    the others onto their nearest grid value (a tie to the lower one) and count
    them. Returns (samples [M, k], grids as an object array, grid points,
    probability of each grid point with 0 replaced by 1e-10)."""
    if np.ndim(bin_centers) == 1:
        bin_centers = np.reshape(bin_centers, (1, len(bin_centers)))
    k = len(num_qubits)
    data = data.reshape((len(data), k))
    keep = np.ones(len(data), dtype=bool)
    for j, n in enumerate(num_qubits):
        lo, hi = bin_centers[j, 0], bin_centers[j, 1]
        margin = 0.5 / (2 ** int(n) - 1) * (hi - lo)
        column = data[:, j]
        keep &= ~((column < lo - margin) | (column > hi + margin))
    # Kept as the rows were collected: no survivor gives an empty one-axis array.
    retained = np.array(data[keep].tolist(), dtype=float)
    grids = []
    for j, n in enumerate(num_qubits):
        grid = np.linspace(bin_centers[j, 0], bin_centers[j, 1], 2 ** int(n))
        index = np.searchsorted(grid, retained[:, j] - (grid[1] - grid[0]) * 0.5)
        retained[:, j] = grid[index]
        grids.append(grid)
    if k == 1:
        data_grid = np.array(grids[0], dtype=object)
        grid_elements = grids[0]
        points = grids[0].reshape(-1, 1)
    else:
        data_grid = np.array(grids, dtype=object)
        grid_elements = [list(point) for point in itertools.product(*grids)]
        points = np.array(grid_elements, dtype=float)
    matches = (retained[:, None, :] == points[None, :, :]).all(axis=2)
    counts = matches.sum(axis=0) / len(retained)
    prob_data = [1e-10 if c == 0 else float(c) for c in counts]
    return retained, data_grid, grid_elements, prob_data


# ---- the trainer ------------------------------------------------------------------------------------------


def _weights_cross_entropy(weights, x, gt):
    """-sum_i w_i (gt_i ln max(x_i, 1e-4) + (1 - gt_i) ln max(1 - x_i, 1e-4)), as a 1 x 1 tensor."""
    weights, x, gt = QTensor._to_tensor(weights), QTensor._to_tensor(x), QTensor._to_tensor(gt)
    if x.shape != gt.shape:
        raise RuntimeError("input and gt should be same")
    positive = tensor.mul(tensor.log(tensor.maximum(tensor.ones(x.shape) * 1e-4, x)), gt)
    negative = tensor.mul(tensor.log(tensor.maximum(tensor.ones(x.shape) * 1e-4, tensor.ones(x.shape) - x)),
                          tensor.ones(x.shape) - gt)
    y = positive + negative
    return -tensor.matmul(tensor.reshape(weights, [1, weights.size]), tensor.reshape(y, [y.size, 1]))


# What a parameter file may hold: the record's dict, strings and numbers,
# numpy arrays and scalars (under numpy's old and new module names).
_RECORD_GLOBALS = {("numpy", "ndarray"), ("numpy", "dtype")} | {
    (module, name) for module in ("numpy.core.multiarray", "numpy._core.multiarray")
    for name in ("_reconstruct", "scalar")}


class _RecordUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in _RECORD_GLOBALS:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"a parameter file holds no {module}.{name}")


def _load_record(path):
    with open(path, "rb") as f:
        return _RecordUnpickler(io.BytesIO(f.read())).load()


def _optimizer_factory(opt, name):
    if opt is not None and not callable(opt):
        raise TypeError(f"{name} must be None or a callable that builds the optimizer from the parameters "
                        f"(an optimizer class such as Adam), got {type(opt).__name__}")
    return opt


class QGANAPI:
    """QGAN class for random distribution generations

    Trains an n-qubit generator circuit, whose basis-state probabilities are a
    distribution over 2^n grid values from ``bounds[0]`` to ``bounds[1]``,
    against a classical discriminator on a one-dimensional real sample.
    ``opt_g`` and ``opt_d``: None for the default Adam optimizers, or a callable
    taking the module's parameters and returning its optimizer.

    Example::

        import numpy as np
        from pytorvane.qnn.qgan.qgen_tools import QGANAPI

        data = np.random.lognormal(1.0, 1.0, 3000)
        gan = QGANAPI(data, num_qubits=3, batch_size=2000, num_epochs=10, if_save_param_dir=None)
        gan.train()
        params = gan.get_trained_quantum_parameters()
    """

    # The discriminator's loss reads the generated probabilities detached: the
    # generator gradient its backward would make is dropped by the generator's
    # zero_grad anyway, and it costs a parameter-shift sweep.
    _detach_generated_in_d_loss = True

    def __init__(self, data, num_qubits=3, batch_size=2000, num_epochs=2000, q_g_cir=None, opt_g=None, opt_d=None,
                 bounds=None, reps=1, metric="kl", tol_rel_ent=0.001, if_save_param_dir="tmp"):
        if not isinstance(data, np.ndarray):
            raise ValueError("data should be numpy.array")
        opt_g, opt_d = _optimizer_factory(opt_g, "opt_g"), _optimizer_factory(opt_d, "opt_d")
        if metric is None:
            # Training watches the metric for its tolerance and its keep rule.
            raise ValueError("metric must be 'kl' or 'ce' (training needs one), got None")
        self._data = np.array(data, dtype=np.float32)
        self._raw_data = np.array(data, dtype=np.float32)
        if np.ndim(self._data) > 1:
            raise ValueError(" true data to generated should be 1 dim")
        self._bounds = np.array([0, 2**num_qubits - 1])
        if bounds is not None:
            self._bounds = np.array(bounds)
        self._num_qubits = [num_qubits]
        self._data, self._data_grid, self._grid_elements, self._prob_data = _discretize_and_truncate(
            self._data, self._bounds, self._num_qubits)
        self._data = self._data.astype(np.float32)
        if self._data.size <= batch_size:
            raise ValueError(" data not enough for train")
        self._batch_size = batch_size
        self._num_epochs = num_epochs
        self._tol_rel_ent = tol_rel_ent
        self._metric = metric
        # The array, also for bounds given as nested lists (rows indexed [j, 0]).
        bounds = np.reshape(self._bounds, (1, len(self._bounds))) if np.ndim(self._bounds) == 1 else self._bounds
        self._set_data_grid(bounds)
        self._q_g_cir = q_g_cir
        self._use_default_cir = False
        if q_g_cir is None:
            self._use_default_cir = True
            self._q_g_cir = qgenrator_cir
        self._rep = reps
        generator = QuantumGenerator(self._q_g_cir, num_qubits, self._data_grid, reps)
        discriminator = ClassicDiscriminator()
        self._set_optims(opt_g, generator, opt_d, discriminator)
        self._generator = generator
        self._discriminator = discriminator
        self._ret = {}
        self._save_dir = if_save_param_dir
        self._start_time = datetime.datetime.now().strftime("_%Y-%m-%d_%H_%M_%S_")
        self._d_loss = []
        self._g_loss = []

    def _set_optims(self, opt_g, genearator_module, opt_d, discriminator_module):
        if opt_g is None:
            self._optimizer_gen = Adam(genearator_module.parameters(), lr=0.001, beta1=0.7, beta2=0.99,
                                       epsilon=1e-6, amsgrad=True)
        else:
            self._optimizer_gen = opt_g(genearator_module.parameters())
        if opt_d is None:
            self._optimizer_dis = Adam(discriminator_module.parameters(), lr=0.0001, amsgrad=True)
        else:
            self._optimizer_dis = opt_d(discriminator_module.parameters())

    def _set_data_grid(self, bounds):
        grids = [np.linspace(bounds[j, 0], bounds[j, 1], 2 ** int(n)) for j, n in enumerate(self._num_qubits)]
        if len(grids) == 1:
            self._data_grid = np.array(grids[0], dtype=object)
            self._grid_elements = grids[0]
        else:
            self._data_grid = np.array(grids, dtype=object)
            self._grid_elements = [list(point) for point in itertools.product(*grids)]

    def _scoring_input(self):
        # In the weights' dtype: an integer input would truncate the probabilities.
        return QTensor([[1]], dtype=self._generator.qgenrator.m_para.dtype)

    # ---- training ------------------------------------------------------------------------------------

    def train(self):
        rel_entr_old = None
        for e in range(self._num_epochs):
            np.random.shuffle(self._data)
            index = 0
            while index + self._batch_size <= len(self._data):
                real_batch = self._data[index:index + self._batch_size]
                index += self._batch_size
                gprob, gbatch = self._generator.forward(QTensor([[1]], dtype=kfloat32))
                real_d_output = self._discriminator.forward(real_batch)
                batch = len(real_batch)
                loss_real = _weights_cross_entropy(tensor.ones([batch]) / batch, real_d_output,
                                                   tensor.ones_like(real_d_output))
                fake_d_output = self._discriminator.forward(np.array(gbatch, dtype=np.float32))
                weights = gprob.detach() if self._detach_generated_in_d_loss else gprob
                loss_fake = _weights_cross_entropy(weights, fake_d_output, tensor.zeros_like(fake_d_output))
                total_d_loss = (loss_real + loss_fake) / 2
                self._optimizer_dis.zero_grad()
                total_d_loss.backward(retain_graph=True)
                self._optimizer_dis._step()

                self._optimizer_gen.zero_grad()
                fake_d_output = self._discriminator.forward(np.array(gbatch, dtype=np.float32))
                # Floored as the discriminator's loss is: a saturated D of 0
                # would make the loss infinite and the weights NaN.
                floor = tensor.ones(fake_d_output.shape) * 1e-4
                loss_kl = -tensor.matmul(gprob, tensor.log(tensor.maximum(floor, fake_d_output)))
                loss_kl.backward()
                self._optimizer_gen._step()
                print("total_d_loss.to_numpy() " + str(total_d_loss.to_numpy()))
                self._ret["d_loss"] = np.around(float(total_d_loss.to_numpy().item()), 4)
                self._ret["g_loss"] = np.around(float(loss_kl.to_numpy().item()), 4)
                self._ret["num_of_qubits"] = self._num_qubits[0]
                self._ret["reps"] = self._rep
                rel_entr, rel_entr_old = self._fun_of_update_results(rel_entr_old)
                if rel_entr <= self._tol_rel_ent:
                    print("Reach tolerence, end train function!\n")
                    return None
            try:
                self._d_loss.append(np.around(self._ret["d_loss"], 4))
                self._g_loss.append(np.around(self._ret["g_loss"], 4))
                print("batch " + str(e))
                print("d_loss: " + str(self._ret["d_loss"]) + ",                        g_loss: "
                      + str(self._ret["g_loss"]) + " " + str(self._metric) + " " + str(self._ret["metric"]))
            except Exception:
                pass
        return None

    def _fun_of_update_results(self, rel_entr_old):
        rel_entr = None
        if self._metric is not None:
            rel_entr = self.eval_metric(None, self._metric)
            if "metric" in self._ret:
                rel_entr_old = self._ret["metric"]
            self._ret["metric"] = rel_entr
        if rel_entr_old is None or rel_entr_old >= self._ret["metric"]:
            state = self._generator.state_dict()
            for name in state:
                self._ret["quantum_parameters"] = state[name].to_numpy()
            if self._save_dir is not None:
                self._save_quantum_cir_parameters()
        return rel_entr, rel_entr_old

    # ---- kept parameters ---------------------------------------------------------------------------

    def _param_path(self):
        return self._save_dir + "/" + self._start_time + "trained_qgan_param.pickle"

    def _save_quantum_cir_parameters(self):
        """Write ``_ret`` to the parameter file, whole or not at all: into a
        temporary file of the save directory, then renamed over the target."""
        if not os.path.exists(self._save_dir):
            os.mkdir(self._save_dir)
        save_path = self._param_path()
        fd, tmp_path = tempfile.mkstemp(dir=self._save_dir, prefix=".trained_qgan_param.", suffix=".tmp")
        try:
            with os.fdopen(fd, "wb") as f:
                pickle.dump(self._ret, f)
            os.replace(tmp_path, save_path)
        except BaseException:
            if os.path.exists(tmp_path):
                os.remove(tmp_path)
            raise

    def get_trained_quantum_parameters(self):
        """The kept circuit weights: from the parameter file when a save
        directory is set, else from memory; test-run through the circuit function."""
        record = _load_record(self._param_path()) if self._save_dir is not None else self._ret
        try:
            self._q_g_cir(self._scoring_input(), record["quantum_parameters"], self._num_qubits[0], self._rep)
        except Exception:
            print("try to run quantum generator circuits function error.")
        return record["quantum_parameters"]

    # ---- metrics -----------------------------------------------------------------------------------------

    def eval_metric(self, param, metric):
        """The "kl" (or "KL") divergence or the "ce" (or "CE") cross entropy of
        the generated distribution (of ``param``, or of the generator's own
        weights when None) against the data's, over the grid."""
        if metric is not None and not isinstance(metric, str):
            raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                            % ("metric", "str", type(metric).__name__))
        if metric is None:
            metric = "kl"
            print("use KL metric")

        def _kl(pk, qk):
            pk = np.asarray(pk)
            pk = 1.0 * pk / np.sum(pk, axis=0, keepdims=True)
            qk = np.asarray(qk)
            pk, qk = np.broadcast_arrays(pk, qk)
            qk = 1.0 * qk / np.sum(qk, axis=0, keepdims=True)
            return np.sum(pk * np.log(pk / qk), axis=0)

        def _ce(pk, qk):
            pk = np.asarray(pk)
            pk = 1.0 * pk / np.sum(pk, axis=0, keepdims=True)
            qk = np.asarray(qk)
            pk, qk = np.broadcast_arrays(pk, qk)
            qk = 1.0 * qk / np.sum(qk, axis=0, keepdims=True)
            return np.sum(-pk * np.log(qk), axis=0)

        gprob, gbatch = self._run_generator(param)
        gprob = gprob.to_numpy().flatten()
        gbatch = np.array(gbatch).flatten()
        grid = np.asarray(self._grid_elements)
        # Each state's probability onto every grid point its value equals.
        temp = (gprob[:, None] * (gbatch[:, None] == grid[None, :])).sum(axis=0)
        prob_gen = [1e-8 if v == 0 else v for v in temp]
        if metric in ("kl", "KL"):
            return _kl(prob_gen, self._prob_data)
        if metric in ("ce", "CE"):
            return _ce(prob_gen, self._prob_data)
        raise ValueError("use 'kl' or 'ce'")

    def _run_generator(self, param):
        """The generator's (probabilities, samples), with ``param`` in place of
        its weights for the run when given; the weights are put back even when
        the run fails."""
        weights = self._generator.qgenrator.m_para
        x = self._scoring_input()
        if param is None:
            return self._generator.forward(x)
        kept = weights.data
        substitute = CoreTensor(np.asarray(param))
        weights.data = substitute
        try:
            return self._generator.forward(x)
        finally:
            weights.data = kept

    # ---- plots -----------------------------------------------------------------------------------------

    def _real_distribution(self, sample, first):
        """Relative frequencies of the rounded ``sample`` within the bounds over
        the integers ``first`` .. int(upper bound)."""
        log_normal = np.round(sample)
        bounds_max, bounds_min = self._bounds[1], self._bounds[0]
        log_normal = log_normal[log_normal <= bounds_max]
        log_normal = log_normal[log_normal >= bounds_min]
        temp = [np.sum(log_normal == i) for i in range(first, int(bounds_max + 1))]
        return np.array(temp / np.sum(temp))

    @staticmethod
    def _distribution_figure(title, samples_g, prob_g, real):
        plt.figure(figsize=(6, 5))
        plt.title(title)
        samples_g = np.array(samples_g) if isinstance(samples_g, list) else samples_g.to_numpy()
        prob_g = prob_g.to_numpy() if isinstance(prob_g, QTensor) else prob_g
        samples_g, prob_g = samples_g.flatten(), prob_g.flatten()
        plt.bar(samples_g, prob_g, color="royalblue", width=0.8, label="simulation")
        plt.plot(real, "-o", label="real distribution", color="deepskyblue", linewidth=4, markersize=12)
        plt.xticks(np.arange(min(samples_g), max(samples_g) + 1, 1.0))
        plt.grid()
        plt.xlabel("x")
        plt.ylabel("p(x)")
        plt.legend(loc="best")
        return prob_g

    def _file_stem(self):
        start = self._start_time if isinstance(self._start_time, str) else str(self._start_time)
        return "Torvane" + start + "q_" + str(self._num_qubits)

    def eval(self, compare_dist=None):
        """Plot the distribution of the kept parameters against the histogram of
        the sample ``compare_dist``, and the loss history; both saved as PNG
        files into the save directory when one is set."""
        # The layer gets its own weights back even when the run fails.
        prob_g, samples_g = self._run_generator(self._ret["quantum_parameters"])
        try:
            if compare_dist is None:
                return None
            real = self._real_distribution(compare_dist, int(self._bounds[0]))
            self._distribution_figure("Torvane QGan eval PDF ", samples_g, prob_g, real)
            metric = format(self._ret["metric"], "4f")
            if self._save_dir is not None:
                name = self._file_stem() + " " * 28 + "_metric_" + metric + "_PDF.png"
                plt.savefig(os.path.join(self._save_dir, name))
            plt.figure(figsize=(6, 5))
            plt.title("Progress in the loss function")
            plt.plot(np.arange(len(self._g_loss)), np.array(self._g_loss), label="Generator loss function",
                     color="mediumvioletred", linewidth=2)
            plt.plot(np.arange(len(self._d_loss)), np.array(self._d_loss), label="Discriminator loss function",
                     color="rebeccapurple", linewidth=2)
            plt.grid()
            plt.legend(loc="best")
            plt.xlabel("time steps")
            plt.ylabel("loss")
            if self._save_dir is not None:
                name = self._file_stem() + "_metric_" + " " * 28 + metric + "_loss_curve.png"
                plt.savefig(os.path.join(self._save_dir, name))
        except Exception:
            print("try to plot result error.")
        return None

    def load_param_and_eval(self, param):
        """Load ``param`` into the generator (it keeps them), plot its
        distribution against the training data's and return its probabilities."""
        weights = self._generator.qgenrator.m_para
        weights.data = CoreTensor(np.asarray(param))
        prob_g, samples_g = self._generator.forward(QTensor([[1]], dtype=weights.dtype))
        real = self._real_distribution(self._raw_data, 0)
        return self._distribution_figure("Torvane QGan load_param PDF ", samples_g, prob_g, real)

    # ---- export --------------------------------------------------------------------------------------

    def get_circuits_with_trained_param(self, qubits):
        """The default generator circuit with the kept parameters on the
        caller's ``qubits``, as an SDK v3 circuit (None when building it fails)."""
        if self._use_default_cir is False:
            raise RuntimeError("CAN NOT GET CIRCUITS WITH NOT DEFAULT CIRCUITS!!!                "
                               "PLEASE GET PARAMETERS AND CREATE CIRCUITS YOURSELF!!")
        n = self._num_qubits[0]
        if qubits is None:
            raise ValueError(f"qubits must be a sequence of {n} qubits, got None")
        if len(qubits) != n:
            raise ValueError(str(self._num_qubits) + " and input qubits length " + str(len(qubits)) + " not same!")
        print("use QGAN default circuits of number of qubits:" + str(self._num_qubits) + ",rep:" + str(self._rep))
        import pybelmora3.core as bm3

        circuit = bm3.QWeave()
        if self._save_dir is None:
            record = self._ret
        else:
            save_path = self._param_path()
            print("use qgan parameters saved in " + save_path)
            record = _load_record(save_path)
        try:
            _fun_to_create_default_circuit(circuit, qubits, n, self._rep, record["quantum_parameters"], 0)
            print("Created quantum circuits for generator!\n")
            print(circuit)
            return circuit
        except Exception:
            print("run created quantum circuits for generator error!\n")
            return None
