// Elementwise arithmetic, conjugation, casts and copies, with their backward
// formulas. Every kernel is a functor run by the elementwise engine.
#include <algorithm>
#include <string>

#include "core/graph.h"
#include "core/iterator.h"
#include "tensor/numeric.h"
#include "tensor/ops.h"

namespace tv {

namespace {

// ---- functors -------------------------------------------------------------------
struct AddFn {
    template <class V> V operator()(V x, V y) const { return add_value(x, y); }
};
struct SubFn {
    template <class V> V operator()(V x, V y) const { return sub_value(x, y); }
};
struct MulFn {
    template <class V> V operator()(V x, V y) const { return mul_value(x, y); }
};
struct DivFn {
    // Integer operands do not get here: div and the scalar divisions compute in the dtype from
    // true_div_dtype, and the in-place forms refuse a self of lower category than that dtype.
    template <class V> V operator()(V x, V y) const { return x / y; }
};
// Reflected forms: the scalar kernels pass the tensor value first.
struct RSubFn {
    // For 10 - a with an element 3, x is 3 and y is 10, giving 7.
    template <class V> V operator()(V x, V y) const { return sub_value(y, x); }
};
struct RDivFn {
    template <class V> V operator()(V x, V y) const { return y / x; }
};

// ---- helpers ----------------------------------------------------------------------
// Same data without the pending conjugation: the functor applies it instead.
Tensor plain_view(const Tensor& t) {
    // detach yields a separate handle on the same storage, so clearing the flag here leaves t's
    // own flag as it was.
    Tensor v = t.detach();
    v->conj = false;
    return v;
}

// `t` in dtype `dt`; a pending conjugation is kept when no conversion is needed.
Tensor as_dtype(const Tensor& t, DType dt) { return t.dtype() == dt ? t : cast(t, dt); }

// out = f(a, b) in element type T; a and b already have dtype T and may carry
// a pending conjugation.
template <class T, class F>
void run_binary(const Tensor& out, const Tensor& a, const Tensor& b, const F& f) {
    // Must be a compile-time test: std::conj of a real value returns a complex one, which would
    // not fit the functor's T.
    if constexpr (is_complex_v<T>) {
        if (a.is_conj() || b.is_conj()) {
            const bool ca = a.is_conj(), cb = b.is_conj();
            // The flag is stripped from the operands that carry it and replayed per element in the
            // lambda, which saves materialising a conjugated copy. Stripping without replaying, or
            // the reverse, would change the result.
            const Tensor pa = ca ? plain_view(a) : a, pb = cb ? plain_view(b) : b;
            elementwise<T, T, T>(out, {&pa, &pb}, [ca, cb, &f](T x, T y) {
                return f(ca ? std::conj(x) : x, cb ? std::conj(y) : y);
            });
            return;
        }
    }
    elementwise<T, T, T>(out, {&a, &b}, f);
}

// out = f(a) in element type T.
template <class T, class F>
void run_unary(const Tensor& out, const Tensor& a, const F& f) {
    if constexpr (is_complex_v<T>) {
        if (a.is_conj()) {
            const Tensor pa = plain_view(a);
            elementwise<T, T>(out, {&pa}, [&f](T x) { return f(std::conj(x)); });
            return;
        }
    }
    elementwise<T, T>(out, {&a}, f);
}

// The scalar forms pass the tensor's dtype twice and report a Python bool operand through
// bool_scalar.
void check_no_bool_sub(const char* op, DType a, DType b, bool bool_scalar = false) {
    if (a == DType::Bool || b == DType::Bool || bool_scalar)
        throw TypeError(std::string(op) +
                        ": subtraction with a bool operand is not supported; use logical_not to invert a mask");
}

template <class F>
Tensor binary(const char* op, const Tensor& a, const Tensor& b, DType dt, const F& f) {
    // Equal shapes skip the broadcast computation; otherwise [3, 1] with [4] gives [3, 4].
    const Shape shape = a.shape() == b.shape() ? a.shape() : broadcast_shapes(a.shape(), b.shape());
    Tensor out = empty(shape, dt, a.device());
    // Both operands are converted to dt before the kernel runs, so the arithmetic is done in the
    // result dtype. A pending conjugation may still be present here, and run_binary deals with it.
    const Tensor ca = as_dtype(a, dt), cb = as_dtype(b, dt);
    dispatch<dtypes::All>(dt, op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        run_binary<T>(out, ca, cb, f);
    });
    return out;
}

// out = f(a, s) with the weak-scalar result dtype.
template <class F>
Tensor binary_scalar(const char* op, const Tensor& a, const Scalar& s, DType dt, const F& f) {
    Tensor out = empty(a.shape(), dt, a.device());
    const Tensor ca = as_dtype(a, dt);
    dispatch<dtypes::All>(dt, op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using V = opmath_t<T>;
        // The scalar is converted once, to the type the arithmetic runs in rather than to T, so it
        // is not first rounded to a narrower element type.
        const V sv = scalar_as<V>(s);
        run_unary<T>(out, ca, [sv, &f](V x) { return f(x, sv); });
    });
    return out;
}

}  // namespace

