"""Pauli operators: parsing tolerance, merging, arithmetic, the Hamiltonian
form and expectations against dense references."""

import numpy as np
import pytest

import pybelmora as bm
import pybelmora3.core as bm3
from pybelmora3.hamiltonian import Hamiltonian, PauliOperator
from sdk_ref import pauli_matrix


@pytest.mark.parametrize("text,term", [
    ("Z0 Z1", {0: "Z", 1: "Z"}), ("Z1 Z0", {0: "Z", 1: "Z"}), ("z0 x1", {0: "Z", 1: "X"}),
    ("  Y2   X0 ", {0: "X", 2: "Y"}), ("Z0 X1 ", {0: "Z", 1: "X"}), ("X0I1", {0: "X"}), ("I3", {}),
    ("", {}), ("y12", {12: "Y"}),
])
def test_parsing_tolerance(text, term):
    for cls in (bm.PauliOperator, PauliOperator):
        assert cls({text: 1.5}).toHamiltonian(0) == [(term, 1.5)]


@pytest.mark.parametrize("text", ["Q0", "Z", "Z0 +", "0Z", "Z-1", "Z0,Z1", "ZZ01"])
def test_unparsable_text_names_itself(text):
    with pytest.raises(ValueError, match=repr(text).replace("+", r"\+").replace("(", r"\(")):
        PauliOperator({text: 1.0})


def test_merging_arithmetic_and_insertion_order():
    a = bm.PauliOperator({"Z1 Z0": 0.5, "X2": 1.0})
    a += bm.PauliOperator({"Z0 Z1": 0.25})
    a -= bm.PauliOperator({"": 2.0})
    assert a.toHamiltonian(1) == [({0: "Z", 1: "Z"}, 0.75), ({2: "X"}, 1.0), ({}, -2.0)]
    b = bm.PauliOperator(0.5) - bm.PauliOperator("Z0 Z1", 0.5) * 3
    assert b.toHamiltonian(0) == [({}, 0.5), ({0: "Z", 1: "Z"}, -1.5)]
    assert (2 * b).toHamiltonian(0) == [({}, 1.0), ({0: "Z", 1: "Z"}, -3.0)]
    assert bm.PauliOperator().toHamiltonian(0) == []
    assert PauliOperator({"X0": 1 + 0j, "Y1": np.float32(0.5)}).toHamiltonian(0) == [({0: "X"}, 1.0), ({1: "Y"}, 0.5)]
    with pytest.raises(ValueError):
        PauliOperator({"X0": 1j}).toHamiltonian(0)
    with pytest.raises(TypeError):
        PauliOperator({"X0": "1"})
    with pytest.raises(TypeError):
        PauliOperator(["X0"])
    Hamiltonian(PauliOperator({"Z0": 1.0}))


def test_expectations_against_dense_references():
    rng = np.random.default_rng(8)
    n = 4
    prog = bm3.QProg()
    for q in range(n):
        prog << bm3.RY(q, rng.uniform(0, 3)) << bm3.RZ(q, rng.uniform(0, 3))
    prog << bm3.CNOT(0, 1) << bm3.CNOT(2, 3) << bm3.CZ(1, 2)
    m = bm3.CPUQVM()
    m.run(prog)
    psi = m.result().get_state_vector()
    terms = {"Z0 Z1": 0.7, "X2 Y3": -1.3, "Y0 X1 Z2 X3": 0.4, "": 0.25, "X1": 2.0}
    op = PauliOperator(terms)
    want = sum(c * np.vdot(psi, pauli_matrix(t, n) @ psi).real for t, c in op.toHamiltonian(0))
    assert bm3.expval_pauli_operator(prog, op) == pytest.approx(want, abs=1e-12)
    assert m.expval_pauli_operator(prog, op, shots=10, noise_model=bm3.NoiseModel()) == pytest.approx(want, abs=1e-12)
