"""Layer base class and containers.

A ``Module`` keeps its trainable parameters, buffers and child layers in three
insertion-ordered registries, ``_parameters``, ``_buffers`` and ``_modules``;
assigning a ``Parameter`` or a layer to an attribute files it there, and
attribute reads fall back to the registries.

The class is also the first base of the torch-flavour layers
(``class TorchModule(Module, torch.nn.Module)``), so every method here shadows
torch's method of the same name. It is written for that: the registries have
torch's names, so both bases share them; the initialiser never runs another
base's initialiser and never replaces a registry that is already there (a
second base initialiser in a diamond must not wipe it); values this class does
not file itself go to the next ``__setattr__`` in the class order, which is
torch's when torch is a base; parameter, buffer and child checks accept torch
objects when torch is loaded. torch is never imported here.
"""

import operator
import sys
from collections import OrderedDict, namedtuple
from itertools import islice
from types import MappingProxyType
from typing import Iterator, Optional, Tuple

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.dtype import get_default_dtype
from pytorvane.native.utils import host_array
from pytorvane.nn.parameter import Parameter
from pytorvane.tensor import QTensor
from pytorvane.tensor.utils import zero_grads
from pytorvane.utils._args import as_int, check_exact

__all__ = ["Module", "ModuleList", "ModuleDict", "ParameterList", "ParameterDict", "Sequential", "Parameter"]

_REGISTRIES = ("_parameters", "_buffers", "_modules")

# What ``load_state_dict`` returns: the named pair of torch's loading (its
# field names), which still unpacks as (missing, unexpected).
_IncompatibleKeys = namedtuple("_IncompatibleKeys", ["missing_keys", "unexpected_keys"])


def _torch_class(name: str):
    """``torch.<name>`` (``torch.nn.<name>`` for a dotted name) when torch is
    already loaded, else None: a torch object cannot exist before torch is."""
    torch = sys.modules.get("torch")
    if torch is None:
        return None
    try:
        obj = torch
        for part in name.split("."):
            obj = getattr(obj, part)
        return obj
    except AttributeError:  # torch half-imported
        return None


def _is_torch(value, name: str) -> bool:
    cls = _torch_class(name)
    return cls is not None and isinstance(value, cls)


def _is_parameter(value) -> bool:
    return isinstance(value, Parameter) or _is_torch(value, "nn.Parameter")


def _is_layer(value) -> bool:
    return isinstance(value, Module) or _is_torch(value, "nn.Module")


def _is_tensor(value) -> bool:
    return isinstance(value, QTensor) or _is_torch(value, "Tensor")


def _check_entry_name(module, name, registry: str, kind: str) -> None:
    """Common checks of a new parameter, buffer or child name."""
    check_exact(name, str, "name")
    if "." in name:
        raise KeyError(f'{kind} name can\'t contain "."')
    if name == "":
        raise KeyError(f'{kind} name can\'t be empty string ""')
    if name not in module.__dict__[registry] and hasattr(module, name):
        raise KeyError(f"attribute '{name}' already exists")


# What a layer's call takes as array data: numpy arrays, and numpy scalars as
# 0-d arrays.
ARRAY_DATA = (np.ndarray, np.generic)


def _as_layer_input(x, device, dtype, cast_integers: bool = True):
    """``x`` itself when it is a ``QTensor``; otherwise (numpy arrays, lists,
    numbers) a tensor of it on ``device``, floating values (and integers when
    ``cast_integers``) converted to ``dtype``."""
    if isinstance(x, QTensor):
        return x
    array = x if isinstance(x, np.ndarray) else host_array(x)
    if array.dtype.kind == "f" or (cast_integers and array.dtype.kind in "biu"):
        return QTensor(array, device=device, dtype=dtype)
    return QTensor(array, device=device)


