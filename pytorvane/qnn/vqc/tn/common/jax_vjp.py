"""The core of the JAX bridges, whichever autograd they plug into: the
compiled function and its compiled VJP, the structure of the outputs kept for
the backward pass, the cotangents made from the incoming gradients, and the
gradients of the inputs. Each bridge adds only the crossing of its own
tensors to JAX and back.

JAX is optional at import: without it the JAX names are placeholders whose
first use raises ``ModuleNotFoundError`` with the install hint.
"""

import atexit
import os
import weakref

import numpy as np

try:
    import jax
    import jax.numpy as jnp
except ImportError:
    from pytorvane.backends_stub import JaxMock

    jax = JaxMock()
    jnp = JaxMock()


def conj_if_complex(a):
    # Both autograds' gradient of a complex value is the conjugate of JAX's cotangent.
    return jnp.conj(a) if isinstance(a, jax.Array) and jnp.iscomplexobj(a) else a


# XLA's newer CPU fusion emitters take several times the compile time and
# working memory of the classic ones on the many small fusions of a
# tensor-network program (50 qubits, 49 terms: 12 s and 85 MiB against 20 s
# and 490 MiB) and run no faster, so the programs here are built with the
# classic ones unless the user's XLA_FLAGS choose.
_FUSION_EMITTERS = "xla_cpu_use_fusion_emitters"


def compiler_options():
    """The XLA options the bridges' programs are compiled with."""
    if _FUSION_EMITTERS in os.environ.get("XLA_FLAGS", ""):
        return {}
    return {_FUSION_EMITTERS: False}


def _jit(fun):
    return jax.jit(fun, compiler_options=compiler_options())


_RELEASED = "this JAX bridge was released at interpreter exit"

# Every live core, released at exit: an autograd node alive then (a result
# kept in a global) holds its Function class, which holds the core, whose
# traced function holds the caller's model and machines. Types are freed
# only by the collector, which does not run again once the module globals
# are cleared, so without this the core's objects would outlive it.
_LIVE = weakref.WeakSet()


def _released(*args, **kwargs):
    raise RuntimeError(_RELEASED)


@atexit.register
def _release_all():
    for core in list(_LIVE):
        core.release()


class JaxVjp:
    """``fun`` compiled with ``jax.jit`` when ``jit``, and its VJP compiled alike.

    ``forward`` runs it on the JAX form of a call's arguments and keeps on the
    autograd context what ``backward`` needs; ``backward`` turns the gradients
    of the outputs (JAX arrays or None) into those of the arguments (JAX
    arrays, conjugated back, or None where no gradient is due).

    A forward whose gradient will be asked for (``keep_vjp``) runs ``fun``
    with ``jax.vjp`` in one compiled call and keeps the residuals of the
    linearisation; its backward only applies the transposed linear map. The
    forward is then neither traced, compiled nor run a second time for the
    backward, which for a large circuit is most of the cost of a step."""

    def __init__(self, fun, jit):
        self.target = _jit(fun) if jit else fun

        def vjp(x, v):
            return jax.vjp(fun, *x)[1](v)

        def forward_vjp(*x):
            return jax.vjp(fun, *x)

        def apply_vjp(pullback, v):
            return pullback(v)

        self._vjp = _jit(vjp) if jit else vjp
        self._forward_vjp = _jit(forward_vjp) if jit else forward_vjp
        self._apply_vjp = _jit(apply_vjp) if jit else apply_vjp
        _LIVE.add(self)

    def release(self):
        """Drop the function and its compiled forms (at exit); later calls raise."""
        self.target = self._vjp = self._forward_vjp = self._apply_vjp = _released

    def forward(self, ctx, jax_args, diff_indices, keep_vjp=False):
        """The outputs of the call (a pytree of JAX arrays) and their leaves."""
        if keep_vjp:
            y, ctx._jax_pullback = self._forward_vjp(*jax_args)
        else:
            y, ctx._jax_pullback = self.target(*jax_args), None
        ctx.jax_args = jax_args
        ctx.diff_tensor_indices = set(diff_indices)
        ctx.total_args = len(jax_args)
        leaves, ctx._jax_out_tree = jax.tree_util.tree_flatten(y)
        ctx._jax_out_leaves = [jax.ShapeDtypeStruct(np.shape(v), jnp.result_type(v)) for v in leaves]
        return y, leaves

    @staticmethod
    def cotangents(ctx, grads):
        """JAX's cotangent of each output leaf from the autograd's gradient of
        it (zeros when none arrives), in the leaf's shape and dtype."""
        out = []
        for grad, leaf in zip(grads, ctx._jax_out_leaves):
            if grad is None:
                out.append(jnp.zeros(leaf.shape, leaf.dtype))
                continue
            ct = conj_if_complex(grad)
            out.append(ct.astype(leaf.dtype) if ct.dtype != leaf.dtype else ct)
        return out

    def backward(self, ctx, cotangents):
        """The gradient of every argument: None for one that takes none."""
        ct = jax.tree_util.tree_unflatten(ctx._jax_out_tree, cotangents)
        pullback = getattr(ctx, "_jax_pullback", None)
        all_grads = self._vjp(ctx.jax_args, ct) if pullback is None else self._apply_vjp(pullback, ct)
        if not isinstance(all_grads, tuple):
            all_grads = (all_grads,)
        grads = []
        for i in range(ctx.total_args):
            g = all_grads[i] if i in ctx.diff_tensor_indices else None
            grads.append(conj_if_complex(g) if g is not None and hasattr(g, "shape") else None)
        return grads
