"""Task layer between the batched hybrid layers and the quantum programming SDK v2.

``BM_VANTRY_UTILS`` holds the submit and query options of one layer and a
program cache: a batch of SDK programs is cut into groups, each cached under a
task id with the measurement count of every program, and the query runs the
cached programs on a local simulator (the cloud road does this only in
fake-cloud mode; real hardware is refused) or polls the cloud machine for
tasks it issued. Module functions build the measurement programs of Pauli
observables and fold result dictionaries into expectations and probabilities.

The SDK (``pybelmora``) is imported by each operation that needs it, never at load.
"""

import re
import time
import uuid
from collections import OrderedDict  # noqa: F401
from copy import deepcopy  # noqa: F401
from itertools import chain  # noqa: F401
from typing import Dict  # noqa: F401
from unittest.mock import MagicMock as current_veltorqc_chip_type

import numpy as np

__all__ = [
    "BM_VANTRY_UTILS", "get_measure_number_from_qprog", "get_measure_number_from_ir", "gen_fake_result",
    "get_cir_and_coffs_with_hami_obs", "get_one_expectation_component_prog", "pauli_str_dict_to_paulioperator",
    "add_empty_pauli_coeff", "calc_exp_asyn_batched", "calc_split_circuits_exp_asyn_batched", "parity_check",
    "calc_qreadout_asyn_batched", "reverse_output_idx", "hex_to_binary", "remapping",
]

# Fixed shot count of the local runs of cached programs.
_FAKE_SHOTS = 1000

_SUBMIT_KEYS = ("chip_id", "is_amend", "is_mapping", "default_task_group_size", "test_vantry_fake", "print_ir",
                "server_ip_address")
_QUERY_KEYS = ("timeout", "print_query_info", "sub_circuits_split_size")

_MEASURE_LINE = re.compile(r"^.*?MEASURE.*?,c\[?\d*?\]?.*?$")


class _TaskOptions:
    """Submit and query options shared by the batched layers of both SDK generations."""

    def __init__(self, shots=1000):
        self.chip_id = current_veltorqc_chip_type
        self.is_amend = True
        self.is_mapping = True
        self.is_optimization = True
        self.default_task_group_size = 200
        self.test_vantry_fake = False
        self.timeout = 1
        self.print_query_info = False
        self.print_ir = False
        self.sub_circuits_split_size = 1
        self.server_ip_address = ""
        self.hacky_measure_nums = -1
        self.shots = shots

    def update_submit_json(self, submit_json):
        keys = submit_json.keys()
        for key in _SUBMIT_KEYS:
            if key in keys:
                setattr(self, key, submit_json[key])

    def update_query_json(self, query_json):
        keys = query_json.keys()
        for key in _QUERY_KEYS:
            if key in keys:
                setattr(self, key, query_json[key])


