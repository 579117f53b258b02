"""Helpers shared by the tensor-network code of both backends, gathered from
the modules that hold them: JAX's 64-bit mode checks of the bridges
(``_jax_x64``), the gate-recording circuit of the torch tensor-network machine
(``_recording``), its measurements (``_measures``), and the compiled,
vectorised call of tensor-network models (``_compiled_call``).

``RecordingContext`` here is the very class of ``qweave_utils`` (one context
variable per process).
"""

from pytorvane.qnn.vqc.tn.common import _recording
from pytorvane.qnn.vqc.tn.common._compiled_call import (  # noqa: F401
    _call_key,
    _DiscoveryBinder,
    _raw_tensor,
    _run_forward,
    _SegmentBinder,
    _segments,
    _signature,
    _tn_measure_wrapper,
    _torch_input,
    _trainable_map,
    _view_index,
    init_jit_attrs,
    make_dummy_inputs,
    record_and_compile_jit,
    tn_call,
)
from pytorvane.qnn.vqc.tn.common._jax_x64 import _X64_NEEDED, cast_jax_args, jax_x64_enabled, require_jax_x64  # noqa: F401
from pytorvane.qnn.vqc.tn.common._measures import _measure_stand_in, _measure_value  # noqa: F401
from pytorvane.qnn.vqc.tn.common._recording import (  # noqa: F401
    _BINDING,
    _LOG,
    _compile_bare_from_recording,
    _ensure_methods,
    _GateRecordingCircuit,
    _install_recording_methods,
    _parse_letters,
    _RecordingComplete,
    _recording_method,
    _resolve_tag,
    _tag_of,
    _UnboundTag,
    _wires,
    answer_recorded,
)
from pytorvane.qnn.vqc.tn.common._gate_builders import _get_native_methods, _native_builders, gate_has_matrix_function  # noqa: F401
from pytorvane.qnn.vqc.tn.common.qweave_utils import _JAX_GATE_MAP, RecordingContext  # noqa: F401


def __getattr__(name):
    # The flag changes once the recording methods are installed: read it where it lives.
    if name == "_methods_installed":
        return _recording._methods_installed
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
