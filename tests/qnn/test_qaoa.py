"""MaxCut QAOA: the Hamiltonian and its energy table against brute force, the
circuits against a numpy state-vector reference, the layer-by-layer driver,
the interpolation and the .xls export."""

import itertools
import subprocess
import sys

import numpy as np
import pybelmora as bm
import pytest
import xlrd
from networkx import random_regular_graph

from pytorvane.qnn.qaoa import qaoa
from pytorvane.qnn.qaoa.qaoa import INTERP, QAOA, Hamiltonian_MaxCut, pauli_zoperator_to_circuit, write_excel_xls


def brute_force_cut_energies(n, edges, weights):
    """Minus the weight of the cut of every basis state (qubit q = bit q)."""
    out = []
    for i in range(2 ** n):
        bits = [(i >> q) & 1 for q in range(n)]
        out.append(-sum(w for (a, b), w in zip(edges, weights) if bits[a] != bits[b]))
    return np.array(out, dtype=float)


def reference_state(n, energies, params):
    """The QAOA state by numpy: |+>^n, then per layer exp(-i gamma E) and
    exp(+i beta X) on every qubit (index bit q is qubit q)."""
    p = len(params) // 2
    state = np.full(2 ** n, 2 ** (-n / 2), dtype=complex)
    for beta, gamma in zip(params[:p], params[p:2 * p]):
        state = state * np.exp(-1j * gamma * energies)
        mixer = np.array([[np.cos(beta), 1j * np.sin(beta)], [1j * np.sin(beta), np.cos(beta)]])
        t = state.reshape([2] * n)  # axis 0 is the highest qubit
        for q in range(n):
            t = np.moveaxis(np.tensordot(mixer, t, axes=([1], [n - 1 - q])), 0, n - 1 - q)
        state = t.reshape(-1)
    return state


def run_circuit(n, build):
    machine = bm.CPUQVM()
    machine.initQVM()
    qubits = machine.qAlloc_many(n)
    circuit = bm.QWeave()
    circuit << bm.hadamard_circuit(qubits) << build(qubits)
    machine.directly_run(circuit)
    return np.asarray(machine.get_qstate())


def same_up_to_phase(a, b, atol=1e-10):
    k = np.argmax(np.abs(b))
    return np.allclose(a, b * (a[k] / b[k]), atol=atol)


GRAPHS = {
    "one edge": (2, [(0, 1)], [1.0]),
    "weight 2": (2, [(0, 1)], [2.0]),
    "negative weight": (3, [(1, 0), (1, 2)], [-1.5, 2.0]),
    "repeated edge": (3, [(0, 1), (1, 0), (1, 2)], [1.0, 0.5, 2.0]),
    "3-regular, 6 nodes": (6, list(random_regular_graph(3, 6, seed=4).edges), list(np.linspace(0.5, 2, 9))),
}


@pytest.mark.parametrize("graph", GRAPHS)
def test_the_energy_table_is_minus_the_cut(graph, capsys):
    n, edges, weights = GRAPHS[graph]
    solver = QAOA(n, Hamiltonian_MaxCut(edge_list=edges, j_list=weights))
    expected = brute_force_cut_energies(n, edges, weights)
    np.testing.assert_allclose(solver.exp_list, expected, atol=1e-12)
    assert solver.min_v == pytest.approx(expected.min())
    assert solver.min_id_list == [i for i in range(2 ** n) if np.isclose(expected[i], expected.min())]
    np.testing.assert_allclose(solver.gap_list, np.unique(np.round(expected, 12))[:2], atol=1e-12)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(" ")[0] for line in lines] == ["min", "number", "gap_list"]


def test_one_edge_gives_the_table_0_m1_m1_0():
    solver = QAOA(2, Hamiltonian_MaxCut(edge_list=[(0, 1)], j_list=[1]))
    assert solver.exp_list == [0, -1, -1, 0]
    assert (solver.min_v, solver.min_id_list, solver.gap_list) == (-1, [1, 2], [-1, 0])
    assert (solver.iter, solver.iter_exp) == (0, [])


@pytest.mark.parametrize("hamiltonian, ids", [
    (lambda: bm.PauliOperator(-1.5), [0, 1, 2, 3]),
    (lambda: bm.PauliOperator(10000), [0, 1, 2, 3]),  # the old sentinel value
    (lambda: bm.PauliOperator(20000) - bm.PauliOperator("Z0 Z1", 1), [0, 3]),  # above the sentinel
])
def test_every_ground_state_is_listed_whatever_its_energy(hamiltonian, ids):
    solver = QAOA(2, hamiltonian())
    assert solver.min_id_list == ids
    assert len(solver.gap_list) == (1 if len(ids) == 4 else 2)


def test_a_ground_energy_of_zero_is_refused_at_construction():
    with pytest.raises(ValueError, match="ground-state energy is not 0"):
        QAOA(3, Hamiltonian_MaxCut(edge_list=[], j_list=[]))


def test_an_empty_edge_list_gives_the_zero_operator():
    assert Hamiltonian_MaxCut(edge_list=[], j_list=[]).toHamiltonian(1) == bm.PauliOperator(0).toHamiltonian(1)


