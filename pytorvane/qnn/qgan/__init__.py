"""The quantum generative adversarial network on the SDK v3.

Entry point: ``qgen_tools.QGANAPI``, the trainer (``train()``, then
``get_trained_quantum_parameters()``, the metrics and plots); its pieces are
the generator layer ``qgen_tools.QGANLayer``, the model
``qgen_tools.QuantumGenerator`` and ``qgen_tools.ClassicDiscriminator``.
Importing the package loads neither the SDK nor the plotting package."""
