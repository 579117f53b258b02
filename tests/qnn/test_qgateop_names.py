"""The record writers and the gate derivative stay importable from ``qgateop``, as the very objects of the modules holding them."""

import importlib

import pytest

HOLDERS = {
    "_records": ["_wire_list", "_push", "_append_record", "save_measure_record", "_run_records",
                 "_restore_run_records"],
    "_derivative": ["operation_derivative", "_is_phase_gate", "_PHASE_PERIOD", "_REFERENCE_ANGLE"],
}


@pytest.mark.parametrize("holder, name", [(holder, name) for holder, names in HOLDERS.items() for name in names])
def test_name_is_the_holders_object(holder, name):
    qgateop = importlib.import_module("pytorvane.qnn.vqc.common.qgateop")
    module = importlib.import_module(f"pytorvane.qnn.vqc.common.{holder}")
    assert getattr(qgateop, name) is getattr(module, name)
