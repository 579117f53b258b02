"""Integer arithmetic on qubit registers of the native state-vector machine.

Two families: adders and a multiplier in the Fourier basis (registers read
with their first wire as the most significant bit), and the ripple-carry
adder and shift-and-add multiplier built from MAJ/UMA blocks (position i of a
register has weight 2^i). Classical operands are written with
``VQC_BasisEmbedding``. Every function applies gates to the machine it is
given and returns None; the result is left in the machine's state.

Decisions:

* ``QAdder`` writes m and k so that ``adder1[i]`` and ``adder2[i]`` hold the
  bit of weight 2^i (the embedding on the reversed lists, as ``QMultiplier``
  does): the ladder gives position i that weight, and ``adder1`` ends with
  (m + k) mod 2^n read the same way.
* ``QMultiplier`` controls stage i (which adds the multiplicand times 2^i)
  by ``b[i]``, the bit of weight 2^i, so ``d`` gains lhs * rhs; a ``d`` longer
  than 2n wires receives the product on ``d[:2n]`` (the product fits in 2n
  bits) and its other wires are left alone.
* The functions that write two operands check that both fit their registers
  before writing either, and ``QMultiplier`` checks its registers' types
  before the first gate: a refused call leaves the machine untouched.
"""

from typing import List, Union

import numpy as np

from pytorvane.qnn.vqc.common.qgateop import QModule  # noqa: F401  (part of the module's surface)
from pytorvane.qnn.vqc.sv.native.qweave import (  # noqa: F401
    QFT, RZ, MultiControlledX, PauliZ, QEngine, VQC_BasisEmbedding, cnot, controlledphaseshift, crz,
    multi_control_rz, multicontrolledx, phaseshift, rz, swap, toffoli,
)
from pytorvane.tensor import QTensor
from pytorvane.utils._args import as_int, check_exact


def _angle(k, j):
    return k * np.pi / 2**j


def _check_fits(value, wires):
    """Refuses, before any gate, an operand the embedding could not write."""
    if value >= 2 ** len(wires):
        raise ValueError(f"VQC_BasisEmbedding: {value} does not fit in {len(wires)} wire(s) as a non-negative integer")


def _embed_operands(q_machine, m, k, wires_m, wires_k):
    """Writes ``m`` onto ``wires_m`` and ``k`` onto ``wires_k``; both are
    checked before the first gate."""
    _check_fits(m, wires_m)
    _check_fits(k, wires_k)
    VQC_BasisEmbedding(m, q_machine, wires_m)
    VQC_BasisEmbedding(k, q_machine, wires_k)


# ---- constant adders in the Fourier basis -----------------------------------------------------


def torvane_add_k_fourier(qm, k, wires):
    """Adds ``k`` to a register already in the Fourier basis: RZ(k pi / 2^j)
    on ``wires[j]`` (``wires[0]`` the most significant bit)."""
    for j in range(len(wires)):
        rz(qm, params=_angle(k, j), wires=wires[j])


def torvane_add_k_fourier_adjoint(qm, k, wires):
    """Undoes ``torvane_add_k_fourier``: the inverse gates, last wire first."""
    for j in range(len(wires) - 1, -1, -1):
        rz(qm, params=_angle(k, j), wires=wires[j], use_dagger=True)


def torvane_add_k_fourier_control(qm, k, wires, control):
    """``torvane_add_k_fourier`` controlled by the wire ``control``."""
    for j in range(len(wires)):
        crz(qm, params=_angle(k, j), wires=[control, wires[j]])


def torvane_add_k_phase_fourier(qm, k, wires):
    """Adds ``k`` to a register in the Fourier basis with phase shifts."""
    for j in range(len(wires)):
        phaseshift(qm, params=_angle(k, j), wires=wires[j])


def torvane_add_k_phase_fourier_control(qm, k, wires, control_wires):
    """``torvane_add_k_phase_fourier`` acting when every wire of the list
    ``control_wires`` is 1."""
    for j in range(len(wires)):
        controlledphaseshift(qm, params=_angle(k, j), wires=control_wires + [wires[j]])


