"""MaxCut by the quantum approximate optimisation algorithm on the SDK v2
simulator: ``pytorvane.qnn.qaoa.qaoa`` (which loads the SDK when imported)."""
