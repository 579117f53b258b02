"""The machine's run-time behaviour: what one gate call does under every
switch, the op-history record kinds and their rebuilding, replay, VeltorIR
capture, batching and the refusal of multi-parameter gates on adjoint
machines."""

import math
import re
import sys
import types

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.backends import global_backend
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc.common.qgateop import save_measure_record
from pytorvane.qnn.vqc.common.utils import construct_modules_from_ops, op_history_to_list
from pytorvane.qnn.vqc.sv.native.qengine import get_just_return_ops, return_op_list
from pytorvane.qnn.vqc.sv.native.qweave import GATE_CLASSES, Unitary
from pytorvane.tensor import QTensor

TABLE = global_backend.op_class_dict()


def angle(value, rows=1):
    return QTensor(np.full((rows, 1), value, dtype=np.float32))


# ---- one gate call under every switch ---------------------------------------------------------

# saving, just_defined, within measurement, open scopes -> state changed, recorded, VeltorIR written
DECISIONS = [
    (False, False, False, (), True, False, True),
    (True, False, False, (), True, True, True),
    (False, True, False, (), False, True, True),
    (True, True, False, (), False, True, True),
    (True, True, False, ("apply",), True, True, True),
    (True, True, False, ("no_save",), False, False, False),
    (True, True, False, ("apply", "no_save"), True, False, False),
    (True, False, True, (), True, False, False),
    (False, True, True, (), False, False, False),
    (False, False, False, ("no_save",), True, False, False),
]


@pytest.mark.parametrize("saving, defined, within, scopes, applied, recorded, written", DECISIONS)
def test_what_one_gate_call_does(saving, defined, within, scopes, applied, recorded, written):
    qm = vqc.QEngine(2, save_ir=True)
    qm.set_save_op_history_flag(saving)
    qm.set_just_defined(defined)
    qm.set_if_op_within_measure_proc(within)
    before, texts = qm.states, list(qm.veltorir_str_list)
    with vqc.not_just_define_op() if "apply" in scopes else _nothing(), \
            vqc.not_save_op_history() if "no_save" in scopes else _nothing():
        vqc.RY(wires=1)(params=angle(0.5), q_machine=qm)
    assert (qm.states is not before) is applied
    assert (len(qm.op_history), qm.total_params) == ((1, 1) if recorded else (0, 0))
    assert (qm.veltorir_str_list != texts) is written


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_return_op_list_nests_and_restores_on_error():
    assert get_just_return_ops() is False
    with pytest.raises(RuntimeError):
        with return_op_list():
            with return_op_list():
                assert get_just_return_ops() is True
            assert get_just_return_ops() is True
            raise RuntimeError("inside")
    assert get_just_return_ops() is False


def test_a_refused_call_changes_nothing():
    qm = vqc.QEngine(2, save_ir=True)
    qm.set_save_op_history_flag(True)
    before, texts = qm.states, list(qm.veltorir_str_list)
    with pytest.raises(ValueError):
        vqc.RX(wires=5)(params=angle(0.1), q_machine=qm)
    with pytest.raises(ValueError, match="dense matrix"):
        Unitary(wires=[0], matrix=np.eye(2))(q_machine=qm)
    assert qm.states is before and qm.op_history == [] and qm.total_params == 0
    assert qm.veltorir_str_list == texts


@pytest.mark.parametrize("gate", [vqc.Rot, vqc.U2, vqc.U3])
def test_multi_parameter_gates_on_an_adjoint_machine_need_decomposition(gate):
    qm = vqc.QEngine(1, grad_switch="adjoint")
    qm.set_save_op_history_flag(True)
    qm.set_enable_decompose(False)
    op = gate(has_params=True, wires=0)
    with pytest.raises(ValueError, match="set_enable_decompose"):
        op(q_machine=qm)
    assert qm.op_history == []
    qm.set_save_op_history_flag(False)  # nothing to differentiate: applied as usual
    op(q_machine=qm)


# ---- random circuits: records, rebuilding and replay ---------------------------------------------