def torvane_add_k_phase_fourier_adjoint(qm, k, wires):
    """Undoes ``torvane_add_k_phase_fourier``: the inverse gates, last wire first."""
    for j in range(len(wires) - 1, -1, -1):
        phaseshift(qm, params=_angle(k, j), wires=wires[j], use_dagger=True)


# ---- register adders and multiplier in the Fourier basis -------------------------------------


def vqc_qft_add_to_register(q_machine, m, k):
    """|m> -> |m + k mod 2^n> on the whole machine (n wires, wire 0 the most
    significant bit).

    Args:
        q_machine: the machine; its wires form the register.
        m: the value written into the machine first.
        k: the constant added.

    Example::

        qm = QEngine(4); qm.reset_states(1)
        vqc_qft_add_to_register(qm, 3, 7)   # the machine holds 10: wires 1, 0, 1, 0
    """
    n = q_machine.num_wires
    VQC_BasisEmbedding(m, q_machine)
    QFT(wires=range(n))(q_machine=q_machine)
    torvane_add_k_fourier(q_machine, k, range(n))
    QFT(wires=range(n), use_dagger=True)(q_machine=q_machine)


def _qft_two_register(q_machine, m, k, wires_m, wires_k, wires_solution, add_phases):
    """Writes ``m`` onto ``wires_m`` and ``k`` onto ``wires_k``, then runs
    ``add_phases(q_machine, wires_m, wires_k, wires_solution)`` with
    ``wires_solution`` in the Fourier basis."""
    _embed_operands(q_machine, m, k, wires_m, wires_k)
    QFT(wires=wires_solution)(q_machine=q_machine)
    add_phases(q_machine, wires_m, wires_k, wires_solution)
    QFT(wires=wires_solution, use_dagger=True)(q_machine=q_machine)


def _sum_phases(q_machine, wires_m, wires_k, wires_solution):
    """Adds each register, bit by bit, onto the Fourier-basis ``wires_solution``."""
    for wires in (wires_m, wires_k):
        for i in range(len(wires)):
            torvane_add_k_fourier_control(q_machine, 2 ** (len(wires) - i - 1), wires_solution, control=wires[i])


def _product_phases(q_machine, wires_m, wires_k, wires_solution):
    """Adds the product of the two registers onto the Fourier-basis
    ``wires_solution``: bit pair (i, j) adds 2^(n_m + n_k - i - j - 2) with
    doubly controlled RZ rotations."""
    n_m, n_k = len(wires_m), len(wires_k)
    for i in range(n_k):
        for j in range(n_m):
            coeff = QTensor([2 ** ((n_m + n_k) - i - j - 2)], dtype=q_machine.dtype, device=q_machine.backend)
            for s in range(len(wires_solution)):
                multi_control_rz(q_machine, params=coeff * np.pi / 2**s,
                                 wires=[[wires_k[i], wires_m[j]], [wires_solution[s]]])


def vqc_qft_add_two_register(q_machine, m, k, wires_m, wires_k, wires_solution):
    """|m>|k>|0> -> |m>|k>|m + k mod 2^n_s>, each register's first wire the most
    significant bit.

    Args:
        q_machine: the machine.
        m, k: the operands, written onto ``wires_m`` and ``wires_k``.
        wires_m, wires_k, wires_solution: the three registers (lists of wires).

    Example::

        qm = QEngine(11); qm.reset_states(1)
        vqc_qft_add_two_register(qm, 3, 7, [0, 1, 2], [3, 4, 5], [6, 7, 8, 9, 10])
        # wires 6..10 hold 0, 1, 0, 1, 0 (10)
    """
    _qft_two_register(q_machine, m, k, wires_m, wires_k, wires_solution, _sum_phases)