class BM_VANTRY_UTILS(_TaskOptions):
    """Options and program cache of one batched layer's SDK tasks."""

    def __init__(self, shots=1000):
        super().__init__(shots)
        self._cached_qprogs = {}

    def get_hacky_measure_nums(self):
        return self.hacky_measure_nums

    def set_hacky_measure_nums(self, hacky_measure_nums):
        self.hacky_measure_nums = hacky_measure_nums

    def set_test_vantry_fake(self, value):
        self.test_vantry_fake = value

    def get_test_vantry_fake(self):
        return self.test_vantry_fake

    def reorg_hami(self, pauli_str_dict):
        """The split-mode observable list [S][G] transposed to [G][S]; the argument itself otherwise."""
        if self.sub_circuits_split_size > 1:
            assert isinstance(pauli_str_dict, list), \
                " isinstance(pauli_str_dict,list) when self.sub_circuits_split_size > 1"
            try:
                return [list(group) for group in zip(*pauli_str_dict)]
            except Exception:
                raise ValueError("Not valid pauli_str_dict ,use [sub_circuits_split_size,num_of_exp") from None
        return pauli_str_dict

    # ---- submission ----
    def _check_group_size(self):
        size = self.default_task_group_size
        # A size below 1 would split every group again without end.
        if size < 1:
            raise ValueError(f"default_task_group_size should be at least 1, got {size!r}")

    def _split_groups(self, circuits):
        size = self.default_task_group_size
        return [circuits[i:i + size] for i in range(0, len(circuits), size)]

    def _cache_group(self, machine, circuits):
        counts = [get_measure_number_from_qprog(prog, machine) for prog in circuits]
        taskid = str(uuid.uuid4()) + "_" + str(len(circuits))
        self._cached_qprogs[taskid] = {"measure_numbers": counts, "qprogs": list(circuits)}
        return taskid

    def _print_irs(self, machine, circuits):
        if self.print_ir:
            import pybelmora

            for prog in circuits:
                print(pybelmora.convert_qprog_to_veltorir(prog, machine))

    def _submit_task_asyn_batched_vantry_group(self, machine, circuits, shots=1000):
        import pybelmora  # noqa: F401

        if len(circuits) > self.default_task_group_size:
            return [self._submit_task_asyn_batched_vantry_group(machine, group, shots)
                    for group in self._split_groups(circuits)]
        if self.print_query_info is True:
            print("submit a batched circuits len: " + str(len(circuits)))
        self._print_irs(machine, circuits)
        if self.test_vantry_fake is not True:
            raise RuntimeError("pybelmora2 not supports real chip now.")
        return self._cache_group(machine, circuits)

    def _submit_task_cpuqvm_group(self, machine, circuits, shots=1000):
        import pybelmora  # noqa: F401

        if len(circuits) > self.default_task_group_size:
            return [self._submit_task_cpuqvm_group(machine, group, shots) for group in self._split_groups(circuits)]
        self._print_irs(machine, circuits)
        return self._cache_group(machine, circuits)

    def insert_circuits_with_obs(self, machine, circuits, shots=1000, hamiltonian=None, sub_spilt_size=1):
        """Measurement programs of every (user program, observable) pair:
        (programs, their coefficients, the program indexes of each pair)."""
        new_qprogs, new_coffs, new_qcir_offsets = [], [], []
        true_qubits = [machine.allocate_qubit_through_phy_address(i)
                       for i in range(len(machine.get_allocate_qubits()))]

        def _sss_func(machine, circuits, shots, hamiltonian, new_qprogs, true_qubits, new_coffs, new_qcir_offset,
                      new_qcir_offsets):
            for prog in circuits:
                assert len(machine.get_allocate_qubits()) > 0, " len(machine.get_allocate_qubits()) = 0 not valid"
                assert len(machine.get_allocate_cbits()) > 0, " len(machine.get_allocate_cbits()) = 0 not valid"
                observables = hamiltonian if isinstance(hamiltonian, list) else [hamiltonian]
                for obs in observables:
                    progs, coffs = get_cir_and_coffs_with_hami_obs(prog, true_qubits, machine.get_allocate_cbits(),
                                                                   obs)
                    new_qprogs.extend(progs)
                    new_coffs.extend(coffs)
                    new_qcir_offsets.append(list(range(new_qcir_offset, new_qcir_offset + len(coffs))))
                    new_qcir_offset += len(coffs)
            return new_qcir_offset

        offset = 0
        if sub_spilt_size == 1:
            _sss_func(machine, circuits, shots, hamiltonian, new_qprogs, true_qubits, new_coffs, offset,
                      new_qcir_offsets)
        else:
            assert len(hamiltonian) == sub_spilt_size, "len(hamiltonian) == sub_spilt_size"
            assert all(isinstance(h, list) for h in hamiltonian)
            assert all(len(h) > 0 for h in hamiltonian)
            for i in range(len(hamiltonian[0])):
                subs = [hamiltonian[k][i] for k in range(sub_spilt_size)]
                key, coeff = "", None
                for sub in subs:
                    assert isinstance(sub, dict)
                    assert len(sub) == 1, "not support pauli sum for sub_spilt_size >1"
                    (k, v), = sub.items()
                    key += k + " "
                    if coeff is not None and coeff != v:
                        raise ValueError("not same coeff for sub_spilt_size >1")
                    coeff = v
                offset = _sss_func(machine, circuits, shots, {key: coeff}, new_qprogs, true_qubits, new_coffs,
                                   offset, new_qcir_offsets)
        return new_qprogs, new_coffs, new_qcir_offsets

    def _submit(self, group_submitter, machine, circuits, shots, pauli_str_dict):
        import pybelmora

        self._check_group_size()
        if pauli_str_dict is None:
            qprogs, coffs, qcir_offset = circuits, [], []
        else:
            if isinstance(pauli_str_dict, list) and len(pauli_str_dict) == 0:
                raise ValueError("not use empty pauli_str_dict, use pauli_str_dict= None")
            qprogs, coffs, qcir_offset = self.insert_circuits_with_obs(machine, circuits, shots, pauli_str_dict,
                                                                       self.sub_circuits_split_size)[:3]
        if isinstance(qprogs, list):
            for prog in qprogs:
                if not isinstance(prog, pybelmora.QProg):
                    raise ValueError("Input is not a valid [Qprog].")
            taskids = group_submitter(machine, qprogs, shots)
        elif isinstance(qprogs, pybelmora.QProg):
            taskids = group_submitter(machine, [qprogs], shots)
        else:
            raise ValueError("Input is not a valid [Qprog].")
        if not isinstance(taskids, list):
            taskids = [taskids]
        return taskids, coffs, qcir_offset

    def submit_task_cpuqvm(self, machine, circuits, shots=1000, pauli_str_dict=None):
        """Cache a batch for runs on the local simulator ``machine``: (task ids, coefficients, circuit offsets)."""
        return self._submit(self._submit_task_cpuqvm_group, machine, circuits, shots, pauli_str_dict)

    def submit_task_asyn_batched_vantry(self, machine, circuits, shots=1000, pauli_str_dict=None):
        """The cloud road: in fake-cloud mode the batch is cached for local runs; otherwise refused."""
        return self._submit(self._submit_task_asyn_batched_vantry_group, machine, circuits, shots, pauli_str_dict)

    # ---- query ----
    def query_by_taskid_sync_batched_vantry(self, machine, taskids):
        """One result dictionary per submitted program, in submission order."""
        import pybelmora

        finished = pybelmora.Vantry.TaskStatus.FINISHED.value
        waiting = (pybelmora.Vantry.TaskStatus.WAITING.value, pybelmora.Vantry.TaskStatus.COMPUTING.value)
        printing = self.print_query_info is True
        results = []
        if printing:
            print("enter Torvane query_by_taskid_sync_batched_vantry")
        for taskid in taskids:
            while True:
                if self.test_vantry_fake is True:
                    state = finished
                    n = int(taskid.split("_")[1])
                    entry = self._cached_qprogs.pop(taskid)
                    measure_numbers, qprogs = entry["measure_numbers"], entry["qprogs"]
                    group = []
                    for i in range(n):
                        m = pybelmora.CPUQVM()
                        m.init_qvm()
                        q = m.qAlloc_many(measure_numbers[i])
                        c = m.cAlloc_many(measure_numbers[i])
                        found = gen_fake_result(m, qprogs[i], q, c, measure_numbers[i])
                        m.finalize()
                        group.append(found)
                        if printing:
                            print("vantry query simulation result: " + str(found))
                else:
                    state, group, _ = machine.query_batch_task_state_result(taskid)
                    if printing:
                        print("vantry query state: " + str(state))
                        print("vantry query timeout: " + str(self.timeout) + "s.")
                    time.sleep(self.timeout)
                if state == finished:
                    if printing:
                        print("vantry query result: " + str(group))
                    results.extend(group)
                    break
                # A task that failed or was cancelled never finishes: report it
                # instead of polling for ever.
                if state not in waiting:
                    name = _state_name(pybelmora, state)
                    raise RuntimeError(f"cloud task {taskid} ended {name}")
        if printing:
            print("exit Torvane query_by_taskid_sync_batched_vantry")
        return results

    def query_by_taskid_cpuqvm(self, machine, taskids):
        """Run the cached programs of each id on the local simulator ``machine``."""
        results = []
        for taskid in taskids:
            n = int(taskid.split("_")[1])
            entry = self._cached_qprogs.pop(taskid)
            measure_numbers, qprogs = entry["measure_numbers"], entry["qprogs"]
            results.extend(gen_fake_result(machine, qprogs[i], machine.get_allocate_qubits(),
                                           machine.get_allocate_cbits(), measure_numbers[i]) for i in range(n))
        return results


