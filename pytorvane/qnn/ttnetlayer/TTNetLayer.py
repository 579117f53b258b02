"""A dense layer whose weight matrix is kept in tensor-train form."""

import numpy as np

from pytorvane import nn
from pytorvane.nn.module import Module
from pytorvane.tensor import tensor
from pytorvane.utils.initializer import normal, normal_

__all__ = ["TTNetLayer"]


class TTNetLayer(Module):
    """Maps each sample of a [B, L, E] input, flattened to N = L * E values, by
    the M x N matrix W held as a chain of cores (M = N = prod of the modes),
    plus an optional bias, back to [L, E].

    Core i has shape [out_modes[i] * mat_ranks[i + 1], mat_ranks[i] * inp_modes[i]];
    entry [k * r_{i+1} + a', a * n_i + j] is G_i(k, a', a, j), and
    W[(k_0..k_{d-1}), (j_0..j_{d-1})] = sum over the inner ranks of the product
    of the G_i (multi-indices row-major, boundary ranks 1).

    :param inp_modes: factorisation of the input size
    :param out_modes: factorisation of the output size
    :param mat_ranks: the d + 1 TT ranks
    :param biases_initializer: None for no bias; anything else gives a bias of
        [prod(out_modes)] drawn from N(0, 0.01^2)

    Example::

        import numpy as np
        from pytorvane.qnn.ttnetlayer.TTNetLayer import TTNetLayer
        from pytorvane.tensor import QTensor

        layer = TTNetLayer(inp_modes=[4, 5], out_modes=[4, 5], mat_ranks=[1, 3, 1])   # a 20 x 20 matrix as two cores
        x = QTensor(np.random.default_rng(0).normal(size=(2, 4, 5)).astype(np.float32))
        y = layer(x)                                    # [2, 4, 5]
        y.sum().backward()
        print(y.shape)
    """

    def __init__(self, inp_modes, out_modes, mat_ranks, biases_initializer=tensor.zeros):
        super().__init__()
        self.inp_modes = inp_modes
        self.out_modes = out_modes
        self.mat_ranks = mat_ranks
        self.dim = len(inp_modes)
        self.mat_cores = nn.ParameterList()
        for i in range(self.dim):
            self.mat_cores.append(nn.Parameter(
                [out_modes[i] * mat_ranks[i + 1], mat_ranks[i] * inp_modes[i]], initializer=normal))
        if biases_initializer is not None:
            biases = nn.Parameter([int(np.prod(out_modes))], initializer=normal)
            normal_(biases, mean=0.0, std=0.01)
            self.biases = biases.toCPU()
        else:
            self.biases = None

    def forward(self, inp):
        batch, length, embed = inp.shape
        out = tensor.reshape(inp, [batch, -1])
        out = out.transpose()
        for i in range(self.dim):
            out = tensor.reshape(out, [self.mat_ranks[i] * self.inp_modes[i], -1])
            out = tensor.matmul(self.mat_cores[i], out)
            out = tensor.reshape(out, [self.out_modes[i], -1])
            out = out.transpose()
        out = tensor.reshape(out, [batch, length, embed])
        if self.biases is not None:
            out = out + tensor.reshape(self.biases, (1, length, embed))
        return out