// ---- in place -------------------------------------------------------------------------
void check_writable(const char* op, const Tensor& self, DType result) {
    // The flag applies to the whole tensor, so plain values stored under it would read back
    // conjugated.
    TV_CHECK(!self.is_conj(), Error, std::string(op) + ": cannot write into a lazily conjugated tensor");
    // Categories are compared, not widths: a float64 result may be written into a float32 tensor
    // with rounding, while a floating result into an integer tensor throws.
    if (category(result) > category(self.dtype()))
        throw TypeError(std::string(op) + ": result type " + dtype_name(result) +
                        " can't be cast to the desired output type " + dtype_name(self.dtype()));
    // A zero stride on an axis longer than 1, as an expanded tensor has, maps several elements to
    // one address. On a size-1 axis it is harmless.
    for (int64_t d = 0; d < self.dim(); ++d)
        if (self.strides()[size_t(d)] == 0 && self.size(d) > 1)
            throw Error(std::string(op) +
                        ": more than one element of the written-to tensor refers to a single memory location");
}

namespace {

// The conj flag is not compared: with identical layouts each element is combined with its own
// counterpart, and run_binary applies the conjugation as it reads.
bool same_view(const Tensor& a, const Tensor& b) {
    return a.data() == b.data() && a.shape() == b.shape() && a.strides() == b.strides();
}

template <class F>
void inplace_binary(const char* op, const Tensor& self, const Tensor& other, DType result, const F& f) {
    // Runs before the cast below, so a complex operand aimed at a real self is refused instead of
    // losing its imaginary part.
    check_writable(op, self, result);
    // The work is done in self's dtype; `result` serves the check alone. The overlap test that
    // follows matters for shifted views: with a = [1, 1, 1, 1], adding a[:-1] into a[1:] in order
    // would read updated values and give 2, 3, 4 instead of 2, 2, 2.
    Tensor o = as_dtype(other, self.dtype());
    // An operand overlapping self in another layout is read before any write.
    if (o->storage == self->storage && !same_view(o, self)) o = clone_contiguous(o);
    dispatch<dtypes::All>(self.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        run_binary<T>(self, self, o, f);
    });
}

template <class F>
void inplace_scalar(const char* op, const Tensor& self, const Scalar& s, DType result, const F& f) {
    check_writable(op, self, result);
    dispatch<dtypes::All>(self.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using V = opmath_t<T>;
        const V sv = scalar_as<V>(s);
        // No conjugation handling is needed, since check_writable has already refused a flagged
        // self.
        elementwise<T, T>(self, {&self}, [sv, &f](V x) { return f(x, sv); });
    });
}

// Integer and bool inputs divide in float32, so 7 / 2 gives 3.5; floating and complex dtypes stay
// as they are.
DType true_div_dtype(DType d) { return is_inexact(d) ? d : DType::Float32; }

Scalar conj_scalar(const Scalar& s) {
    // Copying first keeps the scalar's kind, so the backward pass promotes dtypes by the same kind
    // as the forward pass.
    Scalar c = s;
    c.c = std::conj(s.c);
    return c;
}

}  // namespace

