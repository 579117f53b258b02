"""Install hints for the optional packages: the extra of the pytorvane
distribution (pyproject.toml's optional dependencies) that brings each."""

import contextlib

# top-level module of an optional package -> the extra that installs it
_EXTRA_OF = {"torch": "torch", "jax": "jax", "jaxlib": "jax", "PIL": "image", "mpi4py": "mpi",
             "qiskit": "qiskit", "qiskit_aer": "qiskit", "cirq": "cirq"}


def install_hint(module_name):
    """The hint naming the extra that brings ``module_name``, or None for a
    module that is no optional dependency."""
    top = (module_name or "").partition(".")[0]
    extra = _EXTRA_OF.get(top)
    if extra is None:
        return None
    return f'{top} is an optional dependency of pytorvane: install it with pip install "pytorvane[{extra}]"'


@contextlib.contextmanager
def optional_import_hint():
    """Adds the install hint to a ModuleNotFoundError of an optional package
    raised inside the block. The error itself passes on unchanged (type, text
    and ``name``), so callers that catch ImportError still do."""
    try:
        yield
    except ModuleNotFoundError as err:
        hint = install_hint(err.name)
        if hint is not None and hint not in getattr(err, "__notes__", ()):
            err.add_note(hint)
        raise