def _check_device(device) -> int:
    device = as_int(device, "device")
    if device != DEV_CPU and device < DEV_GPU_0:
        raise ValueError(f"device {device} is not a device code: use DEV_CPU or DEV_GPU_0 + i for GPU i")
    return device


def _check_shape(name, target, value, where):
    """A RuntimeError naming ``name`` when the saved ``value`` cannot load into
    ``target`` (its shape must broadcast to the target's)."""
    shape = [int(n) for n in getattr(value, "shape", np.shape(value))]
    wanted = [int(n) for n in target.shape]
    try:
        fits = np.broadcast_shapes(tuple(shape), tuple(wanted)) == tuple(wanted)
    except ValueError:
        fits = False
    if not fits:
        raise RuntimeError(f"{where}size mismatch for {name}: a saved tensor of shape {shape} cannot load "
                           f"into one of shape {list(wanted)}")


def _saved_entries(layer, registry):
    """(name, value) of the entries of ``layer``'s ``registry`` that its state
    dictionary holds. A buffer its class lists in ``_transient_buffers`` is
    working state that the next run rebuilds: it is skipped unread (reading a
    machine's state hands it out)."""
    entries = getattr(layer, registry)
    transient = getattr(type(layer), "_transient_buffers", ()) if registry == "_buffers" else ()
    if not transient:
        return entries.items()
    return [(name, dict.__getitem__(entries, name)) for name in list(dict.keys(entries)) if name not in transient]


def _load_entry(layer, name, registry, local, value, where):
    """Copies ``value`` into entry ``local`` of ``layer``."""
    copy = getattr(layer, "_state_dict_copy_helper", None) or global_backend._state_dict_copy_helper
    try:
        copy(getattr(layer, registry)[local], value)
    except Exception as err:
        raise RuntimeError(f"{where}while copying {name}: {err}") from err


