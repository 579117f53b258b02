"""Check, before MPI is first used, that the machine has a suitable MPI.

The launcher (``mpirun``, else ``mpiexec``) is run with ``--version``; its text
must come from the MPICH family (the word "mpich" in any case, or the banner
of MPICH's own Hydra launcher) and name a version at least
``EXPECTED_MPI_VERSION``: MPICH keeps its library interface across these
releases. Each launcher run is bounded by ``LAUNCHER_TIMEOUT`` seconds; a
launcher that fails, hangs or cannot be decoded counts as absent and the next
candidate is tried. On failure the probe prints what it found and how to
install MPICH, then ends the process with exit status 1.
"""

import os
import re
import shutil
import signal
import subprocess
import sys

EXPECTED_MPI_IMPL = "mpich"
EXPECTED_MPI_VERSION = "4.1.2"
# The banner that MPICH's process manager prints for --version.
HYDRA_BANNER = "HYDRA build details"
LAUNCHER_TIMEOUT = 30.0
# Where the source archives of MPICH releases are published.
MPICH_DOWNLOAD_BASE = "https://www.mpich.org/static/downloads/"

_VERSION_RE = re.compile(r"(?<![\w.])(\d+(?:\.\d+)+)")


def _version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def _is_mpich(info):
    module = sys.modules[__name__]
    return module.EXPECTED_MPI_IMPL.lower() in info.lower() or module.HYDRA_BANNER in info


def _detected_version(info):
    """The version named by the launcher's text: the number after a "Version"
    label when there is one, else the first dotted number; None if none."""
    labelled = re.search(r"version\s*:?\s*(\d+(?:\.\d+)+)", info, re.IGNORECASE)
    if labelled:
        return labelled.group(1)
    found = _VERSION_RE.search(info)
    return found.group(1) if found else None


def _version_ok(info):
    detected = _detected_version(info)
    if detected is None:
        return False
    wanted = _version_tuple(sys.modules[__name__].EXPECTED_MPI_VERSION)
    have = _version_tuple(detected)
    width = max(len(wanted), len(have))
    return have + (0,) * (width - len(have)) >= wanted + (0,) * (width - len(wanted))


def detect_mpi_version():
    """The version text of the first launcher that runs, stripped, or None."""
    for candidate in ["mpirun", "mpiexec"]:
        if shutil.which(candidate) is None:
            continue
        try:
            out = _run_bounded([candidate, "--version"], sys.modules[__name__].LAUNCHER_TIMEOUT)
        except Exception:
            continue
        return out.strip()
    return None


def _run_bounded(args, timeout):
    """The standard output of ``args``; raises when it fails or outlives ``timeout``
    (then the launcher and everything it started are killed)."""
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, args)
    return out


def _no_launcher_cause():
    """Why no launcher gave a text, as the PATH shows it: each candidate
    missing from it or found there but failing; and the launcher of this
    interpreter's environment when the PATH misses it (a virtual
    environment's mpirun started by its path, the environment not active)."""
    found = {candidate: shutil.which(candidate) for candidate in ["mpirun", "mpiexec"]}
    cause = "Cause: " + "; ".join(f"{name} is not on the PATH" if path is None
                                  else f"{path} --version failed or printed nothing"
                                  for name, path in found.items()) + "."
    here = os.path.dirname(os.path.abspath(sys.executable))
    for name, path in found.items():
        beside = os.path.join(here, name)
        if path is None and os.access(beside, os.X_OK):
            return (cause + f" This Python's environment has {beside}: put {here} first on the PATH"
                    " (activate the environment) in the shell that starts the job.")
    return cause


def print_install_help():
    v = sys.modules[__name__].EXPECTED_MPI_VERSION
    base = sys.modules[__name__].MPICH_DOWNLOAD_BASE
    rule = "-" * 49
    print(
        "\n"
        f"Please install MPICH {v} using one of the following methods:\n"
        f"{rule}\n"
        "Option 1 (Build from source):\n"
        f"wget {base}{v}/mpich-{v}.tar.gz\n"
        f"tar -zxvf mpich-{v}.tar.gz\n"
        f"cd mpich-{v}\n"
        "./configure --prefix=/usr/local/mpich\n"
        "make -j$(nproc)\n"
        "sudo make install\n"
        "echo 'export PATH=\"/usr/local/mpich/bin:$PATH\"' >> ~/.bashrc\n"
        "source ~/.bashrc\n"
        "\n"
        "Option 2 (Conda installation):\n"
        f"conda install -c conda-forge mpich={v}\n"
        f"{rule}\n"
    )


def verify_mpi_compatibility():
    module = sys.modules[__name__]
    v = module.EXPECTED_MPI_VERSION
    info = detect_mpi_version()
    if not info:
        print("No MPI environment detected. Please install MPICH first. " + v + ".")
        print(_no_launcher_cause())
        print_install_help()
        sys.exit(1)
    if not _is_mpich(info):
        print("Warning: The detected MPI implementation is incompatible with the version used for compilation.:\n"
              + info)
        print("Expected: " + module.EXPECTED_MPI_IMPL + " (version " + v + ")")
        print_install_help()
        sys.exit(1)
    if not _version_ok(info):
        print("MPI version mismatch (Detected: " + info + ", but required: " + v + ")")
        print_install_help()
        sys.exit(1)
    return None


def mpi_probe():
    """Return when a suitable MPI is installed; otherwise print why and exit(1)."""
    try:
        verify_mpi_compatibility()
    except Exception as err:
        print("MPI not available:", err)
        sys.exit(1)
    return None
