"""Measurements of circuits on state-vector machines."""

from pytorvane.qnn.vqc.common.qreadout.qreadout import HermitianExpval, Measurements, Probability, Samples
from pytorvane.qnn.vqc.common.qreadout.utils import probs_func
from pytorvane.qnn.vqc.common.qreadout.measure_full import MeasureAll, expval
from pytorvane.qnn.vqc.common.qreadout.qstats import VQC_VarMeasure  # noqa: F401

__all__ = ["MeasureAll", "expval", "Probability", "HermitianExpval", "Samples", "Measurements", "probs_func"]
