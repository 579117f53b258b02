"""Sum of a large host buffer over MPI, outside the library's ``Allreduce``,
whose sum of a few MiB and more between the processes of one host runs at a
third to a half of the speed of the roads here.

Processes of one host sum through a window of memory they share. The buffer
goes through it in blocks; each block is cut into one segment per process.
Each process copies the segments of the others into its part of the window;
then each sums its own segment, its values and the others' read straight
from their parts, and leaves the sum in its part; then each copies the
others' sums. A message between processes costs two copies (into the
library's shared cells, then out of them); here each value crosses once, read
by the process that needs it, and no process waits for a chain of steps.

Processes on more than one host pass partial sums around a ring of
send-receives: a reduce-scatter, then an all-gather. In P - 1 steps each
process passes a partial sum of one segment to its right neighbour, which
adds it to its own values of that segment; each process then holds one
segment summed over all, which P - 1 more steps pass around. A partial sum
arrives in a scratch buffer of ``CHUNK_BYTES``, one chunk at a time, and is
added while it is still in the cache.

On either road each sum is formed by one process, in one order, and copied to
the others as it is: every process ends with the same bits.

Both run on a duplicate of the caller's communicator, made once per set of
processes and kept for the life of the process with the window or scratch
buffer: they never meet the caller's own messages on it.
"""

import numpy as np

__all__ = ["RING_BYTES", "ring_applies", "ring_sum_in_place"]

# Buffers from this size on are summed here; smaller ones through the
# library's Allreduce, which needs fewer steps and wins there.
RING_BYTES = 2 << 20

# The largest piece of a partial sum the ring receives at once.
CHUNK_BYTES = 1 << 20

# The block of a buffer that goes through the shared window at once (the
# window holds two, one per process and turn). Larger blocks take fewer
# barriers; their copies fall out of the cache before they are read.
BLOCK_BYTES = 4 << 20
# The piece of a segment summed at once: it stays in the core's cache while
# every process's values are added to it.
SUM_BYTES = 256 << 10

# Whether processes of one host sum through shared memory (else the ring).
SHARED = True

# numpy kinds whose sum is formed as the library does: floating-point,
# complex, signed and unsigned integers (which wrap around alike).
_SUMMED_KINDS = "fciu"

# the members' ranks in the job, in the communicator's order -> their _Ring
_rings = {}


def ring_applies(comm, view):
    """Whether ``view`` is summed here over ``comm``: a contiguous numeric
    buffer of ``RING_BYTES`` or more, over more than one process. Every
    process of a collective call holds a buffer of one size and dtype, so all
    of them answer alike."""
    return (view.nbytes >= RING_BYTES and view.dtype.kind in _SUMMED_KINDS and view.flags.c_contiguous
            and comm.Get_size() > 1)


