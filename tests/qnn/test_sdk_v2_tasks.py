"""Task utilities of the SDK v2: options, batched submission, query and
polling, observable programs, folding of results and qubit remapping."""

import re

import numpy as np
import pytest

from pytorvane.qnn import bm_utils as bu
from pytorvane.qnn.bm_utils import BM_VANTRY_UTILS

from ._sdk2_ref import exact_expectation, sdk_program
from tests.helpers import cloud_emulator

pb = pytest.importorskip("pybelmora")

SIGMA = 4 / np.sqrt(1000)  # four standard deviations of a +-1 mean from 1000 shots


@pytest.fixture
def machine():
    m = pb.CPUQVM()
    m.init_qvm()
    m.qAlloc_many(3)
    m.cAlloc_many(3)
    return m


@pytest.fixture
def emulator(tmp_path):
    """The cloud emulator on a free loopback port: (url, accepted token)."""
    with cloud_emulator(tmp_path) as (url, token, proc):
        yield url, token


def x_prog(m, q=0):
    prog = pb.QProg()
    prog << pb.X(m.get_allocate_qubits()[q]) << pb.Measure(m.get_allocate_qubits()[q], m.get_allocate_cbits()[q])
    return prog


# ---- options -------------------------------------------------------------------------------------


def test_defaults_and_option_tables():
    u = BM_VANTRY_UTILS()
    assert (u.shots, u.timeout, u.default_task_group_size, u._cached_qprogs, u.hacky_measure_nums) == (
        1000, 1, 200, {}, -1)
    assert u.test_vantry_fake is False and u.print_query_info is False and u.sub_circuits_split_size == 1
    assert BM_VANTRY_UTILS(500).shots == 500
    before = dict(vars(u))
    u.update_submit_json({"default": 1, "timeout": 9, "is_optimization": False, "sub_circuits_split_size": 3})
    u.update_query_json({"test_vantry_fake": True, "is_optimization": False})
    assert vars(u) == before
    u.update_submit_json({"test_vantry_fake": True, "chip_id": None, "default_task_group_size": 7})
    assert u.get_test_vantry_fake() is True and u.chip_id is None and u.default_task_group_size == 7
    assert u.timeout == 1
    u.update_query_json({"timeout": 0.5, "other": 1})
    assert u.timeout == 0.5
    u.set_test_vantry_fake(1)
    assert u.get_test_vantry_fake() == 1
    u.set_hacky_measure_nums(4)
    assert u.get_hacky_measure_nums() == 4
    with pytest.raises(AttributeError):
        u.update_query_json(None)


# ---- submission ----------------------------------------------------------------------------------


@pytest.mark.parametrize("text, count", [
    ("MEASURE q[0],c[0]\nMEASURE q[1],c[1]", 2),
    ("MEASURE q[0]\nmeasure q[1],c[1]", 0),
    ("QINIT 2\nCREG 1\nH q[0]\nMEASURE q[1],c[0]\n", 1),
])
def test_measure_number_from_ir(text, count):
    assert bu.get_measure_number_from_ir(text) == count


@pytest.mark.parametrize("n, size, groups", [(201, 200, [200, 1]), (200, 200, [200]), (5, 2, [2, 2, 1]),
                                             (0, 200, [0])])
def test_groups_and_cache(machine, n, size, groups):
    u = BM_VANTRY_UTILS()
    u.default_task_group_size = size
    progs = [x_prog(machine) for _ in range(n)]
    ids, coffs, offsets = u.submit_task_cpuqvm(machine, progs)
    assert (coffs, offsets) == ([], [])
    assert [int(i.split("_")[1]) for i in ids] == groups
    assert all(re.fullmatch(r"[0-9a-f-]{36}_\d+", i) for i in ids)
    flat = [p for i in ids for p in u._cached_qprogs[i]["qprogs"]]
    assert all(a is b for a, b in zip(flat, progs)) and len(flat) == n
    assert all(c == 1 for i in ids for c in u._cached_qprogs[i]["measure_numbers"])
    results = u.query_by_taskid_cpuqvm(machine, ids)
    assert results == [{"1": 1.0}] * n and u._cached_qprogs == {}


def test_single_program_and_distinct_ids(machine):
    u = BM_VANTRY_UTILS()
    prog = x_prog(machine)
    ids1 = u.submit_task_cpuqvm(machine, prog)[0]
    ids2 = u.submit_task_cpuqvm(machine, [prog])[0]
    assert len(ids1) == len(ids2) == 1 and ids1 != ids2 and len(u._cached_qprogs) == 2


