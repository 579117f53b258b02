"""Least-squares quantum SVM: data preparation, the swap-test kernel and the HHL classifier."""

from . import data_prep, overlaptest, qsvm

__all__ = ["data_prep", "overlaptest", "qsvm"]
