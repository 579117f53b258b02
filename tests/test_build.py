import importlib.machinery
import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import pytorvane
from pytorvane import _core


def test_core_is_the_native_extension_inside_the_package():
    so = Path(_core.__file__)
    assert any(so.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    assert so.parent == Path(pytorvane.__file__).parent
    assert _core.torvane.__name__ == "pytorvane._core.torvane"
    assert _core.torvane.autograd.__name__ == "pytorvane._core.torvane.autograd"


# ---- the Makefile's environment ---------------------------------------------------------------

REPO = Path(__file__).resolve().parent.parent


def _rooms_included(room):
    """{file of csrc/<room>: the csrc rooms its project includes name}."""
    found = {}
    for path in (REPO / "csrc" / room).rglob("*"):
        if path.suffix in (".h", ".cpp", ".inc"):
            found[str(path.relative_to(REPO))] = set(re.findall(r'^\s*#\s*include\s+"(\w+)/', path.read_text(), re.M))
    return found


def test_the_autograd_graph_lies_below_the_tensor_ops_and_the_backward_pass_above_them():
    # The ops record on the graph, in core/ with the tensor; the backward pass sums gradients with
    # the ops. Either way round a second arrow would close a loop between the two floors.
    assert {f: rooms - {"core"} for f, rooms in _rooms_included("core").items() if rooms - {"core"}} == {}
    assert [f for f, rooms in _rooms_included("tensor").items() if "autograd" in rooms] == []
    assert "tensor" in _rooms_included("autograd")["csrc/autograd/engine.cpp"]


def _make(*args, cwd=REPO):
    done = subprocess.run(["make", "--no-print-directory", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_commands_run_the_checkouts_own_package_and_sdk_in_a_borrowed_environment(tmp_path):
    borrowed = tmp_path / "main" / ".venv"  # another checkout's environment, not created: a dry run
    lines = _make("-n", "demo", "demo-torch", "test", "bench", f"VENV={borrowed}").splitlines()
    runs = [line for line in lines if re.search(r"bin/python (examples/|-m pytest|benchmarks/)", line)]
    assert len(runs) == 4
    first = f"PYTHONPATH={REPO}:{REPO}/platform/sdk"
    assert all(line.lstrip().startswith(first) for line in runs), runs


def _venv_with_deps(path):
    """A bare environment that the Makefile takes as set up (its dependency stamp in place)."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True, timeout=120)
    shutil.copy(REPO / "requirements-dev.txt", path / ".tv-deps-stamp")
    return path


def _found_in(venv, *modules):
    code = "import importlib.util, sys; print(*[importlib.util.find_spec(m).origin for m in sys.argv[1:]])"
    done = subprocess.run([str(venv / "bin" / "python"), "-c", code, *modules], cwd=venv, capture_output=True,
                          text=True, timeout=60, env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert done.returncode == 0, done.stderr
    return [Path(p) for p in done.stdout.split()]


@pytest.mark.parametrize("inside_a_checkout", [False, True])
def test_make_puts_a_checkout_on_the_environments_path(tmp_path, inside_a_checkout):
    """An environment outside any checkout gets the checkout that runs make; one inside a
    checkout (its .venv) keeps naming that checkout, whichever checkout runs make."""
    if inside_a_checkout:
        owner = tmp_path / "main"
        (owner / "pytorvane").mkdir(parents=True)
        (owner / "pytorvane" / "__init__.py").write_text("")
        (owner / "platform" / "sdk" / "pybelmora3").mkdir(parents=True)
        (owner / "platform" / "sdk" / "pybelmora3" / "__init__.py").write_text("")
        (owner / "pyproject.toml").write_text('[project]\nname = "pytorvane"\nversion = "9.8.7"\n')
        venv = _venv_with_deps(owner / ".venv")
    else:
        owner, venv = REPO, _venv_with_deps(tmp_path / "env")
    stamp = venv / ".tv-dev-checkout-stamp"
    _make(f"VENV={venv}", str(stamp))
    package, sdk = _found_in(venv, "pytorvane", "pybelmora3")
    assert package == owner / "pytorvane" / "__init__.py" and sdk == owner / "platform/sdk/pybelmora3/__init__.py"
    # ... and as the distribution of the version that checkout declares.
    declared = tomllib.loads((owner / "pyproject.toml").read_text())["project"]["version"]
    done = subprocess.run([str(venv / "bin" / "python"), "-c",
                           "import importlib.metadata as m; print(m.version('pytorvane'))"],
                          capture_output=True, text=True, timeout=60, cwd=venv, env={"PATH": ""})
    assert done.stdout.strip() == declared, done.stderr
    assert _make(f"VENV={venv}", str(stamp)).strip().endswith("is up to date.")


def test_a_new_version_replaces_the_checkouts_metadata_and_leaves_a_wheels_alone(tmp_path):
    venv, checkout = tmp_path / "venv", tmp_path / "checkout"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    site = Path(subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                               check=True, capture_output=True, text=True).stdout.strip())
    checkout.mkdir()

    def make(version):
        (checkout / "pyproject.toml").write_text(f'[project]\nname = "pytorvane"\nversion = "{version}"\n')
        subprocess.run([python, str(REPO / "tools" / "dev_checkout.py"), str(checkout)], check=True)
        return sorted(p.name for p in site.glob("pytorvane-*.dist-info"))

    for version in ("9.8.7", "9.8.8"):  # the second run follows a changed pyproject.toml
        assert make(version) == [f"pytorvane-{version}.dist-info"]
        done = subprocess.run([python, "-c", "import importlib.metadata as m; print(m.version('pytorvane'))"],
                              capture_output=True, text=True, cwd=tmp_path, env={"PATH": ""})
        assert done.stdout.strip() == version, done.stderr
    assert (site / "pytorvane-checkout.pth").read_text().split() == [str(checkout), str(checkout / "platform/sdk")]
    wheel = site / "pytorvane-0.0.1.dist-info"  # another installer's metadata is not ours to remove
    wheel.mkdir()
    (wheel / "INSTALLER").write_text("pip\n")
    assert make("9.8.9") == ["pytorvane-0.0.1.dist-info", "pytorvane-9.8.9.dist-info"]
