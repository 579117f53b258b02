"""Handles of registered hooks."""

import itertools
import weakref


class RemovableHandle:
    """Handle of one hook kept in a mapping under the handle's ``id``.

    ``remove()`` takes the hook out of the mapping (a second call does
    nothing); used as a context manager the handle removes its hook on exit.
    The handle refers to the mapping weakly where the mapping allows it, so a
    handle does not keep a dropped hook table alive.
    """

    _next_id = itertools.count()

    def __init__(self, hooks_dict) -> None:
        self.id = next(RemovableHandle._next_id)
        try:
            ref = weakref.ref(hooks_dict)
        except TypeError:  # a plain dict cannot be referred to weakly
            ref = lambda: hooks_dict  # noqa: E731
        self._hooks_ref = ref

    def remove(self) -> None:
        hooks_dict = self._hooks_ref()
        if hooks_dict is not None:
            hooks_dict.pop(self.id, None)

    def __enter__(self) -> "RemovableHandle":
        return self

    def __exit__(self, exc_type, exc_value, traceback) -> None:
        self.remove()
