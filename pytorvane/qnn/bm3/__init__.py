"""Layers and templates on the quantum programming SDK, version 3 (``pybelmora3``).

Without the SDK this package still imports: its names are placeholders that
raise ``ModuleNotFoundError`` with an install hint when they are used.
"""

__all__ = ["AngleEmbeddingCircuit", "BasicEntanglerTemplate", "IQPEmbeddingCircuits",
           "StronglyEntanglingTemplate"]

_PLACEHOLDERS = True  # replaced by the package built on the SDK

_INSTALL_HINT = ("{} needs the quantum programming SDK v3, which is not installed; "
                 "install the 'pybelmora3' package first.")


def _needs_sdk(name):
    """A class named ``name`` whose construction raises the install hint."""

    def refuse(cls, *args, **kwargs):
        raise ModuleNotFoundError(_INSTALL_HINT.format(name), name="pybelmora3")

    return type(name, (), {"__new__": refuse, "__module__": __name__,
                           "__doc__": "Placeholder: " + _INSTALL_HINT.format(name)})


AngleEmbeddingCircuit = _needs_sdk("AngleEmbeddingCircuit")
BasicEntanglerTemplate = _needs_sdk("BasicEntanglerTemplate")
IQPEmbeddingCircuits = _needs_sdk("IQPEmbeddingCircuits")
StronglyEntanglingTemplate = _needs_sdk("StronglyEntanglingTemplate")


def __getattr__(name):
    # ``expval`` comes from the measurement module, which loads the SDK: only on first use.
    if name == "expval":
        from pytorvane.qnn.bm3.measure import expval

        return expval
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
