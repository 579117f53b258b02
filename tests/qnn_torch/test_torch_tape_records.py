"""The torch machine records on the core tape, as the native machine does:
the same circuit recorded on both flavours reads back the same op history,
parameter records, drawing, tape entries and VeltorIR text."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import _core, backends  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll, draw  # noqa: E402
from pytorvane.qnn.vqc.sv.native import qweave as native_gates  # noqa: E402
from pytorvane.qnn.vqc.sv.native.qengine import QEngine as NativeQEngine  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import qweave as torch_gates  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine as TorchQEngine  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402

N = 3


def _rows(values, flavour):
    """Call angles [rows, k] as the flavour's tensor."""
    values = np.asarray(values, dtype=np.float32)
    return torch.tensor(values) if flavour == "torch" else QTensor(values)


def fixed_gates(g, qm, flavour):
    g.Hadamard(wires=0)(q_machine=qm)
    g.PauliX(wires=1)(q_machine=qm)
    g.S(wires=2)(q_machine=qm)
    g.SWAP(wires=[2, 0])(q_machine=qm)
    g.CNOT(wires=[0, 1])(q_machine=qm)


def rotations(g, qm, flavour):
    g.RX(has_params=True, trainable=True, init_params=0.3, wires=0)(q_machine=qm)
    g.RY(has_params=True, trainable=False, init_params=-1.1, wires=1)(q_machine=qm)
    g.RZ(wires=2)(params=_rows([[0.25]] * qm.batch_size, flavour), q_machine=qm)
    g.U3(has_params=True, trainable=True, init_params=[0.1, 0.2, 0.3], wires=1)(q_machine=qm)
    g.RX(wires=1)(params=_rows([[0.7]], flavour), q_machine=qm)


def controlled(g, qm, flavour):
    g.Hadamard(wires=0)(q_machine=qm)
    g.CRX(has_params=True, trainable=True, init_params=0.9, wires=[0, 2])(q_machine=qm)
    g.CZ(wires=[2, 1])(q_machine=qm)
    g.Toffoli(wires=[0, 2, 1])(q_machine=qm)
    g.CRY(wires=[1, 0])(params=_rows([[0.5]], flavour), q_machine=qm)


def multi_controlled_x(g, qm, flavour):
    g.PauliX(wires=2)(q_machine=qm)
    g.MultiControlledX(wires=[2, 0, 1], control_values=[1, 0])(q_machine=qm)
    g.MultiControlledX(wires=[0, 1, 2], control_values=[0, 0], use_dagger=True)(q_machine=qm)


def daggered(g, qm, flavour):
    g.RX(has_params=True, trainable=True, init_params=0.4, wires=0, use_dagger=True)(q_machine=qm)
    g.S(wires=1, use_dagger=True)(q_machine=qm)
    g.U3(has_params=True, trainable=False, init_params=[0.5, -0.2, 0.1], wires=2, use_dagger=True)(q_machine=qm)
    g.CNOT(wires=[1, 2], use_dagger=True)(q_machine=qm)


def measured_inside(g, qm, flavour):
    g.RY(has_params=True, trainable=True, init_params=0.6, wires=0)(q_machine=qm)
    g.CNOT(wires=[0, 1])(q_machine=qm)
    MeasureAll(obs=[{"Z0": 1.0}, {"X1 Z2": 0.5}])(q_machine=qm)
    g.RZ(has_params=True, trainable=True, init_params=-0.8, wires=1)(q_machine=qm)
    g.Hadamard(wires=2)(q_machine=qm)


CIRCUITS = {f.__name__: f for f in (fixed_gates, rotations, controlled, multi_controlled_x, daggered,
                                    measured_inside)}


def _value(t):
    """A record's tensor as numpy (None stays None), whichever flavour made it."""
    if t is None:
        return None
    raw = t.data if isinstance(t, QTensor) else t
    if isinstance(raw, torch.Tensor):
        return raw.detach().numpy()
    return QTensor._to_tensor(raw).to_numpy() if not isinstance(t, QTensor) else t.to_numpy()


def _grad_of(t):
    raw = t.data if isinstance(t, QTensor) else t
    return bool(raw.requires_grad)


