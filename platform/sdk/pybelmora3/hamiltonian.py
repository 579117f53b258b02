"""Pauli operators of the SDK version 3."""

from _belmora_sim.api import PauliOperatorBase as _PauliOperatorBase

__all__ = ["PauliOperator", "Hamiltonian"]


class PauliOperator(_PauliOperatorBase):
    """``PauliOperator()`` (zero) or ``PauliOperator({text: coefficient})``;
    ``+``, ``-``, scalar ``*``; ``toHamiltonian(k)`` gives [(term dict, real coefficient)]."""

    __slots__ = ()


class Hamiltonian:
    """A Hermitian Pauli sum: built from a ``PauliOperator`` or a dict {text: coefficient}."""

    def __init__(self, operator=None):
        if operator is None:
            operator = PauliOperator()
        elif isinstance(operator, dict):
            operator = PauliOperator(operator)
        elif not isinstance(operator, _PauliOperatorBase):
            raise TypeError(f"Hamiltonian takes a PauliOperator or a dict, got {operator!r}")
        self._terms = operator.toHamiltonian()
        self._operator = operator

    def data(self):
        return list(self._terms)

    def __str__(self):
        return str(self._operator)
