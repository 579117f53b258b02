"""Tensor functions on torch tensors: the targets of the torch backend's operations.

Operands may be tensor wrappers holding a torch tensor or torch tensors; the
results are torch tensors, which serve as tensors of the package under the
torch backend. Imports without torch (the functions then raise when called).
"""

import builtins

import numpy as np

from pytorvane.device import DEV_CPU
from pytorvane.dtype import get_default_dtype
from pytorvane.native.utils import ambiguous_truth
from pytorvane.torch.utils import (_binary_operators_preprocess as _pre2, _multi_operators_preprocess as _pre_list,
                                   _unary_operators_preprocess as _pre, device_map_torch, dtype_map_torch,
                                   get_torvane_device, get_torvane_dtype, torch)

# ---- factories


def _made(t, requires_grad=False):
    return t.requires_grad_() if requires_grad else t


def create_tensor(data, device, dtype):
    data = _pre(data)
    dev, dt = device_map_torch(device), dtype_map_torch(dtype)
    if isinstance(data, torch.Tensor):
        return data.to(device=dev, dtype=dt)
    array = np.asarray(data)
    try:
        return torch.tensor(array, device=dev, dtype=dt)
    except ValueError:
        # torch refuses an array with a negative stride (a flipped image):
        # its values are taken from a copy in ascending order, as the native
        # backend takes them. Only the refused call pays for the test.
        if not builtins.any(stride < 0 for stride in array.strides):
            raise
    return torch.tensor(np.ascontiguousarray(array), device=dev, dtype=dt)


def ones(shape, device=None, dtype=None):
    return torch.ones(tuple(shape), device=device_map_torch(device), dtype=dtype_map_torch(dtype))


def full(shape, value, device=DEV_CPU, dtype=None):
    return torch.full(tuple(shape), value, device=device_map_torch(device), dtype=dtype_map_torch(dtype))


def empty(shape, device=DEV_CPU, dtype=None):
    return torch.empty(tuple(shape), device=device_map_torch(device), dtype=dtype_map_torch(dtype))


def _like(fill, t, device, dtype):
    t = _pre(t)
    return fill(t, device=device_map_torch(device), dtype=dtype_map_torch(dtype))


def zeros_like(t, device=None, dtype=None):
    return _like(torch.zeros_like, t, device, dtype)


def empty_like(t, device=None, dtype=None):
    return _like(torch.empty_like, t, device, dtype)


def full_like(data, value, device=None, dtype=None):
    return _like(lambda t, **kw: torch.full_like(t, value, **kw), data, device, dtype)


def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad=False):
    return _made(torch.arange(start, end, step, device=device_map_torch(device), dtype=dtype_map_torch(dtype)),
                 requires_grad)


def linspace(start, end, nums, device=DEV_CPU, dtype=None, requires_grad=False):
    return _made(torch.linspace(start, end, nums, device=device_map_torch(device), dtype=dtype_map_torch(dtype)),
                 requires_grad)


def logspace(start, end, nums, base, device=DEV_CPU, dtype=None, requires_grad=False):
    return _made(torch.logspace(start, end, nums, base, device=device_map_torch(device),
                                dtype=dtype_map_torch(dtype)), requires_grad)


def eye(size, offset=0, device=DEV_CPU, dtype=None, requires_grad=False):
    dev, dt = device_map_torch(device), dtype_map_torch(dtype)
    if offset == 0:
        return _made(torch.eye(size, device=dev, dtype=dt), requires_grad)
    return _made(torch.diag(torch.ones(size - builtins.abs(offset), device=dev, dtype=dt), offset), requires_grad)


def randn(shape, m=0.0, s=1.0, device=DEV_CPU, dtype=None, requires_grad=False):
    t = torch.randn(tuple(shape), device=device_map_torch(device), dtype=dtype_map_torch(dtype))
    return _made(t.mul_(s).add_(m), requires_grad)


def randu(shape, min, max, device=DEV_CPU, dtype=None, requires_grad=False):
    t = torch.empty(tuple(shape), device=device_map_torch(device), dtype=dtype_map_torch(dtype))
    return _made(t.uniform_(min, max), requires_grad)


def init_from_other_tensor(self_tensor, other_tensor):
    with torch.no_grad():
        _pre(self_tensor).copy_(_pre(other_tensor))


# ---- initialisers, in-place fills and random sampling


