"""The qubit-reorder package and ``shard_vqc`` keep offering the names their
callers and tests reach there, and a name replaced there reaches the code."""

import pytest

import pytorvane.distributed.qubits_reorder as qr
from pytorvane.distributed.qubits_reorder import shard_vqc as sv

OFFERED = [
    (qr, ["gen_local_qm_and_op_history", "update_local_states_with_qr", "replay_tiles_from_tape", "QubitReorderOp",
          "DistQnLayerAdjoint", "measure_full_for_qr", "probability_for_qr", "hermitian_expval_for_qr",
          "_tape_entries", "_held_alike_in_every_layout", "_product_start", "ProductStart", "SampleSplit",
          "_sample_split", "_split_reorder", "forward_tiles", "shard_wire_map", "tile_handoff", "MachineTape"]),
    (sv, ["DistQnLayerAdjoint", "find_dist_qengine", "adjoint_diff_calc", "update_all_qubit_obs_bras",
          "measure_full_for_qr", "probability_for_qr", "hermitian_expval_for_qr", "dist_single_paulisum_exp",
          "_local_state_envolve_with_obs", "check_if_need_qr", "_qadjoint_dist_common_fw",
          "_apply_measure_obs_dummy", "_measured_bras", "_dot_product_real", "_sweep_orders", "_Layout",
          "_tape_sweep_plan", "_tape_sweep_segments", "_planned_sweep", "_sweep_tape", "_sweep_product_stretch",
          "_split_bras", "_reduced_bras", "_recorded_gates", "_RecordedGate", "_machine_comm", "_refusing_autograd",
          "_paulisum_exp", "forward_tiles", "_core"]),
]


@pytest.mark.parametrize("module, name", [(module, name) for module, names in OFFERED for name in names])
def test_the_names_stay_offered_where_they_were(module, name):
    assert hasattr(module, name)


def test_a_tiling_replaced_on_shard_vqc_reaches_the_sweep_plan(monkeypatch):
    # No tiling: the plan falls back to the recorded order, however the forward tiled.
    asked = []
    monkeypatch.setattr(sv, "forward_tiles", lambda *a: asked.append(a) or [])
    plan = sv._planned_sweep.__wrapped__((0, 1), (0, 1), ((0,), (1,)), 3, 2, (0, 1, 2))
    assert asked and plan[1] is False
