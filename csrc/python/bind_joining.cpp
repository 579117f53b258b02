// Python surface of the joining, padding, sorting and scan kernels
// (kernels/joining.h): plain attributes of torvane_ad, plus the class method
// Tensor.argsort.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "kernels/joining.h"
#include "kernels/scan.h"
#include "kernels/sort.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

// c_str() points into a temporary nb::str, so the return type must be std::string, which copies
// the text before that temporary dies.
std::string type_of(nb::handle h) { return nb::type_name(h.type()).c_str(); }

// Python integer or integer-like (numpy integer scalar, 0-d integer array); bool refused.
int64_t to_int(nb::handle h, const char* op, const char* what) {
    // Floats stop here, so 2.0 is a TypeError and not a silent 2. bool does support __index__ and
    // needs its own test.
    if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr()))
        throw TypeError(std::string(op) + ": " + what + " must be integers, got " + type_of(h));
    PyObject* index = PyNumber_Index(h.ptr());
    // A type can offer __index__ and still fail for this value, as a numpy float array does;
    // Python's own error is passed on.
    if (!index) throw nb::python_error();
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is both a legal value and the error mark, so only a pending error tells them apart. An
    // int beyond 64 bits leaves an OverflowError, which reaches the caller unchanged.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// An int, or any iterable of ints (list, tuple, numpy integer array).
std::vector<int64_t> to_int_list(nb::handle h, const char* op, const char* what) {
    // A bare int takes this short path: 3 becomes {3}. True is kept out of it, finds no iterator
    // below and is then refused by to_int.
    if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) return {to_int(h, op, what)};
    PyObject* it = PyObject_GetIter(h.ptr());
    if (!it) {  // not iterable: maybe an integer-like scalar (a 0-d array refuses iteration)
        // The failed iteration must not stay pending: for a 0-d array holding -1, to_int would see
        // value -1 with an error set and throw.
        PyErr_Clear();
        return {to_int(h, op, what)};
    }
    std::vector<int64_t> out;
    nb::object iter = nb::steal(it);
    // PyIter_Next returns null both at the end and when the iterator raises, which is why the
    // error state is tested after the loop.
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        // Each item is a new reference; owning it here releases it even when to_int throws.
        nb::object owned = nb::steal(item);
        out.push_back(to_int(owned, op, what));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// None means "no axes".
std::vector<int64_t> to_axes(nb::handle h, const char* op) {
    // None and [] give the same empty vector, and each kernel gives that its own meaning: squeeze
    // drops all size-1 axes, roll works on the flattened tensor.
    return h.is_none() ? std::vector<int64_t>{} : to_int_list(h, op, "axes");
}

// Flags take any object's truth value.
bool truth(nb::handle h) {
    // The result is -1 when the object's own truth test raises, as it does for a numpy array of
    // several elements.
    const int v = PyObject_IsTrue(h.ptr());
    if (v < 0) throw nb::python_error();
    return v != 0;
}

}  // namespace

