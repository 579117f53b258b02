"""The reinforcement-learning circuit model ``QRLModel`` and its circuit pieces."""
