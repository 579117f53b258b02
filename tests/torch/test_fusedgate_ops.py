"""The fused-gate operators on torch: each forward operator against the dense
matrix of its gates, each gradient against torch autograd of that dense form,
torch's operator checks, the entry points' argument checks, and the saved
contexts and backward formulas."""

import functools
from types import SimpleNamespace

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.torch import fusedgate_ext  # noqa: E402
from pytorvane.torch.fusedgate_ext import ops  # noqa: E402

N = 4  # qubits of the test states
B = 3  # batch rows


def _rotation(axis, theta):
    """The 2x2 rotation about ``axis`` as a differentiable function of ``theta``."""
    c, s = torch.cos(theta / 2).to(torch.complex128), torch.sin(theta / 2).to(torch.complex128)
    if axis == "x":
        return torch.stack([torch.stack([c, -1j * s]), torch.stack([-1j * s, c])])
    if axis == "y":
        return torch.stack([torch.stack([c, -s]), torch.stack([s, c])])
    zero = torch.zeros_like(c)
    return torch.stack([torch.stack([c - 1j * s, zero]), torch.stack([zero, c + 1j * s])])


def _dense(u, target, ctrls, n=N):
    """The 2^n x 2^n matrix of the 2x2 ``u`` on ``target`` controlled by
    ``ctrls`` (wire 0 the most significant bit), differentiable in ``u``."""
    size = 2**n
    basis = np.zeros((2, 2, size, size))
    rest = np.zeros((size, size))
    tbit = 1 << (n - 1 - target)
    for col in range(size):
        if all(col >> (n - 1 - c) & 1 for c in ctrls):
            for out in (0, 1):
                basis[out, int(bool(col & tbit)), (col & ~tbit) | (out * tbit), col] = 1
        else:
            rest[col, col] = 1
    return torch.einsum("ab,abij->ij", u.to(torch.complex128), torch.tensor(basis, dtype=torch.complex128)) \
        + torch.tensor(rest, dtype=torch.complex128)


def _apply_dense(mat, state):
    flat = state.to(torch.complex128).reshape(state.shape[0], -1)
    return (flat @ mat.transpose(-2, -1)).reshape(state.shape)


def _state(dtype=torch.complex64, seed=0):
    g = torch.Generator().manual_seed(seed)
    s = torch.randn(B, 2**N, dtype=torch.complex128, generator=g)
    return (s / s.norm(dim=1, keepdim=True)).reshape([B] + [2] * N).to(dtype)


def _loss(out, seed=7):
    """A real loss that weighs every amplitude's two parts differently."""
    g = torch.Generator().manual_seed(seed)
    w = torch.randn((2,) + tuple(out.shape), dtype=torch.float64, generator=g)
    return (out.real.double() * w[0]).sum() + (out.imag.double() * w[1]).sum()


def _grads(fn, state, param):
    state = state.detach().clone().requires_grad_()
    param = param.detach().clone().requires_grad_()
    out = fn(state, param)
    _loss(out).backward()
    return out.detach(), state.grad, param.grad


def _close(got, want, tol):
    np.testing.assert_allclose(got.detach().to(torch.complex128).numpy(), want.detach().to(torch.complex128).numpy(),
                               atol=tol, rtol=tol)


# Single-angle operators: name, rotation axis, target, controls.
ROTATIONS = [
    ("single_qubit_gate_1p_rx_apply", "x", 1, []),
    ("single_qubit_gate_1p_ry_apply", "y", 3, []),
    ("single_qubit_gate_1p_rz_apply", "z", 0, []),
    ("single_qubit_gate_1p_ry_apply", "y", 2, [0]),
    ("single_qubit_gate_1p_crz_apply", "z", 2, [0]),
    ("crx_apply", "x", 0, [1, 3]),
    ("cry_apply", "y", 1, [3]),
]

# Fused rotation layers: name, axis, targets, controls (gate i: ctrls[i] -> targets[i], in list order).
FUSED = [
    ("fused_linear_crz_apply", "z", [1, 2, 3], [0, 1, 2]),
    ("fused_crx_apply", "x", [1, 3, 0, 2], [0, 2, 3, 1]),
    ("fused_cry_apply", "y", [2, 0], [3, 1]),
]

