"""Feature vectors made ready for amplitude encoding: loading, shifting, lifting and normalising."""

import numbers

import numpy as np


def load_data(filename, with_lable=False, dtype=float, delimiter=",", comments="#", skiprows=1):
    """Samples of a delimited text file as float64; with ``with_lable`` the
    pair (features, labels), the labels being the last column."""
    data = np.loadtxt(filename, dtype=dtype, delimiter=delimiter, comments=comments, skiprows=skiprows)
    data = data.astype(float)
    if with_lable:
        return data[:, :-1], data[:, -1]
    return data


def input_normalize(vector_x):
    """(the rows of ``vector_x`` divided by their norms, the norm of row 0);
    an all-zero row is divided by 0.001 and stays zero."""
    x = np.array(vector_x)
    squared = np.sum(np.square(x), axis=1).astype(np.float64)
    squared[np.argwhere(squared == 0)] = 1e-6
    factor = np.sqrt(squared).reshape(-1, 1)
    return x / factor, float(factor[0, 0])


def _lift(x, target):
    """Every row with one component appended so that its squared norm is ``target``."""
    squared = np.sum(x ** 2, axis=1)
    largest = np.max(squared)
    if target < largest:
        # The square root of a negative remainder would make the whole row NaN.
        raise ValueError(f"data_prep: the target squared norm {target} is smaller than the largest "
                         f"squared row norm {largest}")
    return np.array([np.append(row, np.sqrt(target - s)) for row, s in zip(x, squared)], dtype=np.float64)


def data_prep(x, positive=1, norm_method="maxnorm"):
    """Shift every column to non-negative values (when ``positive == 1``),
    then normalise: "maxnorm" lifts every row to the largest squared norm,
    a number lifts them to that squared norm, "general" only normalises."""
    x = np.array(x)
    if positive == 1:
        low, high = np.min(x, axis=0), np.max(x, axis=0)
        for j in range(x.shape[1]):
            x[:, j] = x[:, j] + high[j] - low[j] - low[j]
    if isinstance(norm_method, str) and norm_method == "maxnorm":
        return input_normalize(_lift(x, np.max(np.sum(x ** 2, axis=1))))[0]
    if isinstance(norm_method, str) and norm_method == "general":
        return input_normalize(x)[0]
    if isinstance(norm_method, (float, int)):
        return input_normalize(_lift(x, norm_method))[0]
    raise NameError("Method is not recognized")
