// Random fills (class-call form Tensor.fill_rand_*_(t, ...)), samplers and
// the generator's seed.
#include <cmath>
#include <string>

#include "random/random.h"
#include "random/sampling.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

// A top_k scalar: an integer, or a float holding one.
int64_t top_k_arg(nb::handle h) {
    // Python integers are tried first and returned as they are, so a large k never passes through
    // a double, which holds whole numbers exactly only up to 2^53.
    int64_t k;
    if (int_value(h, "top_k", k)) return k;
    const double v = real_arg(h, "top_k");
    // The first test refuses fractions and also NaN, since NaN compares unequal to its own floor.
    // Infinity equals its floor, so the magnitude test has to catch it. Thus 50.0 becomes 50,
    // while 2.5, NaN and inf raise ValueError.
    if (v != std::floor(v) || !(std::abs(v) < 0x1p62))
        throw ValueError("top_k must be an integer, got " + std::to_string(v));
    // The cast needs the bound checked above: converting a double outside the int64 range is
    // undefined behaviour in C++.
    return int64_t(v);
}

// Makes Python objects, so it must run with the GIL held. The samplers call it on what run_sized
// returns, outside the lambda given to run_sized.
nb::tuple pair_result(std::pair<Tensor, Tensor> r) { return nb::make_tuple(r.first, r.second); }

// The samplers share one shape: read the Python arguments, run the kernel through run_sized with
// probs.numel() as the measure of work, then turn the pair into a tuple. The lambdas capture by
// reference, which is sound because run_sized hands back the result before the binding returns.
void bind_samplers(nb::module_& core) {
    core.def(
        "top_k_top_p_sampling_from_probs",
        [](const Tensor& probs, const Tensor& top_k_arr, nb::handle top_k, const Tensor& top_p_arr,
           Real<"top_p"> top_p, Flag deterministic) {
            // Converted before run_sized, since reading a Python object needs the GIL and a bad
            // top_k should raise before sampling starts.
            const int64_t k = top_k_arg(top_k);
            return pair_result(run_sized(probs.numel(), [&] {
                return top_k_top_p_sampling_from_probs(probs, top_k_arr, k, top_p_arr, top_p, deterministic);
            }));
        },
        "top_k_top_p_sampling_from_probs(probs, top_k_arr, top_k, top_p_arr, top_p, deterministic) -> (tokens, "
        "valid): one token per row among those passing top-k and top-p; a threshold tensor with elements holds "
        "one value per row, else the scalar applies.");
    core.def(
        "top_k_sampling_from_probs",
        [](const Tensor& probs, const Tensor& top_k_arr, nb::handle top_k, Flag deterministic) {
            // As above, the handle is turned into a plain integer first, and the lambda then
            // touches no Python object.
            const int64_t k = top_k_arg(top_k);
            return pair_result(run_sized(probs.numel(), [&] {
                return top_k_sampling_from_probs(probs, top_k_arr, k, deterministic);
            }));
        },
        "top_k_sampling_from_probs(probs, top_k_arr, top_k, deterministic) -> (tokens, valid).");
    core.def(
        "top_p_sampling_from_probs",
        [](const Tensor& probs, const Tensor& top_p_arr, Real<"top_p"> top_p, Flag deterministic) {
            // top_p has already been converted by its parameter type, so nothing is left to read
            // from Python here.
            return pair_result(run_sized(probs.numel(), [&] {
                return top_p_sampling_from_probs(probs, top_p_arr, top_p, deterministic);
            }));
        },
        "top_p_sampling_from_probs(probs, top_p_arr, top_p, deterministic) -> (tokens, valid).");
    // The cut-off moves with the row: with min_p 0.2, a row whose largest probability is 0.5 keeps
    // tokens from 0.1 upward.
    core.def(
        "min_p_sampling_from_probs",
        [](const Tensor& probs, const Tensor& min_p_arr, Real<"min_p"> min_p, Flag deterministic) {
            return pair_result(run_sized(probs.numel(), [&] {
                return min_p_sampling_from_probs(probs, min_p_arr, min_p, deterministic);
            }));
        },
        "min_p_sampling_from_probs(probs, min_p_arr, min_p, deterministic) -> (tokens, valid): among the tokens "
        "whose probability is at least min_p times the row's largest.");
}

}  // namespace