def _record_form(record):
    form = {"keys": list(record)}
    for key, value in record.items():
        if key in ("params", "params_with_autograd"):
            form[key] = None if value is None else (_value(value).tolist(), _grad_of(value))
        elif key == "obs":
            form[key] = repr(value)
        else:
            form[key] = value
    return form


def _readers(qm):
    """What a user reads of a run, in a form both flavours compare in."""
    entries = qm.tape.entries()
    return {
        "op_history": [_record_form(r) for r in qm.op_history],
        "params_dict": [{**rec, "value": (_value(rec["value"]).tolist(), _grad_of(rec["value"]))}
                        for rec in qm.params_dict.values()],
        "counters": (qm.total_params, qm.total_train_params, list(qm.train_params_indices)),
        "entries": [(e.kind, e.name, e.wires, e.control_wires, e.dagger, e.param_slots, e.hyper_parameters)
                    for e in entries],
        "draw": draw(qm),
        "draw_rows": [draw(qm, decimals=3, max_length=40, row=row) for row in range(qm.batch_size)],
        "ir": list(qm.veltorir_str_list),
    }


def _record(flavour, circuit, batch, save_ir, defined):
    backends.set_backend("torch" if flavour == "torch" else "pytorvane")
    gates, machine = (torch_gates, TorchQEngine) if flavour == "torch" else (native_gates, NativeQEngine)
    qm = machine(N, save_ir=save_ir)
    qm.set_save_op_history_flag(True)
    qm.set_just_defined(defined)
    qm.reset_states(batch)
    CIRCUITS[circuit](gates, qm, flavour)
    return qm


@pytest.mark.parametrize("defined", [False, True], ids=["applied", "just-defined"])
@pytest.mark.parametrize("save_ir", [False, True], ids=["", "ir"])
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("circuit", sorted(CIRCUITS))
def test_the_readers_give_the_same_records_on_both_flavours(circuit, batch, save_ir, defined):
    torch_qm = _record("torch", circuit, batch, save_ir, defined)
    assert isinstance(torch_qm._tape, _core.torvane.GateTape)  # the torch machine holds a core tape
    got = _readers(torch_qm)
    want = _readers(_record("native", circuit, batch, save_ir, defined))
    for reader in want:
        assert got[reader] == want[reader], reader
    assert got["op_history"]


def test_a_torch_record_keeps_the_applied_tensor_and_its_gradient():
    """The tape entry holds the torch angle tensor itself: the record's
    params_with_autograd is the gate's weight (no copy), and a loss through a
    recorded run differentiates as one that records nothing."""
    def run(saving):
        torch.manual_seed(0)
        qm = TorchQEngine(2)
        qm.set_save_op_history_flag(saving)
        qm.reset_states(2)
        rx = torch_gates.RX(has_params=True, trainable=True, init_params=0.3, wires=0)
        angles = torch.tensor([[0.2], [-0.4]], requires_grad=True)
        rx(q_machine=qm)
        torch_gates.CRY(wires=[0, 1])(params=angles, q_machine=qm)
        out = MeasureAll(obs={"Z1": 1.0, "X0": 0.5})(q_machine=qm)
        out.sum().backward()
        return qm, rx, angles

    qm, rx, angles = run(True)
    plain, plain_rx, plain_angles = run(False)
    rx_record, cry_record = [r for r in qm.op_history if r["kind"] == "op"]
    assert rx_record["params_with_autograd"] is rx.params and cry_record["params_with_autograd"] is angles
    assert qm.tape.entries()[1].params is angles
    torch.testing.assert_close(rx.params.grad, plain_rx.params.grad)
    torch.testing.assert_close(angles.grad, plain_angles.grad)
    # The recorded angles stay on the graph: a loss built from them reaches the weight.
    rx.params.grad = None
    (rx_record["params_with_autograd"] * 2).sum().backward()
    torch.testing.assert_close(rx.params.grad, torch.full_like(rx.params, 2.0))


def test_a_refused_torch_gate_leaves_the_tape_and_records_as_they_were():
    qm = TorchQEngine(2)
    qm.set_save_op_history_flag(True)
    qm.reset_states(2)
    torch_gates.RX(has_params=True, trainable=True, init_params=0.3, wires=0)(q_machine=qm)
    before = (len(qm._tape), [_record_form(r) for r in qm.op_history], qm.total_params)
    with pytest.raises(ValueError):
        torch_gates.RY(wires=1)(params=torch.zeros(3, 1), q_machine=qm)  # three rows on a batch of two
    assert (len(qm._tape), [_record_form(r) for r in qm.op_history], qm.total_params) == before


