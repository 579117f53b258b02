"""What the ranks of the MPI tests contribute, in the test process and in
the rank scripts (``OWN`` is the source of ``own`` for a script)."""

import inspect

import numpy as np


def own(rank, shape, dtype="float64"):
    """What rank ``rank`` contributes: distinct values per rank and element."""
    n = int(np.prod(shape))
    return (np.arange(n, dtype=np.float64).reshape(shape) * (rank + 1) + rank).astype(dtype)


OWN = "\nimport numpy as np\n\n" + inspect.getsource(own)
