"""Bit-parallel simulation of a state vector sharded over 2**g processes.

Entry points: the machine ``distributed_qengine.DistributedQEngine``, which every
process of an MPI job builds and sets up with ``set_just_defined(True)``,
``set_save_op_history_flag(True)`` and ``set_qr_config({"qubit": n,
"global_qubit": g})`` (g = log2 of the process count), and the adjoint
training layer ``DistQnLayerAdjoint`` (here, from ``shard_vqc``); their
docstrings hold examples to run under ``mpirun -n 2``. The torch-backend
forms are ``distributed_qengine_torch.TorchDistributedQEngine`` and
``shard_vqc_torch.TorchDistQnLayerAdjoint``.

What the measurement of a machine in qubit-reorder mode calls: its recorded
circuit is cut into tiles whose gates fit the local qubits
(``gen_local_qm_and_op_history``), each tile that needs other qubits local
is preceded by one reorder (``update_local_states_with_qr``), and the tiles
run from the machine's tape with the wire map of their layout
(``replay_tiles_from_tape``), or as rebuilt gates where the tape does not
hold the history.
"""

from typing import NamedTuple  # noqa: F401  (part of the package's surface)

import numpy as np  # noqa: F401  (part of the package's surface)

from pytorvane import _core, tensor  # noqa: F401  (part of the package's surface)
from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    QubitReorder,  # noqa: F401
    QubitReorderOp,
    compute_qubit_remapping,  # noqa: F401
    flat_time_space_tiling,  # noqa: F401
    gen_qr_machine,  # noqa: F401
)
from pytorvane.distributed.qubits_reorder.shard_vqc import (
    DistQnLayerAdjoint,
    hermitian_expval_for_qr,
    measure_full_for_qr,
    probability_for_qr,
)
from pytorvane.distributed.qubits_reorder.utils import (  # noqa: F401
    forward_tiles,
    kron_factors,
    one_wire_map,
    shard_wire_map,
)
from pytorvane.distributed.qubits_reorder.qswap_one import _exchange_half  # noqa: F401
from pytorvane.distributed.qubits_reorder.tile_handoff import tile_handoff  # noqa: F401
from pytorvane.qnn.vqc.common._tape import MachineTape  # noqa: F401
from pytorvane.tensor import QTensor, to_tensor  # noqa: F401

# The modules below look up on this package the names tests replace here.
from pytorvane.distributed.qubits_reorder._product_start import (  # noqa: F401
    ProductStart,
    _held_alike_in_every_layout,
    _product_start,
)
from pytorvane.distributed.qubits_reorder._sample_split import SampleSplit, _sample_split, _split_reorder  # noqa: F401
from pytorvane.distributed.qubits_reorder._tiled_replay import (
    _room_to_keep,  # noqa: F401
    _tape_entries,  # noqa: F401
    gen_local_qm_and_op_history,
    replay_tiles_from_tape,
    update_local_states_with_qr,
)

__all__ = ["DistQnLayerAdjoint", "measure_full_for_qr", "probability_for_qr", "hermitian_expval_for_qr",
           "QubitReorderOp", "gen_local_qm_and_op_history", "update_local_states_with_qr", "replay_tiles_from_tape"]
