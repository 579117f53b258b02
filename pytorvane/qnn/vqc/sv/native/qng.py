"""Quantum natural gradient: the block-diagonal Fubini-Study metric of a
recorded circuit, expressed over the model's own tensors, solved against the
gradient before an SGD step.

The metric over the gate parameters is block-diagonal by parametrised layer
(see ``circuit_dag``): for the gates of one layer, with generators
K_i = c_i O_i and |psi> the state before the layer,

    g_ij = <psi| K_i K_j |psi> - <psi| K_i |psi> <psi| K_j |psi>,

read from the probabilities of |psi> rotated into the generators' common
eigenbasis. The gate parameters are in general functions of the model's
tensors (slices, scalings, sums of several tensors); with J the Jacobian of
the gate parameters with respect to the flattened leaf tensors the metric
over those tensors is J^T G J.

Decisions:

* G and J share one row order: every parameter position of every layer, in
  layer order, an untrainable position (a zero row and column of G) getting a
  zero row of J. Circuits whose layers hold untrainable gates, and leaf
  tensors whose gates interleave with those of other tensors, therefore
  multiply consistently.
* A gate parameter computed from several leaf tensors credits each of them
  (its row holds the partial derivatives of every leaf). Leaves are keyed by
  their storage under the native backend, which hands out a new wrapper of the
  same core tensor on every lookup.
* The Jacobian is read from the leaves' gradients, one backward pass per gate
  parameter through the retained graph; the leaves' gradients are cleared
  before each pass (a gradient left from an earlier step would otherwise be
  read with the row) and after it.
* The states before the layers are prepared on one scratch machine: each
  layer's queue extends the previous one, so the circuit is replayed once in
  total; each layer is then measured on a copy.
* ``wrapper_calculate_qng`` puts the machine's recording and decomposition
  switches back also when the forward raises.
"""

import functools

import numpy as np

from pytorvane.backends import global_backend, global_backend_name
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kbfloat16, kfloat32, kfloat64
from pytorvane.optim.optimizer import check_state_of
from pytorvane.optim.sgd import SGD
from pytorvane.qnn.vqc.common.qreadout import probs_func as probs
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.qnn.vqc.common.utils import cov_matrix
from pytorvane.qnn.vqc.sv.common.circuit_dag import CircuitGraph
from pytorvane.qnn.vqc.sv.native.qengine import not_save_op_history
from pytorvane.qnn.vqc.sv.native.qengine_utils import find_qengine
from pytorvane.qnn.vqc.sv.native.qweave import helper_get_geneartor_from_dict, op_history_to_list
from pytorvane import _core, tensor
from pytorvane.tensor import QTensor, block_diag, matmul, no_grad, to_tensor, zeros
from pytorvane.tensor.utils import device_code, dtype_code

__all__ = ["QNG", "wrapper_calculate_qng"]


def _bf16_to_f32_tensor(x):
    """``x`` itself, or a new float32 tensor of its values when it is bfloat16."""
    if dtype_code(x) == kbfloat16:
        return global_backend.astype(x, kfloat32)
    return x


def wrapper_calculate_qng(f):
    """Decorator for a model's ``forward``: during the call the model's machine
    records its op history with gate decomposition on, which ``QNG.step``
    reads; both switches are put back afterwards."""

    @functools.wraps(f)
    def forward_with_calculate_qng(*args, **kwargs):
        qm = find_qengine(args[0])
        flag = qm.get_save_op_history_flag()
        qm.set_save_op_history_flag(True)
        enable_decompose = qm.get_enable_decompose()
        qm.set_enable_decompose(True)
        try:
            return f(*args, **kwargs)
        finally:
            qm.set_enable_decompose(enable_decompose)
            qm.set_save_op_history_flag(flag)

    return forward_with_calculate_qng


