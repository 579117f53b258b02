// Python surface of max/min, var/std, l2_norm, softmax/log_softmax (functions
// of torvane_ad) and of the Tensor methods argmax, argmin and median.
#include "tensor/reduce/reduce_ext.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

// Each binding passes t.numel() and a callable to run_sized and returns its result. The callables
// capture the converted arguments by reference, so they must run before the binding returns. The
// functions in ad name their tensor with arg("t"); the methods in cls leave it out, because
// nanobind takes it as self.
void bind_reductions(nb::module_&, TensorClass& cls, nb::module_&, nb::module_& ad) {
    using nb::arg;

    ad.def(
        "max",
        [](const Tensor& t, const Axes<"axes">& axes, Flag keepdim) {
            return run_sized(t.numel(), [&] { return tv::max(t, axes, keepdim); });
        },
           arg("t"), arg("axes").none() = nb::none(), arg("keepdim") = false,
           "Largest values over axes ([] or None: all); NaN propagates.");
    ad.def(
        "min",
        [](const Tensor& t, const Axes<"axes">& axes, Flag keepdim) {
            return run_sized(t.numel(), [&] { return tv::min(t, axes, keepdim); });
        },
           arg("t"), arg("axes").none() = nb::none(), arg("keepdim") = false,
           "Smallest values over axes ([] or None: all); NaN propagates.");
    // unbiased sits before keepdim, so a third positional True sets unbiased here but keepdim in
    // max and min. For [1, 3] the squared deviations sum to 2: dividing by N - 1 gives 2, dividing
    // by N gives 1.
    ad.def(
        "var",
        [](const Tensor& t, const Axes<"axes">& axes, Flag unbiased, Flag keepdim) {
            return run_sized(t.numel(), [&] { return tv::var(t, axes, unbiased, keepdim); });
        },
        arg("t"), arg("axes").none() = nb::none(), arg("unbiased") = true, arg("keepdim") = false,
        "Variance over axes ([] or None: all); unbiased divides by N - 1.");
    ad.def(
        "std",
        [](const Tensor& t, const Axes<"axes">& axes, Flag unbiased, Flag keepdim) {
            return run_sized(t.numel(), [&] { return tv::std_dev(t, axes, unbiased, keepdim); });
        },
        arg("t"), arg("axes").none() = nb::none(), arg("unbiased") = true, arg("keepdim") = false,
        "Standard deviation over axes ([] or None: all); unbiased divides by N - 1.");
    ad.def(
        "l2_norm",
        [](const Tensor& t, nb::handle dim, Flag keepdim) {
            // None selects the overload over all elements, which receives neither an axis nor
            // keepdim. Testing for None rather than for zero keeps dim 0 usable as the first axis.
            if (dim.is_none()) return run_sized(t.numel(), [&] { return tv::l2_norm(t); });
            const int64_t d = int_arg(dim, "dim");
            return run_sized(t.numel(), [&] { return tv::l2_norm(t, d, keepdim); });
        },
        arg("t"), arg("dim").none() = nb::none(), arg("keepdim") = false,
        "sqrt(sum |x|^2) of all elements, or along one axis.");
    // Subtracting the maximum keeps the exponentials finite: for [1000, 1000], exp(1000)
    // overflows, while exp(0) / (exp(0) + exp(0)) gives 0.5 for both.
    ad.def(
        "softmax",
        [](const Tensor& t, Int<"dim"> dim) { return run_sized(t.numel(), [&] { return tv::softmax(t, dim); }); },
        arg("t"), arg("dim"), "exp(x) / sum(exp(x)) along dim, computed max-subtracted.");
    // For [0, -1000] the second softmax value underflows to 0, and its separate log would be -inf;
    // working in logs from the start gives -1000.
    ad.def(
        "log_softmax",
        [](const Tensor& t, Int<"dim"> dim) { return run_sized(t.numel(), [&] { return tv::log_softmax(t, dim); }); },
        arg("t"), arg("dim"), "log(softmax(x)) along dim, computed max-subtracted.");

    cls.def(
        "argmax",
        [](const Tensor& t, const Axis<"axes">& axis, Flag keepdim) {
            return run_sized(t.numel(), [&] { return tv::argmax(t, axis, keepdim); });
        },
        arg("axes").none() = nb::none(), arg("keepdim") = false,
        "int64 index of the first largest element: flat, or along one axis ([d] or d).");
    cls.def(
        "argmin",
        [](const Tensor& t, const Axis<"axes">& axis, Flag keepdim) {
            return run_sized(t.numel(), [&] { return tv::argmin(t, axis, keepdim); });
        },
        arg("axes").none() = nb::none(), arg("keepdim") = false,
        "int64 index of the first smallest element: flat, or along one axis ([d] or d).");
    // The keyword is dims here but axes in argmax and argmin. The lower median of [1, 2, 3, 4] is
    // 2, an element of the input, not 2.5.
    cls.def(
        "median",
        [](const Tensor& t, const Axis<"dims">& axis, Flag keepdim) {
            return run_sized(t.numel(), [&] { return tv::median(t, axis, keepdim); });
        },
        arg("dims").none() = nb::none(), arg("keepdim") = false,
        "Lower median of all elements, or along one axis ([d], [[d]] or d).");
}

}  // namespace tv::py
