"""Base class of the native backends (being written)."""


class Torvane_Native_Impl_Backend:
    pass
