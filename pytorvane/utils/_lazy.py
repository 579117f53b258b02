"""Names of a package whose defining module is imported on first use."""

import importlib


def lazy_exports(module_name: str, module_globals: dict, table: dict):
    """The ``__getattr__`` and ``__dir__`` of the package ``module_name``
    (whose namespace is ``module_globals``) for the names of ``table``, a map
    from name to the submodule defining it. A name's submodule is imported
    when the name is first read, and the value is kept in the namespace."""

    def __getattr__(name):
        module = table.get(name)
        if module is None:
            raise AttributeError(f"module {module_name!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f"{module_name}.{module}"), name)
        module_globals[name] = value
        return value

    def __dir__():
        return sorted(set(module_globals) | set(table))

    return __getattr__, __dir__
