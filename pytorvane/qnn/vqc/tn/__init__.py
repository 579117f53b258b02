"""Tensor-network simulation of variational circuits, on JAX.

Entry points, on the torch backend (``set_backend("torch")`` first): the
machine ``torch.qgateop.TNQEngine`` and the model base
``torch.qgateop.TNQModule``, whose ``forward`` is written for one sample and
is mapped over the batch and compiled when the model is called; the gates of
the torch flavour (``pytorvane.qnn.vqc.sv.torch``) and the measurements of
``torch.qreadout`` (``torch.qreadout.MeasureAll``, ``Probability``,
``Samples``, ...) act on it. ``TNQEngine(n, use_mps=True)`` keeps a
matrix-product state (forward only) instead of contracting light cones. The
JAX circuits underneath are ``tn_core.Circuit`` and ``tn_core.MPSCircuit``;
``native`` and ``torch`` also hold the JAX autograd bridges. See the example
of ``TNQModule``.
"""
