"""The quantum GRU cell ``QGatedCell`` and its gate circuit."""

from pytorvane.qnn.qgatedcell.qgatedcell import QGatedCell

__all__ = ["QGatedCell"]
