"""Pauli terms, written once: parsing observable dictionaries into Pauli-sum
records, the one-call plan of ``MeasureAll``'s Pauli sums, and the Pauli
decomposition of a dense matrix.

Observable dictionary: each entry is one term of a Pauli sum; its key lists
the term's factors separated by blanks, each a letter (X, Y, Z or I, in
either case; readers that also measure H say so) followed by the wire
number, its value the term's real coefficient. ``maybe_parse_obs`` turns it
into a Pauli-sum record

    {"wires": [[w, ...], ...], "observables": [["Z", ...], ...], "coefficient": [c, ...]}

with one entry per term (letters upper-cased, in the dictionary's order).

Pauli words of a decomposition are tuples of "I", "X", "Y", "Z", the first
letter on the most significant bit, enumerated with the last letter fastest.
"""

import numbers
from itertools import product

import numpy as np

from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.tensor import QTensor

__all__ = ["maybe_parse_obs", "parse_observable_dict", "pauli_sums_plan", "pauli_decompose", "PAULI_LETTERS"]

_LETTERS = "XYZI"
# The letters of a Pauli word in the order of its code (I = 0, X = 1, Y = 2, Z = 3).
PAULI_LETTERS = ("I", "X", "Y", "Z")


# ---- parsing observables -----------------------------------------------------------


def _is_parsed(obs):
    return isinstance(obs, dict) and "wires" in obs and "observables" in obs and "coefficient" in obs


def _parse_term(key, num_wires, allowed=_LETTERS):
    if not isinstance(key, str):
        raise ValueError(f"an observable term must be a string such as 'Z0 X1', got {key!r}")
    wires, letters = [], []
    for factor in key.split():
        letter, number = factor[0].upper(), factor[1:]
        if letter not in allowed or not number.isdigit():
            raise ValueError(f"observable factor {factor!r} of {key!r} is not a Pauli letter and a wire number")
        wire = int(number)
        if num_wires is not None and wire >= num_wires:
            raise ValueError(f"observable factor {factor!r} acts on wire {wire} of a {num_wires}-wire machine")
        if wire in wires:
            raise ValueError(f"observable term {key!r} names wire {wire} twice")
        wires.append(wire)
        letters.append(letter)
    if not wires:
        raise ValueError(f"observable term {key!r} has no factor")
    return wires, letters


def parse_observable_dict(obs, num_wires, letters=_LETTERS):
    """One Pauli-sum record of the observable dictionary ``obs`` whose factors
    are ``letters`` (and wire numbers below ``num_wires`` when given)."""
    if not obs:
        raise ValueError("an observable dictionary needs at least one term")
    record = {"wires": [], "observables": [], "coefficient": []}
    for key, coefficient in obs.items():
        # (Plain floats and ints first: the ABC check costs a call.)
        if type(coefficient) not in (float, int) and (isinstance(coefficient, bool)
                                                      or not isinstance(coefficient, numbers.Real)):
            raise ValueError(f"the coefficient of {key!r} must be a real number, got {coefficient!r}")
        wires, names = _parse_term(key, num_wires, letters)
        record["wires"].append(wires)
        record["observables"].append(names)
        record["coefficient"].append(coefficient)
    return record


def maybe_parse_obs(obs, num_wires=None):
    """An observable dictionary as one Pauli-sum record, a list of them as a
    list of records in order; already parsed records come back unchanged.
    Anything else raises ValueError."""
    if isinstance(obs, list):
        if not obs:
            raise ValueError("a list of observables needs at least one entry")
        return [maybe_parse_obs(one, num_wires) for one in obs]
    if _is_parsed(obs):
        return obs
    if isinstance(obs, dict):
        return parse_observable_dict(obs, num_wires)
    raise ValueError(f"observables must be a dictionary of Pauli terms or a list of them, got {type(obs).__name__}")


# ---- the one-call plan of a Pauli sum ------------------------------------------------------


def pauli_sums_plan(obs, num_wires):
    """The observable ``obs`` (a dictionary or a list of them, one output
    column each) as one table of Pauli terms for a single kernel call:
    ``(letters, wires, coefficients, columns, n_columns)``; None when a term
    needs the term-by-term path (a coefficient that is not a plain number or
    is zero, a term of identities only)."""
    parsed = maybe_parse_obs(obs, num_wires)
    records = parsed if isinstance(parsed, list) else [parsed]
    plan = ([], [], [], [], len(records))
    for column, record in enumerate(records):
        for wires, letters, coeff in zip(record["wires"], record["observables"], record["coefficient"]):
            wires = [wires] if isinstance(wires, int) else list(wires)
            letters = [letters] if isinstance(letters, str) else list(letters)
            if not isinstance(coeff, (int, float)) or coeff == 0 or all(x in ("I", "i") for x in letters):
                return None
            for target, item in zip(plan, (letters, wires, float(coeff), column)):
                target.append(item)
    return plan


