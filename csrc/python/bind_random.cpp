// Random fills (class-call form Tensor.fill_rand_*_(t, ...)), samplers and
// the generator's seed.
#include "kernels/random.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

// Unlike the other bind functions this one uses core, for the seed functions; samplers and fills
// go on the Tensor class.
void bind_random(nb::module_&, TensorClass& cls, nb::module_& core) {
    using nb::arg;
    core.def(
        "set_random_seed", [](nb::handle seed) { set_random_seed(uint64_arg(seed, "seed")); }, arg("seed"),
        "Restarts the generator from `seed`.");
    core.def("get_random_seed", &get_random_seed, "The seed the generator was last started from.");

    cls.def_static(
        "randn",
        [](nb::handle shape, Real<"mean"> mean, Real<"std"> std, nb::handle device, nb::handle dtype) {
            // Python callers pass device before dtype, but the kernel takes dtype before device,
            // so the two change places here.
            return randn(shape_arg(shape), mean, std, dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("shape"), arg("mean") = 0.0, arg("std") = 1.0, arg("device") = nb::none(), arg("dtype") = nb::none(),
        "Normal(mean, std) samples; dtype None is float32.");
    cls.def_static(
        "randu",
        [](nb::handle shape, Real<"min"> lo, Real<"max"> hi, nb::handle device, nb::handle dtype) {
            // lo and hi are the keywords min and max in Python; device and dtype are swapped as in
            // randn.
            return randu(shape_arg(shape), lo, hi, dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("shape"), arg("min") = 0.0, arg("max") = 1.0, arg("device") = nb::none(), arg("dtype") = nb::none(),
        "Uniform samples in [min, max); dtype None is float32.");
    cls.def_static("binomial", &binomial, arg("counts"), arg("probs"),
                   "One Binomial(counts, probs) draw per element of probs (counts broadcast to its shape).");

    cls.def(
        "fill_rand_uniform_withbound_", [](const Tensor& t, Real<"min"> lo, Real<"max"> hi) { fill_uniform_(t, lo, hi); },
        arg("min"), arg("max"), "Uniform in [min, max).");
    // Shares fill_uniform_ with the bounded form: v = 3 fills from [0, 3).
    cls.def(
        "fill_rand_uniform_", [](const Tensor& t, Real<"v"> v) { fill_uniform_(t, 0.0, v); }, arg("v"),
        "Uniform in [0, 1) scaled by v.");
    // The range is symmetric in its bounds, but only the lower one can be drawn: v = 0.5 fills
    // from [-0.5, 0.5).
    cls.def(
        "fill_rand_signed_uniform_", [](const Tensor& t, Real<"v"> v) { fill_uniform_(t, -v, v); }, arg("v"),
        "Uniform in [-1, 1) scaled by v.");
    // fast_math is optional, while mean and std must be given, unlike in randn.
    cls.def(
        "fill_rand_normal_",
        [](const Tensor& t, Real<"mean"> mean, Real<"std"> std, Flag fast_math) { fill_normal_(t, mean, std, fast_math); },
        arg("mean"), arg("std"), arg("fast_math") = false,
            "Normal(mean, std); fast_math computes in single precision.");
    // v is the chance of a 0: with v = 0.3 about 70% of the elements become 1. v = 0 gives all
    // ones and v = 1 all zeros, because a draw can be 0 but never 1.
    cls.def(
        "fill_rand_binary_", [](const Tensor& t, Real<"v"> v) { fill_binary_(t, v); }, arg("v"),
        "1 where a uniform [0, 1) draw is >= v, else 0.");
}

}  // namespace tv::py