DTYPES = [(torch.complex64, torch.float32, 2e-5), (torch.complex128, torch.float64, 1e-10)]


class TestRotations:
    @pytest.mark.parametrize("dtype, real, tol", DTYPES)
    @pytest.mark.parametrize("name, axis, target, ctrls", ROTATIONS)
    def test_values_and_gradients_match_the_dense_gate(self, name, axis, target, ctrls, dtype, real, tol):
        theta = torch.tensor([0.83], dtype=real)
        entry = getattr(ops, name)
        got = _grads(lambda s, t: entry(s, t, target, list(ctrls)), _state(dtype), theta)
        want = _grads(lambda s, t: _apply_dense(_dense(_rotation(axis, t[0]), target, ctrls), s), _state(dtype), theta)
        for g, w in zip(got, want):
            _close(g, w, tol)
        assert got[0].dtype == dtype and got[2].shape == (1,)

    @pytest.mark.parametrize("name, axis, target, ctrls", ROTATIONS)
    def test_the_angle_gradient_operator_sums_the_batch_into_one_element(self, name, axis, target, ctrls):
        state, theta = _state(torch.complex128), torch.tensor([0.4], dtype=torch.float64)
        grad = _state(torch.complex128, seed=3)
        got = getattr(torch.ops.fusedgate_ext, name + "_backward").default(grad, state, theta, target, ctrls)
        t = theta.clone().requires_grad_()
        out = _apply_dense(_dense(_rotation(axis, t[0]), target, ctrls), state)
        (want,) = torch.autograd.grad(out, t, grad)
        assert got.shape == (1,)
        _close(got, want, 1e-10)


class TestFusedLayers:
    @pytest.mark.parametrize("dtype, real, tol", DTYPES)
    @pytest.mark.parametrize("name, axis, targets, ctrls", FUSED)
    def test_values_and_gradients_match_the_product_of_dense_gates(self, name, axis, targets, ctrls, dtype, real, tol):
        thetas = torch.linspace(-1.3, 2.1, len(targets), dtype=real)
        entry = getattr(ops, name)

        def dense(s, t):
            for i, (target, ctrl) in enumerate(zip(targets, ctrls)):
                s = _apply_dense(_dense(_rotation(axis, t[i]), target, [ctrl]), s)
            return s

        got = _grads(lambda s, t: entry(s, t, list(targets), list(ctrls)), _state(dtype), thetas)
        want = _grads(dense, _state(dtype), thetas)
        for g, w in zip(got, want):
            _close(g, w, tol)
        assert got[2].shape == thetas.shape

    @pytest.mark.parametrize("n, gates", [
        (14, [(i, i + 1) for i in range(13)] + [(13, 0)]),  # a ring across the wide-state split
        (16, [(15, 0), (14, 3), (2, 15), (12, 13), (2, 1)]),
        (20, [(i, i + 10) for i in range(10)]),  # many gates across the split
    ])
    def test_crz_layer_on_wide_states_is_the_gates_one_by_one(self, n, gates):
        g = torch.Generator().manual_seed(n)
        state = torch.randn(2, 2**n, dtype=torch.complex128, generator=g)
        thetas = torch.randn(len(gates), dtype=torch.float64, generator=g)
        got = ops.fused_linear_crz_apply(state, thetas, [t for _, t in gates], [c for c, _ in gates])
        want = state
        for (ctrl, target), theta in zip(gates, thetas):
            want = ops.single_qubit_gate_1p_crz_apply(want, theta.reshape(1), target, [ctrl])
        _close(got, want, 1e-12)

    def test_an_empty_layer_is_a_copy(self):
        state = _state()
        out = ops.fused_crx_apply(state, torch.zeros(0), [], [])
        assert out is not state and torch.equal(out, state)

    def test_unpaired_targets_and_controls_are_refused(self):
        with pytest.raises(ValueError):
            ops.fused_cry_apply(_state(), torch.zeros(2), [1, 2], [0])


