"""Gradient pruning of "Towards Efficient On-Chip Training of Quantum Neural Networks"."""

import numpy as np

from pytorvane.tensor import QTensor, tensor


class Gradient_Prune_Instance:  # noqa: N801
    """Alternates an accumulation phase, which sums the gradient magnitudes,
    and a pruning phase, which keeps in every step the gradients of a sample
    of the parameters drawn with probabilities proportional to those sums and
    zeros the others. Call ``step`` after the backward pass and before the
    optimizer's step.

    :param param_num: number of quantum parameters.
    :param prune_ratio: ratio of parameters that keep their gradient, default 0.5.
    :param accumulation_window_size: steps of gradient accumulation, default 4.
    :param pruning_window_size: pruning steps, default 2.
    """

    def __init__(self, param_num, prune_ratio=0.5, accumulation_window_size=4, pruning_window_size=2):
        # A phase ends when its counter reaches the window: a window below 1 is never reached.
        for name, size in (("accumulation_window_size", accumulation_window_size),
                           ("pruning_window_size", pruning_window_size)):
            if size < 1:
                raise ValueError(f"Gradient_Prune_Instance: {name} must be at least 1, got {size}")
        self.param_num = param_num
        self.is_accumulation = True
        self.accumulation_steps = 0
        self.sum_abs_grad = tensor.zeros([param_num])
        self.sum_abs_grad.fill_(0.01)
        self.last_abs_grad = tensor.zeros([param_num])
        self.mask_of_shift_params = tensor.zeros([param_num])
        self.accumulation_window_size = accumulation_window_size
        self.pruning_window_size = pruning_window_size
        self.count1 = 0
        self.count2 = 0
        self.pruning_steps = 0
        self.sampling_ratio = prune_ratio

    def _update_phase(self):
        if self.is_accumulation:
            self.accumulation_steps += 1
            self.sum_abs_grad = self.sum_abs_grad + self.last_abs_grad
            self.mask_of_shift_params.fill_(1)
            if self.accumulation_steps == self.accumulation_window_size:
                self.accumulation_steps = 0
                self.is_accumulation = False
            return
        self.pruning_steps += 1
        self.mask_of_shift_params.fill_(0)
        idx = tensor.multinomial(self.sum_abs_grad, int(self.sampling_ratio * self.param_num))
        self.mask_of_shift_params[idx] = tensor.ones([idx.size])
        if self.pruning_steps == self.pruning_window_size:
            self.is_accumulation = True
            self.pruning_steps = 0
            self.sum_abs_grad.fill_(0.01)

    def step(self, cur_params):
        """Advance the phase, then zero the gradients the mask drops and record the magnitudes."""
        self._update_phase()
        total = 0
        for p in cur_params:
            if p.ndim > 1:
                raise ValueError("GBP algo only accpet 1 dim parameters as input")
            total += p.numel()
        assert total == self.param_num
        keep = abs(self.mask_of_shift_params.to_numpy() - 1) < 0.001
        magnitudes = np.empty(self.param_num)
        offset = 0
        for p in cur_params:
            g = p.grad
            count = g.numel()
            dropped = np.flatnonzero(~keep[offset:offset + count])
            if dropped.size:
                g[QTensor(dropped)] = tensor.zeros([dropped.size], dtype=g.dtype)
            magnitudes[offset:offset + count] = np.abs(g.to_numpy().reshape(-1))
            self.count1 += int(dropped.size)
            self.count2 += count
            offset += count
        self.last_abs_grad[QTensor(np.arange(self.param_num))] = QTensor(magnitudes, dtype=self.last_abs_grad.dtype)