def vqc_qft_mul(q_machine, m, k, wires_m, wires_k, wires_solution):
    """|m>|k>|0> -> |m>|k>|m * k mod 2^n_s>: ``vqc_qft_add_two_register``'s
    arguments and bit order, with the product in place of the sum.

    Example::

        qm = QEngine(11); qm.reset_states(1)
        vqc_qft_mul(qm, 3, 7, [0, 1, 2], [3, 4, 5], [6, 7, 8, 9, 10])
        # wires 6..10 hold 1, 0, 1, 0, 1 (21)
    """
    _qft_two_register(q_machine, m, k, wires_m, wires_k, wires_solution, _product_phases)


# ---- ripple-carry blocks ---------------------------------------------------------------------


def _first(wire):
    return wire[0] if isinstance(wire, list) else wire


def MAJ(qm, a, b, c):
    """Majority block: a ^= c, b ^= c, then c = maj(a, b, c)."""
    c = _first(c)
    cnot(qm, wires=[c, b])
    cnot(qm, wires=[c, a])
    toffoli(qm, wires=[a, b, c])


def UMA(qm, a, b, c):
    """Unmajority-and-add block (two CNOTs): undoes ``MAJ`` on a and c and
    leaves the sum digit on b."""
    toffoli(qm, wires=[a, b, c])
    cnot(qm, wires=[c, a])
    cnot(qm, wires=[a, b])


def MAJ_dagger(qm, a, b, c):
    """The inverse of ``MAJ``."""
    toffoli(qm, wires=[a, b, c], use_dagger=True)
    cnot(qm, wires=[c, a], use_dagger=True)
    cnot(qm, wires=[c, b], use_dagger=True)


def UMA_dagger(qm, a, b, c):
    """The inverse of ``UMA``."""
    cnot(qm, wires=[a, b], use_dagger=True)
    cnot(qm, wires=[c, a], use_dagger=True)
    toffoli(qm, wires=[a, b, c], use_dagger=True)


def MAJ_CONTROL(qm, a, b, c, control):
    """``MAJ`` acting only when ``control`` is 1."""
    c = _first(c)
    toffoli(qm, wires=[control, c, b])
    toffoli(qm, wires=[control, c, a])
    multicontrolledx(qm, wires=[control, a, b, c])


def UMA_CONTROL(qm, a, b, c, control):
    """``UMA`` acting only when ``control`` is 1."""
    c = _first(c)
    multicontrolledx(qm, wires=[control, a, b, c])
    toffoli(qm, wires=[control, c, a])
    toffoli(qm, wires=[control, a, b])


def shift(qm, a: List):
    """Moves every wire of ``a`` one position toward its end, cyclically (the
    last to the first): doubles the register when its last wire is 0."""
    check_exact(a, list, "a")
    for i in range(len(a) - 1, 0, -1):
        swap(qm, [a[i], a[i - 1]])


def shift_dagger(qm, a: List):
    """Undoes ``shift``."""
    check_exact(a, list, "a")
    for i in range(1, len(a)):
        swap(qm, [a[i], a[i - 1]], use_dagger=True)


def _check_c_and_is_carray(addr1, c, is_carry):
    """The ancilla and carry wires of ``QAdder``: each a wire or a list/tuple
    whose first entry is the wire (a list ``c`` of len(addr1) + 2 entries, a
    list ``is_carry`` of one)."""
    flag_c = isinstance(c, (list, tuple))
    flag_carry = isinstance(is_carry, (list, tuple))
    if flag_c:
        assert len(c) == len(addr1) + 2
    if flag_carry:
        assert len(is_carry) == 1
    if flag_c:
        c = c[0]
    if flag_carry:
        is_carry = is_carry[0]
    return c, is_carry


# ---- ripple-carry adder and multiplier -------------------------------------------------------


