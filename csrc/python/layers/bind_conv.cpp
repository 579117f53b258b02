// Python surface of the layer kernels on torvane_ad: linear, conv1d/2d,
// conv_transpose2d, pools, adaptive_avg_pool2d, interpolate, embedding,
// pixel_regroup/pixel_unshuffle. Arguments are positional; sizes accept an
// int, a list, a tuple or a numpy integer array.
#include <nanobind/stl/string.h>

#include "layers/conv.h"
#include "layers/pool.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

using namespace nb::literals;

namespace {

// Callers ask this before any sequence test, because str and bytes pass PySequence_Check too and
// would otherwise be walked item by item.
bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }

// Sizes per spatial axis: an int, or a sequence of ints (None: empty).
std::vector<int64_t> sizes_arg(nb::handle h, const char* what) {
    // None turns into an empty vector instead of an error. Pooling depends on this: a stride of
    // None and a stride of [] reach the kernel as the same empty list, which means "use the kernel
    // size".
    if (h.is_none()) return {};
    return int_list_arg(h, what);
}

// "valid" / "same" / "none", an int for every axis, a sequence of amounts,
// or a one-element list holding any of these.
Padding padding_arg(nb::handle h, const char* op) {
    // Text has to be handled before the unwrapping below. Item 0 of a one-character str is that
    // same str again, so the recursion would not end.
    if (is_text(h)) {
        if (PyBytes_Check(h.ptr())) return padding_from_text(nb::cast<std::string>(nb::str(h)), op);
        return padding_from_text(nb::cast<std::string>(h), op);
    }
    // Unwraps one level and starts over: ["same"] becomes "same", [3] becomes 3, [[1, 2]] becomes
    // [1, 2]. Objects with __index__ are left out, and that includes numpy arrays, so an array of
    // one element goes straight to sizes_arg.
    if (!PyIndex_Check(h.ptr()) && PySequence_Check(h.ptr()) && PySequence_Size(h.ptr()) == 1) {
        // PySequence_GetItem returns a new reference, so steal takes ownership without a second
        // increment. Null means a Python exception is already set, and python_error carries it on.
        nb::object item = nb::steal(PySequence_GetItem(h.ptr(), 0));
        if (!item.is_valid()) throw nb::python_error();
        return padding_arg(item, op);
    }
    // None fails both checks and raises here. Without this test sizes_arg would quietly turn it
    // into an empty list of amounts.
    if (!PyIndex_Check(h.ptr()) && !PySequence_Check(h.ptr()))
        throw TypeError(std::string(op) + ": padding must be \"valid\", \"same\", an int or a sequence of ints");
    return Padding{Padding::Amounts, sizes_arg(h, "padding")};
}

// Scale factors: a number or a sequence of numbers.
std::vector<double> factors_arg(nb::handle h) {
    std::vector<double> out;
    // Text goes to the scalar branch as a whole, so real_arg judges the full string and not its
    // characters. A scalar 2 gives {2.0}, (2, 1.5) gives {2.0, 1.5}, and an empty sequence gives
    // an empty vector.
    if (!is_text(h) && PySequence_Check(h.ptr())) {
        for (nb::handle item : nb::iter(h)) out.push_back(real_arg(item, "scale_factors"));
    } else {
        out.push_back(real_arg(h, "scale_factors"));
    }
    return out;
}

// Pixel-shuffle factor: an int, or a sequence of one or two ints (rows, columns).
std::pair<int64_t, int64_t> shuffle_factors(nb::handle h, const char* op) {
    const std::vector<int64_t> f = sizes_arg(h, op);
    // This check must come before f[0] and f.back(), which are undefined on an empty vector; None
    // also arrives here as empty. With one entry both expressions read the same element, so 3
    // gives (3, 3), while [2, 3] gives (2, 3).
    if (f.size() != 1 && f.size() != 2) throw ValueError(std::string(op) + ": expected 1 or 2 factors");
    return {f[0], f.back()};
}

// Work of a layer kernel, for the GIL policy.
int64_t work(const Tensor& x, const Tensor& w) { return x.numel() + w.numel(); }

}  // namespace

namespace {

// The gradient object of a tensor-parallel linear layer: its output width,
// whether a bias takes part, and the layer's name.
struct LinearGrad {
    // The three fields are read-only attributes for Python. _backward takes its object unnamed and
    // works from its arguments alone.
    int64_t size;
    bool use_bias;
    std::string name;
};

}  // namespace