class QNG:
    """Quantum natural-gradient optimizer for a model that holds one ``QEngine``.

    ``QNG(qmodel, stepsize=0.01, momentum=0)``. Each ``step(x, g=None)`` runs
    the model once on one input row (its ``forward`` decorated with
    ``wrapper_calculate_qng``), computes the block-diagonal metric tensor mt of
    the recorded circuit over the tensors its gate parameters come from,
    back-propagates the output (seeded with ``g``, ones by default) and
    replaces the gradient of those tensors by mt^-1 . gradient; an inner
    ``SGD`` with learning rate ``stepsize`` then updates the model's
    parameters. Only for non-batched data and pure variational circuits. The
    gradients of the input are filled as well, its values are not changed.
    Call ``zero_grad()`` between steps to reset the other gradients.

    Example::

        class Model(QModule):
            def __init__(self):
                super().__init__()
                self.qm = QEngine(2)
                self.ry = RY(has_params=True, trainable=True, wires=0)
                self.measure = MeasureAll({"Z0": 1.0})

            @wrapper_calculate_qng
            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                self.ry(q_machine=self.qm)
                return self.measure(q_machine=self.qm)

        model = Model()
        opt = QNG(model, 0.01)
        opt.step(QTensor([[0.0]]))
    """

    def __init__(self, qmodel, stepsize=0.01, momentum=0):
        self.stepsize = stepsize
        self.qmodel = qmodel
        params = qmodel.parameters()
        if len(params) < 1:
            raise ValueError("qmodel has no paramters,use `Op(has_para`")
        self.opt = SGD(params, stepsize, momentum)

    def zero_grad(self):
        self.opt.zero_grad()

    def state_dict(self):
        """The state of the inner ``SGD`` (its settings and momentum buffers,
        in the form of the gradient optimizers' states) under this optimizer's
        name, for ``load_state_dict`` of a QNG over the same model."""
        return {**self.opt.state_dict(), "optimizer": type(self).__name__}

    def load_state_dict(self, state_dict):
        """Resume from ``state_dict`` (as ``state_dict()`` made it), with the
        gradient optimizers' checks: a state that does not fit raises
        ``ValueError`` naming the entry, and changes nothing."""
        check_state_of(self, state_dict)
        self.opt._checked_load(state_dict)()
        self.stepsize = self.opt.lr

    def step(self, x, g=None):
        if x is not None:
            assert x.ndim == 1 or (x.ndim == 2 and x.shape[0] == 1), "X should be [x] or [b,x] for QNG"
        qm = find_qengine(self.qmodel)
        qm.op_history = []
        assert len(qm.op_history) == 0, "reset QEngine states first."
        y = self.qmodel(x)
        mt_p_map_dict, mt = _calculate_metric_tensor(self.qmodel)
        if g is None:
            g = tensor.ones_like(y, device=y.device, dtype=y.dtype)
        y.backward(g)
        mt = mt.detach().cpu().numpy()
        leaves = list(mt_p_map_dict.values())
        # Gathered on the host piece by piece: the leaves may differ in dtype.
        grads = [_bf16_to_f32_tensor(t.grad) for t in leaves]
        tgrad_cat_numpy = np.concatenate([gr.detach().cpu().numpy().reshape(-1) for gr in grads])
        u = np.linalg.solve(mt, tgrad_cat_numpy)
        idx = 0
        for t, gr in zip(leaves, grads):
            target = t.grad
            n = target.numel()
            piece = QTensor(u[idx:idx + n].reshape(tuple(target.shape)), device=gr.device, dtype=gr.dtype)
            if dtype_code(piece) != dtype_code(target):
                piece = global_backend.astype(piece, target.dtype)
            global_backend.copy_(target, piece)
            idx += n
        if self.opt is not None:
            self.opt.step()


# ---- the metric tensor of a recorded circuit ---------------------------------------------------