class _Ring:
    """A duplicate of a communicator, the scratch buffer of the ring's sums
    and, when all its processes share a host, the window they sum through;
    kept between calls: a new buffer each call would fault its pages in
    again, a cost that shows at a few MiB."""

    def __init__(self, MPI, comm):
        self.comm = comm.Dup()
        self._scratch = np.empty(0, np.uint8)
        self.window = self.parts = None
        host = self.comm.Split_type(MPI.COMM_TYPE_SHARED)
        # every process's host holds all of them, or none does: all answer alike
        one_host = host.Get_size() == self.comm.Get_size()
        host.Free()
        if one_host:
            # bytes of one turn: a whole number of elements of any kind, one at least
            self.block = max(64, BLOCK_BYTES // 64 * 64)
            info = MPI.Info.Create()
            info.Set("alloc_shared_noncontig", "true")  # each part on pages of its own
            try:
                self.window = MPI.Win.Allocate_shared(2 * self.block, 1, info=info, comm=self.comm)
            finally:
                info.Free()
            # one passive epoch for the life of the window, in which Sync orders the stores
            self.window.Lock_all(MPI.MODE_NOCHECK)
            self.parts = [np.frombuffer(self.window.Shared_query(r)[0], np.uint8)
                          for r in range(self.comm.Get_size())]
            self.turn = 0

    def scratch(self, count, dtype):
        nbytes = count * dtype.itemsize
        if self._scratch.nbytes < nbytes:
            self._scratch = np.empty(nbytes, np.uint8)
        return self._scratch[:nbytes].view(dtype)

    def fence(self):
        """Every process's stores to the window seen by all before any goes on."""
        self.window.Sync()
        self.comm.Barrier()
        self.window.Sync()


def _ring(MPI, comm):
    group, world = comm.Get_group(), MPI.COMM_WORLD.Get_group()
    try:
        key = tuple(MPI.Group.Translate_ranks(group, list(range(comm.Get_size())), world))
    finally:
        group.Free()
        world.Free()
    ring = _rings.get(key)
    if ring is None:  # every member reaches this call together: the duplicate is made by all
        ring = _rings[key] = _Ring(MPI, comm)
    return ring


def ring_sum_in_place(MPI, comm, view):
    """Sum the contiguous numpy array ``view`` over the processes of the
    mpi4py communicator ``comm`` (``MPI`` the mpi4py module), in place; each
    process calls this with an array of the same shape and dtype."""
    ring = _ring(MPI, comm)
    with np.errstate(all="ignore"):  # an overflow is the sum's, as the library's, and says nothing
        if SHARED and ring.window is not None:
            _shared_sum(ring, view.reshape(-1))
        else:
            _ring_sum(ring, view.reshape(-1))


def _bounds(count, size):
    return [count * i // size for i in range(size + 1)]


def _shared_sum(ring, flat):
    size, rank = ring.comm.Get_size(), ring.comm.Get_rank()
    per = max(1, ring.block // flat.itemsize)  # elements of a block
    piece = max(1, SUM_BYTES // flat.itemsize)
    parts = [p.view(flat.dtype) for p in ring.parts]
    for start in range(0, flat.size, per):
        block = flat[start:start + per]
        # Turns alternate between the halves of the window: a process writes
        # a half again only after the fence behind which all have read it.
        at = ring.turn * per
        ring.turn ^= 1
        staged = [p[at:at + block.size] for p in parts]
        bounds = _bounds(block.size, size)
        lo, hi = bounds[rank], bounds[rank + 1]
        mine = staged[rank]
        mine[:lo] = block[:lo]  # the others' segments, for them to read
        mine[hi:] = block[hi:]
        ring.fence()
        for a in range(lo, hi, piece):
            b = min(a + piece, hi)
            out = block[a:b]
            for r in range(size):
                if r != rank:
                    np.add(out, staged[r][a:b], out=out)
            mine[a:b] = out
        ring.fence()
        for r in range(size):
            if r != rank:
                block[bounds[r]:bounds[r + 1]] = staged[r][bounds[r]:bounds[r + 1]]


def _ring_sum(ring, flat):
    scratch_of, ring = ring.scratch, ring.comm
    size, rank = ring.Get_size(), ring.Get_rank()
    bounds = _bounds(flat.size, size)

    def segment(i):
        i %= size
        return flat[bounds[i]:bounds[i + 1]]

    right, left = (rank + 1) % size, (rank - 1) % size
    chunk = max(1, CHUNK_BYTES // flat.itemsize)
    # Segments differ in length by one element at most. Every process goes
    # through the chunks of the longest, so that all make the same number of
    # send-receives (a shorter segment's last piece may be empty).
    longest = -(-flat.size // size)
    scratch = scratch_of(min(chunk, longest), flat.dtype)
    for step in range(size - 1):
        sent, summed = segment(rank - step), segment(rank - step - 1)
        for start in range(0, longest, chunk):
            part = summed[start:start + chunk]
            received = scratch[:part.size]
            ring.Sendrecv(sent[start:start + chunk], dest=right, recvbuf=received, source=left)
            np.add(part, received, out=part)
    for step in range(size - 1):
        ring.Sendrecv(segment(rank + 1 - step), dest=right, recvbuf=segment(rank - step), source=left)