// The first two parameters are unnamed because nothing is attached to them: the gradient class
// goes on core, the kernels on ad. Python handles are converted to C++ values before run_sized is
// entered, and its callables use only those values. Keep it so, since run_sized applies the GIL
// policy.
void bind_conv(nb::module_&, TensorClass&, nb::module_& core, nb::module_& ad) {
    // _backward accepts a bias, or None, but ignores it: the bias gradient is a sum over g and
    // needs no bias values. With weight [4, 3], data [5, 3] and g [5, 4], dim 0 gives [5, 3], dim
    // 1 gives [4, 3] and dim 2 gives 4 sums.
    nb::class_<LinearGrad>(core, "_Linear", "_Linear(size, use_bias, name): gradients of a linear layer's block.")
        .def("__init__",
             [](LinearGrad* self, Int<"size"> size, Flag use_bias, const std::string& name) {
                 // nanobind hands __init__ raw storage, so the object is built in place. Plain
                 // assignment would write to a std::string that does not exist yet.
                 new (self) LinearGrad{size, use_bias, name};
             },
             "size"_a, "use_bias"_a, "name"_a)
        .def_ro("size", &LinearGrad::size)
        .def_ro("use_bias", &LinearGrad::use_bias)
        .def_ro("name", &LinearGrad::name)
        .def(
            "_backward",
            [](const LinearGrad&, const Tensor& weight, nb::handle, const Tensor& data, const Tensor& g,
               Int<"dim"> dim) { return run_sized(work(g, weight), [&] { return linear_backward(weight, data, g, dim); }); },
            "weight"_a, "bias"_a.none(), "data"_a, "g"_a, "dim"_a,
            "_backward(weight, bias, data, g, dim): 0 the input gradient g @ weight, 1 the weight gradient "
            "g^T @ data, 2 the bias gradient (column sums of g); a new tensor.");

    // The work estimate leaves out the bias: input [32, 128] and weight [64, 128] count 4096 +
    // 8192 = 12288.
    ad.def(
        "linear",
        [](const Tensor& x, const Tensor& w, const Tensor& b) { return run_sized(work(x, w), [&] { return linear(x, w, b); }); },
        "input"_a, "weight"_a, "bias"_a,
           "input @ weight^T + bias; weight [out, in]; an empty bias means none.");

    ad.def(
        "conv2d",
        [](const Tensor& x, const Tensor& w, const Tensor& b, Int<"out_channels"> oc, nb::handle kernel_size,
           nb::handle stride, nb::handle padding, Int<"groups"> g, nb::handle dilation) {
            const auto k = sizes_arg(kernel_size, "kernel_size"), s = sizes_arg(stride, "stride"),
                       d = sizes_arg(dilation, "dilation");
            // For "same" with input 8, kernel 3 and stride 2, the output is ceil(8/2) = 4. That
            // needs (4 - 1) * 2 + 3 - 8 = 1 padded cell, which goes on the high side.
            const Padding p = padding_arg(padding, "conv2d");
            return run_sized(work(x, w), [&] { return conv2d(x, w, b, oc, k, s, p, g, d); });
        },
        "input"_a, "weight"_a, "bias"_a, "out_channels"_a, "kernel_size"_a, "stride"_a, "padding"_a, "groups"_a,
        "dilation"_a,
        "2-D convolution of (N, C_in, H, W) with weight (C_out, C_in/groups, kh, kw). padding: amounts, "
        "\"valid\" or \"same\" (out = ceil(in/stride), odd padding on the high side).");

    ad.def(
        "conv1d",
        [](const Tensor& x, const Tensor& w, const Tensor& b, Int<"out_channels"> oc, nb::handle kernel_size,
           nb::handle stride, nb::handle padding, Int<"groups"> g, nb::handle dilation) {
            const auto k = sizes_arg(kernel_size, "kernel_size"), s = sizes_arg(stride, "stride"),
                       d = sizes_arg(dilation, "dilation");
            const Padding p = padding_arg(padding, "conv1d");
            return run_sized(work(x, w), [&] { return conv1d(x, w, b, oc, k, s, p, g, d); });
        },
        "input"_a, "weight"_a, "bias"_a, "out_channels"_a, "kernel_size"_a, "stride"_a, "padding"_a, "groups"_a,
        "dilation"_a, "1-D convolution of (N, C_in, L) with weight (C_out, C_in/groups, k).");

    // The weight's first axis is C_in here, the reverse of conv2d. out_padding settles the output
    // size: with kernel 3, stride 2 and padding 1, convolutions of lengths 7 and 8 both give 4, so
    // going back from 4 gives 7, or 8 with out_padding 1.
    ad.def(
        "conv_transpose2d",
        [](const Tensor& x, const Tensor& w, const Tensor& b, Int<"out_channels"> oc, nb::handle kernel_size,
           nb::handle stride, nb::handle padding, Int<"groups"> g, nb::handle dilation, nb::handle out_padding) {
            const auto k = sizes_arg(kernel_size, "kernel_size"), s = sizes_arg(stride, "stride"),
                       d = sizes_arg(dilation, "dilation"), op = sizes_arg(out_padding, "out_padding");
            const Padding p = padding_arg(padding, "conv_transpose2d");
            return run_sized(work(x, w), [&] { return conv_transpose2d(x, w, b, oc, k, s, p, g, d, op); });
        },
        "input"_a, "weight"_a, "bias"_a, "out_channels"_a, "kernel_size"_a, "stride"_a, "padding"_a, "groups"_a,
        "dilation"_a, "out_padding"_a,
        "Transposed 2-D convolution of (N, C_in, H, W) with weight (C_in, C_out/groups, kh, kw); out_padding is "
        "added on the high side.");

    struct PoolDef {
        const char* name;
        int n;
        bool is_max;
    };
    // pd is captured by value because the registered function outlives the loop variable. Its name
    // pointer stays valid, as it refers to a string literal.
    for (const PoolDef pd : {PoolDef{"max_pool1d", 1, true}, PoolDef{"max_pool2d", 2, true},
                             PoolDef{"avg_pool1d", 1, false}, PoolDef{"avg_pool2d", 2, false}}) {
        ad.def(
            pd.name,
            [pd](const Tensor& x, nb::handle kernel, nb::handle stride, nb::handle padding) {
                const auto k = sizes_arg(kernel, "kernel"), s = sizes_arg(stride, "stride");
                const Padding p = padding_arg(padding, pd.name);
                return run_sized(x.numel(),
                                 [&] { return pd.is_max ? max_pool(x, pd.n, k, s, p) : avg_pool(x, pd.n, k, s, p); });
            },
            "x"_a, "kernel"_a, "stride"_a.none(), "padding"_a,
            "Pooling over the last axis (1d) or two axes (2d). kernel/stride: an int or one entry per axis (one "
            "entry for all); stride None or [] means the kernel; padding amounts, \"valid\", \"same\". Average "
            "pooling counts padded cells (count_include_pad=True).");
    }

    ad.def(
        "adaptive_avg_pool2d",
        [](const Tensor& x, nb::handle size) {
            const auto s = sizes_arg(size, "size");
            return run_sized(x.numel(), [&] { return adaptive_avg_pool2d(x, s); });
        },
        "x"_a, "size"_a, "Average pooling to exactly size (an int or [h, w]) on the last two axes.");

    ad.def(
        "interpolate",
        [](const Tensor& x, nb::handle scale_factors, const std::string& mode, nb::handle align_corners) {
            // An unset optional keeps "not given" apart from an explicit False, and interpolate
            // receives that difference.
            std::optional<bool> align;
            if (!align_corners.is_none()) align = truth(align_corners);
            const auto f = factors_arg(scale_factors);
            return run_sized(x.numel(), [&] { return interpolate(x, f, mode, align); });
        },
        "x"_a, "scale_factors"_a, "mode"_a, "align_corners"_a.none(),
        "Resizes the last two axes of a 4-D tensor by scale factors: \"nearest\", \"bilinear\" or \"bicubic\".");

    ad.def(
        "embedding",
        [](const Tensor& indices, const Tensor& weight, Int<"num_embeddings"> num, Int<"embedding_dim"> dim) {
            // Called directly, without run_sized, so the GIL policy does not apply to this lookup.
            return embedding(indices, weight, num, dim);
        },
        "indices"_a, "weight"_a, "num_embeddings"_a, "embedding_dim"_a,
        "Rows of weight [num_embeddings, embedding_dim] at integer indices.");

    ad.def(
        "pixel_regroup",
        [](const Tensor& x, nb::handle factors) {
            // Rows come first, then columns: factors [2, 3] turn (1, 12, 4, 4) into (1, 2, 8, 12),
            // since 12 / (2 * 3) = 2.
            const auto [rh, rw] = shuffle_factors(factors, "pixel_regroup");
            return pixel_regroup(x, rh, rw);
        },
        "x"_a, "upscale_factors"_a, "Pixel shuffle: (*, C*r*r, H, W) -> (*, C, H*r, W*r).");

    ad.def(
        "pixel_unshuffle",
        [](const Tensor& x, nb::handle factors) {
            // Uses the same factor order as pixel_regroup, so equal factors undo it: [2, 3] turns
            // (1, 2, 8, 12) back into (1, 12, 4, 4).
            const auto [rh, rw] = shuffle_factors(factors, "pixel_unshuffle");
            return pixel_unshuffle(x, rh, rw);
        },
        "x"_a, "downscale_factors"_a, "Inverse of pixel_regroup: (*, C, H*r, W*r) -> (*, C*r*r, H, W).");
}

}  // namespace tv::py
