"""Layer-forward hooks of the native autograd backend.

Quantum and distributed layers hand their forward pass to the active backend,
``global_backend.<hook>(self, x)``, with themselves (``self``) and their input.
On this backend every hook imports its layer's module when it is called
(``pytorvane._circuit_runtime.late_import``, the backends' one door upwards)
and runs that module's entry function with the same arguments, returning its
result unchanged: the layers' modules import the backend, so the backend
cannot import them at load, and the backend chosen at run time decides which
implementation runs.

The holder class ``LayerHookOps`` carries the hooks as static methods; the
backend class in ``_gradflow_impl`` adopts them under the same names.
"""

from __future__ import annotations

from pytorvane._circuit_runtime import late_import

__all__ = ["LayerHookOps"]

# Hook name -> (module, entry function).
_ENTRIES = {
    "pqc_forward": ("pytorvane.qnn.pqc.pqc", "pqc_forward_v2"),
    "qae_forward": ("pytorvane.qnn.qae.qae", "forward_v2"),
    "quan_forward": ("pytorvane.qnn.qcnn.qfilter", "quan_forward_v2"),
    "qcnn_forward": ("pytorvane.qnn.qcnn.qfilter", "qcnn_forward_v2"),
    "qdrl_forward": ("pytorvane.qnn.qdrl.torvane_model", "qdrl_forward_v2"),
    "qgan_forward": ("pytorvane.qnn.qgan.qgen_tools", "qgan_forward_v2"),
    "qdense_forward": ("pytorvane.qnn.qdense.qdense", "qdense_forward_v2"),
    "cirq_forward": ("pytorvane.qnn.utils.cirqadapter", "cirq_forward_v2"),
    "qiskit_forward": ("pytorvane.qnn.utils.qiskitadapter", "qiskit_forward_v2"),
    "bm2_base_default_forward": ("pytorvane.qnn.qnlayer", "bm2_base_default_forward_v2"),
    "bm2_noise_default_forward": ("pytorvane.qnn.qnlayer", "bm2_noise_default_forward_v2"),
    "bm2_qlayer_forward": ("pytorvane.qnn.qnlayer", "bm2_qlayer_forward_v2"),
    "bm2_qlayerv2_forward": ("pytorvane.qnn.qnlayer", "bm2_qlayerv2_forward_v2"),
    "row_paralled_forward": ("pytorvane.distributed.tensor_parallel", "rpl_fw_v2"),
    "col_paralled_forward": ("pytorvane.distributed.tensor_parallel", "cpl_fw_v2"),
    "syncnorm_forward": ("pytorvane.distributed.syncbatchnorm.syncnorm", "_syncnorm_fw_v2"),
}


def _hook(hook_name, module_path, entry_name):
    """Hook ``hook_name(self, x)``: the entry called with the layer and the input."""

    def hook(self, x):
        return late_import(module_path, entry_name)(self, x)

    hook.__name__ = hook_name
    hook.__qualname__ = "LayerHookOps." + hook_name
    return staticmethod(hook)


class LayerHookOps:
    """Layer-forward hooks of the native autograd backend (static methods,
    adopted by the backend class)."""

    @staticmethod
    def qadjoint_forward(self, common_func, x, *args, **kwargs):
        """Adjoint-differentiated forward pass: ``common_func`` is the calling
        layer's module routine that returns the output and its Jacobian."""
        return late_import("pytorvane.qnn.vqc.sv.common.adjoint_diff", "qadjoint_forward_v2")(
            self, common_func, x, *args, **kwargs)


for _name, (_module_path, _entry_name) in _ENTRIES.items():
    setattr(LayerHookOps, _name, _hook(_name, _module_path, _entry_name))
del _name, _module_path, _entry_name
