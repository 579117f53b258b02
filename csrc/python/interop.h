// Exchange of tensor data with Python: construction from numpy arrays and
// other buffers, numpy export, pickling and DLPack. Used by bind_tensor.cpp.
#pragma once

#include <optional>

#include "python/bindings.h"

namespace tv::py {

// A new tensor holding a copy of `data`'s values: a numpy array (any
// strides, any byte order) or other buffer exporter, a one-element list of a
// Python number, or anything numpy.asarray accepts. Without a dtype the
// data's own element type is kept; types outside the eleven raise TypeError.
Tensor tensor_from_data(nb::handle data, std::optional<DType> dtype, int device);

// __array__ (zero-copy export), __getstate__/__setstate__.
void bind_numpy(nb::module_& m, TensorClass& cls);
// __dlpack__, __dlpack_device__, _from_dlpack, _deviceToDLDevice,
// _get_current_cuda_stream.
void bind_dlpack(nb::module_& m, TensorClass& cls);
// The tensor viewing the memory of an unused DLPack capsule (read-only memory is copied); the capsule is used.
Tensor tensor_from_capsule(nb::handle capsule);

}  // namespace tv::py
