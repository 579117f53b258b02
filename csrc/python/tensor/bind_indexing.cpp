// Python surface of the indexing kernels (torvane_ad). The Python indexer calls
// these on every subscript of small tensors, so arguments are read straight
// from the Python objects: index texts parsed from string_views into the str
// objects. Index lists come before the source, tensors before the axis:
//   set_select_ndim(target, idx_list, src, advanced)
//   gather(t, index, dim)
//   scatter(input, indices, src, dim)
#include <optional>
#include <string_view>
#include <vector>

#include "core/iterator.h"
#include "tensor/indexing.h"
#include "python/args.h"
#include "python/bindings.h"

#include "core/checked_size.h"

namespace tv::py {

namespace {

// The no-argument Tensor() has no storage; kernels need a real tensor.
const Tensor& defined(const Tensor& t, const char* op, const char* what) {
    // Passes the same reference back, so the check can wrap an argument in place without a copy.
    // The op and what texts make up the message the Python caller sees.
    if (!t.defined()) throw ValueError(std::string(op) + ": " + what + " is an empty (undefined) tensor");
    return t;
}

// For arguments taken as raw handles, so that a wrong type gives a message naming the operation
// and the argument instead of nanobind's general signature mismatch. The reference points into the
// Python object and is valid only while that object lives; here the caller's arguments keep it
// alive.
const Tensor& tensor_arg(nb::handle h, const char* op, const char* what) {
    // The type is checked before the cast, which would otherwise throw nanobind's own cast error.
    if (!nb::isinstance<Tensor>(h))
        throw TypeError(std::string(op) + ": " + what + " must be a core Tensor, got " + py_type_name(h));
    return defined(nb::cast<const Tensor&>(h), op, what);
}

// A list, tuple, numpy array or other sequence as a new reference to a fast sequence.
nb::object fast_sequence(nb::handle h, const char* op, const char* what) {
    // Strings are sequences too, so without this test "0:2" would be split into the entries "0",
    // ":" and "2".
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()))
        throw TypeError(std::string(op) + ": " + what + " must be a list or tuple, got str");
    // A list or tuple comes back as itself with a new reference; another iterable is first copied
    // into a new list.
    PyObject* fast = PySequence_Fast(h.ptr(), "");
    if (!fast) {
        // The pending Python error is dropped so that the TypeError thrown below is the one
        // reported.
        PyErr_Clear();
        throw TypeError(std::string(op) + ": " + what + " must be a list or tuple, got " +
                        nb::type_name(h.type()).c_str());
    }
    // PySequence_Fast already returned an owned reference, so it is taken over without another
    // increment.
    return nb::steal(fast);
}

// The parsed index list. Entries are read as string_views into the str
// objects (no copies) and parsed while the GIL is held.
std::vector<IndexEntry> index_list(nb::handle h, const char* op) {
    // seq must stay alive through the loop: items points into its storage and the entries there
    // are borrowed references.
    const nb::object seq = fast_sequence(h, op, "the index list");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<IndexEntry> entries;
    entries.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(items[i]))
            throw TypeError(std::string(op) + ": index list entries must be str, got " +
                            nb::type_name(nb::handle(items[i]).type()).c_str());
        Py_ssize_t len = 0;
        // The UTF-8 bytes are cached inside the str object and belong to it, so they must not be
        // freed here. The call fails for text with no UTF-8 form, such as a lone surrogate.
        const char* p = PyUnicode_AsUTF8AndSize(items[i], &len);
        if (!p) {
            PyErr_Clear();
            throw ValueError(std::string(op) + ": index text is not valid UTF-8");
        }
        // The length is passed along, so the view does not depend on a terminating zero.
        entries.push_back(parse_index_entry(std::string_view(p, size_t(len))));
    }
    return entries;
}

}  // namespace

