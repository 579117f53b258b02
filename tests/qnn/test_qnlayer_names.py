"""Every name the SDK-v2 layer module has held stays importable from it, and
the functions the layer base forwards to are the module's at call time."""

import pytest

from pytorvane.qnn import qnlayer as ql

NAMES = [
    "random", "warnings", "np", "_core", "global_backend", "DEV_CPU", "Function", "Module", "Parameter",
    "_to_numpy_maybe_b16", "_validate_torvane_grad", "_validate_torvane_input", "_validate_torvane_weights",
    "get_random_seed", "quantum_uniform", "CoreTensor", "get_readable_dtype_str", "QTensor", "to_tensor",
    "default_noise_config", "calc_exp_asyn_batched_qwc", "BM_VANTRY_UTILS", "calc_exp_asyn_batched",
    "calc_qreadout_asyn_batched", "calc_split_circuits_exp_asyn_batched", "_HALF_PI", "_C_PLUS", "_C_MINUS",
    "_module_function", "_TASK_ROUTINES", "QnLayerBase", "bm2baseFun", "bm2_base_default_forward_v2",
    "_check_layer_args", "QuantumBatchAsyncVantryLayer", "_expand_results", "QnLayerV3", "BelmoraQProgVQCLayer",
    "_validate_torvane_output", "_check_diff", "_shifted", "_v1_result", "_derivative", "_fun_of_calc_x_grad",
    "_fun_of_calc_w_grad", "_fun_of_calc_x_grad_v2", "_fun_of_calc_w_grad_v2", "_check_bsz_of_qlayer_input",
    "_check_num_of_qlayer_g", "_check_num_of_qlayer_p", "_get_bsz_num_x_qlayer_bp", "_init_param",
    "_init_factory_kwargs_and_backend", "check_diff_method", "check_same_dtype_qlayer",
    "_update_data_for_default_ps", "_get_default_ps_irs", "_as_row", "_write_column",
    "_update_jac_use_default_ps", "_create_x_cat_w_matrix_for_ps_grad", "_postprocess_multi_type_outputs",
    "get_crx_cry_crz", "_EMPTY_BATCH", "_DUNMORE_TYPES", "_DUNMORE_DEFAULT_ENDPOINT", "_LOCAL_MACHINES",
    "_BLANKS_33", "_VANTRY_INIT_ERROR", "_NOISE_DEFAULT_WARNING", "_check_delta", "_run_rows", "_PerSampleFun",
    "_MachineLayer", "_as_dtype_of", "bmqlayerFun", "_common_bm2_qlayer_forward", "bm2_qlayer_forward_v2",
    "QnLayer", "BelmoraQWeaveVQCLayer", "bmqlayerv2Fun", "_common_bm2_qlayerv2_forward", "bm2_qlayerv2_forward_v2",
    "QnLayerV2", "BelmoraQWeaveVQCLayerLite", "bm2noiseFun", "_common_bm2_noise_fw",
    "bm2_noise_default_forward_v2", "NoiseQnLayer", "grad",
]


@pytest.mark.parametrize("name", NAMES)
def test_name_is_importable(name):
    exec(f"from pytorvane.qnn.qnlayer import {name}", {})


# (base method, the module function it forwards to, arguments)
FORWARDED = [
    ("_check_bsz_of_qlayer_input", "_check_bsz_of_qlayer_input", (1,)),
    ("_check_num_of_qlayer_g", "_check_num_of_qlayer_g", (1,)),
    ("_check_num_of_qlayer_p", "_check_num_of_qlayer_p", (1,)),
    ("_get_bsz_num_x_qlayer_bp", "_get_bsz_num_x_qlayer_bp", (1,)),
    ("_init_param", "_init_param", (1, 2, 3)),
    ("_init_factory_kwargs_and_backend", "_init_factory_kwargs_and_backend", (1, 2)),
    ("check_diff_method", "check_diff_method", (1,)),
    ("_validate_torvane_input", "_validate_torvane_input", (1,)),
    ("_validate_torvane_grad", "_validate_torvane_grad", (1,)),
    ("_validate_torvane_weights", "_validate_torvane_weights", (1,)),
    ("_fun_of_calc_x_grad_v2", "_fun_of_calc_x_grad_v2", (1, 2, 3, 4, 5, 6, 7, 8)),
    ("_fun_of_calc_w_grad_v2", "_fun_of_calc_w_grad_v2", (1, 2, 3, 4, 5, 6, 7, 8)),
]


@pytest.mark.parametrize("method,function,args", FORWARDED, ids=[f[0] for f in FORWARDED])
def test_base_calls_the_function_patched_on_the_module(monkeypatch, method, function, args):
    seen = []
    monkeypatch.setattr(ql, function, lambda *a: seen.append(a) or "patched")
    assert getattr(ql.QnLayerBase(), method)(*args) == "patched"
    assert seen == [args]
