"""Hybrid quantum-classical layers on the quantum programming SDK v2 (``pybelmora``).

``QnLayerBase`` is the base of every SDK-v2 hybrid layer. The batched layers
(``QnLayerV3`` on a local simulator, ``QuantumBatchAsyncVantryLayer`` on the
cloud machine) call the user's circuit function once per batch row, run all
programs of the batch as one submission through their ``BM_VANTRY_UTILS``,
fold the results into expectations or probabilities per row and differentiate
by parameter-shift rules, all shifted programs of a backward pass run as one
more batch. The per-sample derivative kernels serve the layers that run their
circuit once per sample.

The SDK is imported by the constructors and functions that need it, never at load.

The code lives in private modules by idea: the base (``_qnlayer_base``), the
batched layers (``_qnlayer_batched``), the per-sample layers
(``_qnlayer_per_sample``), the shift rules and derivatives (``_qnlayer_grad``),
the checks (``_qnlayer_checks``) and the folds of a batch's results
(``_qnlayer_fold``); every name stays importable from here. The layers read
``_init_param``, ``default_noise_config`` and the functions that
``QnLayerBase`` forwards to from this module when they run, so that a name
replaced here takes effect.
"""

import random
import warnings

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.native.autograd import Function
from pytorvane.nn import Module, Parameter
from pytorvane.qnn.utils.utils import (  # noqa: F401
    _to_numpy_maybe_b16,
    _validate_torvane_grad,
    _validate_torvane_input,
    _validate_torvane_weights,
)
from pytorvane.utils.initializer import *  # noqa: F401,F403
from pytorvane.utils.initializer import get_random_seed, quantum_uniform

CoreTensor = _core.Tensor

from pytorvane.dtype import get_readable_dtype_str  # noqa: E402
from pytorvane.tensor import QTensor, to_tensor  # noqa: E402
from pytorvane.utils.utils import default_noise_config  # noqa: E402,F401
from pytorvane.qnn.bm3.bm_utils import calc_exp_asyn_batched_qwc  # noqa: E402

from .bm_utils import (  # noqa: E402
    BM_VANTRY_UTILS,
    calc_exp_asyn_batched,
    calc_qreadout_asyn_batched,
    calc_split_circuits_exp_asyn_batched,
)

__all__ = [
    "QnLayerBase", "NoiseQnLayer", "QnLayer", "QnLayerV2", "QuantumBatchAsyncVantryLayer", "BelmoraQProgVQCLayer",
    "BelmoraQWeaveVQCLayer", "BelmoraQWeaveVQCLayerLite", "_init_factory_kwargs_and_backend",
    "_get_bsz_num_x_qlayer_bp", "_validate_torvane_grad", "_postprocess_multi_type_outputs",
    "_update_jac_use_default_ps", "_get_default_ps_irs", "_init_param", "_update_data_for_default_ps",
    "_create_x_cat_w_matrix_for_ps_grad", "_validate_torvane_input", "_check_num_of_qlayer_p",
    "_check_num_of_qlayer_g", "_check_bsz_of_qlayer_input",
]

from pytorvane.qnn._qnlayer_checks import (  # noqa: E402,F401
    _check_bsz_of_qlayer_input,
    _check_delta,
    _check_layer_args,
    _check_num_of_qlayer_g,
    _check_num_of_qlayer_p,
    _get_bsz_num_x_qlayer_bp,
    _init_factory_kwargs_and_backend,
    _init_param,
    _validate_torvane_output,
    check_diff_method,
    check_same_dtype_qlayer,
)
from pytorvane.qnn._qnlayer_grad import (  # noqa: E402,F401
    _C_MINUS,
    _C_PLUS,
    _HALF_PI,
    _as_row,
    _check_diff,
    _create_x_cat_w_matrix_for_ps_grad,
    _derivative,
    _expand_results,
    _fun_of_calc_w_grad,
    _fun_of_calc_w_grad_v2,
    _fun_of_calc_x_grad,
    _fun_of_calc_x_grad_v2,
    _get_default_ps_irs,
    _shifted,
    _update_data_for_default_ps,
    _update_jac_use_default_ps,
    _v1_result,
    _write_column,
    grad,
)
from pytorvane.qnn._qnlayer_fold import _postprocess_multi_type_outputs, get_crx_cry_crz  # noqa: E402,F401
from pytorvane.qnn._qnlayer_base import (  # noqa: E402,F401
    _TASK_ROUTINES,
    QnLayerBase,
    _module_function,
    _use_names_of,
    bm2_base_default_forward_v2,
    bm2baseFun,
)
from pytorvane.qnn._qnlayer_batched import (  # noqa: E402,F401
    BelmoraQProgVQCLayer,
    QnLayerV3,
    QuantumBatchAsyncVantryLayer,
)
from pytorvane.qnn._qnlayer_per_sample import (  # noqa: E402,F401
    _BLANKS_33,
    _DUNMORE_DEFAULT_ENDPOINT,
    _DUNMORE_TYPES,
    _EMPTY_BATCH,
    _LOCAL_MACHINES,
    _NOISE_DEFAULT_WARNING,
    _VANTRY_INIT_ERROR,
    BelmoraQWeaveVQCLayer,
    BelmoraQWeaveVQCLayerLite,
    NoiseQnLayer,
    QnLayer,
    QnLayerV2,
    _as_dtype_of,
    _common_bm2_noise_fw,
    _common_bm2_qlayer_forward,
    _common_bm2_qlayerv2_forward,
    _MachineLayer,
    _PerSampleFun,
    _run_rows,
    bm2_noise_default_forward_v2,
    bm2_qlayer_forward_v2,
    bm2_qlayerv2_forward_v2,
    bm2noiseFun,
    bmqlayerFun,
    bmqlayerv2Fun,
)

_use_names_of(globals())
