"""The base class of the torch-backend layers, and its containers.

A ``TorchModule`` is at once a layer of the package (``pytorvane.nn.Module``)
and a torch module (``torch.nn.Module``). Its parameters, buffers and children
live in torch's registries, and parameters and buffers are kept as raw torch
tensors: a package ``Parameter`` is stored by its ``data``, so torch's
optimizers, autograd and ``state_dict`` see ordinary torch tensors.

Without torch the name ``torch`` is bound to the ``TorchMock`` placeholder, so
that the import error is the placeholder's: the module then fails to load at
its first class, with ``ModuleNotFoundError`` naming torch.
"""

from collections import OrderedDict
from collections import abc as container_abcs
from types import FunctionType
from typing import Dict

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.backends import get_backend_name, global_backend  # noqa: F401  (rebound by set_backend)
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.dtype import QTensorDtype, kcomplex64, kcomplex128, kfloat32, kfloat64, torvane_complex_dtypes
from pytorvane.nn.module import (Module, ModuleList, ParameterDict, ParameterList, Sequential, _convert_children,
                                 _refuse_native_tensors)
from pytorvane.nn.parameter import Parameter
from pytorvane.tensor import QTensor
from pytorvane.torch import to_device
from pytorvane.torch.utils import device_map_torch
from pytorvane.utils._args import check_exact

__all__ = ["TorchModule", "TorchModuleList", "TorchModuleDict", "TorchParameterDict", "TorchParameterList",
           "TorchSequential"]

_TORCH_BACKENDS = ("torch", "torch-native")
# The registries torch's module constructor creates afresh.
_TORCH_TABLES = ("_parameters", "_buffers", "_modules", "_non_persistent_buffers_set")


def _backend_message(class_name: str) -> str:
    return ("backend_name is '" + str(get_backend_name()) + "' , `" + class_name
            + "` need backend of `torch`, use pytorvane.backends.set_backend(\"torch\")")


def _device_code(device) -> int:
    """The package's device code of the torch ``device``."""
    if device.type == "cpu":
        return DEV_CPU
    if "cuda" in device.type:
        return (device.index or 0) + DEV_GPU_0
    raise ValueError(str(device) + " is not valid for TorchModule")


class TorchModuleList(ModuleList, torch.nn.ModuleList):
    """A list of child modules of a torch-backend model: indexing, iteration
    and ``append`` as on a list."""

    def __init__(self, modules=None) -> None:
        """:param modules: list of modules."""
        # torch's base first: the layer base's then keeps the registries torch made (instead of making
        # its own for torch to replace) and adds the modules, reading them once.
        torch.nn.Module.__init__(self)
        ModuleList.__init__(self, modules)
        assert get_backend_name() in _TORCH_BACKENDS, _backend_message(type(self).__name__)

    # torch's, ahead of the layer base's: torch lists collapse repeated children.
    __repr__ = torch.nn.ModuleList.__repr__
    zero_grad = torch.nn.Module.zero_grad


class _NotForTorchScript:
    """TorchScript's list of the attributes it should ignore, which
    torch.jit.script and torch.jit.trace read of every module before anything
    else (and nothing else reads): a package layer answers it with the
    refusal, naming why. Without it a script stops at the first child that is
    no torch module (a measurement) on torch's bare assertion, and a trace
    would keep a circuit's results as constants."""

    def __get__(self, module, owner=None):
        if module is None:
            return self
        name = type(module).__name__
        raise RuntimeError(f"torch.jit does not compile {name}, a layer of this package: its call runs on the "
                           "package's own layer code, and a circuit's gates are applied by the package's core, "
                           "outside TorchScript. Call the model itself, and script or trace the torch layers "
                           "around the circuit alone (torch.jit.script(model.fc), say)")


def _hook_registration(name: str):
    """torch's ``name`` (the registration of a module hook), refused on a
    module whose call would skip the hook (see ``_check_hooks_run``)."""
    register = getattr(torch.nn.Module, name)

    def method(self, hook, *args, **kwargs):
        self._check_hooks_run()
        return register(self, hook, *args, **kwargs)

    method.__name__ = method.__qualname__ = name
    method.__doc__ = register.__doc__
    return method


