"""Token sampling for language-model inference: top-k, top-p (nucleus),
joint top-k/top-p and min-p, from probabilities or from logits.

The draws are made by the core's samplers, one pass per row without sorting
the vocabulary, with random numbers from the core's generator
(``set_random_seed`` reproduces them). Each threshold is a Python scalar
for every row, or a ``QTensor`` of shape (batch_size,) with one value per
row; neutral values switch a filter off (``top_k`` 0, ``top_p`` 1.0,
``min_p`` 0.0). Every sampler returns (sampled_tokens, valid): int64 and bool
tensors of shape (batch_size,). A row is invalid (``valid`` false, token 0)
when it holds a negative, infinite or NaN probability, no positive one, or
values whose sum overflows.
No gradient is recorded.
"""

from typing import Tuple, Union

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.tensor import QTensor, to_tensor

CoreTensor = _core.Tensor


def _to_tensor_or_sentinel(value, dtype_hint):
    """The (tensor, scalar) pair the core samplers take for a threshold: a
    per-row tensor with a placeholder zero, or an undefined tensor with the
    scalar as given."""
    if isinstance(value, QTensor):
        return (value.data, 0) if dtype_hint == "int" else (value.data, 0.0)
    return CoreTensor(), value


def top_k_top_p_sampling_from_logits(logits: QTensor, temperature: Union[QTensor, float] = 1.0,
                                     top_k: Union[QTensor, int] = 0, top_p: Union[QTensor, float] = 1.0,
                                     deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Temperature scaling, softmax over the vocabulary, then joint top-k and
    top-p sampling. ``temperature``: a scalar, a 0-d tensor or one value per
    row (batch_size,)."""
    deterministic = bool(deterministic)
    if isinstance(temperature, QTensor):
        if temperature.ndim > 0:
            logits = logits / temperature.data.reshape([-1, 1])
        else:
            logits = logits / temperature
    elif temperature != 1.0:
        logits = logits / temperature
    probs = global_backend.softmax(logits, -1)
    return top_k_top_p_sampling_from_probs(probs, top_k, top_p, deterministic)


def top_k_top_p_sampling_from_probs(probs: QTensor, top_k: Union[QTensor, int] = 0,
                                    top_p: Union[QTensor, float] = 1.0,
                                    deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Samples one token per row among the tokens that pass both filters: at
    most ``top_k`` tokens have a larger probability, and the probabilities
    larger than the token's sum to less than ``top_p`` of the row's total."""
    deterministic = bool(deterministic)
    top_k_arr, top_k_val = _to_tensor_or_sentinel(top_k, "int")
    top_p_arr, top_p_val = _to_tensor_or_sentinel(top_p, "float")
    output, valid = _core.torvane.top_k_top_p_sampling_from_probs(probs.data, top_k_arr, top_k_val, top_p_arr,
                                                                 top_p_val, deterministic)
    return to_tensor(output), to_tensor(valid)


def top_p_sampling_from_probs(probs: QTensor, top_p: Union[QTensor, float] = 1.0,
                              deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Nucleus sampling: among the tokens whose larger-probability tokens sum
    to less than ``top_p`` of the row's total."""
    deterministic = bool(deterministic)
    top_p_arr, top_p_val = _to_tensor_or_sentinel(top_p, "float")
    output, valid = _core.torvane.top_p_sampling_from_probs(probs.data, top_p_arr, top_p_val, deterministic)
    return to_tensor(output), to_tensor(valid)


def top_k_sampling_from_probs(probs: QTensor, top_k: Union[QTensor, int] = 0,
                              deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Sampling among the ``top_k`` most probable tokens of each row (tokens
    tied with the k-th are all kept)."""
    deterministic = bool(deterministic)
    top_k_arr, top_k_val = _to_tensor_or_sentinel(top_k, "int")
    output, valid = _core.torvane.top_k_sampling_from_probs(probs.data, top_k_arr, top_k_val, deterministic)
    return to_tensor(output), to_tensor(valid)


def min_p_sampling_from_probs(probs: QTensor, min_p: Union[QTensor, float] = 0.0,
                              deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Sampling among the tokens whose probability is at least ``min_p``
    times the row's largest."""
    deterministic = bool(deterministic)
    min_p_arr, min_p_val = _to_tensor_or_sentinel(min_p, "float")
    output, valid = _core.torvane.min_p_sampling_from_probs(probs.data, min_p_arr, min_p_val, deterministic)
    return to_tensor(output), to_tensor(valid)
