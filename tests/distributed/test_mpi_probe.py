"""The MPI probe against launcher scripts placed first on PATH: MPICH family
and lowest version, candidate order, bounded launcher runs, messages."""

import os
import shutil
import stat
import sys

import pytest

from pytorvane.distributed import mpi_probe as probe

HYDRA = "HYDRA build details:\n    Version:                                 {v}\n    Release Date:   today\n"
HELP_LINES = [
    "",
    "Please install MPICH {v} using one of the following methods:",
    "-" * 49,
    "Option 1 (Build from source):",
    "wget " + probe.MPICH_DOWNLOAD_BASE + "{v}/mpich-{v}.tar.gz",
    "tar -zxvf mpich-{v}.tar.gz",
    "cd mpich-{v}",
    "./configure --prefix=/usr/local/mpich",
    "make -j$(nproc)",
    "sudo make install",
    "echo 'export PATH=\"/usr/local/mpich/bin:$PATH\"' >> ~/.bashrc",
    "source ~/.bashrc",
    "",
    "Option 2 (Conda installation):",
    "conda install -c conda-forge mpich={v}",
    "-" * 49,
    "",
    "",
]


def help_text(v="4.1.2"):
    return "\n".join(HELP_LINES).format(v=v)


def launcher(directory, name, text=None, status=0, sleep=0, marker=None):
    """A launcher script printing ``text`` (and noise on stderr)."""
    lines = ["#!/bin/sh", "PATH=/usr/bin:/bin", "echo launcher-noise >&2"]
    if marker:
        lines.append(f"touch {marker}")
    if sleep:
        lines.append(f"sleep {sleep}")
    if text is not None:
        lines.append("cat <<'EOF'\n" + text + "\nEOF")
    lines.append(f"exit {status}")
    path = directory / name
    path.write_text("\n".join(lines) + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def bindir(tmp_path, monkeypatch):
    """An otherwise empty PATH holding only the test's launchers."""
    d = tmp_path / "bin"
    d.mkdir()
    monkeypatch.setenv("PATH", str(d))
    return d


def outcome(capfd):
    try:
        result = probe.mpi_probe()
    except SystemExit as exc:
        result = ("exit", exc.code)
    out, err = capfd.readouterr()
    return result, out, err


@pytest.mark.parametrize("mpirun, mpiexec, passes", [
    (dict(text=HYDRA.format(v="4.1.3")), None, True),           # the registry's MPICH wheel
    (dict(text=HYDRA.format(v="4.3.2")), None, True),
    (dict(text="MPICH Version: 4.1.2\nMPICH Release date: x"), None, True),
    (dict(text="mPiCh version 4.1.2"), None, True),
    (dict(text="mpich 4.1.12"), None, True),                      # 4.1.12 is later than 4.1.2
    (dict(status=3), dict(text=HYDRA.format(v="4.1.3")), True),  # failing mpirun: mpiexec decides
    (dict(sleep=30), dict(text=HYDRA.format(v="4.1.3")), True),  # hanging mpirun is given up
    (dict(text=HYDRA.format(v="4.0.3")), None, False),
    (dict(text="MPICH Version: 4.1"), None, False),
    (dict(text="mpirun (Open MPI) 4.1.2"), None, False),
])
def test_launcher_texts(bindir, capfd, monkeypatch, mpirun, mpiexec, passes):
    monkeypatch.setattr(probe, "LAUNCHER_TIMEOUT", 2)
    launcher(bindir, "mpirun", **mpirun)
    if mpiexec:
        launcher(bindir, "mpiexec", **mpiexec)
    result, out, err = outcome(capfd)
    assert err == ""  # the launchers' standard error is captured
    if passes:
        assert (result, out) == (None, "")
    else:
        assert result == ("exit", 1) and out.endswith(help_text())


def test_messages(bindir, capfd):
    launcher(bindir, "mpirun", text="mpirun (Open MPI) 4.1.2")
    assert outcome(capfd)[1] == ("Warning: The detected MPI implementation is incompatible with the version used "
                                 "for compilation.:\nmpirun (Open MPI) 4.1.2\nExpected: mpich (version 4.1.2)\n"
                                 + help_text())
    launcher(bindir, "mpirun", text="MPICH Version: 4.0.3\nline two")
    assert outcome(capfd)[1] == ("MPI version mismatch (Detected: MPICH Version: 4.0.3\nline two, but required: "
                                 "4.1.2)\n" + help_text())


@pytest.mark.parametrize("make, cause", [
    (lambda d: None, "mpirun is not on the PATH; mpiexec is not on the PATH."),
    (lambda d: launcher(d, "mpirun", text="  \n  "),      # only white space
     "{d}/mpirun --version failed or printed nothing; mpiexec is not on the PATH."),
    (lambda d: (launcher(d, "mpirun", status=1), launcher(d, "mpiexec", status=2)),
     "{d}/mpirun --version failed or printed nothing; {d}/mpiexec --version failed or printed nothing."),
])
def test_no_mpi(bindir, capfd, monkeypatch, tmp_path, make, cause):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))  # an interpreter without a launcher beside it
    make(bindir)
    result, out, _ = outcome(capfd)
    assert result == ("exit", 1)
    assert out == ("No MPI environment detected. Please install MPICH first. 4.1.2.\n"
                   "Cause: " + cause.format(d=bindir) + "\n" + help_text())


def test_no_mpi_names_the_launcher_beside_the_interpreter(bindir, capfd, monkeypatch, tmp_path):
    # A virtual environment's mpirun started by its path, the environment not on the PATH.
    venv_bin = tmp_path / "venv" / "bin"
    venv_bin.mkdir(parents=True)
    launcher(venv_bin, "mpirun", text=HYDRA.format(v="4.1.3"))
    monkeypatch.setattr(sys, "executable", str(venv_bin / "python"))
    result, out, _ = outcome(capfd)
    assert result == ("exit", 1)
    assert out.splitlines()[1] == (f"Cause: mpirun is not on the PATH; mpiexec is not on the PATH. This Python's "
                                   f"environment has {venv_bin}/mpirun: put {venv_bin} first on the PATH "
                                   "(activate the environment) in the shell that starts the job.")


def test_first_launcher_that_runs_decides(bindir, capfd, tmp_path):
    marker = tmp_path / "mpiexec-ran"
    launcher(bindir, "mpirun", text="mpirun (Open MPI) 4.1.2")
    launcher(bindir, "mpiexec", text=HYDRA.format(v="4.1.3"), marker=marker)
    assert outcome(capfd)[0] == ("exit", 1)
    assert not marker.exists()


def test_rebound_version_and_unexpected_errors(bindir, capfd, monkeypatch):
    monkeypatch.setattr(probe, "EXPECTED_MPI_VERSION", "9.9.9")
    launcher(bindir, "mpirun", text=HYDRA.format(v="4.1.3"))
    result, out, _ = outcome(capfd)
    assert result == ("exit", 1) and out.endswith(help_text("9.9.9")) and out.count("9.9.9") == 7

    def broken(name):
        raise OSError("search path unreadable")

    monkeypatch.setattr(shutil, "which", broken)
    assert outcome(capfd) == (("exit", 1), "MPI not available: search path unreadable\n", "")


def test_the_installed_launcher_passes(capfd, monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    if shutil.which("mpirun") is None:
        pytest.skip("no MPI launcher installed")
    assert outcome(capfd) == (None, "", "")
