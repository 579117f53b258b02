"""Host-array converters of the SDK layers and the default noise model."""

import numpy as np
import pytest

from pytorvane.qnn.utils import utils as qu


def test_validators_widen_bfloat16_and_copy_weights():
    from pytorvane.dtype import kbfloat16
    from pytorvane.tensor import QTensor

    t = QTensor(np.array([[1.5, -2.0]]), dtype=kbfloat16)
    for fn in (qu._validate_torvane_input, qu._validate_torvane_grad, qu._to_numpy_maybe_b16):
        out = fn(t)
        assert out.dtype == np.float32 and out.tolist() == [[1.5, -2.0]]
    assert qu._validate_torvane_input(t.data).dtype == np.float32
    w = QTensor(np.array([0.1, 0.2]))
    a, b = qu._validate_torvane_weights(w), qu._validate_torvane_weights(w)
    a[0] = 9
    assert a is not b and b[0] == 0.1 and w.to_numpy()[0] == 0.1 and a.flags.writeable
    raw = np.array([[1.0, 2.0]])
    assert qu._validate_torvane_weights(raw).shape == (2,) and qu._validate_torvane_weights(raw) is not raw


def test_default_noise_config_flips_bits():
    pb = pytest.importorskip("pybelmora")
    from pytorvane.utils.utils import default_noise_config

    np.random.seed(9)
    m = pb.NoiseQVM()
    m.init_qvm()
    q, c = m.qAlloc_many(1), m.cAlloc_many(1)
    assert default_noise_config(m, q) is m
    shots = 20000
    for gates, p0 in (([pb.X(q[0])], 0.01), ([pb.H(q[0])], 0.5), ([pb.RX(q[0], np.pi), pb.Y(q[0])], 0.9802)):
        prog = pb.QProg()
        for gate in gates:
            prog << gate
        prog << pb.Measure(q[0], c[0])
        found = m.run_with_configuration(prog, shots)
        freq = found.get("0", 0) / shots
        assert abs(freq - p0) < 4 * np.sqrt(p0 * (1 - p0) / shots) + 1e-3