def _state_name(pybelmora, state):
    try:
        return pybelmora.Vantry.TaskStatus(state).name
    except ValueError:
        return str(state)


# ---- measurement counts ---------------------------------------------------------------------------


def get_measure_number_from_qprog(qprog, m):
    """Number of measurements into classical bits of the program ``qprog``."""
    import pybelmora

    return get_measure_number_from_ir(pybelmora.convert_qprog_to_veltorir(qprog, m))


def get_measure_number_from_ir(str_ir):
    """Number of lines of the VeltorIR text that measure into a classical bit."""
    return sum(1 for line in str_ir.split("\n") if _MEASURE_LINE.match(line))


def gen_fake_result(machine, prog, q, c, all_len):
    """Outcome probabilities of ``prog`` from a local run of 1000 shots."""
    counts = machine.run_with_configuration(prog, _FAKE_SHOTS)
    return {key: value / _FAKE_SHOTS for key, value in counts.items()}


# ---- observable measurement programs --------------------------------------------------------------


def get_cir_and_coffs_with_hami_obs(program, qubit_list, clists, pauli_str_dict):
    """get_cir_and_coffs_with_hami_obs, will omit non pauli"""
    import pybelmora

    progs, coffs = [], []
    for term, coeff in pauli_str_dict_to_paulioperator(pauli_str_dict).toHamiltonian(0):
        if term == {}:
            continue
        prog = pybelmora.QProg()
        prog.insert(program)
        qubits, cbits = [], []
        for k, letter in term.items():
            if letter == "X":
                prog.insert(pybelmora.H(qubit_list[k]))
            elif letter == "Y":
                prog.insert(pybelmora.RX(qubit_list[k], np.pi / 2))
            elif letter != "Z":
                continue
            qubits.append(qubit_list[k])
            cbits.append(clists[k])
        progs.append(get_one_expectation_component_prog(prog, qubits, cbits))
        coffs.append(coeff)
    return progs, coffs


