// Elementwise activations beyond those of unary.cpp. Each is a forward
// function f and its derivative f', both on numbers; the first-order backward
// is one fused pass g * f'(x). When the backward is itself recorded
// (create_graph) it is written with differentiable ops instead.
#include <cmath>

#include "tensor/elementwise/elementwise_detail.h"
#include "layers/nn.h"

namespace tv {

namespace {

using ew::map_unary;

// out = f(x); records dx = g * df(x) (fused), or composed(g, x) under create_graph.
template <class F, class DF, class Composed>
Tensor activation(const char* name, const Tensor& x, const F& f, const DF& df, const Composed& composed) {
    Tensor out = map_unary<dtypes::Floats, true>(name, x, f);
    if (needs_grad({&x}))
        record(name, {&out}, {x}, [name, x, df, composed](const GradList& gs) -> GradList {
            if (is_grad_enabled()) return {composed(gs[0], x)};
            const Tensor xf = is_floating(x.dtype()) ? x : cast(x, DType::Float32);
            return dispatch<dtypes::Floats>(xf.dtype(), name, [&](auto tag) -> GradList {
                using T = typename decltype(tag)::type;
                const Tensor g = cast(gs[0], xf.dtype());
                Tensor dx = empty(xf.shape(), xf.dtype(), xf.device());
                elementwise<T, T, T>(dx, {&g, &xf}, [&df](auto gv, auto xv) { return gv * df(xv); });
                return {dx};
            });
        });
    return out;
}

// The derivative as a tensor computed without recording: exact under
// create_graph for piecewise-linear functions (their f'' is 0).
template <class DF>
Tensor constant_derivative(const char* name, const Tensor& x, const DF& df) {
    return map_unary<dtypes::Floats, true>(name, x, df);
}

Tensor one_like(const Tensor& x) { return ew::scalar_tensor(1.0, is_floating(x.dtype()) ? x.dtype() : DType::Float32); }

}  // namespace

Tensor softplus(const Tensor& x) {
    // torch's default threshold: linear above 20, where log1p(exp(x)) == x in float
    return activation(
        "softplus", x, [](auto v) { return v > 20 ? v : std::log1p(std::exp(v)); },
        [](auto v) { return v > 20 ? decltype(v)(1) : 1 / (1 + std::exp(-v)); },
        [](const Tensor& g, const Tensor& x) { return mul(g, sigmoid(x)); });
}

Tensor softsign(const Tensor& x) {
    return activation(
        "softsign", x, [](auto v) { return v / (1 + std::abs(v)); },
        [](auto v) {
            const auto d = 1 + std::abs(v);
            return 1 / (d * d);
        },
        [](const Tensor& g, const Tensor& x) { return div(g, square(add_scalar(abs(x), 1.0))); });
}

Tensor hard_sigmoid(const Tensor& x) {
    const auto df = [](auto v) { return v > -3 && v < 3 ? decltype(v)(1) / 6 : decltype(v)(0); };
    return activation(
        "hard_sigmoid", x,
        [](auto v) { return v <= -3 ? decltype(v)(0) : v >= 3 ? decltype(v)(1) : v / 6 + decltype(v)(0.5); }, df,
        [df](const Tensor& g, const Tensor& x) { return mul(g, constant_derivative("hard_sigmoid", x, df)); });
}

Tensor leakyrelu(const Tensor& x, double alpha) {
    const auto df = [alpha](auto v) { return v > 0 ? decltype(v)(1) : decltype(v)(alpha); };
    return activation(
        "leakyrelu", x, [alpha](auto v) { return v > 0 ? v : v * decltype(v)(alpha); }, df,
        [df](const Tensor& g, const Tensor& x) { return mul(g, constant_derivative("leakyrelu", x, df)); });
}

Tensor elu(const Tensor& x, double alpha) {
    return activation(
        "elu", x, [alpha](auto v) { return v > 0 ? v : decltype(v)(alpha) * (std::exp(v) - 1); },
        [alpha](auto v) { return v > 0 ? decltype(v)(1) : decltype(v)(alpha) * std::exp(v); },
        [alpha](const Tensor& g, const Tensor& x) {
            const Tensor pos = greater(x, ew::scalar_tensor(0.0, x.dtype()));
            return mul(g, where(pos, one_like(x), mul_scalar(exp(x), alpha)));
        });
}

Tensor gelu(const Tensor& x) {
    // exact form x * Phi(x), Phi the standard normal CDF (torch's default)
    return activation(
        "gelu", x,
        [](auto v) {
            using V = decltype(v);
            return V(0.5) * v * (1 + std::erf(v * V(M_SQRT1_2)));
        },
        [](auto v) {
            using V = decltype(v);
            const V cdf = V(0.5) * (1 + std::erf(v * V(M_SQRT1_2)));
            const V pdf = std::exp(V(-0.5) * v * v) * V(0.5 * M_2_SQRTPI * M_SQRT1_2);
            return cdf + v * pdf;
        },
        [](const Tensor& g, const Tensor& x) -> Tensor {
            nn::first_order_only("gelu", {g, x});  // f'' is not built as a graph
            return mul(g, constant_derivative("gelu", x, [](auto v) {
                using V = decltype(v);
                return V(0.5) * (1 + std::erf(v * V(M_SQRT1_2))) +
                       v * std::exp(V(-0.5) * v * v) * V(0.5 * M_2_SQRTPI * M_SQRT1_2);
            }));
        });
}

}  // namespace tv
