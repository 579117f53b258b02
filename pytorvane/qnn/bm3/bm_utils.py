"""Task utilities of the quantum programming SDK v3 (``pybelmora3``) and its cloud.

``BM_VANTRY_UTILS`` takes VeltorIR texts (or SDK-v3 programs), turns Pauli
observables into measured texts by qubit-wise commuting groups (one text per
group and input circuit, every term of a group read from the same outcomes),
submits them in groups of ``default_task_group_size`` as cloud tasks and polls
them back as outcome probabilities. ``calc_exp_asyn_batched_qwc`` folds those
probabilities into one expectation per (input circuit, observable).

With "test_vantry_fake" True, or a local SDK-v3 simulator given as the
machine, tasks run in the SDK's in-process cloud; otherwise they go through
the batch API of the ``VantryService`` given as the machine. The SDK is
imported when an operation needs it, never at load.
"""

import re
import time
import uuid  # noqa: F401
from unittest.mock import MagicMock as current_veltorqc_chip_type  # noqa: F401

import numpy as np

from ..bm_utils import (_TaskOptions, calc_exp_asyn_batched, calc_qreadout_asyn_batched,
                        calc_split_circuits_exp_asyn_batched)

__all__ = ["BM_VANTRY_UTILS", "calc_exp_asyn_batched_qwc", "calc_exp_asyn_batched",
           "calc_split_circuits_exp_asyn_batched", "calc_qreadout_asyn_batched", "get_expectation_realchip",
           "bm3_vqc_run"]

_DEFAULT_CHIP = "full_amplitude"
# The in-process cloud checks no token; it only needs a non-empty one.
_IN_PROCESS_LOGIN = "in-process"

_TERM = re.compile(r"([XYZI])\s*(\d+)")
_MEASURE_LINE = re.compile(r"^\s*MEASURE\b")
_QINIT_LINE = re.compile(r"^QINIT (\d+)$")
_CREG_LINE = re.compile(r"^CREG (\d+)$")


def _parse_term(key):
    """A Pauli string "X0 Z2" as {qubit: letter}; identity letters dropped."""
    term = {}
    for letter, q in _TERM.findall(key):
        if letter != "I":
            q = int(q)
            if q in term:
                raise ValueError(f"the Pauli string {key!r} names qubit {q} twice")
            term[q] = letter
    rest = _TERM.sub("", key).strip()
    if rest:
        raise ValueError(f"not a Pauli string: {key!r}")
    return term


def _qwc_groups(observables):
    """Greedy qubit-wise commuting groups of the terms of all observables.

    Returns (groups, identity): each group {"basis": {qubit: letter},
    "terms": [(observable index, qubits of the term, coefficient)]}, and
    identity[i] the identity coefficient of observable i."""
    groups, identity = [], {i: 0 for i in range(len(observables))}
    for i, obs in enumerate(observables):
        for key, coeff in obs.items():
            term = _parse_term(key)
            if not term:
                identity[i] += coeff
                continue
            for group in groups:
                basis = group["basis"]
                if all(basis.get(q, letter) == letter for q, letter in term.items()):
                    basis.update(term)
                    group["terms"].append((i, sorted(term), coeff))
                    break
            else:
                groups.append({"basis": dict(term), "terms": [(i, sorted(term), coeff)]})
    return groups, identity


def _measured_text(text, basis):
    """The VeltorIR text with its measurements dropped, the basis changes of
    ``basis`` and measurements of its qubits (ascending) into bits 0, 1, ..."""
    qubits = sorted(basis)
    lines = [line for line in text.split("\n") if line.strip() and not _MEASURE_LINE.match(line)]
    body = []
    n_qubits, n_cbits = 0, 0
    for line in lines:
        found = _QINIT_LINE.match(line.strip())
        if found:
            n_qubits = int(found.group(1))
            continue
        found = _CREG_LINE.match(line.strip())
        if found:
            n_cbits = int(found.group(1))
            continue
        body.append(line)
    for q in qubits:
        if basis[q] == "X":
            body.append(f"H q[{q}]")
        elif basis[q] == "Y":
            body.append(f"RX q[{q}],({np.pi / 2!r})")
    body.extend(f"MEASURE q[{q}],c[{j}]" for j, q in enumerate(qubits))
    n_qubits = max([n_qubits] + [q + 1 for q in qubits])
    n_cbits = max(n_cbits, len(qubits))
    return "\n".join([f"QINIT {n_qubits}", f"CREG {n_cbits}"] + body) + "\n"


