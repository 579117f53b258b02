"""The operations every backend offers, one row each.

A row names the backend method (``global_backend.<op>``), the module-level
function of ``pytorvane.tensor`` that forwards to it and that function's
aliases (the very same function object under another name), and the
``QTensor`` members (methods, properties and operators) that reach it.

The first block is the backend protocol (``pytorvane.backends.Backend``), in
its declaration order; the second holds the operations the package calls on
its backends beyond the protocol. Adding an operation is one row here plus
its kernel on each backend: the conformance tests read this table, so an
operation some backend lacks, or a ``global_backend.<name>`` call without a
row, fails them.
"""

from __future__ import annotations

from typing import NamedTuple, Tuple

__all__ = ["Op", "PROTOCOL_OPS", "EXTRA_OPS", "OPS", "OPS_BY_NAME"]


class Op(NamedTuple):
    name: str                 # the backend method
    function: str | None      # the forwarding function of pytorvane.tensor
    aliases: Tuple[str, ...]  # other names of that same function
    members: Tuple[str, ...]  # QTensor methods, properties and operators that reach it


# op | function | aliases | QTensor members ("-" or empty: none)
_PROTOCOL = """
create_new_qtensor        | -                | | maybe_convert_from_torch
create_tensor             | -                | | _convert_to_backend_tensor_format
zeros                     | zeros            | |
ones                      | ones             | |
full                      | full             | |
empty                     | empty            | |
eye                       | eye              | |
arange                    | arange           | |
linspace                  | linspace         | |
randn                     | randn            | |
randu                     | randu            | |
zeros_like                | zeros_like       | |
ones_like                 | -                | |
full_like                 | full_like        | |
empty_like                | empty_like       | |
abs                       | abs              | |
exp                       | exp              | | exp
log                       | log              | |
sqrt                      | sqrt             | |
sin                       | sin              | | sin
cos                       | cos              | | cos
tan                       | tan              | | tan
asin                      | asin             | | asin
acos                      | acos             | | acos
atan                      | atan             | | atan
sigmoid                   | sigmoid          | |
relu                      | relu             | |
silu                      | silu             | |
tanh                      | tanh             | | tanh
ceil                      | ceil             | |
floor                     | floor            | |
round                     | round            | |
sign                      | sign             | |
neg                       | neg              | | neg __neg__
reciprocal                | reciprocal       | |
square                    | square           | | square
conj                      | conj             | conjugate | conj
real                      | real             | | real
imag                      | imag             | | imag
adjoint                   | adjoint          | | adjoint
nonzero                   | nonzero          | |
add                       | add              | | add __add__ __radd__ __iadd__
sub                       | sub              | | sub __sub__ __rsub__ __isub__
mul                       | mul              | | mul mult __mul__ __rmul__ __imul__
divide                    | divide           | div | div __truediv__ __idiv__
matmul                    | matmul           | | matmul __matmul__ __rmatmul__
bmm                       | bmm              | |
mv                        | mv               | |
outer                     | outer            | |
maximum                   | maximum          | |
minimum                   | minimum          | |
pow                       | power            | pow | __pow__
kron                      | kron             | |
einsum                    | -                | |
equal                     | equal            | | __eq__
not_equal                 | not_equal        | | __ne__
greater                   | greater          | | __gt__
greater_equal             | greater_equal    | | __ge__
less                      | less             | | __lt__
less_equal                | less_equal       | | __le__
logical_and               | logical_and      | |
logical_or                | logical_or       | | logical_or
logical_xor               | logical_xor      | |
logical_not               | logical_not      | | logical_not
where                     | where            | |
sums                      | sums             | sum | sum
mean                      | mean             | | mean
max                       | max              | | max
min                       | min              | | min
median                    | median           | | median
std                       | std              | |
var                       | var              | |
frobenius_norm            | frobenius_norm   | l2_norm | norm l2_norm
argmax                    | -                | | argmax
argmin                    | -                | | argmin
all                       | -                | | all
any                       | -                | | any
sort                      | sort             | |
argsort                   | argsort          | |
topk                      | topk             | topK |
argtopk                   | argtopk          | argtopK |
cumsum                    | cumsum           | |
softmax                   | softmax          | |
log_softmax               | log_softmax      | |
multinomial               | multinomial      | |
reshape                   | reshape          | | reshape reshape_as
reshape_                  | -                | | reshape_
view                      | -                | | view
flatten                   | flatten          | | flatten
squeeze                   | squeeze          | | squeeze
unsqueeze                 | unsqueeze        | | unsqueeze
swapaxis                  | swapaxis         | swapaxes |
permute                   | permute          | | permute transpose
transpose                 | -                | |
moveaxis                  | moveaxis         | | moveaxis
flip                      | flip             | |
roll                      | roll             | |
tile                      | tile             | | tile
narrow                    | narrow           | slice_in_dim | narrow
unbind                    | -                | | unbind __iter__
broadcast_to              | broadcast_to     | | broadcast_to
cat                       | concatenate      | |
stack                     | stack            | |
getitem                   | -                | | __getitem__
setitem                   | -                | | __setitem__
gather                    | gather           | |
scatter                   | scatter          | |
index_select              | index_select     | |
masked_fill               | masked_fill      | | masked_fill
masked_fill_              | -                | | masked_fill_
set_select                | set_select       | |
pad                       | pad              | |
pad_sequence              | pad_sequence     | |
backward                  | -                | | backward
grad                      | -                | | grad
grad_setter               | -                | | grad
requires_grad_getter      | -                | | requires_grad
requires_grad_setter      | -                | | requires_grad
zero_grad                 | -                | | zero_grad
is_leaf                   | -                | | is_leaf
_register_post_accumulate_grad_hook | -      | | _register_post_accumulate_grad_hook
get_torvane_dtype         | -                | | dtype dtype_str
get_torvane_device        | -                | | device
astype                    | astype           | | astype type
to_numpy                  | -                | | to_numpy numpy getdata
toCPU                     | -                | | to_cpu toCPU
toGPU                     | -                | | toGPU to_gpu
move_to_device            | move_to_device   | | move_to_device
copy_to_device            | copy_to_device   | | copy_to_device to
copy_data_from            | -                | | _copy_c_data_from
shallow_copy_raw_data     | -                | | _shallow_copy_raw_data
size                      | -                | | size numel
stride                    | -                | | stride
is_not_dense              | -                | | is_sparse is_dense
is_csr                    | -                | | is_csr is_sparse_csr
fill_                     | -                | | fill_
add_                      | -                | | add_
sub_                      | -                | | sub_
mul_                      | -                | | mul_ mult_
div_                      | -                | | div_
uniform_                  | -                | | fill_rand_uniform_with_bound_
clone                     | -                | | clone
detach                    | -                | | detach
contiguous                | -                | | contiguous
item                      | -                | | item
trace                     | trace            | |
diag                      | diag             | |
diagonal                  | diagonal         | |
tril                      | tril             | | tril
triu                      | triu             | | triu
dropout                   | dropout          | |
resolve_conj              | resolve_conj     | | resolve_conj
view_as_complex           | view_as_complex  | |
view_as_real              | view_as_real     | |
square_sum                | square_sum       | |
as_qtensor                | as_qtensor       | |
clip                      | clip             | clamp | clamp
clamp_                    | -                | | clamp_
fill_rand_uniform_        | -                | | fill_rand_uniform_
fill_rand_signed_uniform_ | -                | | fill_rand_signed_uniform_
fill_rand_normal_         | -                | | fill_rand_normal_
fill_rand_binary_         | -                | | fill_rand_binary_
select                    | select           | |
tensordot                 | tensordot        | |
jax_circuit_autograd      | -                | |
from_jax                  | -                | |
"""

