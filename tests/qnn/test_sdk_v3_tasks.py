"""SDK-v3 task utilities: qubit-wise commuting measurement groups, the
in-process and emulated cloud roads and the grouped expectation fold."""


import numpy as np
import pytest

from pytorvane.qnn import bm_utils as v2
from pytorvane.qnn.bm3 import bm_utils as bu

from ._sdk2_ref import exact_expectation
from tests.helpers import cloud_emulator

pytest.importorskip("pybelmora3")

SIGMA = 4 / np.sqrt(1000)
OPS = [("RY", 0, 0.7, ()), ("RX", 1, 1.1, ()), ("CNOT", 1, None, (0,)), ("RY", 2, -0.4, (1,))]
TEXT = "QINIT 3\nCREG 0\nRY q[0],(0.7)\nRX q[1],(1.1)\nCNOT q[0],q[1]\nCONTROL q[1]\nRY q[2],(-0.4)\nENDCONTROL\n"
OBS = [{"Z0": 1.0, "Z0 Z1": 0.5, "": 0.25}, {"X1": 2.0, "Y0 X1": -1.0, "Z2": 0.3}]


@pytest.fixture
def emulator(tmp_path):
    """The cloud emulator on a free loopback port: (url, accepted token)."""
    with cloud_emulator(tmp_path) as (url, token, proc):
        yield url, token


def fake_utils(**submit):
    u = bu.BM_VANTRY_UTILS(1000)
    u.update_submit_json({"test_vantry_fake": True, **submit})
    u.update_query_json({"timeout": 0})
    return u


def test_groups_commute_and_fold_matches_exact():
    np.random.seed(1)
    u = fake_utils(default_task_group_size=3)
    ids, coffs, offsets = u.submit_task_asyn_batched_vantry(None, [TEXT, TEXT], 1000, OBS)
    groups = u._qwc_group_infos
    assert len(groups) == 2 and len(ids) == 2 and offsets == [[0, 1], [2, 3]] and len(u.raw_irs) == 4
    for group in groups:  # every term of a group agrees with the group's basis on its qubits
        for i, qubits, coeff in group["terms"]:
            assert all(q in group["basis"] for q in qubits)
    assert u._qwc_identity_map == {0: 0.25, 1: 0}
    output = u.query_by_taskid_sync_batched_vantry(None, ids)
    values = bu.calc_exp_asyn_batched_qwc(output, offsets, groups, u._qwc_identity_map, 2)
    want = [exact_expectation(OPS, 3, o) for o in OBS]
    assert np.allclose(values, want * 2, atol=2 * SIGMA)


def test_grouped_fold_equals_ungrouped_fold_on_same_results():
    """Each term read from its group's outcomes folds like the ungrouped v2 fold of its own marginal."""
    rng = np.random.default_rng(3)
    obs = [{"Z0 Z2": 0.7, "Z1": -0.2, "": 0.1}]
    groups, identity = bu._qwc_groups(obs)
    assert len(groups) == 1
    probs = rng.dirichlet(np.ones(8))
    result = {format(k, "03b"): p for k, p in enumerate(probs)}  # keys: c2 c1 c0 = q2 q1 q0
    grouped = bu.calc_exp_asyn_batched_qwc([result], [[0]], groups, identity, 1)
    marginal_02 = {}
    marginal_1 = {}
    for key, p in result.items():
        marginal_02[key[0] + key[2]] = marginal_02.get(key[0] + key[2], 0) + p
        marginal_1[key[1]] = marginal_1.get(key[1], 0) + p
    ungrouped = v2.calc_exp_asyn_batched([marginal_02, marginal_1], [[0, 1]], [0.7, -0.2], obs[0])
    assert np.allclose(grouped, ungrouped)


def test_qwc_fold_drops_rows_beyond_n():
    groups, identity = bu._qwc_groups([{"Z0": 1.0}, {"Z0": -1.0}])
    assert bu.calc_exp_asyn_batched_qwc([{"0": 1.0}], [[0]], groups, identity, 1) == [1.0]


def test_programs_local_machine_and_bad_input():
    from pybelmora3 import core

    np.random.seed(2)
    prog = core.QProg()
    prog << core.RY(0, 0.7) << core.RX(1, 1.1) << core.CNOT(0, 1) << core.RY(2, -0.4).control([1])
    u = bu.BM_VANTRY_UTILS(1000)
    u.update_query_json({"timeout": 0})
    ids, _, offsets = u.submit_task_asyn_batched_vantry(core.CPUQVM(), prog, 1000, OBS[1])
    out = u.query_by_taskid_sync_batched_vantry(core.CPUQVM(), ids)
    got = bu.calc_exp_asyn_batched_qwc(out, offsets, u._qwc_group_infos, u._qwc_identity_map, 1)
    assert abs(got[0] - exact_expectation(OPS, 3, OBS[1])) < 2 * SIGMA
    with pytest.raises(ValueError, match=r"^Input is not a valid \[Qprog\]\.$"):
        u.submit_task_asyn_batched_vantry(core.CPUQVM(), [prog, 3], 1000, None)
    with pytest.raises(ValueError, match="^not use empty pauli_str_dict, use pauli_str_dict= None$"):
        u.submit_task_asyn_batched_vantry(core.CPUQVM(), [prog], 1000, [])
    u.default_task_group_size = 0
    with pytest.raises(ValueError, match="default_task_group_size"):
        u.submit_task_asyn_batched_vantry(core.CPUQVM(), [prog], 1000, None)


def test_cloud_batch_api_polls_and_reports_failures(emulator):
    from pybelmora3 import vantry

    url, token = emulator
    service = vantry.VantryService(token, url)
    u = bu.BM_VANTRY_UTILS(1000)
    u.update_query_json({"timeout": 0})
    np.random.seed(0)
    value = bu.get_expectation_realchip(service, None, TEXT, OBS[0], None, 1000, None, vantry.VantryOptions())
    assert abs(value - exact_expectation(OPS, 3, OBS[0])) < 2 * SIGMA
    ids, _, _ = u.submit_task_asyn_batched_vantry(service, ["QINIT 1\nCREG 1\nX q[0]\nMEASURE q[0],c[0]\n"], 100)
    assert u.query_by_taskid_sync_batched_vantry(service, ids) == [{"1": 1.0}]
    broken = service.submit_batch(["QINIT 1\nCREG 1\nNOSUCHGATE q[0]\n"], 100)
    pending = service.submit_batch(["QINIT 1\nCREG 1\nMEASURE q[0],c[0]\n"], 100, pending_polls=2)
    assert u.query_by_taskid_sync_batched_vantry(service, [pending]) == [{"0": 1.0}]
    with pytest.raises(RuntimeError, match=f"{broken} ended FAILED"):
        u.query_by_taskid_sync_batched_vantry(service, [broken])


def test_options_and_placeholders():
    from pytorvane.qnn import bm3

    u = bu.BM_VANTRY_UTILS(10)
    u.update_submit_json({"test_vantry_fake": True, "timeout": 5})
    u.update_query_json({"timeout": 2, "print_ir": True})
    assert (u.test_vantry_fake, u.timeout, u.print_ir, u.raw_irs, u.shots) == (True, 2, False, [], 10)
    assert {"AngleEmbeddingCircuit", "StronglyEntanglingTemplate"} <= set(bm3.__all__)
