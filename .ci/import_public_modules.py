"""Imports every public module of the installed pytorvane package.

Run from outside the source tree, in an environment where the package was
installed from its wheel with no extras: a module may fail only for want of
a package that pyproject.toml declares as an optional extra.
"""

import importlib
import pkgutil
import sys
import tomllib

import pytorvane

pyproject = sys.argv[1]
with open(pyproject, "rb") as f:
    extras = tomllib.load(f)["project"].get("optional-dependencies", {})
optional = {req.split("[")[0].split("=")[0].split("<")[0].split(">")[0].strip().replace("-", "_")
            for reqs in extras.values() for req in reqs}

# Import names of declared extras whose distribution is named otherwise.
IMPORT_NAMES = {"Pillow": "PIL"}
optional |= {IMPORT_NAMES[dist] for dist in IMPORT_NAMES if dist in optional}
# The vendor SDK is installed by the user beside the wheel (the repository
# carries stand-ins for it under platform/sdk), so modules built on it may
# miss it here.
optional |= {"pybelmora", "pybelmora3"}

if "site-packages" not in pytorvane.__file__:
    sys.exit(f"pytorvane imported from {pytorvane.__file__}, not from the installed wheel")

failed = []
names = ["pytorvane"] + [m.name for m in pkgutil.walk_packages(pytorvane.__path__, "pytorvane.")]
for name in names:
    if any(part.startswith("_") for part in name.split(".")):
        continue
    try:
        importlib.import_module(name)
    except ModuleNotFoundError as err:
        top = (err.name or "").split(".")[0]
        if top in optional:
            print(f"{name}: needs the optional package {top}")
            continue
        failed.append(f"{name}: {err!r}")
    except Exception as err:  # noqa: BLE001  (every failure is reported)
        failed.append(f"{name}: {err!r}")
print(f"imported {len(names) - len(failed)} modules of the installed wheel")
if failed:
    sys.exit("\n".join(failed))
