"""The JAX bridges and the JAX gate matrices against JAX itself.

    python benchmarks/bench_jax_bridge.py [--quick] [--filter TEXT] [--threads 1,8]

- Round trips of a contiguous float32 tensor to JAX and back through each link
  module, 16M elements against 1K: zero copy makes them take about as long.
- One forward and backward of sum(sin(x @ w)), w [256, 256], x [64, 256],
  through each bridge after compilation, against the compiled JAX function
  and its compiled vector-Jacobian product called directly on JAX arrays.
- jax.vmap(rx_matrix) over 10^5 angles against a hand-written jnp expression
  of the same matrices, both compiled.

Each side runs in a process of its own (see _harness.py).
"""

from _harness import Case, array, main


def torch_round_trip(n):
    import torch

    from pytorvane.qnn.vqc.tn.torch.jax_link import _to_jax, _to_torch

    # torch's own allocation: JAX takes memory over only when it is aligned
    # as it wants (numpy's large buffers are not), and copies otherwise.
    t = torch.from_numpy(array((n,))).clone()
    return lambda: _to_torch(_to_jax(t))


def core_round_trip(n):
    from pytorvane import _core
    from pytorvane.qnn.vqc.tn.native.jax_link_torvane import _to_core_tensor, _to_jax_array

    t = _core.Tensor(array((n,)))
    return lambda: _to_core_tensor(_to_jax_array(t))


def layer(w, x):
    import jax.numpy as jnp

    return jnp.sum(jnp.sin(x @ w))


def row(w, x):
    import jax.numpy as jnp

    return jnp.sum(jnp.sin(x @ w))


def torch_bridge():
    import torch

    from pytorvane.qnn.vqc.tn.torch.jax_link import jax_circuit_torch_autograd

    f = jax_circuit_torch_autograd(layer)
    w = torch.from_numpy(array((256, 256), seed=1) * 0.05).requires_grad_(True)
    x = torch.from_numpy(array((64, 256), seed=2))

    def step():
        f(w, x).backward()
        w.grad = None

    return step


def core_bridge():
    import numpy as np

    from pytorvane import _core
    from pytorvane.qnn.vqc.tn.native.jax_link_torvane import jax_circuit_torvane_autograd

    ad = _core.torvane.autograd
    f = jax_circuit_torvane_autograd(row, vmap_in_axes=(None, 0))
    w = _core.Tensor(array((256, 256), seed=1) * 0.05)
    w.requires_grad = True
    x = _core.Tensor(array((64, 256), seed=2))
    seed = _core.Tensor(np.ones(64, np.float32))

    def step():
        ad.backward([f(w, x)], [seed], False, False, [])
        w.zero_grad()

    return step


def jax_direct(batched):
    import jax
    import jax.numpy as jnp

    fun = jax.vmap(row, in_axes=(None, 0)) if batched else layer
    forward = jax.jit(fun)
    vjp = jax.jit(lambda w, x, v: jax.vjp(fun, w, x)[1](v))
    w = jnp.asarray(array((256, 256), seed=1) * 0.05)
    x = jnp.asarray(array((64, 256), seed=2))

    def step():
        out = forward(w, x)
        jax.block_until_ready(vjp(w, x, jnp.ones_like(out)))

    return step


def gates_vmap():
    import jax

    from pytorvane.qnn.vqc.tn.tn_core.jax_tn.jaxgates import rx_matrix

    f = jax.jit(jax.vmap(rx_matrix))
    theta = jax.numpy.asarray(array((100_000,)))
    return lambda: f(theta).block_until_ready()


def hand_written_rx():
    import jax
    import jax.numpy as jnp

    def rx(t):
        c, s = jnp.cos(t / 2), -1j * jnp.sin(t / 2)
        return jnp.stack([c, s, s, c], axis=-1).reshape(-1, 2, 2).astype(jnp.complex64)

    f = jax.jit(rx)
    theta = jnp.asarray(array((100_000,)))
    return lambda: f(theta).block_until_ready()


def cases():
    return [
        Case("torch link round trip 16M vs 1K", pytorvane=(torch_round_trip, 1 << 24),
             **{"same@1K": (torch_round_trip, 1024)}),
        Case("native link round trip 16M vs 1K", pytorvane=(core_round_trip, 1 << 24),
             **{"same@1K": (core_round_trip, 1024)}),
        Case("torch bridge fwd+bwd sum(sin(x@w))", pytorvane=torch_bridge, jax=(jax_direct, False)),
        Case("native bridge fwd+bwd sum(sin(x@w))", pytorvane=core_bridge, jax=(jax_direct, True)),
        Case("vmap(rx_matrix) 1e5 angles", pytorvane=gates_vmap, jax=hand_written_rx),
    ]


if __name__ == "__main__":
    main(cases)