@pytest.mark.parametrize("terms, angle", [
    ([({1: "Z"}, 0.7)], 0.9),
    ([({0: "Z", 1: "Z"}, -0.4)], 1.3),
    ([({0: "Z", 1: "Z", 2: "Z"}, 0.25), ({}, 5.0), ({2: "Z", 0: "Z"}, 1.1)], 0.6),
])
def test_a_z_operator_circuit_is_its_exponential(terms, angle):
    n = 3
    diagonal = np.zeros(2 ** n)
    for i in range(2 ** n):
        diagonal[i] = sum(c * np.prod([(-1) ** ((i >> q) & 1) for q in term]) for term, c in terms)
    expected = np.exp(-1j * angle * diagonal) * 2 ** (-n / 2)
    state = run_circuit(n, lambda q: pauli_zoperator_to_circuit(terms, q, angle))
    assert same_up_to_phase(state, expected)


def test_the_default_angle_is_pi_and_a_constant_makes_no_gate():
    terms = [({0: "Z"}, 0.3)]
    state = run_circuit(1, lambda q: pauli_zoperator_to_circuit(terms, q))
    assert same_up_to_phase(state, np.exp(-1j * np.pi * 0.3 * np.array([1, -1])) / np.sqrt(2))
    machine = bm.CPUQVM()
    machine.initQVM()
    circuit = pauli_zoperator_to_circuit([({}, 2.0)], machine.qAlloc_many(1))
    machine.directly_run(circuit)
    np.testing.assert_allclose(np.asarray(machine.get_qstate()), [1, 0])


@pytest.mark.parametrize("params", [[0.3, 1.1], [0.2, 0.5, 0.9, -0.4], [0.1, 0.7, 0.3, 1.2, 0.4, 0.6], []])
def test_expectation_and_state_equal_the_numpy_reference(params):
    n, edges, weights = GRAPHS["3-regular, 6 nodes"]
    solver = QAOA(n, Hamiltonian_MaxCut(edge_list=edges, j_list=weights))
    energies = np.asarray(solver.exp_list)
    reference = reference_state(n, energies, params)
    energy = solver.expectation(params)
    assert energy == pytest.approx(float(np.abs(reference) ** 2 @ energies), abs=1e-10)
    assert solver.iter_exp == [energy]
    if not params:
        assert energy == pytest.approx(energies.mean(), abs=1e-12)
    optimal = float(np.sum(np.abs(reference[solver.min_id_list]) ** 2))
    assert solver.possibility_of_opt(params) == pytest.approx(optimal, abs=1e-10)
    assert len(solver.iter_exp) == 1


def test_an_odd_angle_count_never_reads_the_last_gamma():
    n, edges, weights = GRAPHS["repeated edge"]
    solver = QAOA(n, Hamiltonian_MaxCut(edge_list=edges, j_list=weights))
    assert solver.expectation([0.3, 0.8, 9.9]) == pytest.approx(solver.expectation([0.3, 0.8]), abs=1e-12)


@pytest.mark.parametrize("beta, gamma, expected", [
    ([0.1], [0.2], [0.1, 0.1, 0.2, 0.2]),
    ([1.0, 2.0], [3.0, 5.0], [1.0, 1.5, 2.0, 3.0, 4.0, 5.0]),
    ([3.0, 6.0, 9.0], [0.0, 3.0, 6.0], [3.0, 3.0 / 3 + 2 * 6.0 / 3, 2 * 6.0 / 3 + 9.0 / 3, 9.0,
                                        0.0, 0.0 / 3 + 2 * 3.0 / 3, 2 * 3.0 / 3 + 6.0 / 3, 6.0]),
    ([1.0], [2.0, 7.0], [1.0, 1.0, 2.0, 7.0]),
])
def test_interp(beta, gamma, expected):
    np.testing.assert_allclose(INTERP(beta, gamma), expected, atol=1e-15)


def test_xls_columns_are_the_inner_lists(tmp_path, capsys):
    path = tmp_path / "table.xls"
    write_excel_xls(str(path), "exp_r_poss_iter", [[1, 2, 3], [4.5, "five"]])
    sheet = xlrd.open_workbook(str(path)).sheet_by_name("exp_r_poss_iter")
    assert (sheet.nrows, sheet.ncols) == (3, 2)
    assert sheet.col_values(0) == [1, 2, 3] and sheet.col_values(1) == [4.5, "five", ""]
    assert capsys.readouterr().out.splitlines() == [
        "value =  [[1, 2, 3], [4.5, 'five']]", f"Excel data successfully written to {path}"]
    empty = tmp_path / "empty.xls"
    write_excel_xls(str(empty), "s", [])
    assert xlrd.open_workbook(str(empty)).sheet_by_name("s").nrows == 0


@pytest.mark.parametrize("sheet, value", [("x" * 32, [[1]]), ("s", [[0]] * 257), ("s", [list(range(65537))])])
def test_the_writers_errors_pass_through_and_nothing_is_saved(tmp_path, sheet, value):
    path = tmp_path / "bad.xls"
    with pytest.raises(Exception) as info:
        write_excel_xls(str(path), sheet, value)
    assert type(info.value).__module__.startswith(("xlwt", "builtins"))
    assert not path.exists()


