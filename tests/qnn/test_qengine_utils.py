"""Finding a model's machine and the decorators that switch its modes around a forward."""

import pytest

from pytorvane.nn import Module
from pytorvane.qnn.vqc import QEngine
from pytorvane.qnn.vqc.sv.native.qengine_utils import find_qengine, track_op_history, use_decomposition


class _Flavour(QEngine):
    """A machine subclass, as the other machine flavours are."""


class _Inner(Module):
    def __init__(self, qm):
        super().__init__()
        self.qm = qm


class _Model(Module):
    """A model whose machines sit at any depth of its module tree."""

    def __init__(self, *machines):
        super().__init__()
        for i, qm in enumerate(machines):
            setattr(self, f"inner{i}", _Inner(qm))
        self.seen = []

    def forward(self, x, *, scale=1):
        """Runs the model."""
        qm = find_qengine(self)
        self.seen.append((qm.get_save_op_history_flag(), qm.get_enable_decompose()))
        if x is None:
            raise RuntimeError("forward failed")
        return x


def test_find_qengine_walks_the_module_tree():
    qm = QEngine(2)
    model = _Model(qm)
    assert find_qengine(model) is qm
    assert find_qengine(qunatum_model=model) is qm
    assert find_qengine(_Model(_Flavour(1))).num_wires == 1


# Machine classes in the table, built in the test (see tests/conftest.py).
@pytest.mark.parametrize(
    "machines, message",
    [
        ((QEngine, _Flavour), "Only single QEngine in a vqc Module's members."),
        ((QEngine, QEngine), "Only single QEngine in a vqc Module's members."),
        ((), "A QEngine is need in a vqc Module's members."),
    ],
)
def test_find_qengine_needs_exactly_one_machine(machines, message):
    with pytest.raises(AssertionError, match=message):
        find_qengine(_Model(*(machine(1) for machine in machines)))


@pytest.mark.parametrize(
    "decorator, getter, setter, seen_index",
    [
        (track_op_history, "get_save_op_history_flag", "set_save_op_history_flag", 0),
        (use_decomposition, "get_enable_decompose", "set_enable_decompose", 1),
    ],
)
class TestSwitchDecorators:
    def test_switch_is_on_for_the_call_and_restored(self, decorator, getter, setter, seen_index):
        model = _Model(QEngine(2))
        qm = find_qengine(model)
        forward = decorator(_Model.forward)
        for before in (False, True, "kept as is"):
            getattr(qm, setter)(before)
            payload = object()
            assert forward(model, payload, scale=3) is payload
            assert model.seen[-1][seen_index] is True
            assert getattr(qm, getter)() == before

    def test_switch_is_restored_when_forward_raises(self, decorator, getter, setter, seen_index):
        model = _Model(QEngine(2))
        qm = find_qengine(model)
        getattr(qm, setter)(False)
        with pytest.raises(RuntimeError, match="forward failed"):
            decorator(_Model.forward)(model, None)
        assert model.seen[-1][seen_index] is True
        assert getattr(qm, getter)() is False

    def test_nested_calls_restore_in_turn(self, decorator, getter, setter, seen_index):
        model = _Model(QEngine(2))
        qm = find_qengine(model)
        getattr(qm, setter)(False)

        @decorator
        def outer(m):
            getattr(qm, setter)("outer")
            inner(m)
            return getattr(qm, getter)()

        @decorator
        def inner(m):
            assert getattr(qm, getter)() is True

        assert outer(model) == "outer"
        assert getattr(qm, getter)() is False

    def test_failed_lookup_touches_nothing(self, decorator, getter, setter, seen_index):
        forward = decorator(_Model.forward)
        with pytest.raises(IndexError):
            forward(x=1)
        with pytest.raises(AssertionError, match="A QEngine is need"):
            forward(_Model(), 1)

    def test_wrapper_keeps_name_and_doc(self, decorator, getter, setter, seen_index):
        forward = decorator(_Model.forward)
        assert forward.__name__ == "forward"
        assert forward.__doc__ == "Runs the model."