@pytest.mark.parametrize("road", ["submit_task_cpuqvm", "submit_task_asyn_batched_vantry"])
@pytest.mark.parametrize("bad", ["last", "tuple", "string"])
def test_bad_programs_cache_nothing(machine, road, bad):
    u = BM_VANTRY_UTILS()
    u.test_vantry_fake = True
    circuits = {"last": [x_prog(machine), "QINIT 1"], "tuple": (x_prog(machine),), "string": "QINIT 1"}[bad]
    with pytest.raises(ValueError, match=r"^Input is not a valid \[Qprog\]\.$"):
        getattr(u, road)(machine, circuits)
    assert u._cached_qprogs == {}


def test_empty_observable_list_and_group_size_below_one(machine):
    u = BM_VANTRY_UTILS()
    with pytest.raises(ValueError, match="^not use empty pauli_str_dict, use pauli_str_dict= None$"):
        u.submit_task_cpuqvm(machine, [x_prog(machine)], 1000, [])
    u.default_task_group_size = 0
    with pytest.raises(ValueError, match="default_task_group_size"):
        u.submit_task_asyn_batched_vantry(machine, [x_prog(machine)])
    assert u._cached_qprogs == {}


@pytest.mark.parametrize("fake", [False, 1, "yes"])
def test_cloud_road_refuses_real_hardware(machine, capsys, fake):
    u = BM_VANTRY_UTILS()
    u.test_vantry_fake, u.print_ir, u.print_query_info = fake, True, True
    with pytest.raises(RuntimeError, match="^pybelmora2 not supports real chip now.$"):
        u.submit_task_asyn_batched_vantry(machine, [x_prog(machine)])
    out = capsys.readouterr().out
    assert out.startswith("submit a batched circuits len: 1\nQINIT") and "MEASURE q[0],c[0]" in out
    assert u._cached_qprogs == {}


def test_fake_cloud_prints_per_group_and_runs_on_fresh_machines(machine, capsys):
    u = BM_VANTRY_UTILS()
    u.update_submit_json({"test_vantry_fake": True, "default_task_group_size": 2})
    u.update_query_json({"print_query_info": True})
    ids = u.submit_task_asyn_batched_vantry(machine, [x_prog(machine, q % 2) for q in range(5)])[0]
    assert capsys.readouterr().out.count("submit a batched circuits len: ") == 3
    results = u.query_by_taskid_sync_batched_vantry(None, ids)  # the machine is never touched
    assert results == [{"1": 1.0}, {"1": 1.0}, {"1": 1.0}, {"1": 1.0}, {"1": 1.0}]
    out = capsys.readouterr().out
    assert out.startswith("enter Torvane query_by_taskid_sync_batched_vantry\n")
    assert out.count("vantry query simulation result: {'1': 1.0}") == 5 and out.count("vantry query result: ") == 3
    with pytest.raises(KeyError):
        u.query_by_taskid_sync_batched_vantry(None, ids[:1])
    assert u.query_by_taskid_sync_batched_vantry(None, []) == []


def test_gen_fake_result_is_counts_over_1000(machine):
    np.random.seed(3)
    prog = pb.QProg()
    q, c = machine.get_allocate_qubits(), machine.get_allocate_cbits()
    prog << pb.H(q[0]) << pb.Measure(q[0], c[0])
    found = bu.gen_fake_result(machine, prog, q, c, 1)
    assert set(found) == {"0", "1"} and abs(sum(found.values()) - 1) < 1e-12
    assert all(abs(v * 1000 - round(v * 1000)) < 1e-9 for v in found.values())
    assert abs(found["0"] - 0.5) < SIGMA / 2


# ---- polling the cloud machine --------------------------------------------------------------------


def test_polling_pending_finished_and_failed(emulator, capsys):
    url, token = emulator
    cloud = pb.Vantry()
    cloud.set_vantry_url(url)
    cloud.init_qvm(token, True)
    good = "QINIT 1\nCREG 1\nX q[0]\nMEASURE q[0],c[0]\n"
    u = BM_VANTRY_UTILS()
    u.update_query_json({"timeout": 0, "print_query_info": True})
    first = cloud.submit_batch_task([good, good, good], 100, pending_polls=2)
    second = cloud.submit_batch_task([good, good], 100)
    results = u.query_by_taskid_sync_batched_vantry(cloud, [first, second])
    assert results == [{"1": 1.0}] * 5
    out = capsys.readouterr().out
    # the emulator runs tasks on its worker thread: a loaded machine may add polls, never remove them
    polls = out.count("vantry query state: ")
    assert polls >= 4 and out.count("vantry query timeout: 0s.") == polls
    assert out.count("vantry query result: ") == 2

    broken = cloud.submit_batch_task(["QINIT 1\nCREG 1\nNOSUCHGATE q[0]\n"], 100)
    with pytest.raises(RuntimeError, match=f"{broken}.*FAILED"):
        u.query_by_taskid_sync_batched_vantry(cloud, [broken])