def QAdder(qm: QEngine, m: int, k: int, adder1: List, adder2: List, c: Union[List, int], is_carry: Union[List, int]):
    """Writes m onto ``adder1`` and k onto ``adder2`` (``adder[i]`` the bit of
    weight 2^i) and adds ``adder2`` into ``adder1`` with the ripple-carry
    ladder: ``adder1`` ends with (m + k + c) mod 2^n, ``adder2`` and ``c`` as they
    were, and the carry out of the top position is added onto ``is_carry``.

    Example::

        qm = QEngine(6); qm.reset_states(1)
        QAdder(qm, 1, 1, [0, 1], [2, 3], 4, 5)   # adder1 holds 2: wire 0 at 0, wire 1 at 1
    """
    m, k = as_int(m, "m"), as_int(k, "k")
    check_exact(adder1, list, "adder1")
    check_exact(adder2, list, "adder2")
    assert qm.batch_size == 1, "batch_size should be 1"
    assert m >= 0 and k >= 0, "only support integer >=0"
    c, is_carry = _check_c_and_is_carray(adder1, c, is_carry)
    if len(adder1) == 0 or len(adder1) != len(adder2):
        raise ValueError("adder1 and adder2 must be equal, but not equal to 0!")
    n = len(adder1)
    _check_fits(m, adder1)
    _check_fits(k, adder2)
    VQC_BasisEmbedding(m, qm, adder1[::-1])
    VQC_BasisEmbedding(k, qm, adder2[::-1])
    MAJ(qm, c, adder1[0], adder2[0])
    for i in range(1, n):
        MAJ(qm, adder2[i - 1], adder1[i], adder2[i])
    cnot(qm, wires=[adder2[n - 1], is_carry])
    for i in range(n - 1, 0, -1):
        UMA(qm, adder2[i - 1], adder1[i], adder2[i])
    UMA(qm, c, adder1[0], adder2[0])


def _qadder_control(qm: QEngine, adder1: List, adder2: List, c: Union[List, int], control):
    """Adds ``adder2`` into ``adder1`` (position i of weight 2^i, the carry in
    from ``c``) when ``control`` is 1; no carry out is kept."""
    check_exact(adder1, list, "adder1")
    check_exact(adder2, list, "adder2")
    assert qm.batch_size == 1, "batch_size should be 1"
    n = len(adder1)
    if isinstance(c, list):
        c = c[0]
    MAJ_CONTROL(qm, c, adder1[0], adder2[0], control)
    for i in range(1, n):
        MAJ_CONTROL(qm, adder2[i - 1], adder1[i], adder2[i], control)
    for i in range(n - 1, 0, -1):
        UMA_CONTROL(qm, adder2[i - 1], adder1[i], adder2[i], control)
    UMA_CONTROL(qm, c, adder1[0], adder2[0], control)


def QMultiplier(qm, lhs, rhs, a, b, k, d):
    """Writes ``lhs`` onto ``a`` and ``rhs`` onto ``b`` (``a[j]``, ``b[j]`` the
    bits of weight 2^j) and adds lhs * rhs onto ``d[:2n]`` (``d[p]`` of weight
    2^p) by shift and controlled ripple-carry addition; ``k`` holds at least
    n + 1 ancilla wires at 0 (the multiplicand's upper half and the carry).

    Example::

        qm = QEngine(11); qm.reset_states(1)
        QMultiplier(qm, 2, 3, [0, 1], [2, 3], [4, 5, 6], [7, 8, 9, 10])   # d holds 6
    """
    assert qm.batch_size == 1, "batch_size should be 1"
    assert lhs >= 0 and rhs >= 0, "only support integer >=0"
    if len(a) == 0 or len(a) != len(b):
        raise ValueError("a and b must be equal, but not equal to 0!")
    if len(k) <= len(a) or len(d) < 2 * len(a):
        raise ValueError("length of k should >= len(a)+1, len(d) should >= len(a)*2")
    n = len(a)
    tem = a.copy()
    tem.extend(k[:n])
    c = [k[n]]
    check_exact(d, list, "adder1")
    product_wires = d[:2 * n]
    _check_fits(lhs, a)
    _check_fits(rhs, b)
    VQC_BasisEmbedding(lhs, qm, a[::-1])
    VQC_BasisEmbedding(rhs, qm, b[::-1])
    _qadder_control(qm, product_wires, tem, c, b[0])
    for i in range(1, n):
        shift(qm, tem)
        _qadder_control(qm, product_wires, tem, c, b[i])
    for _ in range(n - 1):
        shift_dagger(qm, tem)
