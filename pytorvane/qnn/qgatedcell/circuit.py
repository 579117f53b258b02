"""The gate circuit of the quantum GRU cell."""

from pytorvane.qnn._cell_block import EncodedLayersBlock

__all__ = ["CirCuit_QGatedCell"]


class CirCuit_QGatedCell(EncodedLayersBlock):
    """``CirCuit_QGatedCell(para_num, num_of_qubits)``: one gate transform of
    ``QGatedCell``, [batch, W] to [batch, num_of_qubits]; the candidate block
    reads all H + D columns of its joined input (see ``EncodedLayersBlock``)."""
