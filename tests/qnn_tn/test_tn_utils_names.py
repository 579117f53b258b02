"""The tensor-network helpers stay importable from ``tn.common.utils``, as the very objects of the modules holding them."""

import importlib

import pytest

HOLDERS = {
    "_jax_x64": ["_X64_NEEDED", "jax_x64_enabled", "require_jax_x64", "cast_jax_args"],
    "_recording": ["_LOG", "_BINDING", "_RecordingComplete", "_UnboundTag", "_resolve_tag", "_tag_of",
                   "_GateRecordingCircuit", "_wires", "_parse_letters", "_install_recording_methods",
                   "_recording_method", "_ensure_methods", "_compile_bare_from_recording", "answer_recorded"],
    "_measures": ["_measure_value", "_measure_stand_in"],
    "_compiled_call": ["_tn_measure_wrapper", "_DiscoveryBinder", "_SegmentBinder", "_raw_tensor", "_view_index",
                       "init_jit_attrs", "_torch_input", "_signature", "_call_key", "tn_call", "make_dummy_inputs",
                       "_run_forward", "_trainable_map", "_segments", "record_and_compile_jit"],
    "_gate_builders": ["_native_builders", "_get_native_methods", "gate_has_matrix_function"],
    "qweave_utils": ["_JAX_GATE_MAP", "RecordingContext"],
}


@pytest.mark.parametrize("holder, name", [(holder, name) for holder, names in HOLDERS.items() for name in names])
def test_name_is_the_holders_object(holder, name):
    utils = importlib.import_module("pytorvane.qnn.vqc.tn.common.utils")
    module = importlib.import_module(f"pytorvane.qnn.vqc.tn.common.{holder}")
    assert getattr(utils, name) is getattr(module, name)


def test_methods_flag_reads_the_recording_module(monkeypatch):
    from pytorvane.qnn.vqc.tn.common import _recording, utils

    monkeypatch.setattr(_recording, "_methods_installed", True)
    assert utils._methods_installed is True
    monkeypatch.setattr(_recording, "_methods_installed", False)
    assert utils._methods_installed is False
    with pytest.raises(AttributeError):
        utils.no_such_helper