def random_circuit(rng, n_wires, batch, n_gates=25, dense=True):
    """(gate, call-time params or None) pairs over every registered gate class
    (dense-matrix gates only when ``dense``)."""
    classes = [cls for cls in GATE_CLASSES if dense or cls is not Unitary]
    out = []
    for _ in range(n_gates):
        cls = classes[rng.integers(len(classes))]
        width = cls._wire_count or int(rng.integers(cls._min_wires, (2 if cls is Unitary else n_wires) + 1))
        wires = [int(w) for w in rng.permutation(n_wires)[:width]]
        kwargs = {}
        if cls is Unitary:
            z = rng.standard_normal((2**width, 2**width)) + 1j * rng.standard_normal((2**width, 2**width))
            kwargs["matrix"] = np.linalg.qr(z)[0]
        if cls is vqc.MultiControlledX:
            kwargs["control_values"] = [int(v) for v in rng.integers(0, 2, width - 1)]
        dagger = bool(rng.integers(2))
        if not cls.num_params:
            out.append((cls(wires=wires, use_dagger=dagger, **kwargs), None))
            continue
        rows = batch if rng.integers(2) else 1
        values = rng.uniform(-math.pi, math.pi, (rows, cls.num_params))
        if rng.integers(2):
            out.append((cls(init_params=values, trainable=bool(rng.integers(2)), wires=wires, use_dagger=dagger), None))
        else:
            out.append((cls(wires=wires, use_dagger=dagger), QTensor(values.astype(np.float32))))
    return out


def run(circuit, qm):
    for gate, params in circuit:
        if params is None:
            gate(q_machine=qm)
        else:
            gate(params=params, q_machine=qm)


def numpy_reference(circuit, n_wires, batch):
    """The circuit on a numpy state vector from each gate's own matrix."""
    state = np.zeros((batch, 2**n_wires), complex)
    state[:, 0] = 1
    for gate, params in circuit:
        if params is not None:
            gate = type(gate)(init_params=params, wires=gate.wires, use_dagger=gate.use_dagger,
                              **gate.hyper_parameters)
        gate.dtype = kcomplex128
        mat = np.broadcast_to(gate.matrix.to_numpy(), (batch, 2 ** len(gate.wires), 2 ** len(gate.wires)))
        tensor = state.reshape([batch] + [2] * n_wires)
        axes = [w + 1 for w in gate.wires]
        tensor = np.moveaxis(tensor, axes, range(1, len(axes) + 1))
        shape = tensor.shape
        tensor = np.einsum("bij,bjk->bik", mat, tensor.reshape(batch, mat.shape[-1], -1)).reshape(shape)
        state = np.moveaxis(tensor, range(1, len(axes) + 1), axes).reshape(batch, -1)
    return state


@pytest.mark.parametrize("seed, dtype", [(0, kcomplex128), (1, kcomplex128), (2, kcomplex64), (3, kcomplex64)])
def test_replay_of_records_reproduces_the_state_exactly(seed, dtype):
    n, batch = 4, 3
    rng = np.random.default_rng(seed)
    circuit = random_circuit(rng, n, batch)
    qm = vqc.QEngine(n, dtype=dtype)
    qm.reset_states(batch)
    qm.set_save_op_history_flag(True)
    run(circuit, qm)
    tol = 1e-12 if dtype == kcomplex128 else 2e-5
    np.testing.assert_allclose(qm.states.to_numpy().reshape(batch, -1), numpy_reference(circuit, n, batch),
                               atol=tol)

    assert [r["name"] for r in qm.op_history] == [g.name for g, _ in circuit]
    slots = [i for r in qm.op_history for i in r["param_index"]]
    assert slots == list(range(qm.total_params))
    assert qm.train_params_indices == [i for r in qm.op_history if r["trainable"] for i in r["param_index"]]

    replay = vqc.QEngine(n, dtype=dtype)
    replay.reset_states(batch)
    replay.set_save_op_history_flag(True)
    modules, m_proc = construct_modules_from_ops(qm.op_history, {})
    assert m_proc is None and len(modules) == len(circuit)
    with vqc.not_just_define_op(), vqc.not_save_op_history():
        for m in modules:
            m(q_machine=replay)
    np.testing.assert_array_equal(replay.states.to_numpy(), qm.states.to_numpy())
    assert replay.op_history == [] and replay.total_params == 0


# ---- measurement and reorder records ---------------------------------------------------------


class FakeMeasurement:
    def __init__(self, **keywords):
        self.keywords = keywords


