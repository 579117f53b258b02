// The argument layer of pytorvane._core: every binding unit converts Python
// arguments through the types and helpers here, so one kind of argument is
// accepted, refused and reported the same way everywhere.
//
//   Int<"dim">        an int: int, numpy integer, 0-d integer array, anything
//                     with __index__. A bool or float raises TypeError, a value
//                     outside int64 OverflowError.
//   IntList<"shape">  an int or a sequence of ints (list, tuple, numpy integer
//                     array, any non-text iterable), entries as Int.
//   Axes<"axes">      None (every axis: an empty list) or an IntList.
//   Axis<"dim">       one optional axis: None, d, [d] or [[d]].
//   Real<"lr">        a real number: int, float or a numpy number of either.
//                     A bool or complex raises TypeError; an int too large for
//                     a double OverflowError (as float() does).
//   Flag              any object's truth value.
//   Scalar, FillValue a Python number (bool, int, float, complex, numpy scalar
//                     or 0-d array of one). An int outside int64 raises
//                     OverflowError, a non-number TypeError.
//
// The quoted name is the argument's name in error messages. The casters raise
// (rather than returning false, as nanobind's own do) so that the error names
// the argument and keeps its type; the functions using them have a single
// overload each, so no other overload is skipped by the raise.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor.h"
#include "tensor/factory.h"
#include "tensor/ops.h"
#include "quantum/statevec/gate_family.h"

namespace nb = nanobind;

namespace tv::py {

// ---- conversions (raise TypeError / OverflowError naming `what`) ------------

// Name of a Python object's type, for messages.
std::string py_type_name(nb::handle h);

// An int-like object as int64 (see Int above); false when `h` is not one.
bool int_value(nb::handle h, const char* what, int64_t& out);
int64_t int_arg(nb::handle h, const char* what);
std::vector<int64_t> int_list_arg(nb::handle h, const char* what);
std::optional<int64_t> axis_arg(nb::handle h, const char* what);
// An int in [0, 2**64) (random seeds).
uint64_t uint64_arg(nb::handle h, const char* what);
double real_arg(nb::handle h, const char* what);
bool truth(nb::handle h);

// A Python number; false when `h` is not a number (OverflowError still raises).
bool number_value(nb::handle h, FillValue& out);
FillValue number_arg(nb::handle h);
inline Scalar as_scalar(const FillValue& v) {
    Scalar s;
    s.kind = v.kind;
    if (s.is_integer())
        s.i = v.i;
    else
        s.c = v.c;
    return s;
}

// ---- argument types ---------------------------------------------------------

template <size_t N>
struct Name {
    char text[N];
    constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
};

template <Name W>
struct Int {
    int64_t value = 0;
    operator int64_t() const { return value; }  // NOLINT
};
template <Name W>
struct IntList : std::vector<int64_t> {};
template <Name W>
struct Axes : std::vector<int64_t> {};
template <Name W>
struct Axis : std::optional<int64_t> {};
template <Name W>
struct Real {
    double value = 0.0;
    operator double() const { return value; }  // NOLINT
};
struct Flag {
    bool value = false;
    operator bool() const { return value; }  // NOLINT
};

// ---- dtype, device, shape ---------------------------------------------------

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

// A shape argument: an IntList of non-negative sizes.
Shape shape_arg(nb::handle h);

// A gate's matrix family: "dense", "diagonal" or "permutation" (and "auto"
// where `allow_auto`); anything else raises ValueError naming `op`.
GateFamily family_arg(const std::string& family, const char* op, bool allow_auto);

// ---- the GIL ----------------------------------------------------------------

// Kernels touching more elements than this run without the GIL: below it,
// releasing and retaking it costs more than other Python threads gain.
inline constexpr int64_t kReleaseGilWork = int64_t(1) << 16;

// f(), without the GIL when `work` (elements read and written) is large.
template <class F>
decltype(auto) run_sized(int64_t work, F&& f) {
    if (work <= kReleaseGilWork) return f();
    nb::gil_scoped_release release;
    return f();
}

}  // namespace tv::py

namespace nanobind::detail {

template <tv::py::Name W>
struct type_caster<tv::py::Int<W>> {
    NB_TYPE_CASTER(tv::py::Int<W>, const_name("int"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tv::py::int_arg(src, W.text);
        return true;
    }
};

template <tv::py::Name W>
struct type_caster<tv::py::IntList<W>> {
    NB_TYPE_CASTER(tv::py::IntList<W>, const_name("int | collections.abc.Sequence[int]"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        static_cast<std::vector<int64_t>&>(value) = tv::py::int_list_arg(src, W.text);
        return true;
    }
};

template <tv::py::Name W>
struct type_caster<tv::py::Axes<W>> {
    NB_TYPE_CASTER(tv::py::Axes<W>, const_name("int | collections.abc.Sequence[int] | None"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        if (!src.is_none()) static_cast<std::vector<int64_t>&>(value) = tv::py::int_list_arg(src, W.text);
        return true;
    }
};

template <tv::py::Name W>
struct type_caster<tv::py::Axis<W>> {
    NB_TYPE_CASTER(tv::py::Axis<W>, const_name("int | collections.abc.Sequence[int] | None"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        static_cast<std::optional<int64_t>&>(value) = tv::py::axis_arg(src, W.text);
        return true;
    }
};

template <tv::py::Name W>
struct type_caster<tv::py::Real<W>> {
    NB_TYPE_CASTER(tv::py::Real<W>, const_name("float"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tv::py::real_arg(src, W.text);
        return true;
    }
};

template <>
struct type_caster<tv::py::Flag> {
    NB_TYPE_CASTER(tv::py::Flag, const_name("bool"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tv::py::truth(src);
        return true;
    }
};

template <>
struct type_caster<tv::FillValue> {
    NB_TYPE_CASTER(tv::FillValue, const_name("bool | int | float | complex"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value = tv::py::number_arg(src);
        return true;
    }
};

template <>
struct type_caster<tv::Scalar> {
    NB_TYPE_CASTER(tv::Scalar, const_name("bool | int | float | complex"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value = tv::py::as_scalar(tv::py::number_arg(src));
        return true;
    }
};

}  // namespace nanobind::detail
