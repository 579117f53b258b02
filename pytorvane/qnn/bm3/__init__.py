"""Layers, templates and task utilities on the quantum programming SDK, version 3 (``pybelmora3``).

Importing the package loads nothing of the SDK: its modules import it when
they are used. The circuit-template names below are placeholders, which raise
``ModuleNotFoundError`` with an install hint when constructed, until their
classes are built.
"""

__all__ = ["AngleEmbeddingCircuit", "BasicEntanglerTemplate", "IQPEmbeddingCircuits",
           "StronglyEntanglingTemplate"]

# The template names are still placeholders (dropped with them).
_PLACEHOLDERS = True

_INSTALL_HINT = ("{} needs the quantum programming SDK v3, which is not installed; "
                 "install the 'pybelmora3' package first (the stand-in of a source checkout: "
                 "pip install ./platform/sdk).")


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
