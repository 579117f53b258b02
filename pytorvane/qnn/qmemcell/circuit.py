"""The gate circuit of the quantum LSTM cell."""

from pytorvane.qnn._cell_block import EncodedLayersBlock

__all__ = ["CirCuit_QMemCell"]


class CirCuit_QMemCell(EncodedLayersBlock):
    """``CirCuit_QMemCell(para_num, num_of_qubits)``: one gate transform of
    ``QMemCell``, [batch, W] to [batch, num_of_qubits] (see ``EncodedLayersBlock``)."""
