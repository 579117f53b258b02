"""The quantum LSTM cell ``QMemCell`` and its gate circuit."""

from pytorvane.qnn.qmemcell.qmemcell import QMemCell

__all__ = ["QMemCell"]
