"""The tensor-network simulator's torch side: the JAX bridge for torch tensors.

The machine and model bases are in ``qgateop`` (``qgateop.TNQEngine``,
``qgateop.TNQModule``), the measurements in ``qreadout``
(``qreadout.MeasureAll``, ...), the bridge in ``jax_link``
(``jax_link.jax_circuit_torch_autograd``). Importing this package loads none
of them."""
