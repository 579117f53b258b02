"""The quantum perceptron on four-qubit hypergraph states: ``pytorvane.qnn.qp.qperceptron``."""
