"""Plotting helpers shared by the modules that draw figures."""

__all__ = ["switch_backend"]


def switch_backend(name) -> bool:
    """Switch matplotlib to the backend ``name`` now, through pyplot, so that a
    backend this machine cannot load (an interactive one on a headless
    machine) fails here and not at the first figure. Returns True when
    switched; on failure keeps the previous backend and returns False."""
    import matplotlib  # an optional dependency of the plotting modules
    import matplotlib.pyplot as plt

    previous = matplotlib.get_backend()
    try:
        plt.switch_backend(name)
    except Exception:  # ImportError for a backend that cannot load here, ValueError for an unknown name
        if matplotlib.get_backend() != previous:
            plt.switch_backend(previous)
        return False
    return True