# ---- observable programs ----------------------------------------------------------------------------


def test_observable_programs(machine):
    u = BM_VANTRY_UTILS()
    user = pb.QProg()
    progs, coffs, offsets = u.insert_circuits_with_obs(machine, [user], 1000, {"Z0": 1.0})
    assert (coffs, offsets) == ([1.0], [[0]])
    assert pb.convert_qprog_to_veltorir(progs[0], machine).endswith("MEASURE q[0],c[0]\n")
    text = pb.convert_qprog_to_veltorir(u.insert_circuits_with_obs(machine, [user], 1000, {"X1": 2.0})[0][0],
                                        machine)
    assert text.endswith("H q[1]\nMEASURE q[1],c[1]\n")
    text = pb.convert_qprog_to_veltorir(u.insert_circuits_with_obs(machine, [user], 1000, {"Y0": 1.0})[0][0],
                                        machine)
    assert re.search(r"RX q\[0\],\(1\.570796326794896\d*\)\nMEASURE q\[0\],c\[0\]\n$", text)
    a, b = pb.QProg(), pb.QProg()
    progs, coffs, offsets = u.insert_circuits_with_obs(machine, [a, b], 1000, [{"Z0": 1.0}, {"X1": 2.0}])
    assert (len(progs), coffs, offsets) == (4, [1.0, 2.0, 1.0, 2.0], [[0], [1], [2], [3]])
    progs, coffs, offsets = u.insert_circuits_with_obs(machine, [a], 1000, [{"": 3.0}, {"Z0 Z1": 1.0, "X2": 0.5}])
    assert (len(progs), coffs, offsets) == (2, [1.0, 0.5], [[], [0, 1]])
    assert user.is_empty()  # user programs are inserted, never changed


def test_split_mode_expansion_and_errors(machine):
    u = BM_VANTRY_UTILS()
    a, b = pb.QProg(), pb.QProg()
    obs = [[{"Z0": 1.0}, {"Z0": 0.5}], [{"X1": 1.0}, {"Y1": 0.5}]]
    progs, coffs, offsets = u.insert_circuits_with_obs(machine, [a, b], 1000, obs, 2)
    assert (coffs, offsets) == ([1.0, 1.0, 0.5, 0.5], [[0], [1], [2], [3]])
    assert "H q[1]" in pb.convert_qprog_to_veltorir(progs[1], machine)
    assert "RX q[1]" in pb.convert_qprog_to_veltorir(progs[2], machine)
    with pytest.raises(ValueError, match="^not same coeff for sub_spilt_size >1$"):
        u.insert_circuits_with_obs(machine, [a], 1000, [[{"Z0": 1.0}], [{"X1": 0.5}]], 2)
    with pytest.raises(AssertionError, match="not support pauli sum for sub_spilt_size >1"):
        u.insert_circuits_with_obs(machine, [a], 1000, [[{"Z0": 1.0, "Z1": 1.0}], [{"X1": 1.0}]], 2)
    with pytest.raises(AssertionError, match=r"len\(hamiltonian\) == sub_spilt_size"):
        u.insert_circuits_with_obs(machine, [a], 1000, [[{"Z0": 1.0}]] * 3, 2)
    u.sub_circuits_split_size = 2
    assert u.reorg_hami([[1, 2, 3], [4, 5, 6]]) == [[1, 4], [2, 5], [3, 6]]
    with pytest.raises(ValueError, match=r"^Not valid pauli_str_dict ,use \[sub_circuits_split_size,num_of_exp$"):
        u.reorg_hami([1, 2])
    u.sub_circuits_split_size = 1
    obj = [[1]]
    assert u.reorg_hami(obj) is obj