// ---- tensor (op) tensor --------------------------------------------------------------

Tensor add(const Tensor& a, const Tensor& b) {
    // The backward functions of the binary operations return gradients in the broadcast output
    // shape; they do not reduce them to an operand's shape themselves.
    Tensor out = binary("add", a, b, promote(a.dtype(), b.dtype()), AddFn{});
    if (needs_grad({&a, &b}))
        record("add", {&out}, {a, b}, [](const GradList& g) -> GradList { return {g[0], g[0]}; });
    return out;
}

Tensor sub(const Tensor& a, const Tensor& b) {
    check_no_bool_sub("sub", a.dtype(), b.dtype());
    Tensor out = binary("sub", a, b, promote(a.dtype(), b.dtype()), SubFn{});
    if (needs_grad({&a, &b}))
        record("sub", {&out}, {a, b}, [rb = b.requires_grad()](const GradList& g) -> GradList {
            // An undefined tensor stands for a gradient nobody asked for and spares the negation.
            return {g[0], rb ? neg(g[0]) : Tensor()};
        });
    return out;
}

// d(a*b): grad_a = g * conj(b), grad_b = g * conj(a).
Tensor mul(const Tensor& a, const Tensor& b) {
    Tensor out = binary("mul", a, b, promote(a.dtype(), b.dtype()), MulFn{});
    if (needs_grad({&a, &b})) {
        // The flags cross over: a's gradient reads b, and b's gradient reads a. If a alone
        // requires a gradient, b is saved and the graph does not hold on to a. Whether a saved
        // tensor is defined then tells the backward function which products to compute.
        const bool ra = a.requires_grad(), rb = b.requires_grad();
        // Save only what the wanted gradients read.
        record("mul", {&out}, {a, b},
               [sa = rb ? a : Tensor(), sb = ra ? b : Tensor()](const GradList& g) -> GradList {
                   return {sb.defined() ? mul(g[0], conj(sb)) : Tensor(),
                           sa.defined() ? mul(g[0], conj(sa)) : Tensor()};
               });
    }
    return out;
}

// d(a/b): grad_a = g / conj(b), grad_b = -grad_a * conj(a) / conj(b).
Tensor div(const Tensor& a, const Tensor& b) {
    Tensor out = binary("div", a, b, true_div_dtype(promote(a.dtype(), b.dtype())), DivFn{});
    if (needs_grad({&a, &b}))
        record("div", {&out}, {a, b}, [a, b, rb = b.requires_grad()](const GradList& g) -> GradList {
            const Tensor cb = conj(b);
            // Computed even when b alone needs a gradient, because gb is built from it. With a =
            // 6, b = 2, g = 1: ga = 0.5 and gb = -(0.5 * 6) / 2 = -1.5, which is -a / b^2.
            Tensor ga = div(g[0], cb);
            Tensor gb = rb ? neg(div(mul(ga, conj(a)), cb)) : Tensor();
            return {ga, gb};
        });
    return out;
}

// ---- tensor (op) Python number --------------------------------------------------------

Tensor add_scalar(const Tensor& a, Scalar s) {
    Tensor out = binary_scalar("add_scalar", a, s, promote_with_scalar(a.dtype(), s.kind), AddFn{});
    if (needs_grad({&a}))
        record("add_scalar", {&out}, {a}, [](const GradList& g) -> GradList { return {g[0]}; });
    return out;
}

Tensor mul_scalar(const Tensor& a, Scalar s) {
    Tensor out = binary_scalar("mul_scalar", a, s, promote_with_scalar(a.dtype(), s.kind), MulFn{});
    // The factor is conjugated for the complex case: s = 2+3i sends back g * (2-3i). For a real
    // scalar this changes nothing.
    if (needs_grad({&a}))
        record("mul_scalar", {&out}, {a}, [c = conj_scalar(s)](const GradList& g) -> GradList {
            return {mul_scalar(g[0], c)};
        });
    return out;
}