void bind_random(nb::module_&, TensorClass& cls, nb::module_& core) {
    using nb::arg;
    // The seed arrives as a raw handle and uint64_arg converts it, with the name given for its
    // messages.
    core.def(
        "set_random_seed", [](nb::handle seed) { set_random_seed(uint64_arg(seed, "seed")); }, arg("seed"),
        "Restarts the generator from `seed`.");
    core.def("get_random_seed", &get_random_seed, "The seed the generator was last started from.");

    cls.def_static(
        "randn",
        [](nb::handle shape, Real<"mean"> mean, Real<"std"> std, nb::handle device, nb::handle dtype) {
            // The kernel takes dtype before device, the reverse of the Python signature. Keep the
            // swap when adding a parameter.
            return randn(shape_arg(shape), mean, std, dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("shape"), arg("mean") = 0.0, arg("std") = 1.0, arg("device") = nb::none(), arg("dtype") = nb::none(),
        "Normal(mean, std) samples; dtype None is float32.");
    cls.def_static(
        "randu",
        [](nb::handle shape, Real<"min"> lo, Real<"max"> hi, nb::handle device, nb::handle dtype) {
            // Same swap of dtype and device as in randn.
            return randu(shape_arg(shape), lo, hi, dtype_arg(dtype, DType::Float32), device_arg(device));
        },
        arg("shape"), arg("min") = 0.0, arg("max") = 1.0, arg("device") = nb::none(), arg("dtype") = nb::none(),
        "Uniform samples in [min, max); dtype None is float32.");
    cls.def_static("binomial", &binomial, arg("counts"), arg("probs"),
                   "One Binomial(counts, probs) draw per element of probs (counts broadcast to its shape).");

    bind_samplers(core);

    // The fills write through a const Tensor&: the constness covers the handle, not the elements.
    // The lambdas return nothing, so Python gets None and the calls cannot be chained.
    cls.def(
        "fill_rand_uniform_withbound_", [](const Tensor& t, Real<"min"> lo, Real<"max"> hi) { fill_uniform_(t, lo, hi); },
        arg("min"), arg("max"), "Uniform in [min, max).");
    // The lower bound is fixed at 0, so v is the upper bound itself: v = 3 draws from [0, 3).
    cls.def(
        "fill_rand_uniform_", [](const Tensor& t, Real<"v"> v) { fill_uniform_(t, 0.0, v); }, arg("v"),
        "Uniform in [0, 1) scaled by v.");
    // Scaling is done through the bounds: v = 0.5 draws from [-0.5, 0.5).
    cls.def(
        "fill_rand_signed_uniform_", [](const Tensor& t, Real<"v"> v) { fill_uniform_(t, -v, v); }, arg("v"),
        "Uniform in [-1, 1) scaled by v.");
    cls.def(
        "fill_rand_normal_",
        [](const Tensor& t, Real<"mean"> mean, Real<"std"> std, Flag fast_math) { fill_normal_(t, mean, std, fast_math); },
        arg("mean"), arg("std"), arg("fast_math") = false,
            "Normal(mean, std); fast_math computes in single precision.");
    // v is the chance of a 0, not of a 1: v = 0.3 gives 1 with probability 0.7. At v = 0 every
    // element becomes 1, and at v = 1 every element becomes 0, as the draw stays below 1.
    cls.def(
        "fill_rand_binary_", [](const Tensor& t, Real<"v"> v) { fill_binary_(t, v); }, arg("v"),
        "1 where a uniform [0, 1) draw is >= v, else 0.");
}

}  // namespace tv::py