def _measured_program(prog, basis):
    """An SDK-v3 program: ``prog``, the basis changes and the measurements of ``basis``."""
    from pybelmora3 import core

    out = core.QProg(prog)
    qubits = sorted(basis)
    for q in qubits:
        if basis[q] == "X":
            out << core.H(q)
        elif basis[q] == "Y":
            out << core.RX(q, np.pi / 2)
    for j, q in enumerate(qubits):
        out << core.measure(q, j)
    return out


class BM_VANTRY_UTILS(_TaskOptions):
    """Options and submissions of one SDK-v3 cloud layer."""

    def __init__(self, shots=1000):
        super().__init__(shots)
        self.raw_irs = []  # the texts or programs of the latest submission
        self._qwc_group_infos = None
        self._qwc_identity_map = None
        self._services = {}  # task id -> the cloud login that holds it

    def _service_for(self, machine):
        from pybelmora3 import core, vantry

        if self.test_vantry_fake is True or isinstance(machine, (core.CPUQVM, core.GPUQVM)):
            # Never the configured cloud address: that one is for real cloud runs.
            return vantry.VantryService(_IN_PROCESS_LOGIN, vantry.IN_PROCESS)
        if isinstance(machine, vantry.VantryService):
            return machine
        raise TypeError(f"machine should be a VantryService or an SDK-v3 simulator, got {machine!r}")

    def submit_task_asyn_batched_vantry(self, machine, circuits, shots=1000, pauli_str_dict=None):
        """Submit the circuits (measured per observable group when
        ``pauli_str_dict`` is given): (task ids, coefficients, offsets).

        Without observables the coefficients and offsets are empty lists; with
        them the offsets hold, per input circuit, the indexes of its measured
        texts (one per group) and the coefficients the term coefficients of
        every measured text."""
        from pybelmora3 import core

        size = self.default_task_group_size
        if size < 1:
            raise ValueError(f"default_task_group_size should be at least 1, got {size!r}")
        if not isinstance(circuits, (list, tuple)):
            circuits = [circuits]
        for item in circuits:
            if not isinstance(item, (str, core.QProg, core.QWeave)):
                raise ValueError("Input is not a valid [Qprog].")
        service = self._service_for(machine)
        coffs, offsets = [], []
        if pauli_str_dict is None:
            self._qwc_group_infos = self._qwc_identity_map = None
            texts = list(circuits)
        else:
            observables = pauli_str_dict if isinstance(pauli_str_dict, list) else [pauli_str_dict]
            if not observables:
                raise ValueError("not use empty pauli_str_dict, use pauli_str_dict= None")
            groups, identity = _qwc_groups(observables)
            texts = []
            for item in circuits:
                offsets.append(list(range(len(texts), len(texts) + len(groups))))
                for group in groups:
                    if isinstance(item, str):
                        texts.append(_measured_text(item, group["basis"]))
                    else:
                        texts.append(_measured_program(item, group["basis"]))
                    coffs.append([coeff for _, _, coeff in group["terms"]])
            self._qwc_group_infos, self._qwc_identity_map = groups, identity
        self.raw_irs = texts
        if self.print_ir:
            for text in texts:
                print(text)
        chip = self.chip_id if isinstance(self.chip_id, str) else _DEFAULT_CHIP
        taskids = []
        for start in range(0, len(texts), size):
            group = texts[start:start + size]
            if self.print_query_info is True:
                print("submit a batched circuits len: " + str(len(group)))
            taskid = service.submit_batch(group, shots, chip)
            self._services[taskid] = service
            taskids.append(taskid)
        return taskids, coffs, offsets

    def query_by_taskid_sync_batched_vantry(self, machine, taskid):
        """Outcome probabilities of every submitted text, in submission order;
        polls each task every ``timeout`` seconds while it waits or computes."""
        from pybelmora3 import vantry

        ids = [taskid] if isinstance(taskid, str) else list(taskid)
        results = []
        for tid in ids:
            service = self._services.get(tid) or self._service_for(machine)
            while True:
                state, counts, error = service.query_batch(tid)
                if self.print_query_info is True:
                    print("vantry query state: " + str(state))
                if state == vantry.TaskStatus.FINISHED:
                    break
                if state not in (vantry.TaskStatus.WAITING, vantry.TaskStatus.COMPUTING):
                    raise RuntimeError(f"cloud task {tid} ended {vantry.TaskStatus(state).name}: {error}")
                time.sleep(self.timeout)
            self._services.pop(tid, None)
            for found in counts:
                total = sum(found.values())
                results.append({k: v / total for k, v in found.items()})
        return results


