"""NCCL bridge of the native backend, single-process form.

This build has no NCCL: ``NCCLCommunicator`` cannot be created, and
``Reducer`` serves one process, where the sum of a gradient over all
processes is the gradient itself. The reducer still does the bookkeeping of
the bucketed design (bucket assignment, the per-iteration bracket and the
gradients reported ready), so the data-parallel hooks run unchanged.
"""


class NCCLCommunicator:
    def __init__(self, *args, **kwargs):
        raise RuntimeError("NCCL is not available in this build of pytorvane")


class Reducer:
    """Bucketed gradient reducer over the core tensors of the trainable parameters."""

    @staticmethod
    def compute_bucket_assignment_by_size(tensors, bucket_size_limits, expect_sparse):
        """Groups the parameter indices, in order, into buckets: bucket k holds at
        most ``bucket_size_limits[k]`` bytes (the last limit serves every later
        bucket), unless one tensor alone is larger. Returns the index lists and
        the byte size of each bucket."""
        bucket_indices, bucket_sizes = [], []
        current, current_bytes = [], 0
        for index, tensor in enumerate(tensors):
            nbytes = tensor.size * tensor.element_size()
            limit = bucket_size_limits[min(len(bucket_indices), len(bucket_size_limits) - 1)]
            if current and current_bytes + nbytes > limit:
                bucket_indices.append(current)
                bucket_sizes.append(current_bytes)
                current, current_bytes = [], 0
            current.append(index)
            current_bytes += nbytes
        if current:
            bucket_indices.append(current)
            bucket_sizes.append(current_bytes)
        return bucket_indices, bucket_sizes

    def __init__(self, tensors, bucket_indices, communicator, expect_sparse, bucket_bytes_cap,
                 find_unused_parameters, gradient_as_bucket_view, first_bucket_bytes_cap):
        self.tensors = list(tensors)
        self.bucket_indices = [list(bucket) for bucket in bucket_indices]
        self.communicator = communicator
        self.bucket_bytes_cap = bucket_bytes_cap
        self.first_bucket_bytes_cap = first_bucket_bytes_cap
        self.find_unused_parameters = find_unused_parameters
        self.gradient_as_bucket_view = gradient_as_bucket_view
        self.ready = set()
        self.outputs = []

    def prepare_for_backward(self, outputs):
        """Starts an iteration whose backward pass begins at ``outputs``."""
        self.outputs = list(outputs)
        self.ready = set()

    def autograd_hook(self, index):
        """The gradient of parameter ``index`` has been accumulated."""
        if not 0 <= index < len(self.tensors):
            raise IndexError(f"parameter index {index} out of range for {len(self.tensors)} parameters")
        self.ready.add(index)

    def finalize_backward(self):
        """Ends the iteration; with one process every gradient already holds the
        reduced value."""
        self.outputs = []