_EXTRA = """
CPU                       | -                | | CPU cpu
GPU                       | -                | | GPU gpu
csr_members               | -                | | csr_members
_binary_helper            | -                | | _binary_helper
add_scalar                | add_scalar       | |
mul_scalar                | mul_scalar       | |
rsub_scalar               | rsub_scalar      | |
div_scalar                | -                | | __truediv__ __idiv__ div
rdivide                   | rdivide          | | __rtruediv__
pow_scalar                | -                | |
rpow_scalar               | -                | | __rpow__
atan2                     | atan2            | |
broadcast                 | broadcast        | |
sinh                      | sinh             | | sinh
cosh                      | cosh             | | cosh
swiglu                    | swiglu           | |
is_nonzero                | is_nonzero       | | __bool__
isfinite                  | isfinite         | |
isinf                     | isinf            | | isinf
isnan                     | isnan            | | isnan
isneginf                  | isneginf         | |
isposinf                  | isposinf         | |
bitwise_and               | bitwise_and      | | __and__
logspace                  | logspace         | |
binomial                  | binomial         | |
default_matmul2d          | default_matmul2d | |
eigh                      | eigh             | |
eigvalsh                  | eigvalsh         | |
init_from_other_tensor    | -                | |
_state_dict_copy_helper   | -                | |
_apply_operation          | -                | |
FLOAT_2_COMPLEX           | -                | |
ry_matrix                 | -                | |
crz_matrix                | -                | |
_apply_unitary_bmm        | -                | |
_apply_1q_gate            | -                | |
_apply_gate_family        | -                | |
_apply_rotation           | -                | |
apply_1q_gate_forward     | -                | |
bs_1p_rx_forward          | -                | |
bs_1p_ry_forward          | -                | |
bs_1p_rz_forward          | -                | |
bs_1p_crx_forward         | -                | |
bs_1p_cry_forward         | -                | |
bs_1p_crz_forward         | -                | |
bs_1p_fused_linear_crz_forward | -                | |
bs_1p_fused_crx_forward   | -                | |
bs_1p_fused_cry_forward   | -                | |
cnot_forward              | -                | |
bs_fused_cnot_forward     | -                | |
probs                     | -                | |
marginal_prob             | -                | |
expval_pauli              | -                | |
exp_pauli                 | -                | |
op_class_dict             | -                | |
get_qengine               | -                | |
find_nodes_without_post   | -                | |
zero_graph_grad           | -                | |
copy_                     | -                | |
_execute_ops_from_history | -                | |
_init_zero_state          | -                | |
_save_op_history_params   | -                | |
_basis_states             | -                | |
_gate_matrix_from_table   | -                | |
_offer_state_in_place     | -                | |
expval_pauli_sums         | -                | |
_run_circuit              | -                | |
act_relu                  | -                | |
elu                       | -                | |
gelu                      | -                | |
hard_sigmoid              | -                | |
leakyrelu                 | -                | |
softplus                  | -                | |
softsign                  | -                | |
linear_forward            | -                | |
mse_forward               | -                | |
bce_forward               | -                | |
cce_forward               | -                | |
sce_forward               | -                | |
nll_loss_forward          | -                | |
select_1dim               | select_1dim      | |
_recurrent_sequence       | -                | |
_common_linear_fw         | -                | |
functional_linear         | -                | |
functional_conv2d         | -                | |
conv1d_forward            | -                | |
conv2d_forward            | -                | |
convt2d_forward           | -                | |
mp1d_forward              | -                | |
mp2d_forward              | -                | |
ap1d_forward              | -                | |
ap2d_forward              | -                | |
adaptive_avg_pool2d       | -                | |
interpolate               | -                | |
embedding                 | -                | |
pixel_regroup             | -                | |
pixel_unshuffle           | -                | |
bn_forward                | -                | |
gn_forward                | -                | |
lnnd_forward              | -                | |
ln1d_forward              | -                | |
ln2d_forward              | -                | |
rmsscale_forward          | -                | |
pack_padded_sequence      | pack_pad_sequence | |
pad_packed_sequence       | -                | |
_fused_step_cuda          | -                | |
scaled_softmax            | -                | |
scaled_masked_softmax     | -                | |
scaled_upper_triang_masked_softmax | -       | |
fused_moe                 | -                | |
rope_forward              | -                | |
pqc_forward               | -                | |
qae_forward               | -                | |
quan_forward              | -                | |
qcnn_forward              | -                | |
qdrl_forward              | -                | |
qgan_forward              | -                | |
qdense_forward            | -                | |
cirq_forward              | -                | |
qiskit_forward            | -                | |
bm2_base_default_forward  | -                | |
bm2_noise_default_forward | -                | |
bm2_qlayer_forward        | -                | |
bm2_qlayerv2_forward      | -                | |
qadjoint_forward          | -                | |
row_paralled_forward      | -                | |
col_paralled_forward      | -                | |
syncnorm_forward          | -                | |
check_optimizer_params    | -                | |
adam_init_params          | -                | |
adamw_init_params         | -                | |
adamax_init_params        | -                | |
rmsprop_init_params       | -                | |
adadelta_init_params      | -                | |
adagrad_init_params       | -                | |
sgd_init_params           | -                | |
adam                      | -                | |
adamw                     | -                | |
adamax                    | -                | |
rmsprop                   | -                | |
adadelta                  | -                | |
adagrad                   | -                | |
sgd                       | -                | |
inplace_requires_grad     | -                | |
"""


def _rows(text):
    rows = []
    for line in text.strip().splitlines():
        name, function, aliases, members = (cell.strip() for cell in line.split("|"))
        rows.append(Op(name, None if function in ("", "-") else function, tuple(aliases.split()),
                       tuple(members.split())))
    return tuple(rows)


PROTOCOL_OPS = _rows(_PROTOCOL)
EXTRA_OPS = _rows(_EXTRA)
OPS = PROTOCOL_OPS + EXTRA_OPS
OPS_BY_NAME = {op.name: op for op in OPS}