X = torch.tensor([[0, 1], [1, 0]], dtype=torch.complex128)


class TestCnots:
    @pytest.mark.parametrize("target, ctrls", [(2, [0]), (0, [3]), (1, []), (3, [0, 2])])
    def test_cnot_and_its_gradient(self, target, ctrls):
        state = _state().requires_grad_()
        out = ops.cnot_apply(state, target, ctrls)
        _close(out, _apply_dense(_dense(X, target, ctrls), state.detach()), 1e-6)
        _loss(out).backward()
        _, want, _ = _grads(lambda s, _: _apply_dense(_dense(X, target, ctrls), s), _state(), torch.zeros(1))
        _close(state.grad, want, 1e-5)

    @pytest.mark.parametrize("targets, ctrls, gates", [
        ([1, 2, 3, 0], [0, 1, 2, 3], [(1, [0]), (2, [1]), (3, [2]), (0, [3])]),  # a ring, in list order
        ([0, 2], [], [(0, []), (2, [])]),  # no controls: NOTs on the targets
    ])
    def test_fused_cnot_and_its_gradient(self, targets, ctrls, gates):
        def dense(s, _=None):
            for target, c in gates:
                s = _apply_dense(_dense(X, target, c), s)
            return s

        state = _state().requires_grad_()
        out = ops.fused_cnot_apply(state, list(targets), list(ctrls))
        _close(out, dense(state.detach()), 1e-6)
        _loss(out).backward()
        _, want, _ = _grads(dense, _state(), torch.zeros(1))
        _close(state.grad, want, 1e-5)


class TestGeneralGate:
    GATE = torch.tensor([[0.3 + 0.1j, -0.7j], [0.5, 0.2 - 0.4j]], dtype=torch.complex64)

    @pytest.mark.parametrize("shape", [(2, 2), (1, 2, 2)])
    @pytest.mark.parametrize("target, ctrls", [(1, []), (3, [0]), (0, [1, 2])])
    def test_values_and_gradients_match_the_dense_gate(self, shape, target, ctrls):
        gate = self.GATE.reshape(shape)
        got = _grads(lambda s, g: fusedgate_ext.single_qubit_gate_apply(s, g, target, list(ctrls)), _state(), gate)
        want = _grads(lambda s, g: _apply_dense(_dense(g.reshape(2, 2), target, ctrls), s), _state(), gate)
        for g, w in zip(got, want):
            _close(g, w, 2e-5)
        assert got[2].shape == shape

    def test_the_matrix_gradient_operator_gives_one_matrix_per_row(self):
        state, grad = _state(torch.complex128), _state(torch.complex128, seed=9)
        gate = self.GATE.to(torch.complex128)
        rows = torch.ops.fusedgate_ext.single_qubit_gate_matrix_grad.default(grad, state, gate, 2, [1])
        assert rows.shape == (B, 2, 2)
        for b in range(B):
            g = gate.clone().requires_grad_()
            out = _apply_dense(_dense(g, 2, [1]), state[b:b + 1])
            (want,) = torch.autograd.grad(out, g, grad[b:b + 1])
            _close(rows[b], want, 1e-10)


