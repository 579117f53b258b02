// Conversion of Python arguments shared by the binding units: the dtype enum
// QTensorDtype, the device code type, dtype/device/shape arguments and Python
// numbers.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "kernels/factory.h"

namespace nb = nanobind;

namespace tv::py {

// Creates _core.QTensorDtype (an enum.IntEnum whose str() is the numpy name)
// and caches its members. Called once, before any other helper here.
void init_dtype_enum(nb::module_& m);

// The QTensorDtype member of a dtype (borrowed: the members live forever).
nb::handle dtype_object(DType d);

// A dtype argument: a QTensorDtype, a plain int code or a numpy integer.
// None and -1 mean "not given". Other codes raise ValueError, other types
// TypeError.
std::optional<DType> optional_dtype_arg(nb::handle h);
inline DType dtype_arg(nb::handle h, DType dflt) { return optional_dtype_arg(h).value_or(dflt); }
// A dtype that must be given (None and -1 refused).
DType dtype_arg(nb::handle h);

// Creates _core.QTensorDevice, the type of `Tensor.device`: an int subclass
// (compares, hashes and converts as its code) that is also callable, t.device()
// returning the same code. Called once, at module init.
void init_device_type(nb::module_& m);

// The device code object of a device (new reference; the CPU's is cached).
nb::object device_object(int device);

// A device argument: None gives the CPU; a code is checked (GPU codes raise
// RuntimeError on this build).
int device_arg(nb::handle h);

// A shape argument: a bare int or any sequence of ints (list, tuple, the
// `shape` of a tensor). Sizes are checked non-negative.
Shape shape_arg(nb::handle h);

// Name of a Python object's type, for messages.
std::string py_type_name(nb::handle h);

// An int-like object (int, numpy integer, anything with __index__; not bool
// and not a sequence); false otherwise.
bool index_value(nb::handle h, int64_t& out);

// An integer argument; TypeError naming `what` otherwise.
int64_t int_arg(nb::handle h, const char* what);

// A list of ints: list, tuple, numpy integer array or any sequence of int-likes.
std::vector<int64_t> int_list_arg(nb::handle h, const char* what);

// A Python number (bool, int, float, complex or a numpy scalar of one).
FillValue number_arg(nb::handle h);

}  // namespace tv::py
