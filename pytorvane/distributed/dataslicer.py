"""Each process's share of a training set that every process holds in full."""

import numpy as np

from pytorvane.distributed.CommHub import get_rank, get_size

__all__ = ["split_data"]


def split_data(x_train, y_train, shuffle=False):
    """This process's part of ``(x_train, y_train)``: ``len(x_train) // size``
    samples (the remainder goes to no process).

    Without ``shuffle``, rank r takes the r-th contiguous block, in order.
    With ``shuffle``, every process draws one permutation from numpy's global
    generator and takes the r-th block of it; the ranks must seed numpy alike
    for their shares to be disjoint. The draw advances the generator by one
    permutation of ``len(x_train)`` elements.
    """
    rank_ = get_rank()
    train_num = int(len(x_train) / get_size())
    if shuffle:
        indices = np.arange(0, len(x_train))
        np.random.shuffle(indices)
        share = indices[train_num * rank_:train_num * (rank_ + 1)]
        return x_train[share], y_train[share]
    return (x_train[train_num * rank_:train_num * (rank_ + 1)],
            y_train[train_num * rank_:train_num * (rank_ + 1)])
