"""Graphs as long as a training loop makes them: a million recorded ops, or a
few hundred thousand gates written in place on one machine, must be freed and
differentiated without running the C stack out (which ends the process).

Each case runs in a child process of its own, so a crash fails its case
instead of ending the test run. A case prints the gradient it got next to the
analytic value, and the parent compares them.
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

PRELUDE = """
import json
import numpy as np
from pytorvane.tensor import QTensor
def report(got, want):
    print("GRAD " + json.dumps([np.asarray(got, np.float64).ravel().tolist(), np.ravel(want).tolist()]))
"""

# y = x * c, N times: dy/dx = c**N
MUL_CHAIN = """
N, c = {n}, 1.0 + 1e-6
x = QTensor(np.ones(2), requires_grad=True)
y = x
for _ in range(N):
    y = y * c
"""

# A custom function whose context keeps its input, N times: d(x*c^N)/dx.
FUNCTION_CHAIN = """
from pytorvane.native.autograd.function import Function
from pytorvane import _core as C
c = 1.0 + 1e-5
class Scale(Function):
    @staticmethod
    def forward(ctx, t):
        ctx.save_for_backward(t)
        return C.Tensor(np.asarray(t) * c)
    @staticmethod
    def backward(ctx, g):
        return C.Tensor(np.asarray(g) * c)
x = C.Tensor(np.ones(2))
x.requires_grad = True
y = x
for _ in range({n}):
    y = Scale.apply(y)
"""

# One trainable RX written in place N times on a one-qubit machine:
# the state is RX(N theta)|0>, so Re psi_0 = cos(N theta / 2).
GATE_RUN = """
from pytorvane.qnn import vqc
from pytorvane import kcomplex128
N, theta = {n}, 0.3
qm = vqc.QEngine(1, dtype=kcomplex128)
qm.reset_states(1)
rx = vqc.RX(init_params=theta, trainable=True, wires=0, dtype=kcomplex128)
for _ in range(N):
    rx(q_machine=qm)
want = -N / 2 * np.sin(N * theta / 2)
"""

CASES = {
    "mul chain dropped": MUL_CHAIN.format(n=10**6) + "del y\n",
    "mul chain backward": MUL_CHAIN.format(n=10**6) + "y.sum().backward()\nreport(x.grad.to_numpy(), [c**N] * 2)\n",
    "mul chain retain_graph twice": MUL_CHAIN.format(n=2 * 10**5) + """
loss = y.sum()
loss.backward(retain_graph=True)
loss.backward()
report(x.grad.to_numpy(), [2 * c**N] * 2)
""",
    # y = x**(N+1) at x = 1 as N products: the gradient's own graph is as long as the chain.
    "mul chain create_graph": """
from pytorvane import _core as C
N = 10**6
x = QTensor(np.ones(2), requires_grad=True)
y = x
for _ in range(N):
    y = y * x
C.torvane.autograd.backward([y.data], [C.Tensor(np.ones(2))], False, True, [])
g = x.data.grad()
assert g.requires_grad
report(np.asarray(g), [N + 1] * 2)
del y  # the forward chain, while the gradient still refers to it
x.data.zero_grad()
del g  # the last handle on the gradient's graph
""",
    "function chain backward": FUNCTION_CHAIN.format(n=3 * 10**5) + """
C.torvane.autograd.backward([y], [C.Tensor(np.ones(2))], False, False, [])
report(np.asarray(x.grad()), [c**3e5] * 2)
del y
""",
    "in-place gates dropped": GATE_RUN.format(n=2 * 10**5) + "del qm\n",
    "in-place gates backward": GATE_RUN.format(n=2 * 10**5) + """
qm.states.reshape([2]).real()[0].backward()
report(rx.params.grad.to_numpy(), want)
""",
    "in-place gates retain_graph twice": GATE_RUN.format(n=5 * 10**4) + """
loss = qm.states.reshape([2]).real()[0]
loss.backward(retain_graph=True)
loss.backward()
report(rx.params.grad.to_numpy(), 2 * want)
""",
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_long_graph_is_freed_and_differentiated_without_a_crash(name):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.run([sys.executable, "-c", PRELUDE + CASES[name] + "print('DONE')\n"], capture_output=True,
                       text=True, timeout=300, env=env, cwd=here)
    assert p.returncode == 0, f"exit {p.returncode}:\n{p.stderr[-2000:]}"
    assert p.stdout.rstrip().endswith("DONE"), p.stdout[-2000:]
    for line in p.stdout.splitlines():
        if line.startswith("GRAD"):
            got, want = json.loads(line[5:])
            np.testing.assert_allclose(got, want, rtol=1e-6)
