"""The torch flavour's text: a model prints as torch prints a module, with the
package layers' settings; a machine's tape draws its circuit."""

import torch

from pytorvane.nn.torch import TorchModule, TorchModuleList
from pytorvane.qnn.vqc import MeasureAll
from pytorvane.qnn.vqc.sv.torch import CNOT, RY
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine


class Hybrid(TorchModule):
    def __init__(self):
        super().__init__()
        self.qm = QEngine(2, grad_switch="adjoint")
        self.gates = TorchModuleList([RY(has_params=True, trainable=True, wires=w) for w in range(2)]
                                     + [CNOT(wires=[1, 0], use_dagger=True)])
        self.measure = MeasureAll(obs=[{"Z0": 1.0}, {"Z1": 1.0}])
        self.fc = torch.nn.Linear(2, 1)


def test_a_torch_model_prints_its_tree_with_each_layers_settings():
    assert repr(Hybrid()) == """\
Hybrid(
  (qm): QEngine(num_wires=2, dtype=kcomplex64, batch_size=1, grad_switch='adjoint')
  (gates): TorchModuleList(
    (0): RY(wires=[0], num_params=1, trainable=True, use_dagger=False)
    (1): RY(wires=[1], num_params=1, trainable=True, use_dagger=False)
    (2): CNOT(wires=[1, 0], num_params=0, trainable=False, use_dagger=True)
  )
  (measure): MeasureAll(obs=[{'Z0': 1.0}, {'Z1': 1.0}])
  (fc): Linear(in_features=2, out_features=1, bias=True)
)"""


def test_zero_grad_of_a_torch_model_is_torchs():
    model = Hybrid()
    model.fc.weight.grad = torch.ones_like(model.fc.weight)
    model.zero_grad()
    assert model.fc.weight.grad is None  # torch's default: set_to_none


def test_the_tape_draws_the_recorded_circuit():
    qm = QEngine(2)
    qm.set_save_op_history_flag(True)
    qm.reset_states(2)
    RY(wires=0)(params=torch.tensor([[0.5], [0.25]]), q_machine=qm)
    CNOT(wires=[1, 0])(q_machine=qm)
    MeasureAll(obs=[{"Z0": 1.0}, {"Z1": 1.0}])(q_machine=qm)
    assert str(qm.tape) == ("0: ──RY(0.50)──╭X──┤ <Z>\n"
                            "1: ────────────╰●──┤ <Z>")