def test_measure_records_rebuild_the_last_measurement():
    qm = vqc.QEngine(2)
    save_measure_record(qm, "probability", wires=1)
    assert qm.op_history == []  # the machine does not record
    qm.set_just_defined(True)
    parsed = {"wires": [[0]], "observables": [["Z"]], "coefficient": [1.0]}
    save_measure_record(qm, "measureall", obs=parsed)
    vqc.RX(wires=0)(params=angle(0.2), q_machine=qm)
    save_measure_record(qm, "samples", wires=[0, 1], hyper_parameters={"shots": 5})
    assert [r["kind"] for r in qm.op_history] == ["measure", "op", "measure"]
    assert list(qm.op_history[0]) == ["kind", "name", "obs", "wires", "hyper_parameters"]

    registry = {"measureall": FakeMeasurement, "samples": FakeMeasurement}
    modules, m_proc = construct_modules_from_ops(qm.op_history, TABLE, registry)
    assert [type(m) for m in modules] == [vqc.RX]
    assert m_proc.keywords == {"wires": [0, 1], "shots": 5}
    again, other = construct_modules_from_ops(qm.op_history[:2], TABLE, registry)
    assert other.keywords == {"obs": parsed} and again[0] is not modules[0]
    assert construct_modules_from_ops(qm.op_history, TABLE)[1] is None


def test_reorder_records_become_reorder_steps(monkeypatch):
    package = types.ModuleType("pytorvane.distributed.qubits_reorder")
    package.QubitReorderOp = lambda record: ("reorder", record["order"])
    monkeypatch.setitem(sys.modules, "pytorvane.distributed.qubits_reorder", package)
    history = [{"kind": "reorder", "order": [1, 0]},
               {"kind": "obs", "name": "pauliz", "wires": [0], "params": None, "use_dagger": False,
                "hyper_parameters": None, "dtype": kcomplex64}]
    assert construct_modules_from_ops(history, TABLE) == ([("reorder", [1, 0])], None)


def test_gates_without_a_table_key_are_rebuilt_from_the_runtime():
    qm = vqc.QEngine(2)
    qm.set_save_op_history_flag(True)
    matrix = np.array([[0, 1], [1j, 0]])
    Unitary(wires=[1], matrix=matrix, use_dagger=True)(q_machine=qm)
    vqc.CRX(wires=[1, 0])(params=angle(0.3), q_machine=qm)
    unitary, crx = op_history_to_list(qm.op_history, {})
    assert type(unitary) is Unitary and type(crx) is vqc.CRX
    np.testing.assert_allclose(unitary.matrix.to_numpy(), matrix.conj().T)
    for cls in (vqc.CH, vqc.CRot):
        cls(has_params=cls.num_params > 0, wires=[0, 1])(q_machine=qm)
        assert type(op_history_to_list(qm.op_history[-1:], TABLE)[0]) is cls


# ---- VeltorIR ----------------------------------------------------------------------------------


def parse_veltorir(text):
    """The gate list of a VeltorIR text: (name, wires, angles, dagger, control values) per gate."""
    lines = text.splitlines()
    assert lines[:2] == [f"QINIT {lines[0].split()[1]}", f"CREG {lines[0].split()[1]}"]
    gates, dagger, i = [], False, 2
    names = {"H": "hadamard", "X": "paulix", "Y": "pauliy", "Z": "pauliz", "I": "i"}
    while i < len(lines):
        line = lines[i]
        if line in ("DAGGER", "ENDDAGGER"):
            dagger = line == "DAGGER"
        elif line.startswith("CONTROL "):
            controls = [int(q) for q in re.findall(r"q\[(\d+)\]", line)]
            target = int(re.fullmatch(r"X q\[(\d+)\]", lines[i + 1]).group(1))
            assert lines[i + 2] == "ENDCONTROL"
            values = [1] * len(controls)
            while gates and gates[-1][0] == "paulix" and gates[-1][1][0] in controls and not gates[-1][4]:
                values[controls.index(gates.pop()[1][0])] = 0
            gates.append(("multicontrolledx", controls + [target], None, dagger, values))
            flips = [c for c, v in zip(controls, values) if not v]
            i += 3 + len(flips)  # the same flips follow the block
            continue
        else:
            match = re.fullmatch(r"(\w+) ((?:q\[\d+\],?)+)(?:,\((.*)\))?", line)
            wires = [int(q) for q in re.findall(r"q\[(\d+)\]", match.group(2))]
            angles = None if match.group(3) is None else [float(a) for a in match.group(3).split(",")]
            gates.append((names.get(match.group(1), match.group(1).lower()), wires, angles, dagger, None))
        i += 1
    return gates


