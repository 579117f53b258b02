"""Layer base of the hybrid layers on the quantum programming SDK v3 (``pybelmora3``).

The SDK-v3 layers share the SDK-v2 base of ``pytorvane.qnn.qnlayer`` (flags,
jacobians, output shaping, the folds of a batch's results and the gradient
contraction); this base adds only how a layer reaches its SDK-v3 machine: a
local simulator or a login to the cloud. The SDK is imported by ``_vantry_init``,
never at load.
"""

import numpy as np

from pytorvane.device import DEV_CPU
from pytorvane.qnn import qnlayer as _v2
from pytorvane.qnn.bm3.bm_utils import BM_VANTRY_UTILS, calc_exp_asyn_batched_qwc
from pytorvane.qnn.qnlayer import (  # noqa: F401
    _check_bsz_of_qlayer_input,
    _check_num_of_qlayer_g,
    _get_bsz_num_x_qlayer_bp,
    _init_factory_kwargs_and_backend,
    _validate_torvane_grad,
    _validate_torvane_input,
)

__all__ = ["QnLayerBase", "QnLayerV2", "QuantumBatchAsyncVantryLayer", "_init_factory_kwargs_and_backend", "_check_bsz_of_qlayer_input",
           "_validate_torvane_input", "_validate_torvane_grad", "_postprocess_multi_type_outputs"]

_LOCAL_MACHINES = {"cpu": "CPUQVM", "CPU": "CPUQVM", "gpu": "GPUQVM", "GPU": "GPUQVM"}
_VANTRY_INIT_ERROR = ("can not initialize VantryService with the given api token; "
                      "please verify the api token and the cloud address")


class QnLayerBase(_v2.QnLayerBase):
    """Base of the SDK-v3 hybrid layers; ``m_machine`` is set by ``_vantry_init``."""

    def __init__(self, name=""):
        super().__init__(name)
        self._if_bm3 = True
        self.m_machine = None

    def _vantry_init(self, token):
        """"CPU"/"GPU" (either case) give a local simulator, any other string a
        cloud login, whose address comes from the SDK's settings."""
        from pybelmora3 import core, vantry

        if token in _LOCAL_MACHINES:
            self.m_machine = getattr(core, _LOCAL_MACHINES[token])()
            return
        try:
            machine = vantry.VantryService(token)
        except Exception:
            # The token stays out of the message and out of the chained traceback.
            raise ValueError(_VANTRY_INIT_ERROR) from None
        self.m_machine = machine

    def _module_layer_init_(self, vqc_module, vantry_token, pauli_str_dict, shots, diff_method, submit_kwargs,
                            query_kwargs):
        """The fields of a layer that runs the circuit of ``vqc_module`` on the
        machine ``vantry_token`` selects: the module, the observables, the task
        utilities with their options, and the machine."""
        self.backend = _init_factory_kwargs_and_backend(DEV_CPU, None)[0]
        self.vqc_module = vqc_module
        self.pauli_str_dict = pauli_str_dict
        self._diff_method = diff_method
        self._set_task_options(BM_VANTRY_UTILS(shots), submit_kwargs, query_kwargs, shots)
        self._vantry_init(vantry_token)


def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
    """One row of results per submitted circuit, in submission order.

    The SDK-v3 utilities measure observables by qubit-wise commuting groups:
    those results fold through the group table of the latest submission (one
    value per circuit for one observable dictionary, a row of one value per
    dictionary for a list); every other case is the SDK-v2 fold."""
    pauli_str_dict = self.pauli_str_dict
    infos = getattr(self.bm_utils, "_qwc_group_infos", None)
    if not pauli_str_dict or infos is None:
        return _v2._postprocess_multi_type_outputs(self, qcir_offset, output, coffs)
    n = len(pauli_str_dict) if isinstance(pauli_str_dict, list) else 1
    values = calc_exp_asyn_batched_qwc(output, qcir_offset, infos, self.bm_utils._qwc_identity_map, n)
    if not isinstance(pauli_str_dict, list):
        return values
    return np.array(values).reshape(len(qcir_offset), n).tolist()


class QnLayerV2(QnLayerBase, _v2.QnLayerV2):
    """The per-sample hybrid layer for circuit functions written with the SDK
    v3: ``qprog_with_measure(input, param)`` runs its own machine for one row.
    Everything but the layer base is the SDK-v2 layer's."""

    def __init__(self, qprog_with_measure, para_num, diff_method="parameter_shift", delta=0.01, dtype=None,
                 name=""):
        _v2.QnLayerV2.__init__(self, qprog_with_measure, para_num, diff_method, delta, dtype, name)
        self._if_bm3 = True
        self.m_machine = None


class QuantumBatchAsyncVantryLayer(QnLayerBase, _v2.QuantumBatchAsyncVantryLayer):
    """Batched hybrid layer whose circuit function ``veltor_qprog_func(input,
    param)`` returns an SDK-v3 program per row; the rows of a batch (and the
    shifted programs of a backward pass) run as one submission on the machine
    ``vantry_token`` selects: "CPU"/"GPU" a local simulator, any other string a
    cloud login. Differentiated by the parameter-shift rule."""

    def __init__(self, veltor_qprog_func, vantry_token, para_num, pauli_str_dict=None, shots=1000,
                 initializer=None, dtype=None, name="", diff_method="parameter_shift",
                 submit_kwargs={}, query_kwargs={}):  # noqa: B006  (shared defaults, filled once)
        args = _v2._check_layer_args(vantry_token=(vantry_token, str), para_num=(para_num, int),
                                     shots=(shots, int), name=(name, str), diff_method=(diff_method, str),
                                     submit_kwargs=(submit_kwargs, dict), query_kwargs=(query_kwargs, dict))
        # The SDK-v2 layer's constructor would open an SDK-v2 machine: only the bases' fields.
        _v2.QnLayerBase.__init__(self, name)
        self._if_bm3 = True
        self.m_machine = None
        self._common_vantry_layer_init_(dtype, veltor_qprog_func, args["para_num"], initializer, pauli_str_dict,
                                        diff_method, submit_kwargs, query_kwargs, args["shots"], BM_VANTRY_UTILS)
        self._vantry_init(vantry_token)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)
