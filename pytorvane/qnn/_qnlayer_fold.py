"""Folding a batch's raw results into one value per row (probabilities, an
expectation, one per observable), and finding the controlled rotations of a
program whose angles take the four-term shift rule."""

import numpy as np

from pytorvane.qnn.bm3.bm_utils import calc_exp_asyn_batched_qwc


def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs, measure_number=-100):
    """One folded result per batch row: probabilities, one expectation, or one per observable."""
    pauli_str_dict = self.pauli_str_dict
    if not pauli_str_dict:
        return self.calc_qreadout_asyn_batched(output, measure_number)
    if not isinstance(pauli_str_dict, list):
        return self.calc_exp_asyn_batched(output, qcir_offset, coffs, pauli_str_dict,
                                          self.bm_utils.sub_circuits_split_size)
    n = len(pauli_str_dict)
    if getattr(self.bm_utils, "_qwc_group_infos", None) is not None:
        values = calc_exp_asyn_batched_qwc(output, qcir_offset, self.bm_utils._qwc_group_infos,
                                           self.bm_utils._qwc_identity_map, int(n))
        rows = len(values) // n
        return np.array(values[:rows * n]).reshape(rows, n).tolist()
    if self.bm_utils.sub_circuits_split_size > 1:
        assert self.bm_utils.sub_circuits_split_size == n
        pauli_str_dict_t = self.bm_utils.reorg_hami(pauli_str_dict)
        return self.calc_split_circuits_exp_asyn_batched(output, qcir_offset, coffs, pauli_str_dict_t,
                                                         self.bm_utils.sub_circuits_split_size)

    def _simple_pauli_sum_run(pauli_str_dict, qcir_offset, output, coffs, shots):
        per_observable = [
            self.calc_exp_asyn_batched(output, qcir_offset[i::len(pauli_str_dict)], coffs, obs)
            for i, obs in enumerate(pauli_str_dict)
        ]
        return np.array(per_observable).T.tolist()

    return _simple_pauli_sum_run(pauli_str_dict, qcir_offset, output, coffs, self.shots)


def get_crx_cry_crz(str_ir):
    """Angles (as written) of rotations that stand alone in a control block."""
    import re

    control = re.compile(r"CONTROL q\[")
    end = re.compile(r"ENDCONTROL")
    rotations = [re.compile(r"RX q\["), re.compile(r"RY q\["), re.compile(r"RZ q\[")]
    number = re.compile(r"\((\d+(\.\d+)?)\)")
    lines = str_ir.split("\n")
    found = ([], [], [])
    for idx, line in enumerate(lines):
        for rotation, bucket in zip(rotations, found):
            if (2 < idx < len(lines) - 1 and rotation.match(line) and control.match(lines[idx - 1])
                    and end.match(lines[idx + 1])):
                bucket.append(int(float(number.search(line).group(1))))
    return found