class Module:
    """Base class of every layer.

    ``Module(name="")``. A subclass calls the initialiser before assigning
    parameters or child layers, and defines ``forward``; calling the layer runs
    ``forward``. ``train_mode`` is the training flag (True after
    construction), ``backend`` the device code of the layer's tensors.
    """

    # Buffer names that ``state_dict`` leaves out and loading ignores (see ``_saved_entries``).
    _transient_buffers = frozenset()

    def __init__(self, name: str = "") -> None:
        own = self.__dict__
        for registry in _REGISTRIES:
            if registry not in own:
                setattr(self, registry, OrderedDict())
        if name or "name" not in own:
            self.name = name
        self.train_mode = True
        if "backend" not in own:
            self.backend = DEV_CPU

    # ---- attribute routing ---------------------------------------------------------------

    def __setattr__(self, name: str, value) -> None:
        own = self.__dict__
        if isinstance(value, Parameter):
            if own.get("_parameters") is None:
                raise AttributeError("cannot assign parameters before Module.__init__() call")
            self._forget(name, "__dict__", "_buffers", "_modules")
            self.register_parameter(name, value)
            return
        if isinstance(value, Module):
            if own.get("_modules") is None:
                raise AttributeError("cannot assign module before Module.__init__() call")
            self._forget(name, "__dict__", "_parameters", "_buffers")
            self._file_child(name, value)
            return
        params = own.get("_parameters")
        if params is not None and name in params:
            if value is not None and not _is_parameter(value):
                raise TypeError(f"cannot assign parameter '{name}' (nn.parameter.Parameter or None expected)")
            self.register_parameter(name, value)
            return
        modules = own.get("_modules")
        if modules is not None and name in modules:
            if value is not None and not _is_layer(value):
                raise TypeError(f"cannot assign as child module '{name}' (Module or None expected)")
            self._file_child(name, value)
            return
        buffers = own.get("_buffers")
        if buffers is not None and name in buffers:
            if value is not None and not _is_tensor(value):
                raise TypeError(f"cannot assign {type(value)} as buffer '{name}' (QTensor or None expected)")
            self._buffer_setter(name, value)
            return
        # Plain attributes, and torch objects when torch is a base (torch files them).
        super().__setattr__(name, value)

    def _forget(self, name: str, *places: str) -> None:
        own = self.__dict__
        for place in places:
            container = own if place == "__dict__" else own.get(place)
            if container is not None and name in container:
                del container[name]

    # A child is kept twice: in ``_modules``, which orders the tree, and as an
    # item of the instance dict under its name, where the ordinary attribute
    # lookup finds it without calling ``__getattr__`` (a circuit reads its
    # machine once per gate). Every write of a child goes through
    # ``_file_child`` and every removal through ``_drop_entry``, which keep the
    # two in step. Not kept twice: a name the class defines (its attribute
    # must keep winning over the child, as it does without the copy), and the
    # children of a layer that is also a torch module (torch's own methods
    # write its registry directly). Layers unpickled from before this keep
    # their children in the registry only: ``__getattr__`` finds them there.

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        torch_module = _torch_class("nn.Module")
        cls._children_in_dict = torch_module is None or not issubclass(cls, torch_module)
        _core.use_registry_getattr(cls)

    _children_in_dict = True

    def _file_child(self, name: str, module) -> None:
        # The one place a child is stored.
        self._modules[name] = module
        if self._children_in_dict and not hasattr(type(self), name):
            self.__dict__[name] = module

    def _drop_entry(self, registry: str, name: str) -> None:
        # The one place an entry is removed (KeyError when ``registry`` lacks it).
        del self.__dict__[registry][name]
        if registry == "_modules":
            self.__dict__.pop(name, None)

    # Reached only when the ordinary lookup fails: the registered entries, in
    # the order of ``_REGISTRIES``; AttributeError (its ``name`` and ``obj``
    # set, for Python's close-name hint) when none holds ``name``. In the
    # core so that reading a child costs no Python frame: a torch module's
    # children live in torch's registry only, and a circuit reads its
    # machine there once per gate. Each class (see ``__init_subclass__``)
    # then looks up in one step, so that the ordinary lookup's miss makes no
    # AttributeError on the way.
    __getattr__ = _core.registry_getattr(_REGISTRIES)

    def __dir__(self):
        # The registered entries too, as torch lists them: Python's "Did you
        # mean" hint for a misspelt attribute searches this list.
        own = self.__dict__
        entries = [name for registry in _REGISTRIES for name in (own.get(registry) or ())]
        return sorted(set(super().__dir__()).union(entries))

    def __delattr__(self, name: str) -> None:
        own = self.__dict__
        for registry in _REGISTRIES:
            entries = own.get(registry)
            if entries is not None and name in entries:
                self._drop_entry(registry, name)
                return
        super().__delattr__(name)

    # ---- registration ----------------------------------------------------------------------

    def register_parameter(self, name: str, param) -> None:
        """Register ``param`` (a ``Parameter`` or None) under ``name``; the
        attribute ``name`` then reads it."""
        if "_parameters" not in self.__dict__:
            raise AttributeError("cannot assign parameter before Module.__init__() call")
        _check_entry_name(self, name, "_parameters", "parameter")
        if param is not None and not _is_parameter(param):
            raise TypeError(f"cannot assign object to parameter '{name}' (Parameter or None required)")
        self._parameters[name] = param

    def register_buffer(self, name: str, tensor) -> None:
        """Register a tensor that belongs to the layer's state without being
        trained (running statistics, say); it is moved with the layer and saved
        in ``state_dict``."""
        if "_buffers" not in self.__dict__:
            raise AttributeError("cannot assign buffer before Module.__init__() call")
        _check_entry_name(self, name, "_buffers", "buffer")
        if tensor is not None and not _is_tensor(tensor):
            raise TypeError(f"cannot assign {type(tensor)} as buffer '{name}' (QTensor or None expected)")
        self._buffer_setter(name, tensor)

    def _buffer_setter(self, name: str, tensor) -> None:
        # The one place a buffer value is stored; the torch flavour stores the raw tensor.
        self._buffers[name] = tensor

    def add_module(self, name: str, module) -> None:
        """Register a child layer (or None) under ``name``."""
        if "_modules" not in self.__dict__:
            raise AttributeError("cannot assign module before Module.__init__() call")
        _check_entry_name(self, name, "_modules", "module")
        if module is not None and not _is_layer(module):
            raise TypeError(f"{type(module)} is not a Module subclass")
        self._file_child(name, module)

    # ---- traversal -------------------------------------------------------------------------

    def named_children(self) -> Iterator[Tuple[str, "Module"]]:
        """The direct children, in registration order, each once."""
        seen = set()
        for name, module in self._modules.items():
            if module is not None and id(module) not in seen:
                seen.add(id(module))
                yield name, module

    def children(self) -> Iterator["Module"]:
        for _, module in self.named_children():
            yield module

    def named_modules(self, memo: Optional[set] = None, prefix: str = "", remove_duplicate: bool = True):
        """This layer and every descendant, depth first, parents before children.
        ``memo`` collects the ids of the layers met (layers that compare equal by
        value, such as observables, are still distinct layers)."""
        if memo is None:
            memo = set()
        if remove_duplicate:
            if id(self) in memo:
                return
            memo.add(id(self))
        yield prefix, self
        for name, module in self._modules.items():
            if module is None:
                continue
            sub_prefix = prefix + ("." if prefix else "") + name
            yield from module.named_modules(memo, sub_prefix, remove_duplicate)

    def modules(self) -> Iterator["Module"]:
        for _, module in self.named_modules():
            yield module

    def _named_entries(self, registry: str, prefix: str = "", recurse: bool = True, remove_duplicate: bool = True):
        layers = self.named_modules(prefix=prefix, remove_duplicate=remove_duplicate) if recurse else [(prefix, self)]
        seen = set()
        for layer_prefix, layer in layers:
            for name, value in getattr(layer, registry).items():
                if value is None or (remove_duplicate and id(value) in seen):
                    continue
                seen.add(id(value))
                yield layer_prefix + ("." if layer_prefix else "") + name, value

    def named_parameters(self, prefix: str = "", recurse: bool = True, remove_duplicate: bool = True):
        """(name, parameter) pairs of the whole tree, in a fixed order: a layer's
        own parameters in registration order, then its children's; dotted
        names; each parameter once unless ``remove_duplicate`` is false."""
        return self._named_entries("_parameters", prefix, recurse, remove_duplicate)

    def parameters(self, recurse: bool = True) -> list:
        """The list of the tree's parameters, in ``named_parameters`` order."""
        return [param for _, param in self._named_entries("_parameters", recurse=recurse)]

    def named_buffers(self, prefix: str = "", recurse: bool = True, remove_duplicate: bool = True):
        return self._named_entries("_buffers", prefix, recurse, remove_duplicate)

    def buffers(self, recurse: bool = True) -> list:
        return [buf for _, buf in self._named_entries("_buffers", recurse=recurse)]

    # ---- state dictionary ------------------------------------------------------------------

    def state_dict(self, destination=None, prefix: str = "", keep_vars: bool = False):
        """Ordered mapping from dotted names to the parameters and then the
        buffers (not the transient ones, such as a machine's state), sharing
        storage with the layer: the tensors themselves (raw torch tensors held
        by torch-flavour layers come detached unless ``keep_vars``)."""
        if destination is None:
            destination = OrderedDict()
        # ``prefix`` is prepended as given ("outer."), as torch's modules
        # pass it to a child layer inside a torch model.
        for name, _, _, _, value in self._state_entries():
            if not keep_vars and _is_torch(value, "Tensor"):
                value = value.detach()
            destination[prefix + name] = value
        return destination

    def load_state_dict(self, state_dict, strict: bool = True):
        """Copy the values of ``state_dict`` into this layer's parameters and
        buffers in place. With ``strict`` the names must match exactly; a
        mismatch, or a saved tensor whose shape the entry cannot take, raises
        ``RuntimeError`` naming the key before anything is copied. Returns the
        lists of missing and unexpected names, as the named pair
        ``(missing_keys, unexpected_keys)``."""
        entries = list(self._state_entries())
        own = {name for name, *_ in entries}
        missing = [name for name, *_ in entries if name not in state_dict]
        # A checkpoint saved while a transient buffer was still saved carries it: it is ignored.
        transient = self._transient_names()
        unexpected = [name for name in state_dict if name not in own and name not in transient]
        where = f"Error(s) in loading state_dict for {type(self).__name__}: "
        if strict and (missing or unexpected):
            raise RuntimeError(f"{where}missing keys {missing}, unexpected keys {unexpected}")
        loads = []
        for name, layer, registry, local, target in entries:
            if name in state_dict:
                _check_shape(name, target, state_dict[name], where)
                loads.append((name, layer, registry, local, state_dict[name]))
        for name, layer, registry, local, value in loads:
            _load_entry(layer, name, registry, local, value, where)
        return _IncompatibleKeys(missing, unexpected)

    # torch's loading runs a layer's post-load hooks: a layer of this package has none.
    _load_state_dict_post_hooks = MappingProxyType({})

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                              error_msgs):
        """torch's per-layer loading step, for a layer of this package inside a
        torch model: this layer's own parameters and buffers (torch visits the
        children itself); problems go to torch's lists."""
        own = set()
        for registry in ("_parameters", "_buffers"):
            for local, target in _saved_entries(self, registry):
                if target is None:
                    continue
                own.add(local)
                key = prefix + local
                if key not in state_dict:
                    if strict:
                        missing_keys.append(key)
                    continue
                try:
                    _check_shape(key, target, state_dict[key], "")
                    _load_entry(self, key, registry, local, state_dict[key], "")
                except RuntimeError as err:
                    error_msgs.append(str(err))
        if strict:
            for key in state_dict:
                if key.startswith(prefix):
                    head, *rest = key[len(prefix):].split(".", 1)
                    if (rest and head not in self._modules) or (not rest and head not in own
                                                                and head not in self._transient_buffers):
                        unexpected_keys.append(key)

    def _state_entries(self):
        """(dotted name, owning layer, registry, name in the layer, tensor) of
        every entry ``state_dict`` holds, in its order."""
        for registry in ("_parameters", "_buffers"):
            seen = set()
            for layer_prefix, layer in self.named_modules():
                for local, value in _saved_entries(layer, registry):
                    if value is None or id(value) in seen:
                        continue
                    seen.add(id(value))
                    yield layer_prefix + ("." if layer_prefix else "") + local, layer, registry, local, value

    def _transient_names(self):
        """The dotted names of the tree's transient buffer slots."""
        return {layer_prefix + ("." if layer_prefix else "") + local
                for layer_prefix, layer in self.named_modules()
                for local in getattr(type(layer), "_transient_buffers", ())}

    def _state_dict_copy_helper(self, param, input_param):
        return global_backend._state_dict_copy_helper(param, input_param)

    # ---- text -------------------------------------------------------------------------------

    def extra_repr(self) -> str:
        """The layer's own settings shown inside its ``repr`` (after the class
        name, before the children); a layer with settings overrides it."""
        return ""

    def __repr__(self) -> str:
        # The tree as torch prints a module: each child on a line of its own,
        # under its name, indented by its depth.
        extra = self.extra_repr()
        extra_lines = extra.split("\n") if extra else []
        child_lines = []
        for key, module in self.__dict__.get("_modules", {}).items():
            child = repr(module).replace("\n", "\n  ")
            child_lines.append(f"({key}): {child}")
        lines = extra_lines + child_lines
        text = type(self).__name__ + "("
        if len(extra_lines) == 1 and not child_lines:
            text += extra_lines[0]
        elif lines:
            text += "\n  " + "\n  ".join(lines) + "\n"
        return text + ")"

    # ---- running ---------------------------------------------------------------------------

    def zero_grad(self) -> None:
        """Set the accumulated gradient of every parameter of the tree to zero in place."""
        zero_grads(self.parameters())

    def forward(self, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} does not define forward()")

    # Whether a numpy array given as the input is taken as a tensor (see
    # ``__call__``). Circuit modules and the torch-flavour layers take their
    # inputs on their own terms.
    _converts_array_input = True

    def __call__(self, *args, **kwargs):
        # The layers' kernels read tensors: a numpy array or scalar given as any
        # argument becomes one here, for every layer alike, as ``Linear`` takes
        # it (the parameters' dtype, the layer's device). Tensor arguments pay
        # one type test each.
        if self._converts_array_input:
            for arg in args:
                if isinstance(arg, ARRAY_DATA):
                    args = self._array_inputs(args)
                    break
            for arg in kwargs.values():
                if isinstance(arg, ARRAY_DATA):
                    kwargs = dict(zip(kwargs, self._array_inputs(tuple(kwargs.values()))))
                    break
        return self.forward(*args, **kwargs)

    def _array_inputs(self, args):
        """``args`` with each numpy array or scalar among them as an input
        tensor of this layer (``_array_input``)."""
        return tuple(self._array_input(arg) if isinstance(arg, ARRAY_DATA) else arg for arg in args)

    def _array_input(self, array):
        """``array`` as the input tensor of this layer: floating values (and
        integers) in its parameters' dtype, the default dtype for a layer
        without parameters, on the layer's device."""
        parameters = self.parameters()
        dtype = parameters[0].dtype if parameters else get_default_dtype()
        return _as_layer_input(array, self.backend, dtype)

    def train(self, mode: bool = True):
        """Switch this layer and its descendants to training (``mode`` True) or
        evaluation mode; returns the layer."""
        if not isinstance(mode, bool):
            raise ValueError("training mode is expected to be boolean")
        self.train_mode = mode
        for child in self.children():
            child.train(mode)
        return self

    def eval(self):
        return self.train(False)

    # torch's name of the training flag, read by torch's walks and layers: the
    # same switch as ``train_mode``, kept once so that the two cannot differ
    # (torch's constructor sets it through this property too).
    @property
    def training(self) -> bool:
        return self.train_mode

    @training.setter
    def training(self, mode) -> None:
        self.__dict__["train_mode"] = mode

    def apply(self, fn):
        """Call ``fn`` on every layer of the tree, each child's tree first and
        this layer last (torch's walk, as ``model.apply(init_fn)`` initialises
        weights); returns the layer."""
        for child in self.children():
            child.apply(fn)
        fn(self)
        return self

    # ---- devices ---------------------------------------------------------------------------

    def _apply_backend(self, device) -> None:
        """Record ``device`` as the device of this layer and its descendants.
        Layers with device state of their own extend this hook."""
        self.backend = device
        for child in self.children():
            if isinstance(child, Module):
                child._apply_backend(device)

    def _apply(self, fn):
        """torch's conversion walk (``fn`` converts one torch tensor), through
        which the moves and casts of a torch model reach a layer of this
        package among its children. A tensor of the native backend cannot
        take a torch conversion: one anywhere in the tree is refused before
        anything of the tree changes. Returns the layer."""
        _refuse_native_tensors(self)
        return self._convert(fn)

    def _convert(self, fn):
        """The conversion of ``_apply`` once the tree was checked: the
        children first, then this layer's parameters, each kept as the same
        object with its values (and its gradient's) converted, then its
        buffers, replaced. A ``QTensor`` entry has its torch tensor
        converted."""
        _convert_children(self, fn)
        own = self.__dict__
        for registry in ("_parameters", "_buffers"):
            for key, value in list(own[registry].items()):
                if value is None:
                    continue
                tensor = value.data if isinstance(value, QTensor) else value
                if registry == "_parameters":
                    grad = tensor.grad
                    tensor.data = fn(tensor.detach())
                    if grad is not None:
                        grad.data = fn(grad.detach())
                elif isinstance(value, QTensor):
                    value.data = fn(tensor)
                else:
                    own[registry][key] = fn(tensor)
        return self

    def to(self, device):
        """Move every parameter (with its gradient) and buffer of the tree to
        ``device`` in place; returns the layer."""
        device = _check_device(device)
        for tensor in self.parameters() + self.buffers():
            tensor.move_to_device(device)
        self._apply_backend(device)
        return self

    def toGPU(self, device=DEV_GPU_0):
        if as_int(device, "device") < DEV_GPU_0:
            raise ValueError(f"device {device} should be DEV_GPU_0 + i for GPU i")
        return self.to(device)

    def toCPU(self):
        return self.to(DEV_CPU)


