"""The helper with which the data-parallel wrappers install gradient synchronisation."""

from pytorvane.utils._args import as_int, check_exact

__all__ = ["init_helper", "check_wrapper_args"]


def check_wrapper_args(name, use_bucket_cpp_allreduce, bucket_bytes_cap, first_bucket_bytes_cap,
                       find_unused_parameters, gradient_as_bucket_view):
    """The converted constructor arguments shared by the data-parallel wrappers."""
    use_bucket_cpp_allreduce = bool(use_bucket_cpp_allreduce)
    bucket_bytes_cap = as_int(bucket_bytes_cap, "bucket_bytes_cap")
    first_bucket_bytes_cap = as_int(first_bucket_bytes_cap, "first_bucket_bytes_cap")
    find_unused_parameters = bool(find_unused_parameters)
    gradient_as_bucket_view = bool(gradient_as_bucket_view)
    check_exact(name, str, "name")
    return (name, use_bucket_cpp_allreduce, bucket_bytes_cap, first_bucket_bytes_cap, find_unused_parameters,
            gradient_as_bucket_view)


def init_helper(model, Comm_OP, vqc_module, name, use_bucket_cpp_allreduce, bucket_bytes_cap,
                first_bucket_bytes_cap, find_unused_parameters, gradient_as_bucket_view):
    """Makes ``model`` (the wrapper) hold ``vqc_module``, ``Comm_OP`` and the
    wrapped model's parameters in a fixed order, then installs on it either
    the per-parameter "sum" all-reduce hooks or the bucketed reducer.
    ``name`` is already the wrapper's name."""
    # The installers are the native autograd backend's: the gradient hooks
    # they register live on the native core's tensors.
    from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend as native

    model.vqc_module = vqc_module
    model.Comm_OP = Comm_OP
    model._module_parameters = list(vqc_module.parameters())
    model._accum_grad_hooks = []
    if use_bucket_cpp_allreduce:
        native._register_bucket_all_reduce_cpp(model, Comm_OP, bucket_bytes_cap, first_bucket_bytes_cap,
                                              find_unused_parameters, gradient_as_bucket_view)
    else:
        native._register_all_reduce_do_grad_hook(model)
