"""matplotlib helpers shared by the modules that draw figures."""


def switch_backend(name) -> bool:
    """Switch matplotlib to the backend ``name`` now, through pyplot, so that a backend this
    machine cannot run (an interactive one on a headless machine) fails here rather than at the
    first figure. On failure the previous backend stays and the result is False."""
    import matplotlib  # optional: only the modules that draw need it
    import matplotlib.pyplot as plt

    previous = matplotlib.get_backend()
    try:
        plt.switch_backend(name)
    except Exception:  # noqa: BLE001 (any failure of the switch keeps the previous backend)
        try:
            plt.switch_backend(previous)
        except Exception:  # noqa: BLE001
            pass
        return False
    return True
