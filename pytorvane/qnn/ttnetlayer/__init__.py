"""The tensor-train layer ``TTNetLayer``, in the module ``TTNetLayer``
(``TTNetLayer.TTNetLayer``)."""