def test_small_observable_helpers():
    assert bu._get_measure_num({"0110": 1.0}) == 4 and bu._get_measure_num({}) == -100
    assert bu.add_empty_pauli_coeff([({0: "Z"}, 1.0)]) == 0
    assert bu.add_empty_pauli_coeff([({}, 0.5), ({1: "X"}, 2.0), ({}, 0.25)]) == 0.75
    assert bu._check_empty_pauli([({}, 1.0)], 1) is None
    with pytest.raises(ValueError, match="^not support empty pauli operator for sub_circuits_split_size > 1$"):
        bu._check_empty_pauli([({}, 1.0)], 2)


# ---- folding ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("number, parity", [(0, 0), (3, 0), (5, 0), (1, 1), (2, 1), (7, 1), (-1, 1)])
def test_parity_check(number, parity):
    assert bu.parity_check(number) == parity


@pytest.mark.parametrize("outputs, offsets, coffs, obs, expected", [
    ([{"0": 0.7, "1": 0.3}], [[0]], [1.0], {"Z0": 1.0}, [0.4]),
    ([{"00": 0.5, "11": 0.5}], [[0]], [2.0], {"Z0 Z1": 2.0, "": 0.5}, [2.5]),
    ([{"01": 1.0, "1": 5.0}], [[0]], [1.0], {"Z0 Z1": 1.0}, [-1.0]),
    ([{"0": 1.0}], [[], [0]], [1.0], {"Z0": 1.0, "": 0.25}, [0.25, 1.25]),
    ([], [], [], {"Z0": 1.0}, []),
])
def test_expectation_fold(outputs, offsets, coffs, obs, expected):
    assert np.allclose(bu.calc_exp_asyn_batched(outputs, offsets, coffs, obs), expected)


def test_expectation_fold_rejects_split_size():
    with pytest.raises(RuntimeError, match="^not supported!$"):
        bu.calc_exp_asyn_batched([{"0": 1.0}], [[0]], [1.0], {"Z0": 1.0}, 2)


def test_split_fold():
    assert bu.calc_split_circuits_exp_asyn_batched([{"10": 1.0}], [[0]], [1.0], [[{"Z0": 1.0}, {"Z1": 1.0}]],
                                                   2) == [[1.0, -1.0]]
    # G = 2 groups, S = 2, two rows: row b = [slot 0 of b, slot 0 of 2+b, slot 1 of b, slot 1 of 2+b]
    outputs = [{"00": 1.0}, {"01": 1.0}, {"10": 1.0}, {"11": 1.0}]
    groups = [[{"Z0": 1.0}, {"Z1": 1.0}], [{"Z0": 1.0}, {"Z1": 1.0}]]
    got = bu.calc_split_circuits_exp_asyn_batched(outputs, [[0], [1], [2], [3]], [1.0, 1.0, 2.0, 2.0], groups, 2)
    # record r: (Z0, Z1) read from outcome r; qubit 1 is the leftmost character
    rec = [[1, 1], [-1, 1], [1, -1], [-1, -1]]
    scale = [1, 1, 2, 2]
    expect = [[rec[b][0] * scale[b], rec[2 + b][0] * scale[2 + b], rec[b][1] * scale[b],
               rec[2 + b][1] * scale[2 + b]] for b in range(2)]
    assert got == expect
    with pytest.raises(ValueError, match=r" can not have same index of pauli\.$"):
        bu.calc_split_circuits_exp_asyn_batched([{"1": 1.0}], [[0]], [1.0], [[{"Z0": 1.0}, {"X0": 1.0}]], 2)


def test_probability_helpers():
    assert bu._parse_dict_fun({"01": 0.25, "11": 0.75}, 2) == [0, 0.25, 0, 0.75]
    assert bu._parse_dict_fun({"0": 0.5}, 0) == [0.5] and bu._parse_dict_fun({}, 0) == [0]
    assert bu.calc_qreadout_asyn_batched([{"1": 1.0}]) == [[0, 1.0]]
    assert bu.calc_qreadout_asyn_batched([{"01": 1.0}, {}]) == [[0, 1.0, 0, 0], [0, 0, 0, 0]]
    for outputs, width in [([{"0": 0.6, "1": 0.4}, {"10": 1.0}], -100), ([{"01": 1.0}], 3)]:
        with pytest.raises(ValueError, match="^not same measure qubits number.$"):
            bu.calc_qreadout_asyn_batched(outputs, width)
    with pytest.raises(TypeError):
        bu.calc_qreadout_asyn_batched([{}])
    assert bu.reverse_output_idx({"01": 0.25, "11": 0.75}, 2, True) == [0, 0, 0.25, 0.75]
    assert bu.reverse_output_idx({"00": 1, "01": 2, "10": 3, "11": 4}, 2) == [1, 3, 2, 4]
    with pytest.raises(KeyError):
        bu.reverse_output_idx({"01": 0.25}, 2)
    assert bu.hex_to_binary({"0x3": 10, "0x0": 5}, 3) == {"011": 10, "000": 5}
    assert bu.hex_to_binary({"1f": 2}, 3) == {"11111": 2}
    with pytest.raises(ValueError):
        bu.hex_to_binary({"zz": 1}, 2)


