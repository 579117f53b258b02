"""Every public name a new user reaches has a docstring: the tensor functions,
the classes of the layer, optimizer and data packages, and the gate classes of
both flavours (written from their registry rows)."""

import importlib
import inspect
import pkgutil

import pytest

import pytorvane.data
import pytorvane.nn
import pytorvane.optim
import pytorvane.tensor
from pytorvane.qnn.vqc.sv.native import qweave as native


def _own_doc(obj):
    doc = obj.__dict__.get("__doc__") if inspect.isclass(obj) else obj.__doc__
    return (doc or "").strip()


def _public(module):
    names = getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")]
    return [(f"{module.__name__}.{name}", getattr(module, name)) for name in names]


def _data_classes():
    # The data package re-exports little: its classes live in its modules.
    found = _public(pytorvane.data)
    for info in pkgutil.iter_modules(pytorvane.data.__path__):
        if not info.name.startswith("_"):
            module = importlib.import_module(f"pytorvane.data.{info.name}")
            if hasattr(module, "__all__"):
                found += _public(module)
    return found


def test_every_public_tensor_function_and_package_class_has_a_docstring():
    functions = [(n, o) for n, o in _public(pytorvane.tensor) if callable(o) and not inspect.ismodule(o)]
    classes = [(n, o) for n, o in _public(pytorvane.nn) + _public(pytorvane.optim) + _data_classes()
               if inspect.isclass(o)]
    assert len(functions) > 150 and len(classes) > 60
    missing = sorted(n for n, o in functions + classes if not _own_doc(o))
    assert missing == []


def test_names_the_readme_gives_resolve():
    from pytorvane.data.batchfeed import BatchFeed
    from pytorvane.qnn.vqc.sv.native.qnspsa import QNSPSAOptimizer
    import pytorvane.qnn.vqc

    assert pytorvane.data.BatchFeed is BatchFeed and pytorvane.qnn.vqc.QNSPSAOptimizer is QNSPSAOptimizer


def _gate_classes():
    pytest.importorskip("torch")
    import pytorvane.qnn.vqc.sv.torch.qweave as torch_flavour

    flavours = [(cls.__name__, cls) for cls in native.GATE_CLASSES + (native.P,)]
    flavours += [(name, getattr(torch_flavour, name)) for name, *_ in torch_flavour._GATES]
    return flavours


def test_gate_docstrings_come_from_the_registry_rows():
    for name, cls in _gate_classes():
        row = native.ROW_OF_CLASS[name]
        doc = cls.__doc__
        wires = f"{row['wires']} wire" if row["wires"] else f"any number of wires (at least {row['min_wires']})"
        assert wires in doc and "Matrix: " in doc, name
        assert ":param wires:" in doc and ":param use_dagger:" in doc and ":param dtype:" in doc, name
        if row["num_params"]:
            assert ":param has_params:" in doc and ":param init_params:" in doc, name
        else:
            assert "no parameters" in doc, name
    # A functional gate without parameters speaks of no angles.
    assert "angles" not in native.cnot.__doc__ and "angles" in native.rx.__doc__
