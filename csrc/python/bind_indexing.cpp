// Python surface of the indexing kernels (torvane_ad). The Python indexer calls
// these on every subscript of small tensors, so arguments are read straight
// from the Python objects: index texts parsed from string_views into the str
// objects, integer lists through the sequence protocol.
//
// Two argument orders are in use for three kernels, and both are accepted
// (the operand kinds tell them apart):
//   set_select_ndim(target, idx_list, src, advanced) | (target, src, idx_list, advanced)
//   gather(t, index, dim)                          | (t, dim, index)
//   scatter(input, indices, src, dim)              | (input, dim, indices, src)
#include <optional>
#include <string_view>
#include <vector>

#include "core/iterator.h"
#include "kernels/indexing.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

// Kernels on more elements than this run without the GIL.
constexpr int64_t kReleaseGil = 1 << 16;

// Drops the GIL for the rest of the enclosing scope when the work is large and does nothing
// otherwise. It must be built after the Python arguments have been read, since the conversion
// helpers below call the Python C API. Its destructor takes the GIL back on return and also while
// an exception unwinds, so nanobind converts results and translates errors with the lock held.
struct MaybeReleaseGil {
    std::optional<nb::gil_scoped_release> release;
    explicit MaybeReleaseGil(int64_t numel) {
        // A count equal to the limit still keeps the GIL: 65536 elements run with it, 65537
        // without.
        if (numel > kReleaseGil) release.emplace();
    }
};

// The no-argument Tensor() has no storage; kernels need a real tensor.
const Tensor& defined(const Tensor& t, const char* op, const char* what) {
    if (!t.defined()) throw ValueError(std::string(op) + ": " + what + " is an empty (undefined) tensor");
    // The same reference comes back, so a caller can wrap an argument right where it is used.
    return t;
}

// Gives a reference into the Python-owned object, not a copy, so it is valid only while the
// caller's argument lives. The type test comes before the cast so that the TypeError can name the
// operation and the operand.
const Tensor& tensor_arg(nb::handle h, const char* op, const char* what) {
    if (!nb::isinstance<Tensor>(h))
        throw TypeError(std::string(op) + ": " + what + " must be a core Tensor, got " +
                        nb::type_name(h.type()).c_str());
    return defined(nb::cast<const Tensor&>(h), op, what);
}

int64_t int_arg(nb::handle h, const char* op, const char* what) {
    // bool is a subclass of int, so PyNumber_Index would accept True and read it as 1.
    if (PyBool_Check(h.ptr()))
        throw TypeError(std::string(op) + ": " + what + " must be an integer, got bool");
    PyObject* idx = PyNumber_Index(h.ptr());  // ints, numpy integers, anything with __index__
    if (!idx) {
        // Floats end up here, as 2.0 has no __index__. The pending Python error is cleared because
        // the C++ exception below takes its place.
        PyErr_Clear();
        throw TypeError(std::string(op) + ": " + what + " must be an integer, got " + nb::type_name(h.type()).c_str());
    }
    int overflow = 0;
    // idx is a true int by now, so range is the only failure left: 2**63 sets overflow to 1
    // without raising a Python exception, and there is nothing to clear.
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow) throw IndexError(std::string(op) + ": " + what + " does not fit in 64 bits");
    return v;
}

// A list, tuple, numpy array or other sequence as a new reference to a fast sequence.
nb::object fast_sequence(nb::handle h, const char* op, const char* what) {
    // A str is itself a sequence, so without this test "12" would be split into "1" and "2", and
    // bytes would even yield integers.
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()))
        throw TypeError(std::string(op) + ": " + what + " must be a list or tuple, got str");
    // A list or tuple comes back as itself with one more reference; another iterable is first
    // collected into a new list. The message is empty because a failure is reported by the
    // TypeError below instead.
    PyObject* fast = PySequence_Fast(h.ptr(), "");
    if (!fast) {
        PyErr_Clear();
        throw TypeError(std::string(op) + ": " + what + " must be a list or tuple, got " +
                        nb::type_name(h.type()).c_str());
    }
    return nb::steal(fast);
}

// (2, 3) becomes {2, 3} and an empty sequence an empty Shape; a single bad entry fails the whole
// list through int_arg.
Shape int_list(nb::handle h, const char* op, const char* what) {
    const nb::object seq = fast_sequence(h, op, what);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // These are borrowed pointers into seq, which is why seq is a named local and not a temporary.
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    Shape out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[size_t(i)] = int_arg(items[i], op, what);
    return out;
}

