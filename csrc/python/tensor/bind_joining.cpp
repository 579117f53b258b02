// Python surface of the joining, padding, sorting and scan kernels
// (tensor/joining.h): plain attributes of torvane_ad, plus the class method
// Tensor.argsort.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "tensor/joining.h"
#include "tensor/reduce/scan.h"
#include "tensor/sort.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

// The lambdas exist for the argument types: Int, Axes, IntList and Flag convert the Python values,
// and the text in their brackets repeats the Python argument name. Keep the two in step when
// renaming.
void bind_joining(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    using nb::arg;

    // Shapes [3, 1] and [1, 4] both come back as [3, 4]. The nanobind pair header included above
    // is what turns a std::pair into a tuple.
    ad.def("broadcast", &tv::broadcast, arg("a"), arg("b"),
           "Both tensors expanded to their common broadcast shape, as a 2-tuple.");
    // Negative axes count from the end, so the defaults merge everything. Shape [2, 3, 4] with
    // start 1 becomes [2, 12].
    ad.def(
        "flatten", [](const Tensor& t, Int<"start"> start, Int<"end"> end) { return tv::flatten(t, start, end); },
        arg("t"), arg("start") = 0, arg("end") = -1,
           "Merges axes start..end (inclusive).");
    // dims may be left out or given as None; Axes takes either form and passes it on to the
    // kernel.
    ad.def(
        "squeeze", [](const Tensor& t, const Axes<"dims">& dims) { return tv::squeeze(t, dims); },
        arg("t"), arg("dims").none() = nb::none(), "Removes the listed size-1 axes; [] removes all of them.");
    ad.def("unsqueeze", [](const Tensor& t, Int<"dim"> dim) { return tv::unsqueeze(t, dim); }, arg("t"), arg("dim"));
    ad.def(
        "swapaxis", [](const Tensor& t, Int<"dim1"> d1, Int<"dim2"> d2) { return tv::swapaxis(t, d1, d2); }, arg("t"),
        arg("dim1"), arg("dim2"));
    ad.def(
        "flip", [](const Tensor& t, const Axes<"dims">& dims) { return tv::flip(t, dims); }, arg("t"),
        arg("dims"));
    // Rolling [1, 2, 3, 4] by 1 gives [4, 1, 2, 3]. Leaving dims out is not the same as naming
    // every axis, because elements then cross row boundaries.
    ad.def(
        "roll",
        [](const Tensor& t, const IntList<"shifts">& shifts, const Axes<"dims">& dims) {
            return tv::roll(t, shifts, dims);
        },
        arg("t"), arg("shifts"), arg("dims").none() = nb::none(), "Rolls along axes; without axes the flattened tensor.");
    ad.def(
        "tile", [](const Tensor& t, const IntList<"reps">& reps) { return tv::tile(t, reps); },
        arg("t"), arg("reps"));
    // Taking a std::vector of tensors relies on the nanobind vector header. The sequence is
    // converted in full before the kernel runs, and an element that is not a Tensor makes the call
    // fail to match.
    ad.def(
        "cat", [](const std::vector<Tensor>& ts, Int<"dim"> dim) { return tv::cat(ts, dim); }, arg("tensors"),
        arg("dim") = 0);
    ad.def(
        "stack", [](const std::vector<Tensor>& ts, Int<"dim"> dim) { return tv::stack(ts, dim); }, arg("tensors"),
        arg("dim") = 0);
    // The first pair belongs to the last axis: pad (1, 2, 0, 1) turns shape [3, 4] into [4, 7],
    // adding 0 + 1 rows and 1 + 2 columns.
    ad.def(
        "constant_pad_nd",
        [](const Tensor& t, const IntList<"pad">& pad, const FillValue& value) {
            return tv::constant_pad_nd(t, pad, value);
        },
        arg("t"), arg("pad"), arg("value") = 0, "Pads with (before, after) pairs from the last axis forward.");
    ad.def("contiguous", &tv::make_contiguous, arg("t"));
    // The defaults pick the first two axes, so for a batch of matrices the caller must name the
    // last two.
    ad.def(
        "diagonal",
        [](const Tensor& t, Int<"offset"> offset, Int<"dim1"> d1, Int<"dim2"> d2) {
            return tv::diagonal(t, offset, d1, d2);
        },
        arg("t"), arg("offset") = 0, arg("dim1") = 0, arg("dim2") = 1);
    ad.def("triu", [](const Tensor& t, Int<"diagonal"> k) { return tv::triu(t, k); }, arg("t"), arg("diagonal") = 0);
    ad.def("tril", [](const Tensor& t, Int<"diagonal"> k) { return tv::tril(t, k); }, arg("t"), arg("diagonal") = 0);
    // none() on batch_first lets a caller pass None explicitly; the default alone would cover only
    // a missing argument.
    ad.def(
        "pad_sequence",
        [](const std::vector<Tensor>& seqs, Flag batch_first, const FillValue& padding_value) {
            return tv::pad_sequence(seqs, batch_first, padding_value);
        },
        arg("sequences"), arg("batch_first").none() = false, arg("padding_value") = 0.0);
    // Returns the values alone; argsort below gives the matching positions.
    ad.def(
        "sort",
        [](const Tensor& t, Int<"dim"> dim, Flag descending) {
            return run_sized(t.numel(), [&] { return tv::sort(t, dim, descending); });
        },
        arg("t"), arg("dim") = -1, arg("descending").none() = false, "Sorted values along dim.");
    // k has no default and must be given. For [3, 9, 5] and k = 2 the result is values [9, 5] with
    // indices [1, 2].
    ad.def(
        "topk",
        [](const Tensor& t, Int<"k"> k, Int<"dim"> dim, Flag largest, Flag sorted) {
            return run_sized(t.numel(), [&] { return tv::topk(t, k, dim, largest, sorted); });
        },
        arg("t"), arg("k"), arg("dim") = -1, arg("largest").none() = true, arg("sorted").none() = true,
        "(values, int64 indices) of the k largest (smallest) entries along dim.");
    // Runs along the last axis by default, so [1, 2, 3] gives [1, 3, 6]. It is called directly,
    // without run_sized.
    ad.def("cumsum", [](const Tensor& t, Int<"dim"> dim) { return tv::cumsum(t, dim); }, arg("t"), arg("dim") = -1);

    // Bound on the class, so it is called as t.argsort(), unlike the other functions here. [3, 1,
    // 2] gives [1, 2, 0], the positions to read from to get ascending order.
    cls.def(
        "argsort",
        [](const Tensor& t, Int<"dim"> dim, Flag descending, Flag stable) {
            return run_sized(t.numel(), [&] { return tv::argsort(t, dim, descending, stable); });
        },
        arg("dim") = -1, arg("descending").none() = false, arg("stable").none() = false,
        "int64 indices sorting the tensor along dim (equal elements keep their order).");
}

}  // namespace tv::py