def _new(shape, dtype):
    """An uninitialised torch tensor of ``shape``; a missing dtype is the default one."""
    return torch.empty(tuple(shape), dtype=dtype_map_torch(get_default_dtype() if dtype is None else dtype))


def _init_new(fill, shape, dtype, *args, **kwargs):
    t = _new(shape, dtype)
    fill(t, *args, **kwargs)
    return t


def initializer_empty(shape, dtype):
    return _new(shape, dtype)


def initializer_zeros(shape, torvane_dtype):
    return _new(shape, torvane_dtype).zero_()


def initializer_ones(shape, torvane_dtype):
    return _new(shape, torvane_dtype).fill_(1)


def initializer_normal(shape, dtype=None, m=0, s=1):
    return _new(shape, dtype).normal_(m, s)


def initializer_uniform(shape, torvane_dtype, a=0, b=1):
    return _new(shape, torvane_dtype).uniform_(a, b)


def initializer_xavier_normal(shape, dtype=None, gain=1):
    return _init_new(torch.nn.init.xavier_normal_, shape, dtype, gain)


def initializer_xavier_uniform(shape, torvane_dtype, gain=1):
    return _init_new(torch.nn.init.xavier_uniform_, shape, torvane_dtype, gain)


def initializer_he_normal(shape, dtype, a, mode, nonlinearity):
    return _init_new(torch.nn.init.kaiming_normal_, shape, dtype, a=a, mode=mode, nonlinearity=nonlinearity)


def initializer_he_uniform(shape, dtype, a, mode, nonlinearity):
    return _init_new(torch.nn.init.kaiming_uniform_, shape, dtype, a=a, mode=mode, nonlinearity=nonlinearity)


# In-place fills change the values of a tensor that may be a leaf requiring
# gradients: they run outside the graph, as a parameter's initialisation does.


def fill_(t, v):
    with torch.no_grad():
        _pre(t).fill_(v)


def uniform_(w, a=0, b=1):
    with torch.no_grad():
        _pre(w).uniform_(a, b)


def fill_rand_uniform_(self, v=1):
    with torch.no_grad():
        _pre(self).uniform_(0, 1).mul_(v)


def fill_rand_signed_uniform_(self, v=1):
    with torch.no_grad():
        _pre(self).uniform_(-1, 1).mul_(v)


def fill_rand_normal_(self, m=0, s=1, fast_math=True):
    # torch has one normal generator; fast_math selects nothing here.
    with torch.no_grad():
        _pre(self).normal_(m, s)


def fill_rand_binary_(self, v=0.5):
    t = _pre(self)
    with torch.no_grad():
        t.copy_(torch.rand(t.shape, device=t.device) >= v)


def copy_data_from(dst, src):
    """``dst`` holds ``src``'s values, converted to ``dst``'s dtype and device."""
    with torch.no_grad():
        _pre(dst).copy_(_pre(src))


def multinomial(t, num_samples):
    """``num_samples`` distinct indices per row of the weights ``t``."""
    return torch.multinomial(_pre(t), num_samples, replacement=False)


def binomial(total_counts, probs):
    """One draw per element of ``probs`` with ``total_counts`` trials (a number or a tensor)."""
    probs = _pre(probs)
    if isinstance(total_counts, (int, float)):
        counts = torch.full_like(probs, total_counts)
    else:
        counts = _pre(total_counts).to(probs.dtype).broadcast_to(probs.shape)
    return torch.binomial(counts, probs)


# ---- conversion, dtype and device


def item(self_tensor):
    return _pre(self_tensor).item()


def to_numpy(t, copy=True):
    array = _pre(t).detach().cpu().resolve_conj().numpy()
    return array.copy() if copy else array


def as_qtensor(x):
    from pytorvane.tensor import QTensor
    return QTensor._to_tensor(x)


def astype(self_tensor, dtype):
    return _pre(self_tensor).to(dtype_map_torch(dtype))


def CPU(t):
    return _pre(t).cpu()


def toCPU(self):
    return _pre(self).cpu()


def GPU(self, device):
    return _pre(self).to(device_map_torch(device))


toGPU = move_to_device = GPU


def copy_to_device(self, device):
    return _pre(self).to(device_map_torch(device), copy=True)


def convert_to_device_dtype(t, device, dtype):
    return _pre(t).to(device=device_map_torch(device), dtype=dtype_map_torch(dtype))


# ---- elementwise arithmetic and math