void bind_indexing(nb::module_&, TensorClass&, nb::module_&, nb::module_& ad) {
    ad.def(
        "select_ndim",
        [](const Tensor& t, nb::handle idx, nb::handle /*advanced: the entries decide*/) {
            // The list is parsed before run_sized because it reads Python objects. A malformed
            // list is therefore reported even when the tensor is undefined as well.
            const std::vector<IndexEntry> entries = index_list(idx, "select_ndim");
            const Tensor& d = defined(t, "select_ndim", "the tensor");
            return run_sized(d.numel(), [&] { return select_ndim(d, entries); });
        },
        "Differentiable read t[idx] through an index list (see the core's index-string grammar). "
        "Without comma lists the result is a view.");

    // All three arguments are checked and parsed before the kernel starts, so one refused here
    // leaves the target untouched.
    ad.def(
        "set_select_ndim",
        [](nb::handle target, nb::handle idx, nb::handle source, nb::handle /*advanced*/) {
            const char* op = "set_select_ndim";
            const Tensor& t = tensor_arg(target, op, "the target");
            const std::vector<IndexEntry> entries = index_list(idx, op);
            const Tensor& src = tensor_arg(source, op, "the source");
            // The work is measured by the whole target, even when the index picks a small region.
            run_sized(t.numel(), [&] { set_select_ndim(t, entries, src); });
        },
        nb::arg("target"), nb::arg("idx_list"), nb::arg("src"), nb::arg("advanced"),
        "In-place write target[idx] = src (src broadcast to the region, cast to target's dtype); the gradient "
        "of the written region flows to src.");

    // Calls the kernel directly, without run_sized, since making a view copies no elements. Shape
    // [4, 5] with dim 0 and index 2 gives a view of shape [5].
    ad.def(
        "select_1dim",
        [](const Tensor& t, Int<"dim"> dim, Int<"index"> index) {
            return select_1dim(defined(t, "select_1dim", "the tensor"), dim, index);
        },
        "Differentiable view of position `index` of axis `dim`, the axis removed.");

    // Python passes index before dim, while the kernel takes dim first. With t = [[1, 2], [3, 4]],
    // index = [[1, 0]] and dim 0, the result is [[3, 2]].
    ad.def(
        "gather",
        [](const Tensor& t, nb::handle index_h, Int<"dim"> dim) {
            const char* op = "gather";
            const Tensor& index = tensor_arg(index_h, op, "index");
            // Sized by index rather than t, because one element is read per index entry.
            return run_sized(index.numel(), [&] { return gather(defined(t, op, "the tensor"), dim, index); });
        },
        nb::arg("t"), nb::arg("index"), nb::arg("dim"),
        "out[i][j][k] = t[index[i][j][k]][j][k] along dim (here 0).");

    // Writing src [[5, 6]] at indices [[1, 0]] along dim 0 into a 2x2 input of zeros gives [[0,
    // 6], [5, 0]]. The input itself is not changed.
    ad.def(
        "scatter",
        [](const Tensor& input, nb::handle index_h, nb::handle src_h, Int<"dim"> dim) {
            const char* op = "scatter";
            const Tensor& index = tensor_arg(index_h, op, "indices");
            const Tensor& src = tensor_arg(src_h, op, "src");
            // Sized by input, since the new tensor holds all of its elements however few src
            // writes.
            return run_sized(input.numel(), [&] { return scatter(defined(input, op, "the input"), dim, index, src); });
        },
        nb::arg("input"), nb::arg("indices"), nb::arg("src"), nb::arg("dim"),
        "New tensor: input with src[i][j][k] written at [indices[i][j][k]][j][k] along dim (here 0).");

    // With strides [4, 1] and a c_indice column of [2, 3], the block is read at offset 2 * 4 + 3 *
    // 1 = 11.
    ad.def(
        "adv_indexing_helper",
        [](const Tensor& data, Int<"n"> n, Int<"m"> m, Int<"k"> k, const IntList<"mshape">& ms,
           const IntList<"strides">& st, const Tensor& c_indice, const IntList<"oshape">& os) {
            const char* op = "adv_indexing_helper";
            const Tensor& d = defined(data, op, "data");
            const Tensor& c = defined(c_indice, op, "c_indice");
            // The work is the n * k elements gathered; the kernel refuses a product that overflows.
            return run_sized(saturating_mul(n, k), [&] { return adv_indexing_helper(d, n, m, k, ms, st, c, os); });
        },
        "Gather of the advanced-indexing plan: block j (k elements) of the result, shaped oshape, is the block "
        "of data at offset sum_i c_indice[i, j] * strides[i].");

    ad.def(
        "set_adv_indexing_helper",
        [](const Tensor& data, Int<"n"> n, Int<"m"> m, Int<"k"> k, const IntList<"mshape">& ms,
           const IntList<"strides">& st, const Tensor& c_indice, const Tensor& value) {
            const char* op = "set_adv_indexing_helper";
            const Tensor& d = defined(data, op, "data");
            const Tensor& c = defined(c_indice, op, "c_indice");
            // value is checked along with the others before data is written to.
            const Tensor& v = defined(value, op, "value");
            // The product saturates instead of wrapping, so huge n and k cannot look like a small
            // job to run_sized.
            run_sized(saturating_mul(n, k), [&] { set_adv_indexing_helper(d, n, m, k, ms, st, c, v); });
        },
        "In-place write of value's block j at the advanced-indexing plan's offsets (repeated positions: the last "
        "write wins).");

    // data [1, 2, 3] with mask [true, false, true] gives [1, 3]. The result's length depends on
    // the mask's values, so the work is measured by data.
    ad.def(
        "bool_mask_select",
        [](const Tensor& data, const Tensor& mask) {
            const char* op = "bool_mask_select";
            const Tensor& d = defined(data, op, "data");
            const Tensor& m = defined(mask, op, "mask");
            return run_sized(d.numel(), [&] { return bool_mask_select(d, m); });
        },
        "1-D tensor of data's elements where mask (data's shape) is true, in row-major order.");

    // With data [1, 2, 3] and mask [true, false, true], value [7, 8] leaves [7, 2, 8], and the
    // single value [9] leaves [9, 2, 9].
    ad.def(
        "set_bool_mask_select",
        [](const Tensor& data, const Tensor& mask, const Tensor& value) {
            const char* op = "set_bool_mask_select";
            const Tensor& d = defined(data, op, "data");
            const Tensor& m = defined(mask, op, "mask");
            const Tensor& v = defined(value, op, "value");
            run_sized(d.numel(), [&] { set_bool_mask_select(d, m, v); });
        },
        "In-place write of value's elements (one per true mask entry, or one for all) where mask is true.");
}

}  // namespace tv::py
