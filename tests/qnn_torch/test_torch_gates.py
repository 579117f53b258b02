"""Gate classes of the torch flavour: structure, circuits on the torch machine
(values and gradients against the native backend and a dense torch
reference) and the functional gates."""

from abc import ABCMeta
from contextlib import contextmanager

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn.vqc.common.qreadout import MeasureAll  # noqa: E402
from pytorvane.qnn.vqc.sv.native import qweave as native  # noqa: E402
from pytorvane.qnn.vqc.sv.native.qengine import QEngine as NativeQEngine  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import qgateop  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import qweave as tq  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402


@contextmanager
def _native_backend():
    previous = backends.get_backend_name()
    backends.set_backend("pytorvane")
    try:
        yield
    finally:
        backends.set_backend(previous)


# ---- dense reference ----------------------------------------------------------------------

_X = torch.tensor([[0, 1], [1, 0]], dtype=torch.complex128)
_Y = torch.tensor([[0, -1j], [1j, 0]], dtype=torch.complex128)
_Z = torch.tensor([[1, 0], [0, -1]], dtype=torch.complex128)
_I2 = torch.eye(2, dtype=torch.complex128)
_P0 = torch.tensor([[1, 0], [0, 0]], dtype=torch.complex128)
_P1 = torch.tensor([[0, 0], [0, 1]], dtype=torch.complex128)


def _rot(pauli, theta):
    """exp(-i theta/2 P) for a real torch scalar theta (gradients flow)."""
    theta = theta.to(torch.complex128)
    return torch.cos(theta / 2) * _I2 - 1j * torch.sin(theta / 2) * pauli


def _on(n, ops):
    """The n-qubit operator with ``ops`` ({wire: 2x2}) on their wires, wire 0 most significant."""
    out = torch.ones(1, 1, dtype=torch.complex128)
    for w in range(n):
        out = torch.kron(out, ops.get(w, _I2))
    return out


def _controlled(n, control, target, u):
    return _on(n, {control: _P0}) + _on(n, {control: _P1, target: u})


def _dense_circuit(x_row, rx, crz, ry):
    """The reference circuit for one input row: RY(x) on 1, RX on 0, CNOT(0, 1),
    CRZ(1, 2), RY on 2; returns <Z0> + 0.5 <X2 Y1> and <Z2>."""
    n = 3
    state = torch.zeros(2**n, dtype=torch.complex128)
    state[0] = 1
    rz = torch.diag(torch.stack([torch.exp(-0.5j * crz.to(torch.complex128)),
                                 torch.exp(0.5j * crz.to(torch.complex128))]))
    for op in (_on(n, {1: _rot(_Y, x_row)}), _on(n, {0: _rot(_X, rx)}), _controlled(n, 0, 1, _X),
               _controlled(n, 1, 2, rz), _on(n, {2: _rot(_Y, ry)})):
        state = op @ state

    def expect(observable):
        return torch.real(torch.conj(state) @ (observable @ state))

    return torch.stack([expect(_on(n, {0: _Z})) + 0.5 * expect(_on(n, {2: _X, 1: _Y})), expect(_on(n, {2: _Z}))])


_OBS = [{"Z0": 1.0, "X2 Y1": 0.5}, {"Z2": 1.0}]
_X_ROWS = np.array([[0.3], [1.2], [-0.7]])
_ANGLES = {"rx": 0.4, "crz": -1.1, "ry": 2.3}


class _Circuit(TorchModule):
    def __init__(self, gates, machine):
        super().__init__()
        self.qm = machine(3)
        self.rx = gates.RX(has_params=True, trainable=True, init_params=_ANGLES["rx"], wires=0)
        self.cnot = gates.CNOT(wires=[0, 1])
        self.crz = gates.CRZ(has_params=True, trainable=True, init_params=_ANGLES["crz"], wires=[1, 2])
        self.ry = gates.RY(has_params=True, trainable=True, init_params=_ANGLES["ry"], wires=2)
        self.measure = MeasureAll(obs=_OBS)
        self.encode = gates.RY(wires=1)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.encode(params=x, q_machine=self.qm)
        for gate in (self.rx, self.cnot, self.crz, self.ry):
            gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