class _LayerStates:
    """The states before successive layers, prepared on one scratch machine
    of the recorded machine's width, dtype and device: a queue that extends
    the records already played is continued, any other starts afresh."""

    def __init__(self, recorded):
        self.num_wires = recorded.num_wires
        self.dtype = recorded.dtype
        self.device = device_code(recorded.states) if recorded.states.is_cuda else None
        self.table = global_backend.op_class_dict()
        self.machine, self.played = None, []
        self.probe = None  # measures a copy of the state, rotated into each layer's eigenbasis
        # The recorded machine's tape, where it holds the op history: records
        # are then played from it in the core (each record -> its entry, for
        # the entries the core runs; a gate only the runtime applies has none).
        self.view, self.entry_of = MachineTape(recorded), None
        held = self.view.held()
        if held is not None and recorded.op_history:
            tape, offset = held
            runnable = tape.runnable
            self.entry_of = {id(record): i - offset for i, record in enumerate(recorded.op_history)
                             if i >= offset and runnable(i - offset, i - offset + 1)}

    def new_machine(self):
        machine = global_backend.get_qengine()(self.num_wires, dtype=self.dtype)
        if self.device is not None:
            machine.toGPU(self.device)
        return machine

    def _play(self, records):
        machine = self.machine
        entries = None if self.entry_of is None else [self.entry_of.get(id(record)) for record in records]
        if entries is not None and None not in entries and isinstance(machine.states.data, _core.Tensor):
            new_state = self.view.replay(machine.states.data, entries)
            if new_state is not None:
                machine.states = to_tensor(new_state)
                return
        for op in op_history_to_list(records, self.table, True):
            op(q_machine=machine)

    def probabilities(self, queue, observables):
        """The probabilities of all wires of the state that ``queue`` prepares,
        rotated into the common eigenbasis of ``observables``."""
        n = len(self.played)
        if self.machine is None or n > len(queue) or any(a is not b for a, b in zip(self.played, queue)):
            self.machine, n = self.new_machine(), 0
        self._play(queue[n:])
        self.played = list(queue)
        if self.probe is None:
            self.probe = self.new_machine()
        probe = self.probe
        probe.states = self.machine.states  # gates replace the state, they do not write into it
        for ob in observables:
            for gate in ob.diagonalizing_gates():
                gate(q_machine=probe, wires=ob.wires)
        return probs(probe.states, probe.num_wires, list(range(probe.num_wires)))


def _calculate_metric_tensor(qmodel):
    """``(mt_p_map_dict, mt)``: the leaf tensors behind the trainable gate
    parameters recorded in the last forward of ``qmodel`` (an insertion-ordered
    mapping) and the block-diagonal metric tensor over their flattened
    elements, in that order."""
    qm = find_qengine(qmodel)
    assert len(qm.op_history) > 0, "run model forward first."
    wires = list(range(qm.num_wires))
    graph = CircuitGraph(qm.op_history, wires, qm.train_params_indices)
    argnum = set(qm.train_params_indices)
    assert qm.batch_size == 1, "quantum nature gradient algorithm only supports batch=1."
    in_argnum_list, coeffs_list, obs_list, probs_results, curr_ops_list = [], [], [], [], []
    states = _LayerStates(qm)
    with no_grad(), not_save_op_history():
        for queue, curr_ops, param_idx, _ in graph.iterate_parametrized_layers():
            flags = [i in argnum for i in param_idx]
            in_argnum_list.append(flags)
            curr_ops_list.append(curr_ops)
            if not any(flags):
                continue
            coeffs, observables = [], []
            for op, i in zip(curr_ops, param_idx):
                if i in argnum:
                    coeff, ob = helper_get_geneartor_from_dict(op)
                    coeffs.append(coeff)
                    observables.append(ob)
            coeffs_list.append(coeffs)
            obs_list.append(observables)
            probs_results.append(states.probabilities(queue, observables))
    if not probs_results:
        raise ValueError("the recorded circuit has no gate with a trainable parameter: QNG has nothing to optimise")
    with no_grad():
        cov = processing_fn(probs_results, in_argnum_list, coeffs_list, obs_list, wires)
    org_para_map_matrix1, mt_p_map_dict = create_map_for_metric_tensor_reduce(curr_ops_list, in_argnum_list)
    mt_cjac = _bf16_to_f32_tensor(org_para_map_matrix1)
    # One precision for the product: the wider of the metric's and the gradients'.
    wide = kfloat64 if kfloat64 in (dtype_code(cov), dtype_code(mt_cjac)) else kfloat32
    cov, mt_cjac = (t if dtype_code(t) == wide else global_backend.astype(t, wide) for t in (cov, mt_cjac))
    with no_grad():
        mt = matmul(cov, mt_cjac)
        mt = matmul(mt_cjac.permute((1, 0)), mt)
    return mt_p_map_dict, mt