def calc_exp_asyn_batched_qwc(output, qcir_offset, qwc_group_infos, qwc_identity_map, N):
    """Expectations of the N observables for every entry of ``qcir_offset``
    (one per input circuit), laid out row after row: value i of row r at r * N + i."""
    N = int(N)
    values = []
    for entry in qcir_offset:
        row = [qwc_identity_map.get(i, 0) for i in range(N)]
        for idx, group in zip(entry, qwc_group_infos):
            result = output[idx]
            qubits = sorted(group["basis"])
            width = len(qubits)
            # The outcome string's leftmost character is the highest classical bit.
            position = {q: width - 1 - j for j, q in enumerate(qubits)}
            keys = list(result)
            probs = np.array([result[k] for k in keys], dtype=np.float64)
            bits = np.array([[int(ch) for ch in k] for k in keys], dtype=np.int64).reshape(len(keys), -1)
            for i, term_qubits, coeff in group["terms"]:
                if i >= N:
                    continue
                parity = bits[:, [position[q] for q in term_qubits]].sum(axis=1) % 2
                row[i] += coeff * float(probs @ (1 - 2 * parity))
        values.extend(row)
    return values


def get_expectation_realchip(machine, qlists, prog, pauli_dict, clists, shots, qtype, options):
    """Expectation of ``pauli_dict`` (a list of them: one value each) in the
    state ``prog`` prepares, run on the cloud ``machine`` (a ``VantryService``)
    with ``shots`` shots; ``options`` may name the chip (``VantryOptions``)."""
    from pybelmora3 import vantry

    utils = BM_VANTRY_UTILS(shots)
    if isinstance(options, vantry.VantryOptions):
        utils.chip_id = options.chip_id
    single = not isinstance(pauli_dict, list)
    observables = [pauli_dict] if single else pauli_dict
    taskids, _, offsets = utils.submit_task_asyn_batched_vantry(machine, [prog], shots, observables)
    output = utils.query_by_taskid_sync_batched_vantry(machine, taskids)
    values = calc_exp_asyn_batched_qwc(output, offsets, utils._qwc_group_infos, utils._qwc_identity_map,
                                       len(observables))
    return values[0] if single else values


def bm3_vqc_run(x, weights, pauli_dicts, qprog_with_measure):
    """Outputs and derivatives of one input row of a variational circuit.

    ``qprog_with_measure(x, weights)`` returns an SDK-v3 ``VQWeave`` whose
    parameters are the row's values followed by the weights. Returns the
    expectation of every dictionary of ``pauli_dicts`` (a 1-D array, in list
    order) and their derivatives G [observable, parameter], inputs first,
    both by the SDK's adjoint method."""
    from pybelmora3.hamiltonian import PauliOperator

    circuit = qprog_with_measure(x, weights)
    values = np.concatenate([np.ravel(np.asarray(x, dtype=np.float64)),
                             np.ravel(np.asarray(weights, dtype=np.float64))])
    # One forward run and one reverse sweep serve every observable.
    outputs, derivatives = circuit.expval_grad(values, [PauliOperator(o) for o in pauli_dicts])
    return (np.asarray(outputs, dtype=np.float64).reshape(len(pauli_dicts)),
            np.asarray(derivatives, dtype=np.float64).reshape(len(pauli_dicts), values.size))
