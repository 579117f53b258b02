"""Sum of a large host buffer over MPI in a ring of send-receives: a
reduce-scatter, then an all-gather.

The library's own ``Allreduce`` of a few MiB and more between the processes
of one host runs at a third to a half of the speed of this ring here. The
buffer is cut into one segment per process. In P - 1 steps each process
passes a partial sum of one segment to its right neighbour, which adds it to
its own values of that segment; each process then holds one segment summed
over all, which P - 1 more steps pass around. Each sum is formed by one
process, in one order, and copied to the others as it is: every process ends
with the same bits.

A partial sum arrives in a scratch buffer of ``CHUNK_BYTES``, one chunk at a
time, and is added while it is still in the cache.

The send-receives run on a duplicate of the caller's communicator, made once
per set of processes and kept for the life of the process with its scratch
buffer: they never meet the caller's own messages on it.
"""

import numpy as np

__all__ = ["RING_BYTES", "ring_applies", "ring_sum_in_place"]

# Buffers from this size on go around the ring; smaller ones through the
# library's Allreduce, which needs fewer steps and wins there.
RING_BYTES = 2 << 20

# The largest piece of a partial sum received at once.
CHUNK_BYTES = 1 << 20

# numpy kinds whose sum the ring forms as the library does: floating-point,
# complex, signed and unsigned integers (which wrap around alike).
_SUMMED_KINDS = "fciu"

# the members' ranks in the job, in the communicator's order -> their _Ring
_rings = {}


def ring_applies(comm, view):
    """Whether ``view`` is summed in the ring over ``comm``: a contiguous
    numeric buffer of ``RING_BYTES`` or more, over more than one process.
    Every process of a collective call holds a buffer of one size and dtype,
    so all of them answer alike."""
    return (view.nbytes >= RING_BYTES and view.dtype.kind in _SUMMED_KINDS and view.flags.c_contiguous
            and comm.Get_size() > 1)


class _Ring:
    """A duplicate of a communicator and the scratch buffer of its sums, kept
    between calls: a new buffer each call would fault its pages in again, a
    cost that shows at a few MiB."""

    def __init__(self, comm):
        self.comm = comm.Dup()
        self._scratch = np.empty(0, np.uint8)

    def scratch(self, count, dtype):
        nbytes = count * dtype.itemsize
        if self._scratch.nbytes < nbytes:
            self._scratch = np.empty(nbytes, np.uint8)
        return self._scratch[:nbytes].view(dtype)


def _ring(MPI, comm):
    group, world = comm.Get_group(), MPI.COMM_WORLD.Get_group()
    try:
        key = tuple(MPI.Group.Translate_ranks(group, list(range(comm.Get_size())), world))
    finally:
        group.Free()
        world.Free()
    ring = _rings.get(key)
    if ring is None:  # every member reaches this call together: the duplicate is made by all
        ring = _rings[key] = _Ring(comm)
    return ring


def ring_sum_in_place(MPI, comm, view):
    """Sum the contiguous numpy array ``view`` over the processes of the
    mpi4py communicator ``comm`` (``MPI`` the mpi4py module), in place; each
    process calls this with an array of the same shape and dtype."""
    ring = _ring(MPI, comm)
    scratch_of, ring = ring.scratch, ring.comm
    size, rank = ring.Get_size(), ring.Get_rank()
    flat = view.reshape(-1)
    bounds = [flat.size * i // size for i in range(size + 1)]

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
    with np.errstate(all="ignore"):  # an overflow is the sum's, as the library's, and says nothing
        for step in range(size - 1):
            sent, summed = segment(rank - step), segment(rank - step - 1)
            for start in range(0, longest, chunk):
                part = summed[start:start + chunk]
                received = scratch[:part.size]
                ring.Sendrecv(sent[start:start + chunk], dest=right, recvbuf=received, source=left)
                np.add(part, received, out=part)
    for step in range(size - 1):
        ring.Sendrecv(segment(rank + 1 - step), dest=right, recvbuf=segment(rank - step), source=left)