def get_one_expectation_component_prog(program, qubit_list, clists):
    import pybelmora

    for q, c in zip(qubit_list, clists):
        program << pybelmora.Measure(q, c)
    return program


def pauli_str_dict_to_paulioperator(pauli_str_dict):
    import pybelmora

    op = pybelmora.PauliOperator()
    for key in pauli_str_dict:
        op += pybelmora.PauliOperator({key: pauli_str_dict[key]})
    return op


def add_empty_pauli_coeff(Hamiltonian):
    """The identity part of a Hamiltonian form."""
    total = 0
    for term, coeff in Hamiltonian:
        if term == {}:
            total += coeff
    return total


def _check_empty_pauli(Hamiltonian, sub_circuits_split_size):
    if sub_circuits_split_size > 1 and any(term == {} for term, _ in Hamiltonian):
        raise ValueError("not support empty pauli operator for sub_circuits_split_size > 1")


def _get_measure_num(output):
    for key in output:
        return len(key)
    return -100


# ---- expectations -------------------------------------------------------------------------------------


def parity_check(number):
    return bin(number).count("1") % 2


def _parity_signs(n):
    """+1 / -1 for every outcome index of an n-bit outcome list (even / odd number of ones)."""
    k = np.arange(1 << n, dtype=np.int64)
    ones = np.zeros_like(k)
    for bit in range(n):
        ones += (k >> bit) & 1
    return 1 - 2 * (ones & 1)


def _z_expectation(result, n):
    """Sum over outcomes of (-1)^(number of ones) times the outcome's value."""
    values = np.asarray(_parse_dict_fun(result, n), dtype=np.float64)
    return float(values @ _parity_signs(n))


def calc_exp_asyn_batched(outputs, qcir_offsets, coffs, pauli_str_dict, sub_circuits_split_size=1):
    """One expectation of the observable per entry of ``qcir_offsets``."""
    hamiltonian = pauli_str_dict_to_paulioperator(pauli_str_dict).toHamiltonian(0)
    _check_empty_pauli(hamiltonian, sub_circuits_split_size)
    if sub_circuits_split_size != 1:
        raise RuntimeError("not supported!")
    identity = add_empty_pauli_coeff(hamiltonian)
    rows = []
    for entry in qcir_offsets:
        total = 0
        for idx in entry:
            result = outputs[idx]
            total = total + _z_expectation(result, _get_measure_num(result)) * coffs[idx]
        rows.append(total + identity)
    return rows


def _calc_single_qbit_exp_in_multi_measure(idxs, result, expect_dim):
    """Expectation of the product of Z on the outcome-string positions ``idxs``."""
    exp = 0
    for i, value in enumerate(result):
        bits = "{0:b}".format(i).zfill(expect_dim)
        selected = "".join(bits[p] for p in idxs)
        if bin(int(selected, 2)).count("1") % 2:
            exp -= value
        else:
            exp += value
    return exp


