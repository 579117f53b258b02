"""The quantum MLP model ``QPercNetModel`` and its circuit block, in the
module ``qpercnet`` (``qpercnet.QPercNetModel``)."""