class TestOperatorSet:
    def test_twenty_five_operators_in_the_namespace(self):
        forward = ["single_qubit_gate_1p_rx_apply", "single_qubit_gate_1p_ry_apply", "single_qubit_gate_1p_rz_apply",
                   "single_qubit_gate_1p_crz_apply", "fused_linear_crz_apply", "cnot_apply", "crx_apply", "cry_apply",
                   "fused_crx_apply", "fused_cry_apply", "fused_cnot_apply", "single_qubit_gate_apply"]
        gradient = [n + "_backward" for n in forward[:5] + ["crx_apply", "cry_apply", "fused_crx_apply",
                                                            "fused_cry_apply"]]
        gradient += ["cnot_backward", "fused_cnot_backward", "single_qubit_gate_state_grad",
                     "single_qubit_gate_matrix_grad"]
        assert len(set(forward)) == 12 and len(set(gradient)) == 13
        for name in forward + gradient:
            assert getattr(torch.ops.fusedgate_ext, name).default is not None

    @pytest.mark.parametrize("name, args", [
        ("single_qubit_gate_1p_rx_apply", (torch.tensor([0.3]), 1, [])),
        ("single_qubit_gate_1p_crz_apply", (torch.tensor([0.3]), 2, [0])),
        ("crx_apply", (torch.tensor([0.3]), 0, [1])),
        ("fused_linear_crz_apply", (torch.tensor([0.3, -0.2]), [1, 2], [0, 1])),
        ("fused_cry_apply", (torch.tensor([0.3, -0.2]), [1, 2], [0, 1])),
        ("cnot_apply", (1, [0])),
        ("fused_cnot_apply", ([1, 2], [0, 1])),
        ("single_qubit_gate_apply", (TestGeneralGate.GATE, 1, [0])),
    ])
    def test_torch_operator_checks(self, name, args):
        state = _state().requires_grad_()
        args = tuple(a.clone().requires_grad_() if isinstance(a, torch.Tensor) else a for a in args)
        torch.library.opcheck(getattr(torch.ops.fusedgate_ext, name).default, (state,) + args)

    def test_inputs_are_left_unchanged(self):
        state, theta = _state(), torch.tensor([0.5])
        before = state.clone()
        out = ops.single_qubit_gate_1p_ry_apply(state, theta, 0, [])
        assert torch.equal(state, before) and out.data_ptr() != state.data_ptr()

    @pytest.mark.parametrize("call, error", [
        (lambda s: ops.cnot_apply(s, 7, []), IndexError),
        (lambda s: ops.fused_linear_crz_apply(s, torch.zeros(1), [1], [1]), ValueError),
        (lambda s: ops.fused_linear_crz_apply(s, torch.zeros(1), [4], [0]), IndexError),
        (lambda s: ops.fused_linear_crz_apply(s, torch.zeros(1, dtype=torch.int64), [1], [0]), TypeError),
        (lambda s: ops.cnot_apply(s.real.contiguous(), 0, []), TypeError),
        (lambda s: ops.crx_apply(s, torch.tensor([1, 2]), 0, [1]), ValueError),
    ])
    def test_bad_operands_raise(self, call, error):
        with pytest.raises(error):
            call(_state())


STATE, THETA = _state(), torch.tensor([0.2])


class TestEntryPoints:
    @pytest.fixture
    def recorded(self, monkeypatch):
        """The operators replaced by recorders of their arguments."""
        calls = []

        class Namespace:
            def __getattr__(self, name):
                return SimpleNamespace(default=lambda *args: calls.append((name, args)) or "result")

        monkeypatch.setattr(ops.torch, "ops", SimpleNamespace(fusedgate_ext=Namespace()))
        return calls

    @pytest.mark.parametrize("entry, args, passed", [
        (ops.single_qubit_gate_1p_ry_apply, (STATE, THETA, True, []), (STATE, THETA, 1, [])),
        (ops.single_qubit_gate_1p_ry_apply, (STATE, THETA, 2.7, []), (STATE, THETA, 2, [])),
        (ops.single_qubit_gate_1p_rx_apply, (STATE, THETA, np.int64(3), [0]), (STATE, THETA, 3, [0])),
        (ops.cnot_apply, (STATE, 1, []), (STATE, 1, [])),
        (ops.fused_cnot_apply, (STATE, [1, 2], [0, 1]), (STATE, [1, 2], [0, 1])),
    ])
    def test_arguments_pass_in_declared_order(self, recorded, entry, args, passed):
        assert entry(*args) == "result"
        assert recorded == [(entry.__name__, passed)]
        assert type(recorded[0][1][-2]) in (int, list)

    def test_keywords_by_their_declared_names(self, recorded):
        ops.fused_linear_crz_apply(states=STATE, theta=THETA, obj_qubits=[1], ctrls=[0])
        ops.fused_crx_apply(STATE, thetas=THETA, obj_qubits=[1], ctrls=[0])
        assert [name for name, _ in recorded] == ["fused_linear_crz_apply", "fused_crx_apply"]
        with pytest.raises(TypeError):
            ops.fused_linear_crz_apply(STATE, thetas=THETA, obj_qubits=[1], ctrls=[0])

    class Qubits(list):
        pass

    @pytest.mark.parametrize("call, message", [
        (lambda: ops.crx_apply(STATE, THETA, 1, (0,)),
         "Argument 'ctrls' has incorrect type (expected list, got tuple)"),
        (lambda: ops.single_qubit_gate_1p_ry_apply(STATE, THETA, "1", []),
         "Argument 'obj_qubit' has incorrect type (expected int, got str)"),
        (lambda: ops.fused_crx_apply(STATE, THETA, (0, 1), (1, 2)),
         "Argument 'obj_qubits' has incorrect type (expected list, got tuple)"),
        (lambda: ops.fused_cnot_apply(STATE, TestEntryPoints.Qubits([1]), [0]),
         "Argument 'obj_qubits' has incorrect type (expected list, got Qubits)"),
        (lambda: ops.cnot_apply(STATE, 0, None), "Argument 'ctrls' has incorrect type (expected list, got NoneType)"),
        (lambda: ops.cnot_apply(STATE, 0), "cnot_apply() takes exactly 3 positional arguments (2 given)"),
        (lambda: ops.single_qubit_gate_apply(STATE, THETA, 0, [], 1),
         "single_qubit_gate_apply() takes exactly 4 positional arguments (5 given)"),
    ])
    def test_argument_errors_call_no_operator(self, recorded, call, message):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message and recorded == []


