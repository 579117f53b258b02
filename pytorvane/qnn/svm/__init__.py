"""Variational-circuit SVM and quantum kernels on the quantum programming SDK, version 3.

Entry points: the classifier ``qkernel_svm.vqc_qsvm`` (``train``,
``predict``, ``save_thetas``, ``plot``) and its toy dataset
``qkernel_svm.gen_vqc_qsvm_data``; the quantum-kernel circuits and matrix
are in ``_quantum_kernel``."""
