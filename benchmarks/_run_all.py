"""Runs every benchmark script of this folder (``run.py`` and ``bench_*.py``),
one after the other, each with the arguments given here (``make bench``
passes BENCH_ARGS, e.g. --quick):

    python benchmarks/_run_all.py [--quick] ...

A script that cannot run here exits with status 77 (``_harness.cannot_run``)
and is reported as skipped; a script that fails is reported and the pass goes
on. The exit status is 1 when a script failed, else 0.
"""

import os
import subprocess
import sys

from _harness import CANNOT_RUN


def scripts(folder):
    names = sorted(n for n in os.listdir(folder) if n.startswith("bench_") and n.endswith(".py"))
    return (["run.py"] if os.path.isfile(os.path.join(folder, "run.py")) else []) + names


def main(args):
    folder = os.path.dirname(os.path.abspath(__file__))
    skipped, failed = [], []
    for name in scripts(folder):
        print(f"== benchmarks/{name}", flush=True)
        status = subprocess.run([sys.executable, os.path.join(folder, name), *args]).returncode
        if status == CANNOT_RUN:
            skipped.append(name)
        elif status != 0:
            print(f"== benchmarks/{name} failed with exit status {status}", flush=True)
            failed.append(name)
    print(f"== {len(scripts(folder)) - len(skipped) - len(failed)} scripts ran"
          + (f"; skipped (cannot run here): {', '.join(skipped)}" if skipped else "")
          + (f"; failed: {', '.join(failed)}" if failed else ""), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