@pytest.mark.parametrize("grad_switch", ["", "adjoint"])
def test_a_measurement_at_a_later_step_rebuilds_no_gate_and_compiles_no_route(monkeypatch, grad_switch):
    """A torch machine's measurement replays what it recorded through kept
    gates: from the second step on it makes no gate object (the observables
    it measures aside) and compiles no route, and the outputs (and the
    adjoint gradients) are those of a machine that applies its gates at the
    call. (A just-defined run replays its recorded angles as constants.)"""
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc import QnLayerAdjoint
    from pytorvane.qnn.vqc.common import qgateop

    backends.set_backend("torch")
    measuring = []

    class Circuit(TorchModule):
        def __init__(self, grad_switch, defined):
            super().__init__()
            self.qm = TorchQEngine(N, grad_switch=grad_switch)
            self.defined = defined
            self.rx = torch_gates.RX(has_params=True, trainable=True, init_params=0.3, wires=0)
            self.ry = torch_gates.RY(has_params=True, trainable=True, init_params=-0.7, wires=1)
            self.crz = torch_gates.CRZ(has_params=True, trainable=True, init_params=1.1, wires=[1, 2])
            self.measure = MeasureAll(obs=[{"Z0": 1.0, "X2": 0.5}, {"Y1 Z2": 2.0}])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            self.qm.set_just_defined(self.defined)
            for gate in (self.rx, self.ry, torch_gates.Hadamard(wires=2), self.crz):
                gate(q_machine=self.qm)
            torch_gates.CNOT(wires=[0, 2])(q_machine=self.qm)
            measuring.append(True)
            try:
                return self.measure(q_machine=self.qm)
            finally:
                measuring.pop()

    adjoint = grad_switch == "adjoint"

    def step(model, differentiated=adjoint):
        model.zero_grad()
        out = model(torch.zeros(2, 1))
        if not differentiated:
            return out.detach(), []
        out.sum().backward()
        return out.detach(), [p.grad.clone() for p in model.parameters()]

    recorded = Circuit(grad_switch, not adjoint)
    recorded = QnLayerAdjoint(recorded) if adjoint else recorded
    first = step(recorded)
    made, compiled = [], []
    operator_init, compile_route = qgateop.Operator.__init__, qgateop._compile_route

    def counted_init(self, *args, **kwargs):
        if measuring and not isinstance(self, qgateop.Observable):
            made.append(type(self).__name__)
        operator_init(self, *args, **kwargs)

    def counted_compile(*args):
        if measuring:
            compiled.append(args[1].name)
        return compile_route(*args)

    monkeypatch.setattr(qgateop.Operator, "__init__", counted_init)
    monkeypatch.setattr(qgateop, "_compile_route", counted_compile)
    second = step(recorded)
    monkeypatch.undo()
    assert made == [] and compiled == []
    applied = step(Circuit("", False), True)
    for got in (first, second):
        torch.testing.assert_close(got[0], applied[0], rtol=0, atol=1e-6)
        for g, want in zip(got[1], applied[1] if adjoint else []):
            torch.testing.assert_close(g, want, rtol=0, atol=1e-6)



