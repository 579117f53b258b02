// Python surface of max/min, var/std, l2_norm, softmax/log_softmax (functions
// of torvane_ad) and of the Tensor methods argmax, argmin and median.
#include <optional>
#include <string>

#include "kernels/reduce_ext.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

// The C-level tp_name is read directly, so a built-in shows as "float" and an extension type as it
// registered itself, such as "numpy.ndarray".
std::string py_type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// str and bytes pass PySequence_Check as well, so they are ruled out by hand; otherwise text would
// be walked character by character. A set or a dict fails the check.
bool is_sequence(nb::handle h) {
    PyObject* o = h.ptr();
    return PySequence_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o);
}

// `op` and `what` serve only the error text. `v` is read only once index_value has reported
// success, as it is uninitialised until then.
int64_t int_arg(nb::handle h, const char* op, const char* what) {
    int64_t v;
    if (!index_value(h, v))
        throw TypeError(std::string(op) + ": " + what + " must be an int, got " + py_type_name(h));
    return v;
}

// Axes: None (all), or a list, tuple, numpy integer array or other sequence of ints.
std::vector<int64_t> axes_arg(nb::handle h, const char* op) {
    std::vector<int64_t> out;
    // An empty vector means all axes, so None and [] end in the same reduction. Negative entries
    // are handed on as given: (0, -1) becomes {0, -1}.
    if (h.is_none()) return out;
    if (!is_sequence(h))
        throw TypeError(std::string(op) + ": axes must be a list or tuple of ints, got " + py_type_name(h));
    for (nb::handle item : nb::iter(h)) out.push_back(int_arg(item, op, "axes entries"));
    return out;
}

// One axis: None (all elements), an int, or a one-element sequence holding an
// int (with `nested`, also a one-element sequence holding one: [[d]]).
std::optional<int64_t> one_axis_arg(nb::handle h, const char* op, bool nested) {
    // nullopt stands for all elements because no integer could: 0 and -1 both name an axis.
    if (h.is_none()) return std::nullopt;
    int64_t v;
    if (index_value(h, v)) return v;
    if (!is_sequence(h))
        throw TypeError(std::string(op) + ": dim must be an int or a one-element list, got " + py_type_name(h));
    const Py_ssize_t n = PySequence_Size(h.ptr());
    // A failing __len__ gives -1 with a Python error pending. This has to come before the count
    // test, which would otherwise report -1 dims and hide the real error.
    if (n < 0) throw nb::python_error();
    // An empty list is refused here (n = 0), whereas axes_arg reads it as all axes.
    if (n != 1)
        throw ValueError(std::string(op) + ": expected exactly one dim, got " + std::to_string(n));
    // PySequence_GetItem returns a new reference, which `item` takes over and drops on every way
    // out.
    nb::object item = nb::steal(PySequence_GetItem(h.ptr(), 0));
    if (!item.is_valid()) throw nb::python_error();
    // The inner call passes nested = false, so one extra level is unwrapped and no more: [[2]]
    // gives 2, while [[[2]]] reaches int_arg with [2]. None counts as "all" only at the outermost
    // level; [None] goes to int_arg.
    if (nested && !index_value(item, v) && is_sequence(item)) return one_axis_arg(item, op, false);
    return int_arg(item, op, "dim");
}

}  // namespace

void bind_reductions(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    using nb::arg;

    // Axes arrive as a raw handle and are converted inside the lambda, so a bad value is reported
    // with the name of the function called. The functions below follow the same pattern.
    ad.def("max", [](const Tensor& t, nb::handle axes, bool keepdim) { return tv::max(t, axes_arg(axes, "max"), keepdim); },
           arg("t"), arg("axes").none() = nb::none(), arg("keepdim") = false,
           "Largest values over axes ([] or None: all); NaN propagates.");
    ad.def("min", [](const Tensor& t, nb::handle axes, bool keepdim) { return tv::min(t, axes_arg(axes, "min"), keepdim); },
           arg("t"), arg("axes").none() = nb::none(), arg("keepdim") = false,
           "Smallest values over axes ([] or None: all); NaN propagates.");
    ad.def(
        "var",
        [](const Tensor& t, nb::handle axes, bool unbiased, bool keepdim) {
            return tv::var(t, axes_arg(axes, "var"), unbiased, keepdim);
        },
        arg("t"), arg("axes").none() = nb::none(), arg("unbiased") = true, arg("keepdim") = false,
        "Variance over axes ([] or None: all); unbiased divides by N - 1.");
    ad.def(
        "std",
        [](const Tensor& t, nb::handle axes, bool unbiased, bool keepdim) {
            return tv::std_dev(t, axes_arg(axes, "std"), unbiased, keepdim);
        },
        arg("t"), arg("axes").none() = nb::none(), arg("unbiased") = true, arg("keepdim") = false,
        "Standard deviation over axes ([] or None: all); unbiased divides by N - 1.");
    ad.def(
        "l2_norm",
        [](const Tensor& t, nb::handle dim, bool keepdim) {
            // The overload for all elements takes no keepdim, so that flag matters only together
            // with a dim. A given dim goes through int_arg, without the list unwrapping that
            // argmax offers.
            if (dim.is_none()) return tv::l2_norm(t);
            return tv::l2_norm(t, int_arg(dim, "l2_norm", "dim"), keepdim);
        },
        arg("t"), arg("dim").none() = nb::none(), arg("keepdim") = false,
        "sqrt(sum |x|^2) of all elements, or along one axis.");
    ad.def(
        "softmax", [](const Tensor& t, nb::handle dim) { return tv::softmax(t, int_arg(dim, "softmax", "dim")); },
        arg("t"), arg("dim"), "exp(x) / sum(exp(x)) along dim, computed max-subtracted.");
    ad.def(
        "log_softmax",
        [](const Tensor& t, nb::handle dim) { return tv::log_softmax(t, int_arg(dim, "log_softmax", "dim")); },
        arg("t"), arg("dim"), "log(softmax(x)) along dim, computed max-subtracted.");

    cls.def(
        "argmax",
        [](const Tensor& t, nb::handle axes, bool keepdim) {
            // nested = false: 1 and [1] select the same axis, but [[1]] is not unwrapped.
            return tv::argmax(t, one_axis_arg(axes, "argmax", false), keepdim);
        },
        arg("axes").none() = nb::none(), arg("keepdim") = false,
        "int64 index of the first largest element: flat, or along one axis ([d] or d).");
    cls.def(
        "argmin",
        [](const Tensor& t, nb::handle axes, bool keepdim) {
            return tv::argmin(t, one_axis_arg(axes, "argmin", false), keepdim);
        },
        arg("axes").none() = nb::none(), arg("keepdim") = false,
        "int64 index of the first smallest element: flat, or along one axis ([d] or d).");
    cls.def(
        "median",
        [](const Tensor& t, nb::handle dims, bool keepdim) {
            // nested = true, so [[1]] is accepted here in addition to [1] and 1.
            return tv::median(t, one_axis_arg(dims, "median", true), keepdim);
        },
        arg("dims").none() = nb::none(), arg("keepdim") = false,
        "Lower median of all elements, or along one axis ([d], [[d]] or d).");
}

}  // namespace tv::py