// Kernels whose parameters nanobind can convert are bound by address; those taking integer lists,
// fill numbers or flags go through a lambda that converts the handle first. The nb::arg names are
// the Python keywords, so renaming one breaks callers that use it.
void bind_joining(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    using nb::arg;

    ad.def("broadcast", &tv::broadcast, arg("a"), arg("b"),
           "Both tensors expanded to their common broadcast shape, as a 2-tuple.");
    // Shape (2, 3, 4) with start = 1 and end = 2 becomes (2, 12).
    ad.def("flatten", &tv::flatten, arg("t"), arg("start") = 0, arg("end") = -1,
           "Merges axes start..end (inclusive).");
    // For shape (1, 3, 1), dims [0] gives (3, 1), while [] or None gives (3).
    ad.def(
        "squeeze", [](const Tensor& t, nb::handle dims) { return tv::squeeze(t, to_axes(dims, "squeeze")); },
        arg("t"), arg("dims").none() = nb::none(), "Removes the listed size-1 axes; [] removes all of them.");
    ad.def("unsqueeze", &tv::unsqueeze, arg("t"), arg("dim"));
    ad.def("swapaxis", &tv::swapaxis, arg("t"), arg("dim1"), arg("dim2"));
    ad.def(
        "flip", [](const Tensor& t, nb::handle dims) { return tv::flip(t, to_axes(dims, "flip")); }, arg("t"),
        arg("dims"));
    // Only dims may be None; shifts goes through to_int_list, where None is a TypeError.
    ad.def(
        "roll",
        [](const Tensor& t, nb::handle shifts, nb::handle dims) {
            return tv::roll(t, to_int_list(shifts, "roll", "shifts"), to_axes(dims, "roll"));
        },
        arg("t"), arg("shifts"), arg("dims").none() = nb::none(), "Rolls along axes; without axes the flattened tensor.");
    ad.def(
        "tile", [](const Tensor& t, nb::handle reps) { return tv::tile(t, to_int_list(reps, "tile", "reps")); },
        arg("t"), arg("reps"));
    ad.def("cat", &tv::cat, arg("tensors"), arg("dim") = 0);
    ad.def("stack", &tv::stack, arg("tensors"), arg("dim") = 0);
    // The first pair belongs to the last axis: pad (1, 2, 0, 3) on shape (4, 5) gives 5 + 1 + 2 =
    // 8 columns and 4 + 0 + 3 = 7 rows.
    ad.def(
        "constant_pad_nd",
        [](const Tensor& t, nb::handle pad, nb::handle value) {
            return tv::constant_pad_nd(t, to_int_list(pad, "constant_pad_nd", "pad"),
                                       number_arg(value));
        },
        arg("t"), arg("pad"), arg("value") = 0, "Pads with (before, after) pairs from the last axis forward.");
    ad.def("contiguous", &tv::make_contiguous, arg("t"));
    ad.def("diagonal", &tv::diagonal, arg("t"), arg("offset") = 0, arg("dim1") = 0, arg("dim2") = 1);
    ad.def("triu", &tv::triu, arg("t"), arg("diagonal") = 0);
    ad.def("tril", &tv::tril, arg("t"), arg("diagonal") = 0);
    ad.def(
        "pad_sequence",
        [](const std::vector<Tensor>& seqs, nb::handle batch_first, nb::handle padding_value) {
            return tv::pad_sequence(seqs, truth(batch_first), number_arg(padding_value));
        },
        arg("sequences"), arg("batch_first").none() = false, arg("padding_value") = 0.0);
    ad.def(
        "sort",
        [](const Tensor& t, int64_t dim, nb::handle descending) { return tv::sort(t, dim, truth(descending)); },
        arg("t"), arg("dim") = -1, arg("descending").none() = false, "Sorted values along dim.");
    // An explicit None does not stand for the default but counts as false, so largest=None asks
    // for the smallest entries.
    ad.def(
        "topk",
        [](const Tensor& t, int64_t k, int64_t dim, nb::handle largest, nb::handle sorted) {
            return tv::topk(t, k, dim, truth(largest), truth(sorted));
        },
        arg("t"), arg("k"), arg("dim") = -1, arg("largest").none() = true, arg("sorted").none() = true,
        "(values, int64 indices) of the k largest (smallest) entries along dim.");
    ad.def("cumsum", &tv::cumsum, arg("t"), arg("dim") = -1);

    // Bound on the class, so t is self and the argument names start at dim.
    cls.def(
        "argsort",
        [](const Tensor& t, int64_t dim, nb::handle descending, nb::handle stable) {
            return tv::argsort(t, dim, truth(descending), truth(stable));
        },
        arg("dim") = -1, arg("descending").none() = false, arg("stable").none() = false,
        "int64 indices sorting the tensor along dim (equal elements keep their order).");
}

}  // namespace tv::py