// The parsed index list. Entries are read as string_views into the str
// objects (no copies) and parsed while the GIL is held.
std::vector<IndexEntry> index_list(nb::handle h, const char* op) {
    const nb::object seq = fast_sequence(h, op, "the index list");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<IndexEntry> entries;
    entries.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Entries must already be text: an int such as 3 is refused, not converted.
        if (!PyUnicode_Check(items[i]))
            throw TypeError(std::string(op) + ": index list entries must be str, got " +
                            nb::type_name(nb::handle(items[i]).type()).c_str());
        Py_ssize_t len = 0;
        // The UTF-8 buffer is cached inside the str and belongs to it, so p is not freed here. len
        // counts bytes, not characters.
        const char* p = PyUnicode_AsUTF8AndSize(items[i], &len);
        if (!p) {
            // A str can fail to encode, for example when it holds a lone surrogate such as U+D800.
            PyErr_Clear();
            throw ValueError(std::string(op) + ": index text is not valid UTF-8");
        }
        entries.push_back(parse_index_entry(std::string_view(p, size_t(len))));
    }
    return entries;
}

}  // namespace

// Everything is registered on ad; the other parameters are unused, and the signature matches
// bind_joining, bind_linalg and bind_ops. No binding here names its arguments with nb::arg, so
// they are positional-only from Python. The kernels that accept two orders depend on this, as they
// look at the operand type found at a given position.
void bind_indexing(nb::module_&, TensorClass&, nb::module_&, nb::module_& ad) {
    ad.def(
        "select_ndim",
        [](const Tensor& t, nb::handle idx, nb::handle /*advanced: the entries decide*/) {
            // Parsing reads Python objects, so it has to be finished before the next line may drop
            // the GIL.
            const std::vector<IndexEntry> entries = index_list(idx, "select_ndim");
            MaybeReleaseGil gil(t.numel());
            return select_ndim(defined(t, "select_ndim", "the tensor"), entries);
        },
        "Differentiable read t[idx] through an index list (see the core's index-string grammar). "
        "Without comma lists the result is a view.");

    ad.def(
        "set_select_ndim",
        [](nb::handle target, nb::handle a, nb::handle b, nb::handle /*advanced*/) {
            const char* op = "set_select_ndim";
            const Tensor& t = tensor_arg(target, op, "the target");
            // The second argument picks the order: a list there means the source is b, a Tensor
            // there is the source itself and b is the list. When neither is a Tensor, tensor_arg
            // reports b as a bad source.
            const bool src_first = nb::isinstance<Tensor>(a);
            const Tensor& src = tensor_arg(src_first ? a : b, op, "the source");
            const std::vector<IndexEntry> entries = index_list(src_first ? b : a, op);
            // The limit is compared with the whole target, not with the region written, whose size
            // is not computed here.
            MaybeReleaseGil gil(t.numel());
            set_select_ndim(t, entries, src);
        },
        "In-place write target[idx] = src (src broadcast to the region, cast to target's dtype); the gradient "
        "of the written region flows to src. Accepts (target, idx_list, src, advanced) and "
        "(target, src, idx_list, advanced).");

    ad.def(
        "select_1dim",
        [](const Tensor& t, nb::handle dim, nb::handle index) {
            // The result is just a view, so there is no large loop to release the GIL for. C++
            // leaves the evaluation order of these arguments open, so a call with several bad ones
            // may report any of them.
            return select_1dim(defined(t, "select_1dim", "the tensor"),
                               int_arg(dim, "select_1dim", "dim"), int_arg(index, "select_1dim", "index"));
        },
        "Differentiable view of position `index` of axis `dim`, the axis removed.");

    ad.def(
        "gather",
        [](const Tensor& t, nb::handle a, nb::handle b) {
            const char* op = "gather";
            // gather(t, index, 0) has its Tensor in a, gather(t, 0, index) has it in b; whichever
            // operand is left is read as dim.
            const bool index_first = nb::isinstance<Tensor>(a);
            const Tensor& index = tensor_arg(index_first ? a : b, op, "index");
            const int64_t dim = int_arg(index_first ? b : a, op, "dim");
            // The output has one element per index entry, so index measures the work, not t.
            MaybeReleaseGil gil(index.numel());
            return gather(defined(t, op, "the tensor"), dim, index);
        },
        "out[i][j][k] = t[index[i][j][k]][j][k] along dim (here 0); accepts (t, index, dim) and (t, dim, index).");

    ad.def(
        "scatter",
        [](const Tensor& input, nb::handle a, nb::handle b, nb::handle c) {
            const char* op = "scatter";
            // indices comes before src in both orders and only dim moves: (a, b, c) is (indices,
            // src, dim) when a is a Tensor and (dim, indices, src) when it is not.
            const bool index_first = nb::isinstance<Tensor>(a);
            const Tensor& index = tensor_arg(index_first ? a : b, op, "indices");
            const Tensor& src = tensor_arg(index_first ? b : c, op, "src");
            const int64_t dim = int_arg(index_first ? c : a, op, "dim");
            // The result is a new tensor as large as input, so input measures the work even when a
            // single element is scattered.
            MaybeReleaseGil gil(input.numel());
            return scatter(defined(input, op, "the input"), dim, index, src);
        },
        "New tensor: input with src[i][j][k] written at [indices[i][j][k]][j][k] along dim (here 0); accepts "
        "(input, indices, src, dim) and (input, dim, indices, src).");

    // With strides (12, 4) and a c_indice column of (2, 1), the block starts at offset 2*12 + 1*4
    // = 28.
    ad.def(
        "adv_indexing_helper",
        [](const Tensor& data, nb::handle n, nb::handle m, nb::handle k, nb::handle mshape, nb::handle strides,
           const Tensor& c_indice, nb::handle oshape) {
            const char* op = "adv_indexing_helper";
            const Tensor& d = defined(data, op, "data");
            const Tensor& c = defined(c_indice, op, "c_indice");
            const int64_t n_ = int_arg(n, op, "n"), m_ = int_arg(m, op, "m"), k_ = int_arg(k, op, "k");
            const Shape ms = int_list(mshape, op, "mshape"), st = int_list(strides, op, "strides"),
                        os = int_list(oshape, op, "oshape");
            // The plan moves n blocks of k elements: n = 1000 and k = 100 make 100000, which is
            // above the limit, so the GIL is dropped.
            MaybeReleaseGil gil(n_ * k_);
            return adv_indexing_helper(d, n_, m_, k_, ms, st, c, os);
        },
        "Gather of the advanced-indexing plan: block j (k elements) of the result, shaped oshape, is the block "
        "of data at offset sum_i c_indice[i, j] * strides[i].");

    // Takes the same plan as adv_indexing_helper, with value in the place of oshape. data itself
    // is changed, so Python gets None back.
    ad.def(
        "set_adv_indexing_helper",
        [](const Tensor& data, nb::handle n, nb::handle m, nb::handle k, nb::handle mshape, nb::handle strides,
           const Tensor& c_indice, const Tensor& value) {
            const char* op = "set_adv_indexing_helper";
            const Tensor& d = defined(data, op, "data");
            const Tensor& c = defined(c_indice, op, "c_indice");
            const Tensor& v = defined(value, op, "value");
            const int64_t n_ = int_arg(n, op, "n"), m_ = int_arg(m, op, "m"), k_ = int_arg(k, op, "k");
            const Shape ms = int_list(mshape, op, "mshape"), st = int_list(strides, op, "strides");
            MaybeReleaseGil gil(n_ * k_);
            set_adv_indexing_helper(d, n_, m_, k_, ms, st, c, v);
        },
        "In-place write of value's block j at the advanced-indexing plan's offsets (repeated positions: the last "
        "write wins).");

    ad.def(
        "bool_mask_select",
        [](const Tensor& data, const Tensor& mask) {
            const char* op = "bool_mask_select";
            const Tensor& d = defined(data, op, "data");
            // data measures the work, not the result: the mask has to be looked at in full however
            // few entries are true, and the number selected is not known yet.
            MaybeReleaseGil gil(d.numel());
            return bool_mask_select(d, defined(mask, op, "mask"));
        },
        "1-D tensor of data's elements where mask (data's shape) is true, in row-major order.");

    // For the mask (true, false, true), value holds either two elements, used in order, or one
    // that is written to both places.
    ad.def(
        "set_bool_mask_select",
        [](const Tensor& data, const Tensor& mask, const Tensor& value) {
            const char* op = "set_bool_mask_select";
            const Tensor& d = defined(data, op, "data");
            MaybeReleaseGil gil(d.numel());
            set_bool_mask_select(d, defined(mask, op, "mask"), defined(value, op, "value"));
        },
        "In-place write of value's elements (one per true mask entry, or one for all) where mask is true.");
}

}  // namespace tv::py
