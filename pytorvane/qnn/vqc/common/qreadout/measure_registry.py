"""The table from measurement names to measurement classes, used to rebuild
the measurement of a recorded circuit."""

__all__ = ["get_measure_registry"]


def get_measure_registry():
    """A new dictionary from lower-case measurement names to the measurement
    classes. The classes are imported at each call: ``measure_full`` imports
    this module when it loads."""
    from .measure_full import MeasureAll
    from .qreadout import HermitianExpval, Probability, Samples

    return {"probability": Probability, "hermitianexpval": HermitianExpval, "measureall": MeasureAll,
            "samples": Samples}