def processing_fn(probs, in_argnum_list, coeffs_list, obs_list, wires):
    """The block-diagonal metric G over the gate parameters: per layer (an
    entry of ``in_argnum_list``, one flag per parameter) the covariance of the
    generator observables under the layer's probabilities, scaled by the
    products of the coefficients, with a zero row and column for each
    untrainable parameter; a layer without trainable parameter gets a zero
    block and consumes no entry of ``probs``, ``coeffs_list``, ``obs_list``."""
    ref = probs[0]
    gs, probs_idx = [], 0
    for params_in_argnum in in_argnum_list:
        d = len(params_in_argnum)
        if not any(params_in_argnum):
            gs.append(zeros((d, d), device=ref.device, dtype=ref.dtype))
            continue
        p, coeffs, obs = probs[probs_idx], coeffs_list[probs_idx], obs_list[probs_idx]
        scale = QTensor(np.outer(np.array(coeffs), np.array(coeffs)), device=p.device, dtype=p.dtype)
        g = scale * cov_matrix(p, obs, wires=wires, diag_approx=False)
        if not all(params_in_argnum):
            # Place the trainable rows and columns at their positions in the layer.
            embed = QTensor(np.eye(d)[:, np.array(params_in_argnum, dtype=bool)], device=p.device, dtype=p.dtype)
            g = matmul(matmul(embed, g), embed.permute((1, 0)))
        gs.append(g)
        probs_idx += 1
    return block_diag(gs)


def _leaf_key(leaf):
    """An identity of a leaf tensor that survives repeated graph walks."""
    if global_backend_name in ("torch", "torch-native"):
        return id(leaf)
    # The native walk wraps the same core tensor anew each time: key by its storage.
    return (leaf.data.data_ptr(), tuple(leaf.shape), int(leaf.dtype))


def _host_row(grad):
    return _bf16_to_f32_tensor(grad).detach().cpu().numpy().reshape(-1)


def create_map_for_metric_tensor_reduce(curr_ops_params, in_argnum_list):
    """``(J, leaves)``: the Jacobian of the gate parameters with respect to the
    flattened leaf tensors they are computed from, and the insertion-ordered
    mapping from leaf key to leaf that fixes its column order (leaves in order
    of first appearance). ``curr_ops_params`` holds each layer's records (a
    list, or one record) and ``in_argnum_list`` their trainable flags; J has
    one row per record in that order, zero for an untrainable one.

    On return the gradients of every leaf reached are cleared; the autograd
    graph is retained for the caller's backward pass."""
    records = []
    for entry, flags in zip(curr_ops_params, in_argnum_list):
        records.extend(zip(flags, entry if isinstance(entry, list) else [entry]))
    leaves, rows = {}, []
    for trainable, record in records:
        if not trainable:
            rows.append(None)
            continue
        t = record["params_with_autograd"]
        reached = global_backend.find_nodes_without_post(t)
        global_backend.zero_graph_grad(t)
        t.backward(retain_graph=True)
        row = {}
        for leaf in reached:
            key = _leaf_key(leaf)
            leaves[key] = leaf
            row[key] = _host_row(leaf.grad)
        global_backend.zero_graph_grad(t)
        rows.append(row)
    offsets, width = {}, 0
    for key, leaf in leaves.items():
        offsets[key] = width
        width += leaf.numel()
    pieces = [r for row in rows if row for r in row.values()]
    jac = np.zeros((len(rows), width), dtype=np.result_type(*pieces) if pieces else np.float64)
    for r, row in enumerate(rows):
        for key, values in (row or {}).items():
            jac[r, offsets[key]:offsets[key] + values.size] = values
    first = next(iter(leaves.values()), None)
    return QTensor(jac, device=DEV_CPU if first is None else first.device), leaves