_core.use_registry_getattr(Module)  # (its subclasses: see __init_subclass__)


def _refuse_native_tensors(root) -> None:
    """Refuse, naming it, the first parameter or buffer of a package layer in
    ``root``'s tree that holds a tensor of the native backend: the whole tree
    is read before a conversion converts any of it."""
    for layer in root.modules():
        if not isinstance(layer, Module):
            continue
        own = layer.__dict__
        for registry in ("_parameters", "_buffers"):
            for key, value in own[registry].items():
                if value is not None and not _is_torch(value.data if isinstance(value, QTensor) else value, "Tensor"):
                    raise TypeError(f"cannot convert {registry[1:-1]} '{key}' of {type(layer).__name__} with "
                                    "torch: it holds a tensor of the native backend")


def _convert_children(layer, fn) -> None:
    """Convert each child's tree, checked already: a package layer by its
    conversion, a torch module by torch's walk (which reaches the package
    layers below it by their ``_apply``)."""
    for child in layer.children():
        if isinstance(child, Module):
            child._convert(fn)
        else:
            child._apply(fn)


def _index(container, idx) -> str:
    """Registry key of the integer position ``idx`` (negative counts from the end)."""
    idx = operator.index(idx)
    size = len(container)
    if not -size <= idx < size:
        raise IndexError(f"index {idx} is out of range")
    return str(idx % size)