def _native_run():
    """Values and gradients (input, rx, crz, ry) of the same circuit on the native backend."""
    with _native_backend():
        qm = NativeQEngine(3)
        qm.reset_states(len(_X_ROWS))
        x = QTensor(_X_ROWS, requires_grad=True)
        gates = [native.RX(has_params=True, trainable=True, init_params=_ANGLES["rx"], wires=0),
                 native.CNOT(wires=[0, 1]),
                 native.CRZ(has_params=True, trainable=True, init_params=_ANGLES["crz"], wires=[1, 2]),
                 native.RY(has_params=True, trainable=True, init_params=_ANGLES["ry"], wires=2)]
        native.RY(wires=1)(params=x, q_machine=qm)
        for gate in gates:
            gate(q_machine=qm)
        y = MeasureAll(obs=_OBS)(q_machine=qm)
        y.backward()
        grads = [x.grad.to_numpy()] + [gates[k].params.grad.to_numpy() for k in (0, 2, 3)]
        return y.to_numpy(), grads


def test_circuit_on_the_torch_machine_matches_the_native_backend_and_a_dense_reference():
    model = _Circuit(tq, QEngine)
    x = torch.tensor(_X_ROWS, dtype=torch.float32, requires_grad=True)
    y = model(x)
    assert isinstance(y, torch.Tensor) and y.shape == (3, 2)
    y.sum().backward()
    grads = [x.grad.numpy()] + [getattr(model, k).params.grad.numpy() for k in ("rx", "crz", "ry")]

    native_y, native_grads = _native_run()
    np.testing.assert_allclose(y.detach().numpy(), native_y, atol=1e-5)
    for got, want in zip(grads, native_grads):
        np.testing.assert_allclose(got, want, atol=1e-5)

    weights = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in _ANGLES.items()}
    xs = torch.tensor(_X_ROWS[:, 0], requires_grad=True)
    ref = torch.stack([_dense_circuit(xs[b], weights["rx"], weights["crz"], weights["ry"]) for b in range(3)])
    ref.sum().backward()
    np.testing.assert_allclose(y.detach().numpy(), ref.detach().numpy(), atol=1e-5)
    np.testing.assert_allclose(grads[0][:, 0], xs.grad.numpy(), atol=1e-5)
    for got, key in zip(grads[1:], ("rx", "crz", "ry")):
        np.testing.assert_allclose(got.reshape(()), weights[key].grad.numpy(), atol=1e-5)


def test_trained_angles_are_torch_parameters_of_the_model_and_train_with_a_torch_optimizer():
    model = _Circuit(tq, QEngine)
    params = dict(torch.nn.Module.named_parameters(model))
    assert set(params) == {"rx.params", "crz.params", "ry.params"}
    assert all(type(p) is torch.nn.Parameter and p.shape == (1, 1) for p in params.values())
    assert model.qm in list(torch.nn.Module.modules(model))

    x = torch.tensor(_X_ROWS, dtype=torch.float32)
    optimizer = torch.optim.Adam(torch.nn.Module.parameters(model), lr=0.1)
    losses = []
    for _ in range(15):
        optimizer.zero_grad()
        loss = model(x)[:, 0].sum()
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0] - 0.5


def test_native_gates_also_run_on_the_native_machine_under_the_torch_backend():
    # Shared circuit code reads a torch state's dtype and device as torch's own.
    qm = NativeQEngine(2)
    qm.reset_states(2)
    native.Hadamard(wires=0)(q_machine=qm)
    native.CNOT(wires=[0, 1])(q_machine=qm)
    native.RZ(has_params=True, init_params=0.3, wires=1)(q_machine=qm)
    y = MeasureAll(obs={"Z0 Z1": 1.0})(q_machine=qm)
    assert isinstance(qm.states, torch.Tensor)
    np.testing.assert_allclose(y.detach().numpy(), [[1.0], [1.0]], atol=1e-6)