# ---- Pauli decomposition --------------------------------------------------------------------


def _word_masks(n):
    """x and z bit masks of all 4^n words in enumeration order (last letter
    fastest; letter p acts on bit n - 1 - p): I = (0, 0), X = (1, 0),
    Y = (1, 1), Z = (0, 1)."""
    letters = np.arange(4**n)
    x = np.zeros(4**n, dtype=np.int64)
    z = np.zeros(4**n, dtype=np.int64)
    for bit in range(n):  # bit 0 is the last letter
        letter = (letters >> (2 * bit)) & 3
        x |= ((letter == 1) | (letter == 2)).astype(np.int64) << bit
        z |= ((letter == 2) | (letter == 3)).astype(np.int64) << bit
    return x, z


def _popcount(values):
    """The number of set bits of each integer in ``values``."""
    counts = np.zeros_like(values)
    while np.any(values):
        counts += values & 1
        values = values >> 1
    return counts


def _popcount_parity(values):
    return _popcount(values) & 1


def _word_entries(x, z, n):
    """Entries of the word matrices: word k holds ``entries[k, r]`` at row r,
    column r ^ x[k] (a permutation with phases); P = prod of letters with
    Y[r, r ^ 1] = -i (-1)^r, Z[r, r] = (-1)^r."""
    rows = np.arange(2**n)
    signs = 1 - 2 * _popcount_parity(rows[None, :] & z[:, None])
    n_y = _popcount(x & z)
    return signs * ((-1j) ** n_y)[:, None]


def _pauli_coefficients(matrix):
    """trace(A P^dagger) / 2^n for all 4^n words of ``matrix`` (numpy, side
    2^n), in enumeration order. Each is a signed sum over the 2^n entries
    A[r, r ^ x] that the word selects, for all z masks at once a product with
    the +-1 matrix (-1)^popcount(r & z). The entries are added in pairs
    (r, r ^ x) first: the pair's signs differ by (-1)^popcount(x & z), so a
    Hermitian matrix gives exactly real coefficients and a real symmetric one
    exact zeros for the words with an odd number of Y."""
    side = matrix.shape[0]
    n = int(np.log2(side))
    rows = np.arange(side)
    partner = rows[None, :] ^ rows[:, None]  # [x, r] = r ^ x
    selected = matrix[rows[None, :], partner]  # [x, r] = A[r, r ^ x]
    swapped = matrix[partner, rows[None, :]]  # [x, r] = A[r ^ x, r]
    first = rows[None, :] < partner  # each pair once (none for x = 0)
    signs = (1 - 2 * _popcount_parity(rows[:, None] & rows[None, :])).astype(matrix.real.dtype)
    even = np.where(first, selected + swapped, 0) @ signs  # [x, z]
    odd = np.where(first, selected - swapped, 0) @ signs
    even[0] = selected[0] @ signs  # the diagonal words pair nothing
    x, z = _word_masks(n)
    n_y = _popcount(x & z)
    sums = np.where(n_y % 2 == 1, odd[x, z], even[x, z])
    # conj((-i)^nY) = i^nY
    return (sums * (1j ** n_y)).astype(matrix.dtype) / side


def pauli_decompose(matrix):
    """The Pauli words (tuples of "I", "X", "Y", "Z", the first letter on the
    most significant bit) and the real parts of their nonzero coefficients
    trace(matrix P^dagger) / 2^n, as real scalar tensors on the matrix's
    device, in enumeration order (last letter fastest)."""
    n = int(np.log2(matrix.shape[0]))
    values = np.asarray(matrix.to_numpy())
    if values.shape != (2**n, 2**n):
        raise ValueError(f"pauli_decompose needs a square matrix of side 2**n, got {list(matrix.shape)}")
    coefficients = _pauli_coefficients(values)
    kept = np.flatnonzero(coefficients != 0)
    words = list(product(PAULI_LETTERS, repeat=n))
    real = coefficients.real.dtype
    dtype = kfloat32 if real == np.float32 else kfloat64
    device = matrix.device
    return ([words[k] for k in kept.tolist()],
            [QTensor(v, dtype=dtype, device=device) for v in coefficients.real[kept].tolist()])


def _word_index(words):
    """x and z masks of the given words (tuples of letters)."""
    n = len(words[0])
    codes = np.array([[PAULI_LETTERS.index(letter) for letter in word] for word in words], dtype=np.int64)
    weights = 1 << np.arange(n - 1, -1, -1)
    x = (((codes == 1) | (codes == 2)) * weights).sum(axis=1)
    z = (((codes == 2) | (codes == 3)) * weights).sum(axis=1)
    return x, z, n