def _encoded_model(n, ring):
    """A torch model through QnLayerAdjoint: inputs encoded by RY from a
    strided view of x (two features per row, one column each), trained
    rotations, a CNOT, with ``ring`` a ring of CNOTs on all n wires, and a
    controlled rotation, in complex128."""
    from pytorvane.dtype import kcomplex128
    from pytorvane.nn.torch import TorchModule
    from pytorvane.qnn.vqc import QnLayerAdjoint

    class Model(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = TorchQEngine(n, dtype=kcomplex128, grad_switch="adjoint")
            self.weights = [torch_gates.RX(has_params=True, trainable=True, init_params=0.2 + 0.3 * w, wires=w,
                                           dtype=kcomplex128) for w in range(n)]
            for w, g in enumerate(self.weights):
                setattr(self, f"rx{w}", g)
            self.crz = torch_gates.CRZ(has_params=True, trainable=True, init_params=-0.9, wires=[0, n - 1],
                                       dtype=kcomplex128)
            self.measure = MeasureAll(obs=[{"Z0": 1.0, "X1": 0.5}, {f"Y{n - 1}": 2.0}])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for w in range(2):
                torch_gates.RY(wires=w, dtype=kcomplex128)(params=x[:, w:w + 1] * 2, q_machine=self.qm)
            for g in self.weights:
                g(q_machine=self.qm)
            torch_gates.CNOT(wires=[0, 1], dtype=kcomplex128)(q_machine=self.qm)
            if ring:
                torch_gates.RING_CNOT(wires=list(range(n)), dtype=kcomplex128)(q_machine=self.qm)
            self.crz(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    return QnLayerAdjoint(Model())


@pytest.mark.parametrize("viewed", [True, False], ids=["core-run", "runtime-gates"])
def test_the_adjoint_step_of_a_torch_machine_is_swept_on_its_tape_in_the_core(monkeypatch, viewed):
    """The adjoint layer's forward on a torch machine replays and sweeps the
    run's tape in the core (no gate is replayed or rebuilt in Python) where
    its entries view the torch tensors, and otherwise (a ring of CNOTs on
    more wires than the core takes a gate's matrix for) takes the gate-by-gate
    replay and sweep; either way the output and the gradients of the weights
    and of the encoded input are torch's own autograd ones through the same
    circuit applied."""
    from pytorvane.qnn.vqc.common.qreadout import measure_full
    from pytorvane.qnn.vqc.sv.common import adjoint_diff

    backends.set_backend("torch")
    layer = _encoded_model(3, False) if viewed else _encoded_model(7, True)
    x = torch.tensor([[0.3, -0.8], [1.2, 0.4]], dtype=torch.float64, requires_grad=True)
    taken = []
    for module, name in ((adjoint_diff, "_steps_of_tape"), (measure_full, "replay_gate_records")):
        original = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *a, _o=original, _n=name, **k: taken.append(_n) or _o(*a, **k))
    weighting = torch.tensor([1.0, -2.0], dtype=torch.float64)
    out = layer(x)
    (out * weighting).sum().backward()
    assert taken == ([] if viewed else ["replay_gate_records", "_steps_of_tape"])
    monkeypatch.undo()
    weights = list(layer.parameters())
    got = [p.grad.clone() for p in weights] + [x.grad.clone()]

    # The oracle: the same circuit applied gate by gate, differentiated by torch.
    for p in weights:
        p.grad = None
    x.grad = None
    circuit = layer.vqc_module
    circuit.qm._grad_switch = ""
    applied = circuit(x)
    torch.testing.assert_close(out.detach(), applied.detach(), rtol=0, atol=1e-12)
    (applied * weighting).sum().backward()
    for g, want in zip(got, [p.grad for p in weights] + [x.grad]):
        torch.testing.assert_close(g, want, rtol=0, atol=1e-12)


def test_a_foreign_gate_entry_views_the_angles_its_call_applied():
    """A gate compiled for torch's angles keeps, in its tape entry, a view of
    the angle tensor as the call applied it (a lazily negated view with its
    sign, a column of a wider tensor as that column): the core runs the entry as the
    native gate runs those values, and the entry's object is the tensor."""
    from pytorvane.dtype import kcomplex128
    from pytorvane.torch import direct_gates  # noqa: F401  (hands the core torch's DLPack export, as a gate call does)

    info = ("rx", (0,), False, {}, kcomplex128)
    foreign = _core.torvane.TapeGate.make("rx", info, [0], fused=True).for_foreign_angles()
    native = _core.torvane.TapeGate.make("rx", info, [0], fused=True)
    values = np.array([[-1.1]])
    state = _core.Tensor(np.array([[1, 0], [1, 0]], dtype=np.complex128))
    want = np.from_dlpack(native(state, _core.Tensor(values)))
    wide = torch.tensor(np.hstack([-values, values, -values]))
    for angles in (torch.tensor(values), torch._neg_view(torch.tensor(-values)), wide[:, 1:2]):
        tape = _core.torvane.GateTape()
        tape.append(foreign, angles)
        assert tape.runnable(0, 1) and tape.entries()[0][1] is angles
        got = np.from_dlpack(tape.run(state, 0, 1, True))
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)