def _torch_function(name):
    """torch's function ``name``, looked up once; without torch, a stand-in
    that raises the placeholder's ``ModuleNotFoundError`` when called."""
    try:
        return getattr(torch, name)
    except ModuleNotFoundError:
        return lambda *args: getattr(torch, name)(*args)


def _binary(name):
    op = _torch_function(name)

    def function(t1, t2):
        return op(_pre(t1), _pre(t2))
    function.__name__ = name
    return function


def _unary(name):
    op = _torch_function(name)

    def function(t):
        return op(_pre(t))
    function.__name__ = name
    return function


add, sub, mul, divide, maximum, minimum, atan2 = map(
    _binary, ("add", "sub", "mul", "div", "maximum", "minimum", "atan2"))
pow = _binary("pow")
(neg, abs, sqrt, square, reciprocal, exp, log, sin, cos, tan, sinh, cosh, tanh, asin, acos, atan, floor, ceil,
 round, sign) = map(_unary, ("neg", "abs", "sqrt", "square", "reciprocal", "exp", "log", "sin", "cos", "tan",
                             "sinh", "cosh", "tanh", "asin", "acos", "atan", "floor", "ceil", "round", "sign"))


def _inplace(name):
    def function(self_t, t):
        target = _pre(self_t)
        operand = _pre(t)
        if isinstance(operand, np.ndarray):  # torch's in-place methods take tensors and numbers only
            operand = torch.as_tensor(operand, device=target.device)
        getattr(target, name)(operand)
    function.__name__ = name
    return function


add_, sub_, mul_, div_ = map(_inplace, ("add_", "sub_", "mul_", "div_"))


def clamp_(self, min, max):
    _pre(self).clamp_(min, max)


def clip(t, min_val=None, max_val=None):
    """Each element limited to [min_val, max_val]; a bound of None leaves that side open."""
    t = _pre(t)
    if min_val is None and max_val is None:
        return t.clone()
    return torch.clamp(t, min_val, max_val)


def div_scalar(t, number):
    return torch.div(_pre(t), number)


def add_scalar(t1, val):
    return torch.add(_pre(t1), val)


def mul_scalar(data1, data2):
    return torch.mul(_pre(data1), data2)


def rsub_scalar(t, scalar):
    return torch.sub(scalar, _pre(t))


def rdivide(t1, t2):
    return torch.div(_pre(t2), _pre(t1))


def pow_scalar(t1, scalar_exp):
    return torch.pow(_pre(t1), scalar_exp)


def rpow_scalar(t1, base):
    return torch.pow(base, _pre(t1))


# ---- comparison and logic

(less, less_equal, greater, greater_equal, not_equal, logical_and, logical_or, logical_xor,
 bitwise_and) = map(_binary, ("lt", "le", "gt", "ge", "ne", "logical_and", "logical_or", "logical_xor",
                              "bitwise_and"))
equal = _binary("eq")
(logical_not, isfinite, isinf, isnan, isneginf, isposinf, real, imag, conj, resolve_conj, view_as_real,
 view_as_complex) = map(_unary, ("logical_not", "isfinite", "isinf", "isnan", "isneginf", "isposinf", "real",
                                 "imag", "conj", "resolve_conj", "view_as_real", "view_as_complex"))


def where(condition, t1, t2):
    return torch.where(_pre(condition), _pre(t1), _pre(t2))


def nonzero(t):
    """The indices of the non-zero elements, one row per element."""
    return torch.nonzero(_pre(t))


def is_nonzero(t):
    """Truth of a one-element tensor, as a Python bool."""
    t = _pre(t)
    assert t.numel() == 1, ambiguous_truth(t.numel())
    return t.is_nonzero()


_COMPLEX_OF = None


def FLOAT_2_COMPLEX(param):
    """``param`` (a tensor wrapper or a torch tensor) in the complex dtype of
    its precision; a complex tensor comes back unchanged."""
    global _COMPLEX_OF
    if _COMPLEX_OF is None:
        _COMPLEX_OF = {torch.float32: torch.complex64, torch.bfloat16: torch.complex64,
                       torch.float64: torch.complex128}
    t = _pre(param)
    if t.is_complex():
        return t
    try:
        return t.to(_COMPLEX_OF[t.dtype])
    except KeyError:
        raise TypeError(f"FLOAT_2_COMPLEX expects a floating tensor, got {t.dtype}") from None


# ---- reductions