def _registry_views(registry: str, register: str):
    """The list and the mapping methods a container layer keeps over one of
    its registries: ``registry`` is "_modules" or "_parameters", ``register``
    the method filing an entry there ("add_module" or "register_parameter").
    Returned as two mixin classes; the names are held by closure, so the
    layers gain no attribute (an entry may still take any free name)."""

    class ListView:
        def __len__(self) -> int:
            return len(getattr(self, registry))

        def __iter__(self):
            return iter(getattr(self, registry).values())

        def __setitem__(self, idx, value) -> None:
            getattr(self, register)(_index(self, idx), value)

        def __iadd__(self, values):
            return self.extend(values)

        def append(self, value):
            getattr(self, register)(str(len(self)), value)
            return self

    class DictView:
        def __getitem__(self, key: str):
            return getattr(self, registry)[check_exact(key, str, "key")]

        def __setitem__(self, key: str, value) -> None:
            getattr(self, register)(key, value)

        def __delitem__(self, key: str) -> None:
            self._drop_entry(registry, check_exact(key, str, "key"))

        def __len__(self) -> int:
            return len(getattr(self, registry))

        def __iter__(self):
            return iter(getattr(self, registry))

        def __contains__(self, key) -> bool:
            return key in getattr(self, registry)

        def keys(self):
            return getattr(self, registry).keys()

        def items(self):
            return getattr(self, registry).items()

        def values(self):
            return getattr(self, registry).values()

    return ListView, DictView