class Recording:
    """Wraps the module's optimiser call and INTERP, recording their starts."""

    def __init__(self, monkeypatch):
        self.starts, self.interp = [], []
        real_minimize, real_interp = qaoa.minimize, qaoa.INTERP

        def minimize(fun, x0, **kwargs):
            self.starts.append((list(x0), list(kwargs["bounds"]), kwargs["options"]))
            return real_minimize(fun, x0, **kwargs)

        def interp(beta, gamma):
            self.interp.append((list(beta), list(gamma)))
            return real_interp(beta, gamma)

        monkeypatch.setattr(qaoa, "minimize", minimize)
        monkeypatch.setattr(qaoa, "INTERP", interp)


def ring_solver():
    np.random.seed(1)
    return QAOA(4, Hamiltonian_MaxCut(edge_list=[(0, 1), (1, 2), (2, 3), (3, 0)], j_list=[1, 1, 1, 1]))


def test_run_with_two_and_three_layers(monkeypatch, capsys):
    solver = ring_solver()
    seen = Recording(monkeypatch)
    info, params_info, exp_list = solver.run(layer=3, N_random=2, period_gamma=0.5 * np.pi)
    assert exp_list is solver.exp_list and info.shape == (4, 3)
    # 2 trials at layers 1 and 2, then one from the interpolated layer-2 best
    assert len(seen.starts) == 5 and len(seen.interp) == 1
    assert all(options == {"eps": 0.001} for *_, options in seen.starts)
    for x0, bounds, _ in seen.starts[:4]:
        p = len(x0) // 2
        assert bounds == [(0, 0.25 * np.pi)] * p + [(0, 0.5 * np.pi)] * p
        assert all(0 <= b < 0.25 * np.pi for b in x0[:p]) and all(0 <= g < 0.5 * np.pi for g in x0[p:])
    x0, bounds, _ = seen.starts[4]
    assert len(x0) == 6 and bounds == [(0, 0.25 * np.pi)] * 3 + [(0, np.pi)] * 3
    assert x0 == pytest.approx(INTERP(*seen.interp[0]))
    assert [len(p) for p in params_info] == [2, 4, 6]
    # each layer's best energy is that of its angles, and rows 1 to 3 follow from it
    for p, params in enumerate(params_info):
        assert info[0, p] == pytest.approx(solver.expectation(params), abs=1e-12)
        solver.iter_exp.pop()
    np.testing.assert_allclose(info[1], 1 - info[0] / solver.min_v)
    assert info[3, 2] == len(solver.iter_exp) and info[3, 0] < info[3, 1] < info[3, 2]
    assert info[0, 1] <= info[0, 0] < 0 and solver.min_v <= info[0, 2]
    assert 0 < info[2, 0] <= 1
    assert solver.iter > 0 and "Iteration : " in capsys.readouterr().out

    seen.starts.clear()
    before = len(solver.iter_exp)
    info2, params_info2, _ = solver.run(layer=2, N_random=1, options={"maxiter": 3})
    assert len(seen.starts) == 2 and seen.starts[0][2] == {"maxiter": 3}
    assert info2[3, 1] == len(solver.iter_exp) > before  # the counts go on across runs


def test_a_layer_2_that_does_not_improve_raises(capsys):
    solver = ring_solver()
    with pytest.raises(RuntimeError, match="Layer 2 result not better than layer 1"):
        solver.run(layer=3, N_random=0)
    assert len(solver.iter_exp) == 1  # only the starting evaluation


def test_layer_1_trials_that_only_tie_the_start_still_seed_layer_2(monkeypatch, capsys):
    # Every trial starts at zero angles, where the energy is flat: no layer-1 trial beats the
    # start, and layer 2 must still get layer 1's angles (it used to get none and fail in scipy).
    monkeypatch.setattr(np.random, "uniform", lambda low, high, size: np.zeros(size))
    solver = ring_solver()
    with pytest.raises(RuntimeError, match="Layer 2 result not better than layer 1"):
        solver.run(layer=2, N_random=2)


@pytest.mark.parametrize("layer", [None, 0, 1, 2.5, True])
def test_run_refuses_fewer_than_two_layers_before_anything_runs(layer, capsys):
    solver = ring_solver()
    capsys.readouterr()
    with pytest.raises(ValueError, match="layer"):
        solver.run(layer=layer, N_random=1)
    assert solver.iter_exp == [] and capsys.readouterr().out == ""


def test_the_demonstration_runs(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "pytorvane.qnn.qaoa.qaoa"], capture_output=True, text=True,
                          timeout=900, cwd=tmp_path, env=_env_with_repo())
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("edge: ") and "layer:  10   n_random:  0" in proc.stdout
    assert list(tmp_path.iterdir()) == []


def _env_with_repo():
    import os

    import pytorvane

    root = os.path.dirname(os.path.dirname(pytorvane.__file__))
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