def _reduce(function, t, dim, keepdim):
    t = _pre(t)
    if dim is None:
        return function(t)
    return function(t, dim, keepdim=bool(keepdim))


_sum = _torch_function("sum")


def sums(t, dim=None, keepdim=False):
    if dim is None:  # the common whole-tensor sum, without the general path
        return _sum(_pre(t))
    return _reduce(_sum, t, dim, keepdim)


def mean(t, dim=None, keepdim=False):
    return _reduce(torch.mean, t, dim, keepdim)


def var(t, dim=None, keepdim=False, unbiased=True):
    return torch.var(_pre(t), dim, unbiased=unbiased, keepdim=keepdim)


def std(t, dim=None, keepdim=False, unbiased=True):
    return torch.std(_pre(t), dim, unbiased=unbiased, keepdim=keepdim)


def frobenius_norm(t, dim=None, keepdim=False):
    return torch.linalg.vector_norm(_pre(t), 2, dim, keepdim=keepdim)


def trace(t, k=0):
    return torch.sum(torch.diagonal(_pre(t), k))


def max(self_tensor, dim=None, keepdim=None):
    return _reduce(torch.amax, self_tensor, dim, keepdim)


def min(self_tensor, dim=None, keepdim=None):
    return _reduce(torch.amin, self_tensor, dim, keepdim)


def argmax(self_tensor, dim=None, keepdim=False):
    return torch.argmax(_pre(self_tensor), dim, keepdim=keepdim)


def argmin(self_tensor, dim=None, keepdim=False):
    return torch.argmin(_pre(self_tensor), dim, keepdim=keepdim)


def any(t):
    """Whether some element is non-zero, as a Python bool."""
    return bool(torch.any(_pre(t)))


def all(t):
    """Whether every element is non-zero, as a Python bool."""
    return bool(torch.all(_pre(t)))


def cumsum(t, dim=-1):
    return torch.cumsum(_pre(t), dim)