_ModuleListView, _ModuleDictView = _registry_views("_modules", "add_module")
_ParameterListView, _ParameterDictView = _registry_views("_parameters", "register_parameter")


def _update(container, entries) -> None:
    """``container[key] = value`` for each pair of a mapping or an iterable of pairs."""
    pairs = entries.items() if hasattr(entries, "items") else entries
    for key, value in pairs:
        container[key] = value


class ModuleList(Module, _ModuleListView):
    """A list of child layers registered under "0", "1", ...; indexing,
    iteration, ``append`` and ``extend`` as on a list."""

    def __init__(self, modules=None) -> None:
        super().__init__()
        if modules is not None:
            self.extend(modules)

    def __getitem__(self, idx):
        if isinstance(idx, slice):
            # Filed directly: the layers passed the checks of a list entry when
            # they joined this list, and a circuit slices its list every layer.
            part = type(self)()
            for i, module in enumerate(list(self._modules.values())[idx]):
                part._file_child(str(i), module)
            return part
        return self._modules[_index(self, idx)]

    def append(self, module):
        return super().append(module)

    def extend(self, modules):
        if isinstance(modules, (str, bytes)) or not hasattr(modules, "__iter__"):
            raise TypeError(f"ModuleList.extend should be called with an iterable, but got {type(modules).__name__}")
        for module in list(modules):
            self.append(module)
        return self

    def forward(self, *args, **kwargs):
        raise NotImplementedError("ModuleList is a container: call its layers")


