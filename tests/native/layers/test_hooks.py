"""Layer-forward hooks: each imports its layer's module when called and runs
that module's entry with the same arguments."""

import sys
import types

import pytest

import pytorvane.qnn

from .conftest import Backend

TWO_ARGUMENT_HOOKS = [
    ("pqc_forward", "pytorvane.qnn.pqc.pqc", "pqc_forward_v2"),
    ("qae_forward", "pytorvane.qnn.qae.qae", "forward_v2"),
    ("quan_forward", "pytorvane.qnn.qcnn.qfilter", "quan_forward_v2"),
    ("qcnn_forward", "pytorvane.qnn.qcnn.qfilter", "qcnn_forward_v2"),
    ("qdrl_forward", "pytorvane.qnn.qdrl.torvane_model", "qdrl_forward_v2"),
    ("qgan_forward", "pytorvane.qnn.qgan.qgen_tools", "qgan_forward_v2"),
    ("qdense_forward", "pytorvane.qnn.qdense.qdense", "qdense_forward_v2"),
    ("cirq_forward", "pytorvane.qnn.utils.cirqadapter", "cirq_forward_v2"),
    ("qiskit_forward", "pytorvane.qnn.utils.qiskitadapter", "qiskit_forward_v2"),
    ("bm2_base_default_forward", "pytorvane.qnn.qnlayer", "bm2_base_default_forward_v2"),
    ("bm2_noise_default_forward", "pytorvane.qnn.qnlayer", "bm2_noise_default_forward_v2"),
    ("bm2_qlayer_forward", "pytorvane.qnn.qnlayer", "bm2_qlayer_forward_v2"),
    ("bm2_qlayerv2_forward", "pytorvane.qnn.qnlayer", "bm2_qlayerv2_forward_v2"),
    ("row_paralled_forward", "pytorvane.distributed.tensor_parallel", "rpl_fw_v2"),
    ("col_paralled_forward", "pytorvane.distributed.tensor_parallel", "cpl_fw_v2"),
    ("syncnorm_forward", "pytorvane.distributed.syncbatchnorm.syncnorm", "_syncnorm_fw_v2"),
]


@pytest.fixture
def entry_module(monkeypatch):
    """entry_module(full name, entry name, function): a loaded module holding the entry."""

    def install(module_name, entry_name, function):
        module = sys.modules.get(module_name) or types.ModuleType(module_name)
        # A module already loaded gets its own entry back afterwards.
        monkeypatch.setattr(module, entry_name, function, raising=False)
        monkeypatch.setitem(sys.modules, module_name, module)
        return module

    return install


@pytest.mark.parametrize("hook,module_name,entry_name", TWO_ARGUMENT_HOOKS, ids=[h[0] for h in TWO_ARGUMENT_HOOKS])
def test_hook_runs_its_modules_entry_and_returns_its_result(entry_module, hook, module_name, entry_name):
    result = object()
    calls = []
    entry_module(module_name, entry_name, lambda *args: calls.append(args) or result)
    layer, x = object(), object()
    assert getattr(Backend, hook)(layer, x) is result
    assert getattr(Backend, hook)(self=layer, x=x) is result
    assert calls == [(layer, x), (layer, x)]


def test_qgan_hook_returns_the_entry_pair(entry_module):
    entry_module("pytorvane.qnn.qgan.qgen_tools", "qgan_forward_v2", lambda self, x: (x, "samples"))
    assert Backend.qgan_forward(None, 1) == (1, "samples")


def test_a_wrong_argument_count_loads_nothing(monkeypatch):
    monkeypatch.delitem(sys.modules, "pytorvane.qnn.qnlayer", raising=False)
    with pytest.raises(TypeError):
        Backend.bm2_base_default_forward(object(), object(), "extra")
    with pytest.raises(TypeError):
        Backend.qadjoint_forward(object(), len)
    assert "pytorvane.qnn.qnlayer" not in sys.modules


def test_adjoint_hook_passes_further_arguments_and_a_copy_of_the_keywords(entry_module):
    calls = []

    def entry(self, common_func, x, *args, **kwargs):
        calls.append((self, common_func, x, args, dict(kwargs)))
        kwargs["changed"] = True
        return "out"

    entry_module("pytorvane.qnn.vqc.sv.common.adjoint_diff", "qadjoint_forward_v2", entry)
    keywords = {"shots": 10}
    assert Backend.qadjoint_forward("layer", len, "x", 5, **keywords) == "out"
    assert calls == [("layer", len, "x", (5,), {"shots": 10})]
    assert keywords == {"shots": 10}


def test_a_module_without_the_entry_raises_import_error(monkeypatch):
    name = "pytorvane.qnn.pqc.pqc"
    monkeypatch.setitem(sys.modules, name, types.ModuleType(name))  # loaded, but without the entry
    with pytest.raises(ImportError, match="cannot import name 'pqc_forward_v2'"):
        Backend.pqc_forward(None, None)


@pytest.fixture
def qcnn_package(tmp_path, monkeypatch):
    """A module ``pytorvane.qnn.qcnn.qfilter`` on disk that counts its loads."""
    package = tmp_path / "qcnn"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "qfilter.py").write_text(
        "import builtins\n"
        "builtins.qfilter_loads = getattr(builtins, 'qfilter_loads', 0) + 1\n"
        "def quan_forward_v2(self, x):\n    return 'quan', x\n"
        "def qcnn_forward_v2(self, x):\n    return 'qcnn', x\n")
    # First on the path: the package has a qcnn module of its own.
    monkeypatch.setattr(pytorvane.qnn, "__path__", [str(tmp_path), *pytorvane.qnn.__path__])
    for name in ("pytorvane.qnn.qcnn", "pytorvane.qnn.qcnn.qfilter"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    yield package
    import builtins

    for name in ("pytorvane.qnn.qcnn", "pytorvane.qnn.qcnn.qfilter"):
        sys.modules.pop(name, None)
    if hasattr(pytorvane.qnn, "qcnn"):
        delattr(pytorvane.qnn, "qcnn")
    builtins.__dict__.pop("qfilter_loads", None)


def test_hooks_of_one_module_load_it_once(qcnn_package):
    import builtins

    assert Backend.quan_forward(None, 1) == ("quan", 1)
    assert Backend.qcnn_forward(None, 2) == ("qcnn", 2)
    assert builtins.qfilter_loads == 1


def test_a_failed_import_is_tried_again_on_the_next_call(qcnn_package):
    module = qcnn_package / "qfilter.py"
    source = module.read_text()
    module.write_text("raise RuntimeError('not ready')\n")
    with pytest.raises(RuntimeError, match="not ready"):
        Backend.quan_forward(None, 1)
    module.write_text(source)
    import importlib

    importlib.invalidate_caches()
    assert Backend.quan_forward(None, 1) == ("quan", 1)
