"""The quantum MLP model ``QPercNetModel`` and its circuit block."""