Tensor rsub_scalar(const Tensor& a, Scalar s) {
    check_no_bool_sub("rsub_scalar", a.dtype(), a.dtype(), s.kind == ScalarKind::Bool);
    Tensor out = binary_scalar("rsub_scalar", a, s, promote_with_scalar(a.dtype(), s.kind), RSubFn{});
    if (needs_grad({&a}))
        record("rsub_scalar", {&out}, {a}, [](const GradList& g) -> GradList { return {neg(g[0])}; });
    return out;
}

Tensor div_scalar(const Tensor& a, Scalar s) {
    // Promotion with the scalar comes first, then the move to a floating dtype, so a complex
    // scalar gives a complex result and an integer tensor over an integer gives float32.
    const DType dt = true_div_dtype(promote_with_scalar(a.dtype(), s.kind));
    Tensor out = binary_scalar("div_scalar", a, s, dt, DivFn{});
    if (needs_grad({&a}))
        record("div_scalar", {&out}, {a}, [c = conj_scalar(s)](const GradList& g) -> GradList {
            return {div_scalar(g[0], c)};
        });
    return out;
}

// d(s/a): grad = g * conj(-s / a^2).
Tensor rdiv_scalar(const Tensor& a, Scalar s) {
    const DType dt = true_div_dtype(promote_with_scalar(a.dtype(), s.kind));
    Tensor out = binary_scalar("rdiv_scalar", a, s, dt, RDivFn{});
    if (needs_grad({&a}))
        record("rdiv_scalar", {&out}, {a}, [a, c = negate(conj_scalar(s))](const GradList& g) -> GradList {
            // The conjugate is split between the factors: conj(a^2) divides g, and c already holds
            // -conj(s). With a = 2, s = 6, g = 1 this is 1/4 * -6 = -1.5. The saved a is needed
            // because the slope depends on its value.
            return {mul_scalar(div(g[0], conj(mul(a, a))), c)};
        });
    return out;
}

Tensor neg(const Tensor& a) {
    if (a.dtype() == DType::Bool)
        throw TypeError("neg: negation of a bool tensor is not supported; use logical_not to invert a mask");
    Tensor out = empty(a.shape(), a.dtype(), a.device());
    dispatch<dtypes::Numeric>(a.dtype(), "neg", [&](auto tag) {
        using T = typename decltype(tag)::type;
        // run_unary applies a pending conjugation while reading, so out holds final values and
        // carries no flag.
        run_unary<T>(out, a, [](auto x) { return -x; });
    });
    if (needs_grad({&a}))
        record("neg", {&out}, {a}, [](const GradList& g) -> GradList { return {neg(g[0])}; });
    return out;
}

// ---- conjugation -----------------------------------------------------------------------

Tensor conj(const Tensor& a) {
    // A real tensor is its own conjugate and comes back as the same handle, without a graph node.
    if (!is_complex(a.dtype())) return a;
    Tensor out = a.detach();
    // Toggles rather than sets, so conjugating twice clears the flag. No element is touched; the
    // result shares a's storage, and writes to a show through it.
    out->conj = !a.is_conj();
    if (needs_grad({&a}))
        record("conj", {&out}, {a}, [](const GradList& g) -> GradList { return {conj(g[0])}; });
    return out;
}

Tensor resolve_conj(const Tensor& a) {
    if (!a.is_conj()) return a;
    // The values seen by a reader stay the same and only their storage changes, hence the identity
    // gradient.
    Tensor out = clone_contiguous(a);
    if (needs_grad({&a}))
        record("resolve_conj", {&out}, {a}, [](const GradList& g) -> GradList { return {g[0]}; });
    return out;
}

// ---- in place (not recorded) -----------------------------------------------------------

void add_(const Tensor& self, const Tensor& other) {
    inplace_binary("add_", self, other, promote(self.dtype(), other.dtype()), AddFn{});
}

void sub_(const Tensor& self, const Tensor& other) {
    check_no_bool_sub("sub_", self.dtype(), other.dtype());
    inplace_binary("sub_", self, other, promote(self.dtype(), other.dtype()), SubFn{});
}

void mul_(const Tensor& self, const Tensor& other) {
    inplace_binary("mul_", self, other, promote(self.dtype(), other.dtype()), MulFn{});
}

