"""The reinforcement-learning circuit model ``QRLModel`` and its circuit pieces.

The model is ``QRL.QRLModel``; the circuit pieces are in ``circuit``."""
