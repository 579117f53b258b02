"""Puts a checkout on a virtual environment's path as an installed distribution.

    python tools/dev_checkout.py CHECKOUT

run by the environment's own interpreter (``make`` does it), writes into the
environment's site-packages:

* ``pytorvane-checkout.pth``, which adds CHECKOUT and its SDK stand-in
  (CHECKOUT/platform/sdk) to the path, so the package's sources count at once;
* ``pytorvane-VERSION.dist-info`` with the name and version that CHECKOUT's
  pyproject.toml declares, so that ``importlib.metadata.version("pytorvane")``
  answers as in an environment that installed the wheel, and pip knows the
  distribution (``pip uninstall pytorvane`` removes both again).

A dist-info of another version left by an earlier run is removed first.
"""

import pathlib
import shutil
import sys
import sysconfig
import tomllib

# The installer named in the metadata: what this script wrote, and may replace.
INSTALLER = "pytorvane-make"


def main(checkout):
    checkout = pathlib.Path(checkout).resolve()
    with open(checkout / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    name, version = project["name"], project["version"]
    site = pathlib.Path(sysconfig.get_path("purelib"))
    for old in site.glob(f"{name}-*.dist-info"):
        if (old / "INSTALLER").is_file() and (old / "INSTALLER").read_text().strip() == INSTALLER:
            shutil.rmtree(old)  # ours; a wheel's own metadata stays
    pth = site / f"{name}-checkout.pth"
    pth.write_text(f"{checkout}\n{checkout / 'platform' / 'sdk'}\n")
    info = site / f"{name}-{version}.dist-info"
    if info.exists():  # an installed wheel's: its metadata answers already
        return
    info.mkdir()
    files = {
        "METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        "INSTALLER": INSTALLER + "\n",
    }
    for file, text in files.items():
        (info / file).write_text(text)
    records = [pth.name] + [f"{info.name}/{file}" for file in files] + [f"{info.name}/RECORD"]
    (info / "RECORD").write_text("".join(f"{record},,\n" for record in records))


if __name__ == "__main__":
    main(sys.argv[1])