void div_(const Tensor& self, const Tensor& other) {
    // For an integer self the result dtype is float32, a higher category, so check_writable throws
    // instead of truncating the quotients.
    inplace_binary("div_", self, other, true_div_dtype(promote(self.dtype(), other.dtype())), DivFn{});
}

void add_scalar_(const Tensor& self, Scalar s) {
    inplace_scalar("add_scalar_", self, s, promote_with_scalar(self.dtype(), s.kind), AddFn{});
}

void sub_scalar_(const Tensor& self, Scalar s) {
    // Placed before inplace_scalar so that a bool operand gets the message pointing to logical_not
    // rather than a cast error.
    check_no_bool_sub("sub_scalar_", self.dtype(), self.dtype(), s.kind == ScalarKind::Bool);
    inplace_scalar("sub_scalar_", self, s, promote_with_scalar(self.dtype(), s.kind), SubFn{});
}

void mul_scalar_(const Tensor& self, Scalar s) {
    inplace_scalar("mul_scalar_", self, s, promote_with_scalar(self.dtype(), s.kind), MulFn{});
}

void div_scalar_(const Tensor& self, Scalar s) {
    inplace_scalar("div_scalar_", self, s, true_div_dtype(promote_with_scalar(self.dtype(), s.kind)), DivFn{});
}

// ---- casts and copies ------------------------------------------------------------------

// The engine casts the gradient back to the input's dtype (real part for a
// real input), which is the whole backward of a cast.
Tensor astype(const Tensor& a, DType dtype) {
    // The same handle is returned, not a copy, so writing to the result writes to a.
    if (dtype == a.dtype()) return a;
    Tensor out = cast(a, dtype);
    // A cast to an integer or bool dtype has no useful derivative, so the graph ends there.
    if (is_inexact(dtype) && needs_grad({&a}))
        record("astype", {&out}, {a}, [](const GradList& g) -> GradList { return {g[0]}; });
    return out;
}

namespace {
// True when t's layout is dense and non-overlapping: a permutation of a
// contiguous one.
bool dense_layout(const Tensor& t) {
    std::vector<int64_t> dims;
    // Axes of size 1 are skipped, since their stride is never stepped and may hold any value.
    for (int64_t d = 0; d < t.dim(); ++d)
        if (t.size(d) != 1) dims.push_back(d);
    std::sort(dims.begin(), dims.end(),
              [&](int64_t x, int64_t y) { return t.strides()[size_t(x)] < t.strides()[size_t(y)]; });
    // Taken from the smallest stride up, each axis must start where the previous ones end. Shape
    // [2, 3] with strides {1, 2} passes (1, then 2); strides {1, 4} fail because 4 is not 2,
    // leaving gaps. A repeated axis of stride 0 fails too.
    int64_t expected = 1;
    for (int64_t d : dims) {
        if (t.strides()[size_t(d)] != expected) return false;
        expected *= t.size(d);
    }
    return true;
}
}  // namespace

Tensor clone(const Tensor& a, int memory_format) {
    TV_CHECK(memory_format == 0 || memory_format == 1, ValueError,
             "clone: memory_format must be 0 (contiguous) or 1 (keep strides), got " + std::to_string(memory_format));
    Tensor out;
    // Keeping strides requires a dense layout, because the new storage holds exactly numel
    // elements and gaps would index past its end. Sliced or expanded inputs therefore become
    // contiguous even with memory_format 1, as do empty ones.
    if (memory_format == 1 && !a.is_contiguous() && a.numel() > 0 && dense_layout(a)) {
        auto impl = std::make_shared<TensorImpl>();
        impl->storage = Storage::allocate(size_t(a.numel()) * a.itemsize(), a.device());
        impl->shape = a.shape();
        impl->strides = a.strides();
        impl->numel = a.numel();
        impl->dtype = a.dtype();
        out = Tensor(std::move(impl));
        // Both sides have the same shape and strides, so a transposed input gives a transposed
        // clone.
        copy_into(out, a);
    } else {
        out = clone_contiguous(a);
    }
    if (needs_grad({&a}))
        record("clone", {&out}, {a}, [](const GradList& g) -> GradList { return {g[0]}; });
    return out;
}

}  // namespace tv
