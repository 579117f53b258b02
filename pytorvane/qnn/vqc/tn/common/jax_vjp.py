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


# A compiled call moves a numpy argument to its device in its own dispatch,
# where importing the array into JAX first (DLPack, or a copy through numpy)
# costs 60-100 us of Python per argument: the bridges hand a host tensor of
# at most this many bytes to the call as a numpy copy, a larger one zero-copy.
SMALL_ARGUMENT_BYTES = 1 << 18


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

    def __init__(self, fun, jit, batch_axes=None):
        self.target = _jit(fun) if jit else fun
        # in_axes of a function mapped over the batch (None: not known), for forward_rows.
        self._batch_axes = batch_axes

        def vjp(x, v):
            return jax.vjp(fun, *x)[1](v)

        def forward_vjp(*x):
            return jax.vjp(fun, *x)

        def apply_vjp(pullback, v):
            return pullback(v)

        def forward_rows(wanted, *x):
            return _forward_rows(fun, wanted, batch_axes, x)

        self._vjp = _jit(vjp) if jit else vjp
        self._forward_vjp = _jit(forward_vjp) if jit else forward_vjp
        self._apply_vjp = _jit(apply_vjp) if jit else apply_vjp
        self._forward_rows = (jax.jit(forward_rows, static_argnums=0, compiler_options=compiler_options())
                              if jit else forward_rows)
        _LIVE.add(self)

    def release(self):
        """Drop the function and its compiled forms (at exit); later calls raise."""
        self.target = self._vjp = self._forward_vjp = self._apply_vjp = self._forward_rows = _released

    def forward(self, ctx, jax_args, diff_indices, keep_vjp=False, wanted=None):
        """The outputs of the call (a pytree of JAX arrays) and their leaves.

        ``wanted`` (the indices of the arguments whose gradients will be
        asked for, with ``keep_vjp``) lets a call of one real value per batch
        row take those gradients in the forward itself (see
        ``_forward_rows``)."""
        ctx._jax_rows = None
        if keep_vjp and wanted and self._batch_axes is not None:
            y, rows, ctx._jax_pullback = self._forward_rows(tuple(sorted(wanted)), *jax_args)
            if rows is not None:
                ctx._jax_rows = dict(zip(sorted(wanted), rows))
        elif keep_vjp:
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
        rows = getattr(ctx, "_jax_rows", None)
        if rows is not None:
            return self._rows_backward(ctx, rows, cotangents[0])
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

    def _rows_backward(self, ctx, rows, cotangent):
        # Row b of each gradient is the cotangent of row b times the forward's
        # gradient of that row: as given where every cotangent is 1 (a sum).
        v = np.asarray(cotangent)
        ones = bool((v == 1).all())
        grads = []
        for i in range(ctx.total_args):
            g = rows.get(i) if i in ctx.diff_tensor_indices else None
            if g is not None and not ones:
                g = g * jnp.asarray(v.reshape((v.shape[0],) + (1,) * (g.ndim - 1)), g.dtype)
            grads.append(conj_if_complex(g) if g is not None else None)
        return grads


def _forward_rows(fun, wanted, batch_axes, x):
    """``fun(*x)`` and, where it returns one real value per row of the
    batch and every argument in ``wanted`` is mapped over the batch (axis 0),
    the gradient of each row's value with respect to those arguments: one
    program for the forward and its backward, which XLA fuses (a forward that
    keeps the linearisation for a later backward writes out its residuals
    and reads them back). Row b of an argument's gradient depends on row b of
    the output alone, so any cotangent later scales the rows. Returns
    (y, gradients or None, None) or, for any other call, (y, None, the
    pullback) as ``jax.vjp`` gives."""
    y, pullback = jax.vjp(fun, *x)
    leaves = jax.tree_util.tree_leaves(y)
    batch = leaves[0].shape[0] if len(leaves) == 1 and leaves[0].ndim >= 1 else None
    eligible = (batch is not None and jnp.issubdtype(leaves[0].dtype, jnp.floating)
                and int(np.prod(leaves[0].shape[1:])) == 1
                and all(i < len(batch_axes) and batch_axes[i] == 0 and hasattr(x[i], "shape") and x[i].ndim >= 1
                        and x[i].shape[0] == batch for i in wanted))
    if not eligible:
        return y, None, pullback
    grads = pullback(jax.tree_util.tree_unflatten(jax.tree_util.tree_structure(y), [jnp.ones_like(leaves[0])]))
    return y, tuple(grads[i] for i in wanted), None
