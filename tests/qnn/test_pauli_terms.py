"""The one Pauli-term module: the dictionary parser that every reader shares
(the measurements, and the tensor-network recorder that also takes H), and
the one-call plan of a Pauli sum."""

import pytest

from pytorvane.qnn.vqc.common._pauli import maybe_parse_obs, parse_observable_dict, pauli_sums_plan
from pytorvane.qnn.vqc.tn.common.utils import _parse_letters


@pytest.mark.parametrize("parse", [
    lambda obs: maybe_parse_obs(obs, 3),
    lambda obs: _parse_letters(obs, 3),
], ids=["measurements", "tensor-network"])
@pytest.mark.parametrize("obs, text", [
    ({"Z0 X0": 1.0}, "names wire 0 twice"),
    ({"Q1": 1.0}, "is not a Pauli letter"),
    ({"Z3": 1.0}, "acts on wire 3 of a 3-wire machine"),
    ({"": 1.0}, "has no factor"),
    ({"Z0": "1"}, "must be a real number"),
])
def test_every_reader_refuses_the_same_terms(parse, obs, text):
    with pytest.raises(ValueError, match=text):
        parse(obs)


def test_the_tensor_network_reader_also_takes_h():
    assert _parse_letters({"h0 Z2": 2}, 3) == {"wires": [[0, 2]], "observables": [["H", "Z"]], "coefficient": [2.0]}
    with pytest.raises(ValueError, match="is not a Pauli letter"):
        parse_observable_dict({"H0": 1.0}, 3)


def test_plan_of_a_pauli_sum():
    plan = pauli_sums_plan([{"Z0 x1": 0.5, "Y2": -1}, {"X0": 2.0}], 3)
    assert plan == ([["Z", "X"], ["Y"], ["X"]], [[0, 1], [2], [0]], [0.5, -1.0, 2.0], [0, 0, 1], 2)
    # Terms the single call cannot take send the whole sum term by term.
    for obs in ({"Z0": 0.0, "X1": 1.0}, {"I0 I1": 1.0}, [{"Z0": 1.0}, {"I2": 3.0}]):
        assert pauli_sums_plan(obs, 3) is None
