"""Layers and templates on the quantum programming SDK, version 3 (``pybelmora3``).

Without the SDK this package still imports: its names are placeholders that
raise ``ModuleNotFoundError`` with an install hint when they are used.
"""

__all__ = ["AngleEmbeddingCircuit", "BasicEntanglerTemplate", "IQPEmbeddingCircuits",
           "StronglyEntanglingTemplate"]

_INSTALL_HINT = ("{} needs the quantum programming SDK v3, which is not installed; "
                 "install the 'pybelmora3' package first.")


def _needs_sdk(name):
    def raise_missing(*args, **kwargs):
        raise ModuleNotFoundError(_INSTALL_HINT.format(name), name="pybelmora3")

    # A class in name, so that imports and isinstance-free uses look as usual.
    return type(name, (), {"__new__": staticmethod(lambda cls, *a, **k: raise_missing()),
                           "__module__": __name__,
                           "__doc__": "Placeholder: " + _INSTALL_HINT.format(name)})


AngleEmbeddingCircuit = _needs_sdk("AngleEmbeddingCircuit")
BasicEntanglerTemplate = _needs_sdk("BasicEntanglerTemplate")
IQPEmbeddingCircuits = _needs_sdk("IQPEmbeddingCircuits")
StronglyEntanglingTemplate = _needs_sdk("StronglyEntanglingTemplate")