def calc_split_circuits_exp_asyn_batched(outputs, qcir_offsets, coffs, pauli_str_dict, sub_circuits_split_size=1):
    """Split mode: per batch row, the value of sub-observable s of group g at s * G + g."""
    groups = len(pauli_str_dict)
    bsz = len(coffs) // groups
    records = []
    for entry in qcir_offsets:
        for idx in entry:
            result = outputs[idx]
            n = _get_measure_num(result)
            values = _parse_dict_fun(result, n)
            coeff = coffs[idx]
            group = pauli_str_dict[idx // bsz]
            qubits, slots = [], []
            for s in range(sub_circuits_split_size):
                for term, _ in pauli_str_dict_to_paulioperator(group[s]).toHamiltonian(0):
                    for q in term:
                        qubits.append(int(q))
                        slots.append(s)
            if len(set(qubits)) != len(qubits):
                raise ValueError(str(group) + " can not have same index of pauli.")
            order = sorted(qubits, reverse=True)
            record = []
            for s in range(sub_circuits_split_size):
                positions = sorted(order.index(q) for q, slot in zip(qubits, slots) if slot == s)
                record.append(coeff * _calc_single_qbit_exp_in_multi_measure(positions, values, n))
            records.append(record)
    rows = []
    for b in range(bsz):
        table = [records[g * bsz + b] for g in range(groups)]
        rows.append([value for column in zip(*table) for value in column])
    return rows


# ---- probabilities and bit order ----------------------------------------------------------------------


def _outcome_keys(mapping, width, size):
    """(index, key) of the keys of ``mapping`` that are outcome strings of
    ``width`` binary digits naming an index below ``size`` (the key's value,
    most significant digit first). Walks the keys once instead of formatting
    every possible outcome, so sparse results of many qubits stay cheap."""
    width = max(width, 1)  # the one outcome of no bits is written "0"
    for key in mapping.keys():
        if isinstance(key, str) and len(key) == width and not key.strip("01"):
            index = int(key, 2)
            if index < size:
                yield index, key


def _parse_dict_fun(input, all_len):
    """The 2^all_len values of a result dictionary by outcome index (0 where missing)."""
    out = [0] * (2 ** all_len)
    for index, key in _outcome_keys(input, all_len, len(out)):
        out[index] = input[key]
    return out


def calc_qreadout_asyn_batched(outputs, infered_measure_nums=-100):
    """Outcome lists of a batch of result dictionaries, all of one width."""
    n = infered_measure_nums
    rows = []
    for result in outputs:
        for key in result:
            if n > 0 and n != len(key):
                raise ValueError("not same measure qubits number.")
            n = len(key)
            break
        rows.append(_parse_dict_fun(result, n))
    return rows


def reverse_output_idx(origin_dict, qubits_len, padding_zero=False):
    """The outcome list with the outcome strings read right to left."""
    out = [0] * (2 ** qubits_len)
    found = 0
    for index, key in _outcome_keys(origin_dict, qubits_len, len(out)):
        out[int(key[::-1], 2)] = origin_dict[key]
        found += 1
    if found < len(out) and not padding_zero:
        for k in range(len(out)):  # the first absent outcome, in index order
            key = "{0:b}".format(k).zfill(qubits_len)
            if key not in origin_dict:
                raise KeyError(key)
    return out


def hex_to_binary(result, num_qubits):
    """The result dictionary with hexadecimal outcome keys rewritten in binary."""
    return {format(int(key, 16), "0{}b".format(num_qubits)): value for key, value in result.items()}


# ---- qubit remapping -------------------------------------------------------------------------------------

_QINIT = re.compile(r"QINIT \d+")
_QUBIT_TOKEN = re.compile(r"q\[(\d+)\]")


def remapping(circuit_str, mapping):
    """The VeltorIR text with qubit k rewritten as qubit mapping[k] and the
    QINIT count set to cover every qubit the rewritten text names."""
    if type(mapping) is not dict:
        raise TypeError(f"mapping must be a dict, got {type(mapping).__name__}")
    for key, value in mapping.items():
        for item in (key, value):
            if type(item) is not int or item < 0:
                raise TypeError("All keys and values in mapping must be non-negative integers.")
    if len(set(mapping.values())) != len(mapping):
        raise ValueError("A physical qubit is assigned more than once.")
    text = circuit_str
    largest = -1
    for key, value in mapping.items():
        largest = max(largest, value)
        text = text.replace("q[" + str(key) + "]", "q[_" + str(key) + "]")
    for key, value in mapping.items():
        text = text.replace("q[_" + str(key) + "]", "q[" + str(value) + "]")
    # Cover the unmapped qubits the text still names as well: a count from the
    # mapped values alone can leave a qubit outside the program.
    named = [int(i) for i in _QUBIT_TOKEN.findall(text)]
    width = max([largest] + named) + 1
    return _QINIT.sub("QINIT " + str(width), text)