def median(t, dim, keepdim):
    """Median values: the mean of the two middle values for an even count (a
    floating result for integer input), of all elements when ``dim`` is None."""
    t = _pre(t)
    if dim is None:
        t, dim, keepdim = t.reshape(-1), 0, False
    ordered = torch.sort(t, dim).values
    count = ordered.shape[dim]
    lower, upper = ordered.narrow(dim, (count - 1) // 2, 1), ordered.narrow(dim, count // 2, 1)
    middle = torch.div(lower + upper, 2)
    return middle if keepdim else middle.squeeze(dim)


def sort(t, dim, descending=False, stable=True):
    return torch.sort(_pre(t), dim=dim, descending=descending, stable=bool(stable)).values


def argsort(t, dim, descending=False, stable=True):
    return torch.sort(_pre(t), dim=dim, descending=descending, stable=bool(stable)).indices


def _topk_order(t, k, dim, if_descent):
    # A stable sort keeps equal values in their input order, so ties are reproducible.
    order = torch.sort(_pre(t), dim=dim, descending=if_descent, stable=True)
    return order.values.narrow(dim, 0, k), order.indices.narrow(dim, 0, k)


def topk(t, k, dim=-1, if_descent=True):
    return _topk_order(t, k, dim, if_descent)[0]


def argtopk(t, k, dim=-1, if_descent=True):
    return _topk_order(t, k, dim, if_descent)[1]


# ---- products and linear algebra

matmul, bmm, mv, kron = map(_binary, ("matmul", "bmm", "mv", "kron"))


def outer(t1, t2):
    """The outer product of the two operands read as flat vectors."""
    return torch.outer(_pre(t1).reshape(-1), _pre(t2).reshape(-1))



def einsum(equation, operands):
    return torch.einsum(equation, *_pre_list(operands))


def tensordot(x, y, dim1, dim2):
    return torch.tensordot(_pre(x), _pre(y), dims=(list(dim1), list(dim2)))


def adjoint(t):
    """Conjugate transpose of the last two axes; the conjugate of a vector."""
    t = _pre(t)
    return t.conj() if t.dim() < 2 else t.mH


def eigh(t):
    return torch.linalg.eigh(_pre(t))


def diag(t, k=0):
    """A vector on the k-th diagonal of a matrix; a matrix's k-th diagonal kept, the rest zero."""
    t = _pre(t)
    return torch.diag(t, k) if t.dim() == 1 else torch.diag(torch.diag(t, k), k)


def diagonal(t, offset=0, dim1=0, dim2=1):
    return torch.diagonal(_pre(t), offset, dim1, dim2)


def triu(t, diagonal=0):
    return torch.triu(_pre(t), diagonal)


def tril(t, diagonal=0):
    return torch.tril(_pre(t), diagonal)


def eigvalsh(t):
    return torch.linalg.eigvalsh(_pre(t))


def is_csr(self):
    return _pre(self).layout == torch.sparse_csr


def is_not_dense(self):
    return _pre(self).layout != torch.strided


def csr_members(data):
    """(row pointers, column indices, values) of a CSR tensor, as torch tensors."""
    data = _pre(data)
    return data.crow_indices(), data.col_indices(), data.values()


def csr_to_dense(x):
    return _pre(x).to_dense()


def dense_to_csr(x):
    return _pre(x).to_sparse_csr()


# ---- shape, view, joining and indexing


def reshape(t, shape):
    return torch.reshape(_pre(t), tuple(shape))


def view(self_tensor, shape):
    return _pre(self_tensor).view(tuple(shape))


def flatten(t, start=0, end=-1):
    return torch.flatten(_pre(t), start, end)


def squeeze(t, dim=None):
    t = _pre(t)
    return t.squeeze() if dim is None else t.squeeze(dim)


def unsqueeze(t, dim):
    return torch.unsqueeze(_pre(t), dim)


def permute(t, dim):
    return _pre(t).permute(tuple(dim))


def contiguous(t):
    return _pre(t).contiguous()


def _key(key):
    if isinstance(key, tuple):
        return tuple(_pre(k) for k in key)
    return _pre(key)


def getitem(data, key):
    return _pre(data)[_key(key)]


def setitem(self_tensor, key, value):
    _pre(self_tensor)[_key(key)] = _pre(value)


def size(data):
    return _pre(data).numel()


def stride(data):
    return _pre(data).stride()


def cat(tensors, dim=0):
    return torch.cat(_pre_list(tensors), dim)


def stack(tensors, dim=0):
    return torch.stack(_pre_list(tensors), dim)


def swapaxis(data, ax1, ax2):
    return torch.swapaxes(_pre(data), ax1, ax2)


def moveaxis(data, src, dst):
    return torch.movedim(_pre(data), src, dst)


def broadcast(t1, t2):
    return torch.broadcast_tensors(_pre(t1), _pre(t2))


def broadcast_to(t, ref):
    return torch.broadcast_to(_pre(t), tuple(ref))


def unbind(t, dim=0):
    return list(torch.unbind(_pre(t), dim))


def narrow(input, dim, start, length):
    return torch.narrow(_pre(input), dim, start, length)


def columns(t, count):
    t = _pre(t)
    return [torch.narrow(t, 1, k, 1) for k in range(count)]


def select_1dim(t, dim, index):
    return torch.select(_pre(t), dim, index)


def index_select(t, dim, indice):
    return torch.index_select(_pre(t), dim, _pre(indice).long())


def gather(t, dim, index):
    return torch.gather(_pre(t), dim, _pre(index).long())


def scatter(t, dim, index, src):
    return torch.scatter(_pre(t), dim, _pre(index).long(), _pre(src))


def masked_fill(t, mask, value):
    return torch.masked_fill(_pre(t), _pre(mask).bool(), value)


def masked_fill_(t, mask, value):
    return _pre(t).masked_fill_(_pre(mask).bool(), value)


def pad(t, pad_list, value=0):
    return torch.nn.functional.pad(_pre(t), tuple(pad_list), "constant", value)


def roll(t, shifts, dims):
    return torch.roll(_pre(t), shifts, dims)


def flip(t, flip_dims):
    if isinstance(flip_dims, int):
        flip_dims = (flip_dims,)
    return torch.flip(_pre(t), tuple(flip_dims))


# ---- neural-network functions

def relu(x):
    return torch.relu(_pre(x))


def sigmoid(input):
    return torch.sigmoid(_pre(input))


def silu(input):
    return torch.nn.functional.silu(_pre(input))


def swiglu(gate, up):
    return torch.nn.functional.silu(_pre(gate)) * _pre(up)


def softmax(t, dim):
    return torch.softmax(_pre(t), dim)


def log_softmax(t, dim):
    return torch.log_softmax(_pre(t), dim)


def scaled_softmax(input, scale):
    return torch.softmax(_pre(input) * scale, -1)


def scaled_masked_softmax(input, mask, scale):
    scores = (_pre(input) * scale).masked_fill(_pre(mask).bool(), float("-inf"))
    return torch.softmax(scores, -1)


def scaled_upper_triang_masked_softmax(input, scale):
    x = _pre(input)
    sq, sk = x.shape[-2], x.shape[-1]
    causal = torch.ones(sq, sk, dtype=torch.bool, device=x.device).triu(1)
    return torch.softmax((x * scale).masked_fill(causal, float("-inf")), -1)


def mse_loss(output, target):
    return torch.nn.functional.mse_loss(_pre(output), _pre(target))


def binary_cross_entropy(output, target):
    return torch.nn.functional.binary_cross_entropy(_pre(output), _pre(target))


def _class_target(output, target):
    """Class indices as int64; probabilities (a floating target of the output's shape) as they are."""
    if target.is_floating_point() and target.shape == output.shape:
        return target
    return target.long()


def cross_entropy(output, target):
    output, target = _pre(output), _pre(target)
    return torch.nn.functional.cross_entropy(output, _class_target(output, target))


def softmax_cross_entropy(output, target):
    """Cross-entropy of the logits ``output`` (classes on the last axis) against
    class indices or probabilities ``target``."""
    output, target = _pre(output), _pre(target)
    logits = output.reshape(-1, output.shape[-1])
    if target.is_floating_point() and target.shape == output.shape:
        return torch.nn.functional.cross_entropy(logits, target.reshape(logits.shape))
    return torch.nn.functional.cross_entropy(logits, target.reshape(-1).long())


def nll_loss(output, target):
    return torch.nn.functional.nll_loss(_pre(output), _pre(target).long())


def functional_conv2d(x, weight, bias, stride, padding, dilation, groups):
    bias = None if bias is None else _pre(bias)
    return torch.nn.functional.conv2d(_pre(x), _pre(weight), bias, stride, padding, dilation, groups)


def functional_linear(x, weight, bias):
    """``x @ weight^T + bias``; ``weight`` is (out features, in features)."""
    bias = None if bias is None else _pre(bias)
    return torch.nn.functional.linear(_pre(x), _pre(weight), bias)


def pad_sequence(qtensor_list, batch_first=False, padding_value=0):
    return torch.nn.utils.rnn.pad_sequence(_pre_list(qtensor_list), batch_first, padding_value)


def pack_padded_sequence(input, lengths, batch_first=False, enforce_sorted=True):
    """(packed data, batch sizes, sorted indices, unsorted indices) of a padded batch."""
    packed = torch.nn.utils.rnn.pack_padded_sequence(_pre(input), lengths, batch_first, enforce_sorted)
    return packed.data, packed.batch_sizes, packed.sorted_indices, packed.unsorted_indices


def pad_packed_sequence(data, batch_sizes, sort_indice, unsorted_indices, batch_first, padding_value,
                        total_length):
    """(padded batch, lengths) of a packed batch; the caller's order is restored."""
    rnn = torch.nn.utils.rnn
    as_index = (lambda i: None if i is None else torch.as_tensor(_pre(i), dtype=torch.int64))
    packed = rnn.PackedSequence(_pre(data), torch.as_tensor(_pre(batch_sizes), dtype=torch.int64).cpu(),
                                as_index(sort_indice), as_index(unsorted_indices))
    return rnn.pad_packed_sequence(packed, batch_first, padding_value, total_length)


# ---- autograd state and gradient access


def backward(self_tensor, grad=None, retain_graph=False):
    _pre(self_tensor).backward(None if grad is None else _pre(grad), retain_graph=retain_graph)


def grad(t):
    return _pre(t).grad


def grad_setter(t, new_value):
    _pre(t).grad = None if new_value is None else _pre(new_value)


def inplace_requires_grad(t):
    _pre(t).requires_grad_(True)


def zero_grad(t):
    _pre(t).grad = None


def detach(t):
    return _pre(t).detach()


def clone(t):
    return _pre(t).clone()


unary_operators_preprocess = _pre  # the operand unwrapper under its public name

# The public names: every function defined here (what the torch backend's star
# import takes), and the operand unwrapper.
__all__ = sorted([name for name, value in globals().items()
                  if not name.startswith("_") and getattr(value, "__module__", None) == __name__]
                 + ["unary_operators_preprocess"])
