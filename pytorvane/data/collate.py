"""Turning fetched samples into what the loader yields.

``default_collate`` merges a list of samples into one batch of the same
structure: arrays, numbers and tensors are stacked along a new first axis into
one ``QTensor``; tuples, lists and dicts are collated field by field; texts
and other objects are kept as the list of the samples' values.
``default_convert`` makes one sample's arrays into tensors without batching.
"""

import collections.abc
import numbers

import numpy as np

from pytorvane.tensor import QTensor, stack

__all__ = ["default_collate", "default_convert"]


def _is_text_array(array):
    # numpy byte strings, texts and objects have no tensor dtype.
    return array.dtype.kind in "SUO"


def default_convert(data):
    """``data`` with every numpy array (and numpy scalar) in it turned into a
    ``QTensor``; containers keep their structure; other values pass unchanged."""
    if isinstance(data, QTensor):
        return data
    if isinstance(data, (np.ndarray, np.generic)) and not isinstance(data, (np.str_, np.bytes_)):
        if isinstance(data, np.ndarray) and _is_text_array(data):
            return data
        return QTensor(np.asarray(data))
    if isinstance(data, collections.abc.Mapping):
        return {key: default_convert(value) for key, value in data.items()}
    if isinstance(data, tuple) and hasattr(data, "_fields"):  # a named tuple
        return type(data)(*(default_convert(d) for d in data))
    if isinstance(data, tuple):
        return tuple(default_convert(d) for d in data)
    if isinstance(data, collections.abc.Sequence) and not isinstance(data, (str, bytes)):
        return [default_convert(d) for d in data]
    return data


def _number_batch(batch):
    """Plain numbers as one array whose dtype numpy promotes over all of them (the
    first sample alone would truncate 2.5 after a 1), integers as int64."""
    for value in batch:
        if not isinstance(value, (numbers.Real, np.bool_, np.number)) or isinstance(value, np.complexfloating):
            raise TypeError(f"default_collate: a batch of real numbers holds a {type(value).__name__}")
    values = np.array(batch)
    if values.dtype == object:  # an integer past 64 bits
        raise OverflowError("default_collate: an integer of the batch does not fit in 64 bits")
    return values.astype(np.int64) if values.dtype.kind == "i" else values


def default_collate(batch):
    """One batch made of the list of samples ``batch`` (see the module text)."""
    elem = batch[0]
    if isinstance(elem, QTensor):
        return stack(list(batch), 0)
    if isinstance(elem, np.ndarray):
        if _is_text_array(elem):
            return list(batch)
        return QTensor(np.stack(batch))
    if isinstance(elem, np.generic) and not isinstance(elem, (np.str_, np.bytes_)):
        return QTensor(np.array(batch))
    if isinstance(elem, numbers.Real):  # bool and int included
        return QTensor(_number_batch(batch))
    if isinstance(elem, (str, bytes)):
        return list(batch)
    if isinstance(elem, collections.abc.Mapping):
        return {key: default_collate([d[key] for d in batch]) for key in elem}
    if isinstance(elem, tuple) and hasattr(elem, "_fields"):  # a named tuple
        return type(elem)(*(default_collate(samples) for samples in zip(*batch)))
    if isinstance(elem, collections.abc.Sequence):
        size = len(elem)
        if any(len(sample) != size for sample in batch):
            raise RuntimeError("each element in list of batch should be of equal size")
        fields = [default_collate(list(samples)) for samples in zip(*batch)]
        return tuple(fields) if isinstance(elem, tuple) else fields
    raise TypeError("default_collate: batch must contain QTensors, numpy arrays, numbers, "
                    "dicts or lists; found {}".format(type(elem)))