class ModuleDict(Module, _ModuleDictView):
    """Child layers under string keys, in insertion order."""

    def __init__(self, modules=None) -> None:
        super().__init__()
        if modules is not None:
            self.update(modules)

    def update(self, modules) -> None:
        _update(self, modules)

    def forward(self, *args, **kwargs):
        raise NotImplementedError("ModuleDict is a container: call its layers")


class ParameterList(Module, _ParameterListView):
    """A list of parameters registered under "0", "1", ..."""

    def __init__(self, values=None) -> None:
        super().__init__()
        if values is not None:
            self.extend(values)

    def __getitem__(self, idx):
        if isinstance(idx, slice):
            return list(self._parameters.values())[idx]
        return self._parameters[_index(self, idx)]

    def append(self, param):
        return super().append(param)

    def extend(self, values):
        for param in list(values):
            self.append(param)
        return self

    def forward(self, *args, **kwargs):
        raise NotImplementedError("ParameterList is a container of parameters")


class ParameterDict(Module, _ParameterDictView):
    """Parameters under string keys, in insertion order."""

    def __init__(self, values=None) -> None:
        super().__init__()
        if values is not None:
            self.update(values)

    def update(self, values) -> None:
        _update(self, values)

    def forward(self, *args, **kwargs):
        raise NotImplementedError("ParameterDict is a container of parameters")


class Sequential(Module):
    """Layers applied one after the other: ``Sequential(l1, l2, ...)`` or
    ``Sequential(OrderedDict(name=layer, ...))``."""

    def __init__(self, *args) -> None:
        super().__init__()
        if len(args) == 1 and isinstance(args[0], OrderedDict):
            for name, module in args[0].items():
                self.add_module(name, module)
        else:
            for position, module in enumerate(args):
                self.add_module(str(position), module)

    def __len__(self) -> int:
        return len(self._modules)

    def __iter__(self):
        return iter(self._modules.values())

    def __getitem__(self, idx):
        if isinstance(idx, slice):
            return type(self)(OrderedDict(list(self._modules.items())[idx]))
        position = int(_index(self, idx))
        return next(islice(self._modules.values(), position, None))

    def append(self, module):
        self.add_module(str(len(self)), module)
        return self

    def forward(self, x):
        for module in self._modules.values():
            x = module(x)
        return x