def test_observable_road_against_exact_state(machine):
    """Programs with observables run on the local road fold to the exact expectation."""
    np.random.seed(11)
    u = BM_VANTRY_UTILS()
    q = machine.get_allocate_qubits()
    rows = [[0.3, 1.1, -0.4], [2.0, -0.7, 0.9]]
    circuits = [[("RY", 0, a, ()), ("RX", 1, b, ()), ("CNOT", 1, None, (0,)), ("RY", 2, c, (1,))]
                for a, b, c in rows]
    obs = [{"Z0": 1.0, "X1 Z2": 0.5, "": 0.25}, {"Y1": -1.0, "Z0 Z1 Z2": 0.75}]
    ids, coffs, offsets = u.submit_task_cpuqvm(machine, [sdk_program(c, q) for c in circuits], 1000, obs)
    output = u.query_by_taskid_cpuqvm(machine, ids)
    for i, o in enumerate(obs):
        got = bu.calc_exp_asyn_batched(output, offsets[i::2], coffs, o)
        want = [exact_expectation(c, 3, o) for c in circuits]
        assert np.allclose(got, want, atol=SIGMA * 1.25)


# ---- remapping -------------------------------------------------------------------------------------------

TEXT = "QINIT 2\nCREG 2\nH q[0]\nCNOT q[0],q[1]\nMEASURE q[1],c[0]"


@pytest.mark.parametrize("text, mapping, expected", [
    (TEXT, {0: 3, 1: 0}, "QINIT 4\nCREG 2\nH q[3]\nCNOT q[3],q[0]\nMEASURE q[0],c[0]"),
    (TEXT, {0: 1, 1: 0}, "QINIT 2\nCREG 2\nH q[1]\nCNOT q[1],q[0]\nMEASURE q[0],c[0]"),
    ("QINIT 3\nCNOT q[1],q[2]", {1: 2, 2: 3}, "QINIT 4\nCNOT q[2],q[3]"),
    ("QINIT 12\nH q[10]\nX q[11]\nMEASURE q[1],c[1]", {1: 0}, "QINIT 12\nH q[10]\nX q[11]\nMEASURE q[0],c[1]"),
    ("QINIT 6\nH q[0]\nX q[5]", {0: 3}, "QINIT 6\nH q[3]\nX q[5]"),  # q[5] stays inside the program
    ("QINIT 1\nH q[0]", {7: 2}, "QINIT 3\nH q[0]"),
    ("QINIT 2\nH q[1]", {}, "QINIT 2\nH q[1]"),
    ("H q[0]", {0: 1}, "H q[1]"),
    ("QINIT 1\nH q[0]\nQINIT 1", {0: 1}, "QINIT 2\nH q[1]\nQINIT 2"),
])
def test_remapping(text, mapping, expected):
    assert bu.remapping(text, mapping) == expected


@pytest.mark.parametrize("mapping, error, message", [
    ({0: -1}, TypeError, "^All keys and values in mapping must be non-negative integers.$"),
    ({0: 1.5}, TypeError, "^All keys and values in mapping must be non-negative integers.$"),
    ({"0": 1}, TypeError, "^All keys and values in mapping must be non-negative integers.$"),
    ({0: None}, TypeError, "^All keys and values in mapping must be non-negative integers.$"),
    ({0: 5, 1: 5}, ValueError, "^A physical qubit is assigned more than once.$"),
    ({0: 5, 1: 5, 2: -1}, TypeError, "non-negative"),
    (None, TypeError, "mapping"),
])
def test_remapping_rejects(mapping, error, message):
    with pytest.raises(error, match=message):
        bu.remapping(TEXT, mapping)


def test_remapping_rejects_dict_subclass():
    from collections import OrderedDict

    with pytest.raises(TypeError, match="mapping"):
        bu.remapping(TEXT, OrderedDict({0: 1}))