def _ctx(saved=(), needs=(True, True, False, False), **attrs):
    return SimpleNamespace(saved_tensors=tuple(saved), needs_input_grad=needs, **attrs)


class TestContextsAndFormulas:
    @pytest.mark.parametrize("setup, inputs, attrs", [
        (ops._setup_context_1p_single_gate, [STATE, THETA, 1, [0]], {"obj_qubit": 1, "ctrls": [0]}),
        (ops._setup_context_1p_rz, (STATE, THETA, 2, []), {"obj_qubit": 2, "ctrls": []}),
        (ops._setup_context_fused_crx, (STATE, THETA, [1, 2], [0, 1]), {"obj_qubit": [1, 2], "ctrls": [0, 1]}),
        (ops._setup_context_fused_crz, (STATE, THETA, [1], [0]), {"obj_qubit": [1], "ctrls": [0]}),
        (ops._setup_context_cnot, (STATE, 1, [0]), {"obj_qubit": 1, "ctrls": [0]}),
        (ops._setup_context_fused_cnot, (STATE, [1, 2], [0, 1]), {"obj_qubits": [1, 2], "ctrls": [0, 1]}),
    ])
    def test_what_each_set_up_records(self, setup, inputs, attrs):
        saved = []
        ctx = SimpleNamespace(save_for_backward=lambda *t: saved.extend(t))
        assert setup(ctx, inputs, "output") is None
        assert saved == ([] if "cnot" in setup.__name__ else [STATE, THETA])
        assert saved[:1] == [] or saved[0] is STATE
        assert {k: v for k, v in vars(ctx).items() if k != "save_for_backward"} == attrs

    def test_a_set_up_with_too_many_inputs_records_nothing(self):
        ctx = SimpleNamespace(save_for_backward=lambda *t: pytest.fail("recorded"))
        with pytest.raises(ValueError):
            ops._setup_context_1p_single_gate(ctx, (STATE, THETA, 1, [], 5), None)
        assert not hasattr(ctx, "obj_qubit")

    @pytest.mark.parametrize("needs", [(True, False), (False, True), (False, False)])
    def test_rotation_formula_gives_only_what_is_asked(self, needs):
        ctx = _ctx((STATE, THETA), needs + (False, False), obj_qubit=1, ctrls=[0])
        grad = _state(seed=4)
        got = ops._backward_for_crx_apply(ctx, grad)
        assert len(got) == 4 and got[2:] == (None, None)
        assert (got[0] is None) != needs[0] and (got[1] is None) != needs[1]
        if needs[0]:  # the inverse gate applied to grad
            _close(got[0], ops.crx_apply(grad, -THETA, 1, [0]), 1e-6)
        if needs[1]:
            assert got[1].shape == (1, 1)

    @pytest.mark.parametrize("formula, target, ctrls", [
        (ops._backward_for_single_qubit_gate_1p_rx_apply, 1, []),
        (ops._backward_for_single_qubit_gate_1p_ry_apply, 0, [2]),
        (ops._backward_for_single_qubit_gate_1p_rz_apply, 2, []),
        (ops._backward_for_single_qubit_gate_1p_crz_apply, 2, [0]),
        (ops._backward_for_crx_apply, 1, [0]),
        (ops._backward_for_cry_apply, 0, [1, 2]),
    ])
    def test_rotation_formula_with_both_gradients_matches_each_alone(self, formula, target, ctrls):
        grad = _state(seed=4)

        def run(needs):
            return formula(_ctx((STATE, THETA), needs + (False, False), obj_qubit=target, ctrls=ctrls), grad)
        both = run((True, True))
        assert len(both) == 4 and both[2:] == (None, None) and both[1].shape == (1, 1)
        assert both[0].dtype == grad.dtype and both[1].dtype == THETA.dtype
        _close(both[0], run((True, False))[0], 1e-6)
        _close(both[1], run((False, True))[1], 1e-5)

    def test_both_gradients_operator_refuses_an_unknown_axis(self):
        with pytest.raises(ValueError, match="axis"):
            torch.ops.fusedgate_ext.rotation_grads.default(STATE, STATE, THETA, "w", 1, [])

    def test_fused_formula_reads_the_targets_under_obj_qubit(self):
        ctx = _ctx((STATE, torch.tensor([0.1, 0.2])), (False, True, False, False), obj_qubit=[1, 2], ctrls=[0, 1])
        grad_a, grad_b, *rest = ops._backward_for_fused_cry_apply(ctx, _state(seed=4))
        assert grad_a is None and grad_b.shape == (2,) and rest == [None, None]
        with pytest.raises(AttributeError):
            ops._backward_for_fused_crx_apply(_ctx((STATE, THETA), obj_qubits=[1], ctrls=[0]), STATE)

    @pytest.mark.parametrize("formula, attrs", [
        (ops._backward_for_cnot_apply, {"obj_qubit": 2, "ctrls": [0]}),
        (ops._backward_for_fused_cnot_apply, {"obj_qubits": [2], "ctrls": [0]}),
    ])
    def test_cnot_formulas_give_three_entries(self, formula, attrs):
        grad = _state(seed=4)
        got = formula(_ctx(needs=(True, False, False), **attrs), grad)
        assert len(got) == 3 and got[1:] == (None, None)
        _close(got[0], ops.cnot_apply(grad, 2, [0]), 0)
        assert formula(_ctx(needs=(False, False, False), **attrs), grad) == (None, None, None)

    def test_gate_formula_sums_the_rows_into_one_matrix(self):
        grad = _state(seed=4)
        ctx = _ctx((STATE, TestGeneralGate.GATE), (False, True, False, False), obj_qubit=1, ctrls=[])
        grad_state, grad_gate, *rest = ops._backward_for_single_qubit_gate_apply(ctx, grad)
        rows = torch.ops.fusedgate_ext.single_qubit_gate_matrix_grad.default(grad, STATE, TestGeneralGate.GATE, 1, [])
        assert grad_state is None and rest == [None, None] and grad_gate.shape == (1, 2, 2)
        _close(grad_gate[0], rows.sum(0), 1e-6)