class TorchModule(Module, torch.nn.Module):
    """Base class of the layers that run on the torch backend; can be used as a
    submodule of any ``torch.nn.Module``."""

    _converts_array_input = False

    def __init__(self, *args, **kwargs) -> None:
        # Some layers run this constructor twice (once per base that leads
        # here); torch's own constructor would then empty the tables that
        # already hold parameters, buffers and children: keep them.
        kept = {key: self.__dict__[key] for key in _TORCH_TABLES if key in self.__dict__}
        Module.__init__(self, *args, **kwargs)
        torch.nn.Module.__init__(self)
        for key, table in kept.items():
            self.__dict__[key].update(table)
        assert get_backend_name() in _TORCH_BACKENDS, _backend_message("TorchModule")

    # torch's text of a module (over the layers' ``extra_repr``) and torch's
    # gradient reset, ahead of the layer base's.
    __repr__ = torch.nn.Module.__repr__
    zero_grad = torch.nn.Module.zero_grad

    __jit_ignored_attributes__ = _NotForTorchScript()

    # Called through torch's call, which runs the hooks registered on the
    # module (and goes straight to forward when there are none), rather than
    # the layer base's, which would skip them.
    __call__ = torch.nn.Module.__call__

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # A class keeps the call its bases give it when it is not the layer
        # base's: the torch call above must not hide a base's own call behind
        # it (a gate's, the core's; a template's, straight to its forward).
        own = next(c.__dict__["__call__"] for c in cls.__mro__ if "__call__" in c.__dict__ and c is not TorchModule)
        call = torch.nn.Module.__call__ if own is Module.__call__ else own
        if cls.__call__ is not call:
            cls.__call__ = call

    def _check_hooks_run(self):
        cls = type(self)
        if cls.__call__ is torch.nn.Module.__call__:
            return
        owner = next(c for c in cls.__mro__ if "__call__" in c.__dict__).__name__
        how = ("hands its arguments straight to forward" if isinstance(cls.__call__, FunctionType)
               else "is the package core's gate call")
        raise RuntimeError(f"{cls.__name__} does not run torch's module hooks: its call ({owner}.__call__) {how}, "
                           "not torch's Module.__call__, so the hook would never run. Register it on the torch "
                           "module that calls it (the model, say)")

    register_forward_pre_hook = _hook_registration("register_forward_pre_hook")
    register_forward_hook = _hook_registration("register_forward_hook")
    register_full_backward_pre_hook = _hook_registration("register_full_backward_pre_hook")
    register_full_backward_hook = _hook_registration("register_full_backward_hook")
    register_backward_hook = _hook_registration("register_backward_hook")

    def _buffer_setter(self, name, tensor_buffer) -> None:
        if tensor_buffer is None:
            self._buffers[name] = None
        elif isinstance(tensor_buffer, QTensor):
            self._buffers[name] = tensor_buffer.data
        elif isinstance(tensor_buffer, torch.Tensor):
            self._buffers[name] = tensor_buffer

    def __setattr__(self, name: str, value) -> None:
        check_exact(name, str, "name")
        own = self.__dict__
        params = own.get("_parameters")

        def remove_from(*places):
            for place in places:
                if place is not None and name in place:
                    if isinstance(place, dict):
                        del place[name]
                    else:
                        place.discard(name)

        if isinstance(value, OrderedDict):
            if name in ("_parameters", "_buffers", "_modules"):
                object.__setattr__(self, name, value)
                return
            for key, item in value.items():
                if isinstance(item, QTensor) and item.requires_grad:
                    if params is None:
                        raise AttributeError("cannot assign parameters before Module.__init__() call")
                    remove_from(own, own.get("_buffers"), own.get("_modules"))
                    self.register_parameter(name + "_var@quantum_" + key, item)
            object.__setattr__(self, name, value)
            return
        if isinstance(value, (Parameter, torch.nn.Parameter)):
            if params is None:
                raise AttributeError("cannot assign parameters before Module.__init__() call")
            remove_from(own, own.get("_buffers"), own.get("_modules"))
            self.register_parameter(name, value)
            return
        if params is not None and name in params:
            if value is not None:
                raise TypeError(f"cannot assign parameter '{name}' (nn.parameter.Parameter or None expected)")
            self.register_parameter(name, value)
            return
        modules = own.get("_modules")
        # A plain torch module is a child too: kept as a plain attribute, its
        # parameters would be missed by parameters(), state_dict() and the moves.
        if isinstance(value, (Module, torch.nn.Module)):
            if modules is None:
                raise AttributeError("cannot assign module before Module.__init__() call")
            remove_from(own, params, own.get("_buffers"))
            modules[name] = value
            return
        if modules is not None and name in modules:
            if value is not None:
                raise TypeError(f"cannot assign as child module '{name}' (Module or None expected)")
            modules[name] = None
            return
        buffers = own.get("_buffers")
        if buffers is not None and name in buffers:
            if value is None or isinstance(value, torch.Tensor):
                buffers[name] = value
            elif isinstance(value, QTensor) and isinstance(value.data, torch.Tensor):
                buffers[name] = value.data
            else:
                raise TypeError("cannot assign " + str(type(value)) + " as buffer '" + name
                                + "' (QTensor,torch.Tensor or None expected)")
            return
        object.__setattr__(self, name, value)

    def train(self, mode: bool = True):
        if not isinstance(mode, bool):
            raise ValueError("training mode is expected to be boolean")
        self.train_mode = mode  # (``training`` reads this same flag)
        for module in self.children():
            module.train(mode)
        return self

    def eval(self):
        # Returns the module, as torch's eval() does, so that model.eval()(x) chains.
        return self.train(False)

    def register_parameter(self, name: str, param) -> None:
        if "_parameters" not in self.__dict__:
            raise AttributeError("cannot assign parameter before TorchModule.__init__() call")
        if "." in name:
            raise KeyError('parameter name can\'t contain "."')
        if name == "":
            raise KeyError('parameter name can\'t be empty string ""')
        if hasattr(self, name) and name not in self._parameters:
            raise KeyError(f"attribute '{name}' already exists")
        if param is None:
            self._parameters[name] = None
        elif not isinstance(param, (Parameter, torch.nn.Parameter)):
            raise TypeError(f"cannot assign object to parameter '{name}' (Parameter or None required)")
        elif isinstance(param, QTensor):
            self._parameters[name] = param.data
        else:
            self._parameters[name] = param

    # ---- device moves ----------------------------------------------------------------------

    def _move(self, code, device, dtype=None, convert=None):
        """Tell the layer base the device ``code``, then move every tensor of
        the tree to ``device`` (the caller's code or torch device) and, with a
        torch float ``dtype``, cast it (see ``_cast_to``). ``convert`` is the
        conversion of torch's walk (see ``_apply``), which then converts the
        float tensors, and every tensor where nothing is cast."""
        target = device if isinstance(device, torch.device) else device_map_torch(code)
        if target.type == "cuda":
            count = torch.cuda.device_count() if torch.cuda.is_available() else 0
            index = 0 if target.index is None else target.index
            if index >= count:
                # Checked before anything moves: a failed move changes nothing.
                raise RuntimeError(f"cannot move the module to {target}: torch sees {count} CUDA device(s)")
        _refuse_native_tensors(self)
        cast = None if dtype is None else self._cast_to(dtype)
        self._apply_backend(code)

        def move(t):
            return to_device(t, device)

        convert = convert or move
        # The conversion walk of this class rather than torch's: it also reaches
        # package layers that are no torch modules (a measurement, say).
        if cast is None:
            return self._convert(convert)
        # A complex tensor (a machine's state) takes the complex dtype of the
        # precision, which torch's walk would leave as it is or make real.
        return self._convert(lambda t: cast(convert(t) if t.is_floating_point() else move(t)))

    def _apply(self, fn):
        """torch's conversion walk, as it reaches this layer inside a torch
        module (``torch.nn.Sequential(model).double()``, ``outer.to(...)``,
        ``outer.type(...)``): the device and the float dtype ``fn`` converts
        to are read on two probe tensors, and the tree then moves as ``to``
        moves it, so that the circuits follow a cast (or refuse it) as on the
        direct call. A walk that keeps dtypes (``share_memory``, a move to
        the device the tree is on) sets no dtype code."""
        here = self._device()
        single, double = (fn(torch.zeros((), dtype=d, device=here)) for d in (torch.float32, torch.float64))
        for probe in (single, double):
            if not isinstance(probe, torch.Tensor):
                raise TypeError(f"a conversion of {type(self).__name__} must return a tensor, not "
                                f"{type(probe).__name__}")
        # Both probes take the walk's dtype where it casts; each keeps its own where it does not.
        dtype = single.dtype if single.dtype == double.dtype else None
        return self._move(_device_code(single.device), single.device, dtype, fn)

    def _cast_to(self, dtype):
        """The conversion of one tensor to the float ``dtype``, after the
        dtype codes of the tree's layers (a machine's state dtype, a gate's)
        were set to follow it: float tensors take ``dtype``, complex ones (a
        machine's state) the complex dtype of that precision. A circuit
        computes in complex64 or complex128 only: another dtype is refused
        for a tree holding one, before anything changes."""
        if not isinstance(dtype, torch.dtype) or not (dtype.is_floating_point or dtype.is_complex):
            raise TypeError(f"nn.Module.to only accepts floating point or complex dtypes, but got desired dtype={dtype}")
        # The float dtypes a circuit computes in, each to its (real, complex) dtype codes.
        precisions = {torch.float32: (kfloat32, kcomplex64), torch.float64: (kfloat64, kcomplex128)}
        complex_dtype = dtype if dtype.is_complex else {
            torch.float16: torch.complex32, torch.float32: torch.complex64, torch.float64: torch.complex128}.get(dtype)
        coded = [module for module in self.modules() if isinstance(module.__dict__.get("dtype"), QTensorDtype)]
        if coded and dtype not in precisions:
            raise ValueError(f"cannot cast the module to {dtype}: its circuits compute in complex64 or complex128, "
                             "so cast it to torch.float32 or torch.float64")
        for module in coded:
            own = module.__dict__
            own["dtype"] = precisions[dtype][own["dtype"] in torvane_complex_dtypes]

        def cast(t):
            if t.is_floating_point():
                return t.to(dtype)
            if t.is_complex() and complex_dtype is not None:
                return t.to(complex_dtype)
            return t

        return cast

    def to_gpu(self, device=DEV_GPU_0):
        """Move the module, its parameters, gradients and buffers to the GPU of ``device``."""
        return self._move(device, device)

    toGPU = to_gpu

    def _convert(self, fn):
        """Convert the tensors of the tree, checked already, with ``fn`` (the
        layer base's ``_apply`` checks, then calls this): children first,
        then parameters with their gradients, then buffers, as torch's walk."""
        _convert_children(self, fn)

        def compute_should_use_set_data(tensor, tensor_applied):
            return (torch._has_compatible_shallow_copy_type(tensor, tensor_applied)
                    and not torch.__future__.get_overwrite_module_params_on_conversion())

        for key, param in self._parameters.items():
            if param is None:
                continue
            with torch.no_grad():
                param_applied = fn(param)
            if compute_should_use_set_data(param, param_applied):
                param.data = param_applied
                out_param = param
            else:
                assert isinstance(param, torch.nn.Parameter)
                assert param.is_leaf
                out_param = torch.nn.Parameter(param_applied, param.requires_grad)
                self._parameters[key] = out_param
            if param.grad is not None:
                with torch.no_grad():
                    grad_applied = fn(param.grad)
                if compute_should_use_set_data(param.grad, grad_applied):
                    assert out_param.grad is not None
                    out_param.grad.data = grad_applied
                else:
                    assert param.grad.is_leaf
                    out_param.grad = grad_applied.requires_grad_(param.grad.requires_grad)

        for key, buf in self._buffers.items():
            if buf is not None:
                self._buffers[key] = fn(buf)
        return self

    def to_cpu(self):
        """Move the module, its parameters, gradients and buffers to the CPU."""
        return self._move(DEV_CPU, DEV_CPU)

    toCPU = to_cpu

    def to(self, *args, **kwargs):
        """Move or cast the module as torch's ``Module.to`` does: ``to(device)``
        with a package device code, a torch device or its text ("cpu"),
        ``to(dtype)``, ``to(tensor)`` (its device and dtype), ``to(device,
        dtype)`` and the keywords ``device=``, ``dtype=``, ``non_blocking=``.
        A cast reaches the machines and gates of the tree (see ``_cast_to``)."""
        if len(args) == 1 and not kwargs and isinstance(args[0], int):
            return self._move(args[0], args[0])
        device, dtype, _, _ = torch._C._nn._parse_to(*args, **kwargs)
        if device is None:
            device = self._device()
        return self._move(_device_code(device), device, dtype)

    def type(self, dst_type):
        """Cast the module as torch's ``Module.type`` names it, through ``to``
        so that the circuits follow: ``dst_type`` is a torch dtype, a tensor
        type (``torch.DoubleTensor``, ``torch.cuda.FloatTensor``) or its name
        ("torch.DoubleTensor"). A refused cast changes nothing."""
        if isinstance(dst_type, torch.dtype):
            return self.to(dst_type)
        if not isinstance(dst_type, (str, type)):
            raise TypeError(f"type() takes a torch dtype, a tensor type or its name, not {type(dst_type).__name__}")
        name = dst_type if isinstance(dst_type, str) else f"{dst_type.__module__}.{dst_type.__name__}"
        # The dtype the name gives, read on the CPU: where there is no CUDA, the move to it is what is refused.
        dtype = torch.empty(0).type(name.replace(".cuda.", ".")).dtype
        return self.to(torch.device("cuda" if ".cuda." in name else "cpu"), dtype)

    def _device(self):
        """The device of the tree's tensors (the first one's), the CPU for none."""
        return next((t.device for t in self._tensors()), torch.device("cpu"))

    def _tensors(self):
        for module in self.modules():
            for registry in (module._parameters, module._buffers):
                yield from (t for t in registry.values() if isinstance(t, torch.Tensor))

    def cuda(self, device=None):
        """Move the module to the CUDA device ``device`` (0 by default)."""
        return self.to(torch.device("cuda", 0 if device is None else device))

    # torch's casts, made through ``to`` so that the circuits follow them.
    def double(self):
        return self.to(torch.float64)

    def float(self):
        return self.to(torch.float32)

    def half(self):
        return self.to(torch.float16)

    def bfloat16(self):
        return self.to(torch.bfloat16)

    def load_state_dict(self, state_dict, strict: bool = True):
        """The layer base's loading (see there), its result as torch's own named pair."""
        return torch.nn.modules.module._IncompatibleKeys(*Module.load_state_dict(self, state_dict, strict))

    def _state_dict_copy_helper(self, param, input_param):
        return global_backend._state_dict_copy_helper(param, input_param)


