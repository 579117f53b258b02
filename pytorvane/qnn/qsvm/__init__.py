"""Least-squares quantum SVM: data preparation, the swap-test kernel and the HHL classifier.

Entry point: ``qsvm.QSVM``, built from the training vectors and labels, and its ``predict``; the
kernel circuits are in ``overlaptest``, the input scaling in ``data_prep``."""

from . import data_prep, overlaptest, qsvm

__all__ = ["data_prep", "overlaptest", "qsvm"]