def test_double_precision_machine_and_gpu_free_device_moves():
    qm = QEngine(2, dtype=backends.global_backend.get_torvane_dtype(torch.complex128))
    qm.reset_states(1)
    gate = tq.RX(has_params=True, trainable=True, init_params=0.5, wires=1)
    gate(q_machine=qm)
    assert qm.states.dtype == torch.complex128
    np.testing.assert_allclose(qm.states.reshape(-1).detach().numpy(),
                               [np.cos(0.25), -1j * np.sin(0.25), 0, 0], atol=1e-12)
    assert gate.to_cpu() is gate and gate.params.device.type == "cpu"


# ---- class structure --------------------------------------------------------------------------

_BASES = {
    "Observable": {"I", "PauliX", "PauliY", "PauliZ", "Hadamard"},
    "DiagonalOperation": {"S", "MultiRZ", "P", "U1", "CR", "CZ", "T", "PhaseShift", "IsingXX", "IsingXY", "IsingYY",
                          "IsingZZ"},
}
_OWN_DECOMPOSITIONS = {
    "ControlledPhaseShift", "MultiRZ", "CRX", "CRY", "CRZ", "U2", "U3", "CCZ", "CSWAP", "CZ", "RXX", "RYY", "RZZ",
    "RZX", "IsingXX", "IsingXY", "IsingYY", "IsingZZ", "SingleExcitation", "DoubleExcitation", "Rot", "CH", "CRot",
}
_CLASS_NAMES = [row[0] for row in tq._GATES]


def test_the_49_classes_join_a_torch_base_and_their_native_class():
    assert len(_CLASS_NAMES) == 49 and len(set(_CLASS_NAMES)) == 49
    for name in _CLASS_NAMES:
        cls = getattr(tq, name)
        assert isinstance(cls, ABCMeta) and cls.__dict__["tensor_backend"] == "torch", name
        base = next((b for b, names in _BASES.items() if name in names), "Operation")
        assert cls.__bases__[0] is getattr(qgateop, base), name
        if name != "RING_CNOT":
            assert cls.__bases__[1] is getattr(native, name), name
        assert ("_get_decomp_ops" in cls.__dict__) == (name in _OWN_DECOMPOSITIONS), name
        assert issubclass(cls, TorchModule) and issubclass(cls, torch.nn.Module)
    assert tq.RING_CNOT.__bases__ == (qgateop.Operation,)
    assert tq.CNOT.__bases__ == (qgateop.Operation, tq.NCNot)
    # Each class's own text comes first; what the registry row says of the gate follows.
    assert tq.I.__doc__.startswith("Class for Identity Gate.\n\n")
    assert tq.IsingXX.__doc__.startswith("Class for IsingXX gate.\n\n")
    assert tq.SingleExcitation.__doc__.startswith("The rotation by theta/2 between |01> and |10>.")
    assert tq.ControlledPhaseShift.__doc__.startswith("\n    Define a ControlledPhaseShift quantum gate (torch backend).")
    assert (":param control_values: control value, default: None, controlled when the bit is 1.\n\n    NOT on the "
            "last wire") in tq.MultiControlledX.__doc__


def test_module_namespace_keeps_native_functions_except_the_excitations():
    assert tq.rx is native.rx and tq.cnot is native.cnot
    assert tq.single_excitation is not native.single_excitation
    assert tq.double_excitation is not native.double_excitation
    assert tq.QEngine is tq.NQEngine is NativeQEngine
    assert tq.NQModule is qgateop.QModule
    with pytest.raises(TypeError):
        tq.CRX(has_params=True, init_params=0.1, wires=[0, 1])._get_decomp_ops(1)


def test_ring_cnot_runs_as_its_native_gate():
    qm = QEngine(3)
    qm.reset_states(1)
    tq.PauliX(wires=0)(q_machine=qm)
    tq.RING_CNOT(wires=[0, 1, 2])(q_machine=qm)
    with _native_backend():
        nqm = NativeQEngine(3)
        nqm.reset_states(1)
        native.PauliX(wires=0)(q_machine=nqm)
        native.RING_CNOT(wires=[0, 1, 2])(q_machine=nqm)
        want = nqm.states.to_numpy()
    np.testing.assert_allclose(qm.states.numpy(), want, atol=1e-7)


