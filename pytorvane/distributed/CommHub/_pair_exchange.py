"""Pairwise in-place exchanges of host buffers over MPI.

Two processes swap the contents of a buffer each (of one shape and dtype;
any strides).
Partners on one host go through a window of shared memory that both map:
each copies its buffer into its own segment, and after a barrier the
partner's segment into its buffer, one copy in and one out at memory speed
(the core's copy, split over the process's threads: numpy's copy of a
strided half runs on one thread at under half that speed).
A send-receive of the same data costs the caller's packing into a
contiguous message, the library's copies through its staging cells and the
unpacking: over twice as long for the 8 MiB halves of a shard here.
Partners on different hosts exchange with a send-receive.

A buffer larger than ``PIECE_BYTES`` goes through in pieces (views of it
along its outer axes), one at a time through the window: the window stays
small beside the shards it moves, where one the size of each buffer would
add half a shard per partner to every process, and twice that to its
resident size (each maps the partner's segment too).

Each pair gets a communicator of its own, made by the two alone (no other
process of the parent communicator takes part), with its window, kept for the
life of the process and grown to the largest piece exchanged.

The mpi4py module comes from the caller: importing it starts MPI, which the
package does only when it runs over MPI.
"""

import numpy as np

from pytorvane import _core

__all__ = ["exchange_in_place"]


# The largest piece of a buffer that travels at once.
PIECE_BYTES = 16 << 20


def _pieces(view, limit):
    """Views of ``view`` that cover it in order, each of at most ``limit``
    bytes (one item at least): runs of the outermost axis whose single
    indices fit, as long as fit, for each index of the axes outside it."""
    if view.nbytes <= limit or view.ndim == 0:
        return [view]
    row = view.itemsize
    for axis in range(view.ndim - 1, -1, -1):
        if row * view.shape[axis] > limit:
            break
        row *= view.shape[axis]
    step = max(1, limit // row)
    return [view[outer + (slice(start, start + step),)]
            for outer in np.ndindex(*view.shape[:axis]) for start in range(0, view.shape[axis], step)]


def _copy(dst, src):
    """``dst[...] = src`` through the core's threaded copy where both arrays
    can be viewed as core tensors, else numpy's (dtypes the core lacks). A
    read-only ``dst`` goes to numpy, which refuses it: the core would copy
    read-only memory and write into the copy."""
    if dst.flags.writeable:
        try:
            dst_core, src_core = _core._from_dlpack(dst), _core._from_dlpack(src)
        except (TypeError, ValueError, BufferError):
            pass
        else:
            _core.torvane.copyTensor(src_core, dst_core)
            return
    np.copyto(dst, src)


class _Pair:
    """The two-process communicator of one pair and, on one host, its window."""

    def __init__(self, MPI, comm, partner):
        self.MPI = MPI
        me = comm.Get_rank()
        group = comm.Get_group()
        pair_group = group.Incl(sorted((me, partner)))
        group.Free()
        self.comm = comm.Create_group(pair_group)
        pair_group.Free()
        self.partner = 1 - self.comm.Get_rank()
        node = self.comm.Split_type(MPI.COMM_TYPE_SHARED)
        self.shared = node.Get_size() == 2
        node.Free()
        self.window = None
        self.capacity = 0

    def _segments(self, nbytes):
        """This process's segment of the window and the partner's, at least ``nbytes`` each."""
        if nbytes > self.capacity:  # both partners ask for the same size: both grow together
            if self.window is not None:
                self.window.Unlock_all()
                self.window.Free()
            self.window = self.MPI.Win.Allocate_shared(nbytes, 1, comm=self.comm)
            self.window.Lock_all(self.MPI.MODE_NOCHECK)
            self.capacity = nbytes
            self.mine = np.frombuffer(self.window.Shared_query(self.comm.Get_rank())[0], np.uint8)
            self.theirs = np.frombuffer(self.window.Shared_query(self.partner)[0], np.uint8)
        return self.mine[:nbytes], self.theirs[:nbytes]

    def _sync(self):
        self.window.Sync()
        self.comm.Barrier()
        self.window.Sync()

    def exchange(self, view):
        nbytes = view.nbytes
        pieces = _pieces(view, PIECE_BYTES)
        theirs = np.empty(2, np.int64)
        self.comm.Sendrecv(np.array([nbytes, len(pieces)], np.int64), dest=self.partner, recvbuf=theirs,
                           source=self.partner)
        if int(theirs[0]) != nbytes:  # both partners see the mismatch, before any data moves
            raise ValueError(f"exchange_in_place needs buffers of one size: this process has {nbytes} bytes, "
                             f"its partner {int(theirs[0])}")
        if int(theirs[1]) != len(pieces):
            raise ValueError(f"exchange_in_place needs buffers of one shape: this process has {view.shape}, which "
                             f"travels in {len(pieces)} pieces, its partner's in {int(theirs[1])}")
        if nbytes == 0:
            return
        largest = max(piece.nbytes for piece in pieces)
        if not self.shared:
            sent, received = np.empty(largest, np.uint8), np.empty(largest, np.uint8)
            for piece in pieces:
                out, back = (b[:piece.nbytes].view(piece.dtype).reshape(piece.shape) for b in (sent, received))
                _copy(out, piece)
                self.comm.Sendrecv(out, dest=self.partner, recvbuf=back, source=self.partner)
                _copy(piece, back)
            return
        mine, theirs = self._segments(largest)
        # One slot, written again once the partner has read it: a second slot would let a process write a
        # piece while its partner reads the one before, at twice the window, which both partners map.
        # The first piece of the next exchange follows its size handshake, which the partner sends once it
        # has read this one's last.
        for k, piece in enumerate(pieces):
            if k:
                self.comm.Barrier()
            self.window.Sync()
            _copy(mine[:piece.nbytes].view(piece.dtype).reshape(piece.shape), piece)
            self._sync()
            _copy(piece, theirs[:piece.nbytes].view(piece.dtype).reshape(piece.shape))


# the two processes' ranks in the job, ascending -> _Pair (a pair is the same whichever communicator names it)
_pairs = {}


def _job_ranks(MPI, comm, ranks):
    group, world = comm.Get_group(), MPI.COMM_WORLD.Get_group()
    try:
        return tuple(sorted(MPI.Group.Translate_ranks(group, ranks, world)))
    finally:
        group.Free()
        world.Free()


def exchange_in_place(MPI, comm, view, partner):
    """Swap the contents of the numpy array ``view`` with the partner's
    (rank ``partner`` of ``comm``, an mpi4py communicator; ``MPI`` the mpi4py
    module), which calls this with this process's rank and an array of the
    same shape and dtype (arrays of different sizes are refused on both
    before anything moves). With ``partner`` this process itself nothing
    moves."""
    if partner == comm.Get_rank():
        return
    key = _job_ranks(MPI, comm, [comm.Get_rank(), partner])
    pair = _pairs.get(key)
    if pair is None:
        pair = _pairs[key] = _Pair(MPI, comm, partner)
    pair.exchange(view)
