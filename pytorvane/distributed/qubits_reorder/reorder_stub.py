"""A placeholder for the qubit-reorder package where it is unavailable: the
name exists and can be passed around, and any use of it reports that the
package runs on Linux only."""

from unittest.mock import MagicMock

__all__ = ["QubitReorderMock"]


class QubitReorderMock(MagicMock):
    """What the qubit-reorder names are where the package is unavailable: any
    attribute raises ``ModuleNotFoundError``.

    Example::

        from pytorvane.distributed.qubits_reorder.reorder_stub import QubitReorderMock

        try:
            QubitReorderMock().run
        except ModuleNotFoundError as error:
            print(error)                            # ... this module is only valid in linux
    """

    def __getattr__(self, name):
        # The mock library's own bookkeeping names keep working.
        if name.startswith("_mock_") or name == "_spec_class":
            return MagicMock.__getattr__(self, name)
        raise ModuleNotFoundError("No module named '" + name + "'. this module is only valid in linux ")