@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128])
def test_a_wide_ring_equals_its_cnots(dtype):
    # 16 wires: the ring's matrix on all of them would take 2^32 entries.
    from pytorvane.dtype import kcomplex64, kcomplex128
    n, wires = 16, [3, 0, 7, 15, 9, 1, 12, 5, 2, 14, 6, 11, 4, 13, 8, 10]
    pairs = [(wires[i], wires[(i + 1) % n]) for i in range(n)]

    def run(ring):
        qm = QEngine(n, dtype=kcomplex64 if dtype == torch.complex64 else kcomplex128)
        qm.reset_states(1)
        ry = tq.RY(has_params=True, trainable=True, init_params=0.4, wires=0)
        tq.Hadamard(wires=15)(q_machine=qm)
        ry(q_machine=qm)
        ring(qm, False)
        tq.RX(init_params=-1.1, wires=3)(q_machine=qm)
        ring(qm, True)
        y = MeasureAll(obs=[{"Z0 Z15": 1.0, "X3": 0.5}, {"Y7 Z10": -0.8}])(q_machine=qm)
        (y * torch.tensor([[0.7, -1.3]], dtype=y.dtype)).sum().backward()
        return qm.states.detach().numpy(), y.detach().numpy(), ry.params.grad.numpy()

    def fused(qm, dagger):
        tq.RING_CNOT(wires=wires, use_dagger=dagger)(q_machine=qm)

    def cnots(qm, dagger):
        for pair in reversed(pairs) if dagger else pairs:
            tq.CNOT(wires=list(pair))(q_machine=qm)

    got, want = run(fused), run(cnots)
    np.testing.assert_array_equal(got[0], want[0])
    for g, w in zip(got[1:], want[1:]):
        np.testing.assert_allclose(g, w, atol=1e-6)


def test_gates_refuse_to_be_built_under_the_native_backend():
    with _native_backend(), pytest.raises(AssertionError, match="need backend of `torch`"):
        tq.RX(wires=0)


# ---- gate-name table ----------------------------------------------------------------------------


def test_torch_op_class_dict():
    table = tq.torch_op_class_dict
    assert len(table) == 61 and len(set(table.values())) == 44
    keys = list(table)
    assert keys[0] == "iswap" and keys[-1] == "cy"
    assert table["x"] is table["X"] is table["paulix"] is tq.PauliX
    assert table["p"] is table["u1"] is tq.U1
    assert table["cu1"] is table["cr"] is tq.CR
    assert table["cx"] is table["cnot"] is tq.CNOT and table["ccx"] is tq.Toffoli
    assert table["single_excitation"] is table["singleexcitation"] is tq.SingleExcitation
    assert table["rx"] is tq.RX and tq.rx is not tq.RX
    for missing in ("ccz", "ch", "crot", "ring_cnot", "H", "Hadamard"):
        assert missing not in table
    assert all(cls.__module__ == tq.__name__ for cls in table.values())


def test_backend_gate_table_holds_the_torch_flavour(monkeypatch):
    # Built afresh here and dropped afterwards: the cache stays as other tests expect it.
    monkeypatch.setattr(backends.global_backend, "_op_class_dict", None)
    table = backends.global_backend.op_class_dict()
    assert len(table) == 64 and len(set(table.values())) == 46
    assert all(cls.__dict__.get("tensor_backend") == "torch" for cls in table.values())
    assert backends.global_backend.get_qengine() is QEngine


# ---- functional excitation gates -------------------------------------------------------------------


@pytest.mark.parametrize("function, cls, wires", [
    (tq.single_excitation, "SingleExcitation", [0, 1]),
    (tq.double_excitation, "DoubleExcitation", [0, 1, 2, 3]),
])
@pytest.mark.parametrize("use_dagger", [False, 1])
def test_functional_excitations_apply_their_gate(function, cls, wires, use_dagger):
    theta = torch.tensor([[0.7], [-0.4]], dtype=torch.float32)
    qm = QEngine(4)
    qm.reset_states(2)
    for w in range(4):
        tq.RY(init_params=0.3 + 0.2 * w, wires=w)(q_machine=qm)
    reference = qm.states.clone()
    function(qm, wires, theta, use_dagger)
    got = qm.states

    qm.states = reference
    getattr(tq, cls)(init_params=theta, wires=wires, use_dagger=bool(use_dagger))(q_machine=qm)
    np.testing.assert_allclose(got.numpy(), qm.states.numpy(), atol=1e-6)
    assert not np.allclose(got.numpy(), reference.numpy(), atol=1e-3)