def test_a_backward_building_a_graph_differentiates_the_cnots():
    # The CNOT operators' backward is the gate again, so a second derivative goes through them (here the
    # Hessian of a weighted |amplitude|^2 sum, against the same function on the dense permutation).
    from pytorvane.torch import quantum

    start = torch.linspace(-1.0, 1.3, B * 2**N, dtype=torch.float64).reshape([B] + [2] * N).to(torch.complex128)
    weights = torch.linspace(0.5, 2.0, B * 2**N, dtype=torch.float64).reshape(start.shape)
    rings = {"cnot": lambda s: quantum.cnot_forward(s, 2, [0]),
             "ring": lambda s: quantum.bs_fused_cnot_forward(s, [1, 2, 3, 0], [0, 1, 2, 3])}
    x_gate = torch.tensor([[0.0, 1.0], [1.0, 0.0]])
    ring = [(1, 0), (2, 1), (3, 2), (0, 3)]  # (target, control), in order
    dense = {"cnot": lambda s: _apply_dense(_dense(x_gate, 2, [0]), s),
             "ring": lambda s: _apply_dense(functools.reduce(lambda m, tc: _dense(x_gate, tc[0], [tc[1]]) @ m,
                                                             ring, torch.eye(2**N, dtype=torch.complex128)), s)}
    for name, gate in rings.items():
        hessians = []
        for apply in (gate, dense[name]):
            x = start.real.clone().requires_grad_(True)
            (g,) = torch.autograd.grad((apply(x.to(torch.complex128)).abs() ** 2 * weights).sum(), x,
                                       create_graph=True)
            hessians.append(torch.autograd.grad(g[0, 1, 0, 1, 1], x)[0])
        torch.testing.assert_close(hessians[0], hessians[1], rtol=0, atol=1e-12)


