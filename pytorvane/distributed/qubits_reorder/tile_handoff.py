"""What a sharded machine's tiled forward hands to the adjoint sweep that follows it.

The forward (``gen_local_qm_and_op_history`` and ``replay_tiles_from_tape``)
decides where the tiles start and keeps, when the adjoint layer asks, the
shards the tiles leave; the sweep (``shard_vqc.adjoint_diff_calc``) undoes
the same tiles and takes its kets from them instead of exchanging them. The
pair meets in one ``TileHandoff`` per machine, held here and not on the
machine: it is no part of the machine's state (copies and pickles leave it).
"""

import weakref
from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

__all__ = ["TileHandoff", "tile_handoff", "NOT_KEPT", "ZERO_NOT_KEPT"]

# In ``tile_states``, where the forward had no room to copy the tiles' shards (on any process): the sweep
# exchanges the ket there; of a shard known to be zero there, this process's own overlaps are zero.
NOT_KEPT = "not kept"
ZERO_NOT_KEPT = "zero, not kept"


@dataclass
class TileHandoff:
    # Set by each forward: whether its tiles start in another layout than the
    # natural one (the sweep then undoes those same tiles), and the first
    # rank's amplitudes at index 0 that such a start is built from.
    free_start: bool = False
    start_amplitudes: Any = None
    # Set by the adjoint layer around its forward: keep the tiles' shards.
    keep_states: bool = False
    # Kept by the forward: (tile order, shard) as each tile but the last left
    # it (None for a shard known to be zero; NOT_KEPT or ZERO_NOT_KEPT where
    # there was no room to copy), whether the final shard is one
    # the forward made (the sweep may then work on it in place), and the first
    # tile's product start (its order and ``ProductStart``).
    tile_states: Optional[List[Tuple[list, Any]]] = None
    own_final: bool = False
    product_tile: Optional[Tuple[list, Any]] = None

    def take_kept(self):
        """``(tile_states, own_final, product_tile)``, kept no longer."""
        kept = self.tile_states, self.own_final, self.product_tile
        self.tile_states, self.own_final, self.product_tile = None, False, None
        return kept


_HANDOFFS = weakref.WeakKeyDictionary()


def tile_handoff(machine) -> TileHandoff:
    """The handoff of ``machine`` (a new one on first use)."""
    handoff = _HANDOFFS.get(machine)
    if handoff is None:
        handoff = _HANDOFFS[machine] = TileHandoff()
    return handoff