def test_veltorir_text_parses_back_to_the_gate_list():
    n, batch = 4, 2
    circuit = [g for g in random_circuit(np.random.default_rng(7), n, batch, 40, dense=False)]
    qm = vqc.QEngine(n, save_ir=True)
    qm.reset_states(batch)
    qm.set_just_defined(True)  # captured without running
    run(circuit, qm)
    assert len(qm.veltorir_str_list) == batch
    for row, text in enumerate(qm.veltorir_str_list):
        parsed = parse_veltorir(text)
        assert len(parsed) == len(circuit)
        for (gate, params), (name, wires, angles, dagger, values) in zip(circuit, parsed):
            assert (name, wires, dagger) == (gate.name, gate.wires, gate.use_dagger)
            if gate.name == "multicontrolledx":
                assert values == gate.hyper_parameters["control_values"]
            source = gate.params if params is None else params
            if source is None:
                assert angles is None
            else:
                rows = source.to_numpy()
                np.testing.assert_allclose(angles, rows[row if rows.shape[0] > 1 else 0], rtol=0, atol=1e-12)
    qm.reset_states(3)
    assert qm.veltorir_str_list == ["QINIT 4\nCREG 4\n"] * 3
    assert vqc.QEngine(2).veltorir_str_list == []


# ---- batching ----------------------------------------------------------------------------------


def test_shared_and_per_row_parameters_and_a_batch_mismatch():
    qm = vqc.QEngine(1, dtype=kcomplex128)
    qm.reset_states(3)
    qm.set_save_op_history_flag(True)
    rows = QTensor(np.array([[0.1], [0.2], [0.3]]))
    vqc.RY(wires=0)(params=rows, q_machine=qm)
    vqc.RY(wires=0)(params=0.5, q_machine=qm)
    expected = np.stack([[np.cos((a + 0.5) / 2), np.sin((a + 0.5) / 2)] for a in (0.1, 0.2, 0.3)])
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)
    shared = next(r for r in qm.params_dict.values() if r["value"] is not rows)
    assert shared["value"].shape == [3, 1] and shared["input_or_w"] == "input"
    before = qm.states
    with pytest.raises(ValueError, match="reset_states"):
        vqc.RY(wires=0)(params=QTensor(np.zeros((2, 1))), q_machine=qm)
    assert qm.states is before and len(qm.op_history) == 2


def test_custom_communicator():
    qm = vqc.QEngine(1)
    assert qm.get_custom_comm() is None
    comm = object()
    qm.set_custom_comm(comm)
    assert qm.get_custom_comm() is comm


def test_runtime_exports():
    from pytorvane.qnn.vqc.common import qgateop, utils
    from pytorvane.qnn.vqc.sv.native import qengine, qweave

    assert {"AbstractQEngine", "QEngine", "get_just_return_ops", "not_just_define_op", "not_save_op_history",
            "return_op_list"} <= set(qengine.__all__)
    assert qgateop.QEngine is qengine.QEngine is qweave.QEngine is vqc.QEngine
    assert vqc.operation_derivative is qgateop.operation_derivative
    assert qweave.op_history_to_list is utils.op_history_to_list is vqc.op_history_to_list


def test_the_machine_base_imports_no_flavour():
    # A new machine subclasses the base without the native flavour or the native backend's
    # internals coming along: the modules under common/ import neither, at load or late.
    import ast
    import pathlib

    import pytorvane

    root = pathlib.Path(pytorvane.__file__).parent / "qnn" / "vqc" / "common"
    offending = []
    for path in root.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.module:
                names = [node.module]
            elif isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            else:
                continue
            offending += [f"{path.name}: {name}" for name in names
                          if name.startswith(("pytorvane.qnn.vqc.sv", "pytorvane.native."))]
    assert offending == []


def test_the_runtime_imports_no_package_built_on_it():
    # The qubit-reorder package and the tensor-network flavour import common/; its measurements
    # import them inside the function that goes their road, or the two would load in a circle.
    import ast
    import pathlib
    import re

    import pytorvane

    def load_time_imports(node):
        # What runs when the module loads: everything but the bodies of functions.
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.ImportFrom) and child.module:
                yield child.module
            elif isinstance(child, ast.Import):
                yield from (alias.name for alias in child.names)
            elif not isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                yield from load_time_imports(child)

    root = pathlib.Path(pytorvane.__file__).parent / "qnn" / "vqc" / "common"
    imported = {(path.name, module) for path in root.rglob("*.py")
                for module in load_time_imports(ast.parse(path.read_text()))}
    upward = ("pytorvane.distributed", "pytorvane.qnn.vqc.tn")
    assert sorted((name, module) for name, module in imported if module.startswith(upward)) == []
    # The call-time imports are import statements, which readers and tools see; no module named by a string.
    named_by_string = [path.name for path in root.rglob("*.py")
                       if re.search(r"\b(late_import|import_module|__import__)\(", path.read_text())]
    assert named_by_string == []