# The operators whose gradient operators have no derivative of their own: (name, call(state, param), param).
ONCE_DIFFERENTIABLE = [
    *[(name, functools.partial(lambda name, target, ctrls, s, t: getattr(ops, name)(s, t, target, list(ctrls)),
                               name, target, ctrls), torch.tensor([0.83])) for name, _, target, ctrls in ROTATIONS],
    *[(name, functools.partial(lambda name, targets, ctrls, s, t: getattr(ops, name)(s, t, list(targets), list(ctrls)),
                               name, targets, ctrls), torch.linspace(-1.3, 2.1, len(targets)))
      for name, _, targets, ctrls in FUSED],
    ("single_qubit_gate_apply", lambda s, g: ops.single_qubit_gate_apply(s, g, 2, [0]), TestGeneralGate.GATE),
]


@pytest.mark.parametrize("name, call, param", ONCE_DIFFERENTIABLE,
                         ids=[f"{name}-{i}" for i, (name, *_) in enumerate(ONCE_DIFFERENTIABLE)])
def test_a_backward_building_a_graph_is_right_to_first_order_and_refuses_a_second(name, call, param):
    # As torch's once_differentiable: create_graph gives the first-order values (a gradient penalty's value,
    # a second derivative through other operations), and only differentiating them raises, naming the
    # operator, rather than dropping terms.
    state, p = _state().requires_grad_(), param.clone().requires_grad_()
    plain = torch.autograd.grad(_loss(call(state, p)), (state, p))
    built = torch.autograd.grad(_loss(call(state, p)), (state, p), create_graph=True)
    for got, want in zip(built, plain):
        torch.testing.assert_close(got, want, rtol=0, atol=0)

    # y = w^2 S with S = sum |out|^2 weights: d2y/dw2 = 2 S goes through the other operations only
    w = torch.tensor(1.5, dtype=torch.float64, requires_grad=True)
    out = call(state, p)
    weights = torch.linspace(0.5, 2.0, out.numel(), dtype=torch.float64).reshape(out.shape)
    (dw, dp) = torch.autograd.grad(((out * w).abs() ** 2 * weights).sum(), (w, p), create_graph=True)
    (d2w,) = torch.autograd.grad(dw, w)
    torch.testing.assert_close(d2w, 2 * (out.detach().abs() ** 2 * weights).sum(), rtol=1e-5, atol=0)

    penalty = sum((g.abs() ** 2).sum() for g in built) + (dp.abs() ** 2).sum()
    with pytest.raises(NotImplementedError, match=f"through the fused gate operator fusedgate_ext::{name} "):
        torch.autograd.grad(penalty, p)