class TorchModuleDict(TorchModule, torch.nn.ModuleDict):
    """Child modules under string keys, in insertion order."""

    _modules: Dict[str, TorchModule]

    def __init__(self, modules=None) -> None:
        super().__init__()
        if modules is not None:
            self.update(modules)

    def __getitem__(self, key: str):
        return self._modules[check_exact(key, str, "key")]

    def __setitem__(self, key: str, module) -> None:
        self.add_module(check_exact(key, str, "key"), module)

    def __delitem__(self, key: str) -> None:
        del self._modules[check_exact(key, str, "key")]

    def __len__(self) -> int:
        return len(self._modules)

    def __iter__(self):
        return iter(self._modules)

    def __contains__(self, key: str) -> bool:
        return check_exact(key, str, "key") in self._modules

    def clear(self) -> None:
        self._modules.clear()

    def pop(self, key: str):
        v = self[key]
        del self[key]
        return v

    def keys(self):
        return self._modules.keys()

    def items(self):
        return self._modules.items()

    def values(self):
        return self._modules.values()

    def update(self, modules) -> None:
        if not isinstance(modules, container_abcs.Iterable):
            raise TypeError("ModuleDict.update should be called with an iterable of key/value pairs, but got "
                            + type(modules).__name__)
        if isinstance(modules, (OrderedDict, TorchModuleDict, container_abcs.Mapping)):
            for key, module in modules.items():
                self[key] = module
            return
        for j, m in enumerate(modules):
            if not isinstance(m, container_abcs.Iterable):
                raise TypeError("ModuleDict update sequence element #" + str(j) + " should be Iterable; is"
                                + type(m).__name__)
            if len(m) != 2:
                raise ValueError("ModuleDict update sequence element #" + str(j) + " has length "
                                 + str(len(m)) + "; 2 is required")
            self[m[0]] = m[1]


class TorchParameterDict(TorchModule, ParameterDict):
    """The variable constructed by this class is QTensor type, which .data attribute stores the
    torch.nn.Parameter data."""

    def __init__(self, values=None) -> None:
        TorchModule.__init__(self)
        ParameterDict.__init__(self, values)


class TorchParameterList(TorchModule, ParameterList):
    """The variable constructed by this class is QTensor type, which .data attribute stores the
    torch.nn.Parameter data."""

    def __init__(self, values=None) -> None:
        TorchModule.__init__(self)
        ParameterList.__init__(self, values)


class TorchSequential(TorchModule, Sequential):
    """Modules applied one after the other.

    :param args: modules to append.
    """

    def __init__(self, *args) -> None:
        TorchModule.__init__(self)
        Sequential.__init__(self, *args)
