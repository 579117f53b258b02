// Complex parts and views (differentiable): real, imag, adjoint,
// view_as_real, view_as_complex.
#include "core/graph.h"
#include "tensor/elementwise/elementwise_detail.h"

namespace tv {

// ---- complex parts and views ------------------------------------------------------

namespace {
// Real view of the real (part 0) or imaginary (part 1) floats of complex x,
// ignoring any pending conjugation.
Tensor part_view(const Tensor& x, int64_t part) {
    Shape strides = x.strides();
    for (int64_t& s : strides) s *= 2;
    Tensor v = x.view_with(x.shape(), std::move(strides), x->offset * 2 + part);
    v->dtype = to_real(x.dtype());
    v->conj = false;
    return v;
}
}  // namespace

Tensor real(const Tensor& x) {
    Tensor out = is_complex(x.dtype()) ? part_view(x, 0) : x.detach();
    if (needs_grad({&x})) record("real", {&out}, {x}, [](const GradList& g) -> GradList { return {g[0]}; });
    return out;
}

Tensor imag(const Tensor& x) {
    TV_CHECK(is_complex(x.dtype()), TypeError,
             std::string("imag is only defined for complex tensors, got ") + dtype_name(x.dtype()));
    Tensor out = part_view(x, 1);
    if (x.is_conj()) {  // the imaginary part of the conjugate is negated
        Tensor neg_part = empty(out.shape(), out.dtype(), out.device());
        dispatch<dtypes::Floats>(out.dtype(), "imag", [&](auto tag) {
            using T = typename decltype(tag)::type;
            elementwise<T, T>(neg_part, {&out}, [](auto v) { return -v; });
        });
        out = neg_part;
    }
    // out = Im(x): dL/dRe x = 0, dL/dIm x = g, so the complex gradient is i*g.
    if (needs_grad({&x}))
        record("imag", {&out}, {x}, [](const GradList& g) -> GradList {
            return {mul_scalar(g[0], Scalar(std::complex<double>(0.0, 1.0)))};
        });
    return out;
}

Tensor adjoint(const Tensor& x) {
    TV_CHECK(x.dim() >= 1, ValueError, "adjoint: expected a tensor with at least one dimension, got a 0-d tensor");
    return x.dim() == 1 ? conj(x) : conj(transpose(x, -2, -1));
}

Tensor view_as_real(const Tensor& x) {
    TV_CHECK(is_complex(x.dtype()), TypeError,
             std::string("view_as_real is only defined for complex tensors, got ") + dtype_name(x.dtype()));
    const Tensor z = ew::resolved(x);
    Shape shape = z.shape(), strides = z.strides();
    for (int64_t& s : strides) s *= 2;
    shape.push_back(2);
    strides.push_back(1);
    Tensor out = z.view_with(std::move(shape), std::move(strides), z->offset * 2);
    out->dtype = to_real(z.dtype());
    if (needs_grad({&x}))
        record("view_as_real", {&out}, {x}, [](const GradList& grads) -> GradList {
            const Tensor& g = grads[0];
            // Pairs (d/dRe, d/dIm) become the complex gradient d/dRe + i d/dIm.
            const bool viewable = g.is_contiguous() && g->offset % 2 == 0 && !g.is_conj();
            return {view_as_complex(viewable ? g : clone(g, 0))};
        });
    return out;
}

Tensor view_as_complex(const Tensor& x) {
    const auto fail = [&](const std::string& why) {
        throw ValueError("view_as_complex: " + why + " (got dtype " + dtype_name(x.dtype()) + ", shape " +
                         shape_str(x.shape()) + ", strides " + shape_str(x.strides()) + ")");
    };
    if (x.dtype() != DType::Float32 && x.dtype() != DType::Float64) fail("expected a float32 or float64 tensor");
    if (x.dim() == 0 || x.shape().back() != 2) fail("expected a last dimension of size 2");
    if (x.strides().back() != 1) fail("expected a last dimension of stride 1");
    if (x->offset % 2 != 0) fail("expected an even storage offset");
    Shape shape(x.shape().begin(), x.shape().end() - 1), strides(x.strides().begin(), x.strides().end() - 1);
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] > 1 && strides[d] % 2 != 0) fail("expected even strides in all but the last dimension");
        strides[d] /= 2;  // a size-1 axis is never stepped, so its stride does not matter
    }
    Tensor out = x.view_with(std::move(shape), std::move(strides), x->offset / 2);
    out->dtype = to_complex(x.dtype());
    if (needs_grad({&x}))
        record("view_as_complex", {&out}, {x},
               [](const GradList& g) -> GradList { return {view_as_real(g[0])}; });
    return out;
}

}  // namespace tv
