"""Pauli sums: parsing of term texts, merging, arithmetic and the
(term, coefficient) list form the SDK hands out."""

import numbers
import re

import numpy as np

_FACTOR = re.compile(r"\s*([XYZIxyzi])\s*(\d+)")
_BLANK = re.compile(r"\s*")

# Products of two Pauli letters on one qubit: (phase, letter).
_PRODUCT = {
    ("X", "Y"): (1j, "Z"), ("Y", "X"): (-1j, "Z"), ("Y", "Z"): (1j, "X"), ("Z", "Y"): (-1j, "X"),
    ("Z", "X"): (1j, "Y"), ("X", "Z"): (-1j, "Y"),
}


def parse_term(text):
    """A term text ("Z0 X1", "z1z0", "", "I3") as (phase, key): key the sorted
    tuple of (qubit, letter) without identities. ValueError names the text."""
    if not isinstance(text, str):
        raise TypeError(f"a Pauli term should be a string, got {text!r}")
    factors = {}
    phase = 1
    pos = 0
    while True:
        m = _FACTOR.match(text, pos)
        if m is None:
            break
        letter, q = m.group(1).upper(), int(m.group(2))
        pos = m.end()
        if letter == "I":
            continue
        if q in factors:
            prev = factors[q]
            if prev == letter:
                del factors[q]
            else:
                f, res = _PRODUCT[(prev, letter)]
                phase *= f
                factors[q] = res
        else:
            factors[q] = letter
    if _BLANK.match(text, pos).end() != len(text):
        raise ValueError(f"cannot parse the Pauli term {text!r}")
    return phase, tuple(sorted(factors.items()))


def coefficient(c):
    """A coefficient as a Python complex (reals, complex numbers, numpy scalars)."""
    if isinstance(c, np.ndarray) and c.ndim == 0:
        c = c[()]
    if isinstance(c, (bool, np.bool_)) or not isinstance(c, (numbers.Number, np.number)):
        raise TypeError(f"a Pauli coefficient should be a number, got {c!r}")
    return complex(c)


class PauliSum:
    """Terms {key: complex coefficient} in insertion order (equal terms merge)."""

    __slots__ = ("terms",)

    def __init__(self, terms=None):
        self.terms = {} if terms is None else dict(terms)

    @classmethod
    def from_dict(cls, mapping):
        if not isinstance(mapping, dict):
            raise TypeError(f"a Pauli operator is built from a dict {{term text: coefficient}}, got {mapping!r}")
        out = cls()
        for text, c in mapping.items():
            phase, key = parse_term(text)
            out._add(key, phase * coefficient(c))
        return out

    def _add(self, key, c):
        self.terms[key] = self.terms.get(key, 0j) + c

    def copy(self):
        return PauliSum(self.terms)

    def plus(self, other, sign=1):
        out = self.copy()
        for key, c in other.terms.items():
            out._add(key, sign * c)
        return out

    def scaled(self, factor):
        f = coefficient(factor)
        return PauliSum({k: c * f for k, c in self.terms.items()})

    def hamiltonian(self):
        """[(term dict {qubit: letter}, real coefficient)] in insertion order."""
        out = []
        for key, c in self.terms.items():
            if c.imag != 0:
                raise ValueError(f"the term {text_of(key)!r} has the complex coefficient {c}: not Hermitian")
            out.append((dict(key), float(c.real)))
        return out

    def max_qubit(self):
        return max((q for key in self.terms for q, _ in key), default=-1)

    def __str__(self):
        body = ",\n".join(f'"{text_of(k)}" : {_num(c)}' for k, c in self.terms.items())
        return "{" + ("\n" + body + "\n" if body else "") + "}"


def _num(c):
    return repr(c.real) if c.imag == 0 else repr(c)


def text_of(key):
    return " ".join(f"{letter}{q}" for q, letter in key)