# ---- operator bases ------------------------------------------------------------------------------


def test_qmodule_registers_gates_as_children_with_or_without_a_name():
    class Block(qgateop.QModule):
        def __init__(self):
            super().__init__("block")
            self.rx = tq.RX(has_params=True, trainable=True, wires=0)
            self.depth = 2

    block = Block()
    assert block.name == "block" and block.depth == 2
    assert [n for n, _ in torch.nn.Module.named_parameters(block)] == ["rx.params"]
    assert isinstance(qgateop.QModule(), torch.nn.Module)
    assert isinstance(tq.RX(wires=0), qgateop.Operator)


@pytest.mark.parametrize("dtype, expected", [(None, torch.float32), ("c64", torch.float32), ("c128", torch.float64)])
def test_parameter_precision_follows_the_gate_dtype(dtype, expected):
    codes = {None: None, "c64": tq.C_DTYPE, "c128": tq.kcomplex128}
    gate = tq.RY(has_params=True, trainable=True, wires=0, dtype=codes[dtype])
    assert type(gate.params) is torch.nn.Parameter and gate.params.dtype == expected
    frozen = tq.RY(has_params=True, trainable=False, wires=0, dtype=codes[dtype])
    assert "params" not in dict(torch.nn.Module.named_parameters(frozen)) and frozen.params.dtype == expected


def test_reset_params_keeps_a_trained_angle_a_torch_parameter():
    gate = tq.U3(has_params=True, trainable=True, wires=0)
    gate.reset_params(torch.tensor([0.1, 0.2, 0.3]))
    assert type(gate.params) is torch.nn.Parameter and gate.params.shape == (1, 3)
    np.testing.assert_allclose(gate.params.detach().numpy(), [[0.1, 0.2, 0.3]], rtol=1e-6)
    assert dict(torch.nn.Module.named_parameters(gate))["params"] is gate.params
    frozen = tq.RX(init_params=0.5, wires=0)
    data = torch.tensor([[0.7]], requires_grad=True)
    frozen.reset_params(data)
    qm = QEngine(1)
    frozen(q_machine=qm)
    (qm.states.abs() ** 2)[0, 1].backward()
    assert data.grad is not None and float(data.grad) == pytest.approx(np.sin(0.7) / 2, rel=1e-5)


def test_state_encoder_prepares_normalised_amplitudes_with_gradients():
    features = torch.tensor([[3.0, 4.0, 0.0, 0.0], [1.0, 1.0, 1.0, 1.0]], requires_grad=True)
    qm = QEngine(2)
    qm.reset_states(2)
    qgateop.StateEncoder()(features, q_machine=qm)
    want = features.detach().numpy() / np.linalg.norm(features.detach().numpy(), axis=1, keepdims=True)
    np.testing.assert_allclose(qm.states.reshape(2, 4).detach().numpy(), want, atol=1e-6)
    tq.PauliX(wires=0)(q_machine=qm)
    (qm.states.abs() ** 2).reshape(2, 4)[:, 2].sum().backward()
    assert features.grad is not None and float(features.grad.abs().sum()) > 0

    shared = QEngine(1)
    shared.reset_states(3)
    qgateop.StateEncoder()(np.array([1.0, 1.0]), q_machine=shared)
    assert shared.states.shape == (3, 2)


@pytest.mark.parametrize("feature, message", [(np.ones(3), "takes 2\\*\\*2 = 4 features"),
                                              (np.zeros(4), "all zeros")])
def test_state_encoder_refuses_features_it_cannot_encode(feature, message):
    qm = QEngine(2)
    state = qm.states
    with pytest.raises(ValueError, match=message):
        qgateop.StateEncoder()(feature, q_machine=qm)
    assert qm.states is state
