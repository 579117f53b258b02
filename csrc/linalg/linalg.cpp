// Matrix products: mm, bmm and matmul (numpy rules, broadcast batch axes).
//
// Float and complex products of any real size go to gemm (linalg/blas.h:
// BLAS, or the core's packed kernel for complex64 products). Operands are
// passed in place when each matrix is row-major or a transposed view (Trans),
// a lazy conjugation rides along as ConjNoTrans / ConjTrans; other layouts are
// copied first. Tiny matrices (quantum gates: 2x2, 4x4, batched) and integer
// dtypes use a plain loop kernel, which avoids BLAS call overhead and runs
// batches on threads. bfloat16 computes through float32; bool is refused.
//
// Backward: grad_a = g @ b^H, grad_b = a^H @ g (the engine sums broadcast
// batch axes away). b^H is a lazily conjugated transposed view: no copy.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/graph.h"
#include "core/iterator.h"
#include "linalg/blas.h"
#include "tensor/elementwise/elementwise.h"
#include "tensor/numeric.h"
#include "tensor/ops.h"

namespace tv {

namespace {

// Up to this many multiply-adds per matrix the loop kernel beats a BLAS call.
constexpr int64_t kSmallProduct = 512;
// Below this many multiply-adds per matrix a batch runs one product per thread.
constexpr int64_t kThreadedProduct = 128 * 128 * 128;

// How BLAS sees a [rows, cols] matrix with element strides (rs, cs): row-major
// with leading dimension ld, or (trans) the row-major [cols, rows] transpose.
struct BlasLayout {
    bool ok = false;
    bool trans = false;
    int64_t ld = 0;
};

BlasLayout blas_layout(int64_t rows, int64_t cols, int64_t rs, int64_t cs) {
    if ((cols == 1 || cs == 1) && (rows == 1 || rs >= std::max<int64_t>(cols, 1)))
        return {true, false, rows == 1 ? std::max<int64_t>(cols, 1) : rs};
    if ((rows == 1 || rs == 1) && (cols == 1 || cs >= std::max<int64_t>(rows, 1)))
        return {true, true, cols == 1 ? std::max<int64_t>(rows, 1) : cs};
    return {};
}

struct Operand {
    Tensor t;
    int64_t rows, cols, rs, cs;
    explicit Operand(Tensor x) : t(std::move(x)) {
        const int64_t nd = t.dim();
        rows = t.size(nd - 2);
        cols = t.size(nd - 1);
        rs = t.strides()[size_t(nd - 2)];
        cs = t.strides()[size_t(nd - 1)];
    }
    BlasLayout layout() const { return blas_layout(rows, cols, rs, cs); }
};

// Element offsets of every matrix of `t` over the broadcast batch shape.
std::vector<int64_t> batch_offsets(const Tensor& t, const Shape& batch) {
    const int64_t nb = int64_t(batch.size()), lead = nb - (t.dim() - 2);
    int64_t total = 1;
    for (int64_t s : batch) total *= s;
    std::vector<int64_t> offs(size_t(total), 0);
    std::vector<int64_t> st(size_t(nb), 0), idx(size_t(nb), 0);
    for (int64_t d = lead; d < nb; ++d)
        if (t.size(d - lead) != 1) st[size_t(d)] = t.strides()[size_t(d - lead)];
    int64_t off = 0;
    for (int64_t i = 0; i < total; ++i) {
        offs[size_t(i)] = off;
        for (int64_t d = nb - 1; d >= 0; --d) {
            off += st[size_t(d)];
            if (++idx[size_t(d)] < batch[size_t(d)]) break;
            off -= st[size_t(d)] * batch[size_t(d)];
            idx[size_t(d)] = 0;
        }
    }
    return offs;
}

// c[0, M) = sum_l a[l] * b[l, 0, M): a block of M columns of one row of a
// product, accumulated in registers.
template <class T, int M>
inline void product_block(T* c, const T* arow, int64_t acs, const T* bmat, int64_t brs, int64_t bcs, int64_t k,
                          bool conj_a) {
    T acc[M] = {};
    for (int64_t l = 0; l < k; ++l) {
        T av = arow[l * acs];
        if constexpr (is_complex_v<T>)
            if (conj_a) av = std::conj(av);
        const T* brow = bmat + l * brs;
        if (bcs == 1)
            for (int j = 0; j < M; ++j) acc[j] += mul_value(av, brow[j]);
        else
            for (int j = 0; j < M; ++j) acc[j] += mul_value(av, brow[j * bcs]);
    }
    for (int j = 0; j < M; ++j) c[j] = acc[j];
}

// One row of a product, c[0, m): blocks of 8 columns, then the rest. With
// M > 0 the row length is a compile-time constant (the 2 and 4 of gates).
template <class T, int M>
inline void product_row(T* c, const T* arow, int64_t acs, const T* bmat, int64_t brs, int64_t bcs, int64_t k,
                        int64_t m, bool conj_a) {
    if constexpr (M > 0) {
        product_block<T, M>(c, arow, acs, bmat, brs, bcs, k, conj_a);
    } else {
        int64_t j = 0;
        for (; j + 8 <= m; j += 8) product_block<T, 8>(c + j, arow, acs, bmat + j * bcs, brs, bcs, k, conj_a);
        for (; j < m; ++j) product_block<T, 1>(c + j, arow, acs, bmat + j * bcs, brs, bcs, k, conj_a);
    }
}

// C[r, :] for the rows r of the stacked batch, threads over rows.
template <class T, int M>
void loop_rows(T* C, const Operand& a, const Operand& b, const std::vector<int64_t>& aoff,
               const std::vector<int64_t>& boff, int64_t batch) {
    const T* A = a.t.data_as<T>();
    const T* B = b.t.data_as<T>();
    const int64_t n = a.rows, k = a.cols, m = b.cols;
    const bool ac = a.t.is_conj(), bc = b.t.is_conj();
    // a . conj(b) = conj(conj(a) . b): B is always read plain.
    const bool conj_a = ac != bc;
    const int64_t grain = std::max<int64_t>(1, kGrainSize / std::max<int64_t>(1, k * m));
    parallel_for(0, batch * n, grain, [&](int64_t r0, int64_t r1) {
        int64_t bi = r0 / n, i = r0 % n;
        for (int64_t r = r0; r < r1; ++r) {
            T* c = C + r * m;
            product_row<T, M>(c, A + aoff[size_t(bi)] + i * a.rs, a.cs, B + boff[size_t(bi)], b.rs, b.cs, k, m, conj_a);
            if constexpr (is_complex_v<T>)
                if (bc)
                    for (int64_t j = 0; j < m; ++j) c[j] = std::conj(c[j]);
            if (++i == n) {
                i = 0;
                ++bi;
            }
        }
    });
}

template <class T>
void loop_product(T* C, const Operand& a, const Operand& b, const std::vector<int64_t>& aoff,
                  const std::vector<int64_t>& boff, int64_t batch) {
    switch (b.cols) {
        case 1: return loop_rows<T, 1>(C, a, b, aoff, boff, batch);
        case 2: return loop_rows<T, 2>(C, a, b, aoff, boff, batch);
        case 4: return loop_rows<T, 4>(C, a, b, aoff, boff, batch);
        default: return loop_rows<T, 0>(C, a, b, aoff, boff, batch);
    }
}

blasint blas_int(int64_t v) {
    if (v > INT_MAX) throw ValueError("matmul: a matrix dimension exceeds the BLAS integer range");
    return blasint(v);
}

CBLAS_TRANSPOSE blas_trans(bool trans, bool conj) {
    if (trans) return conj ? CblasConjTrans : CblasTrans;
    return conj ? blas::kConjNoTrans : CblasNoTrans;
}

template <class T>
void blas_product(T* C, Operand a, Operand b, const Shape& batch) {
    // Operands BLAS cannot read in place are copied (which also resolves conjugation).
    auto readable = [](const Operand& o) {
        const BlasLayout l = o.layout();
        return l.ok && (blas::has_conj_no_trans || l.trans || !o.t.is_conj());
    };
    if (!readable(a)) a = Operand(contiguous(a.t));
    if (!readable(b)) b = Operand(contiguous(b.t));
    const BlasLayout la = a.layout(), lb = b.layout();
    const int64_t n = a.rows, k = a.cols, m = b.cols;
    const CBLAS_TRANSPOSE ta = blas_trans(la.trans, a.t.is_conj()), tb = blas_trans(lb.trans, b.t.is_conj());
    const T* A = a.t.data_as<T>();
    const T* B = b.t.data_as<T>();
    // A contiguous stack of row-major matrices times one shared matrix is one product.
    if (b.t.dim() == 2 && a.t.dim() > 2 && a.t.is_contiguous() && !la.trans) {
        const int64_t rows = a.t.numel() / k;
        blas::gemm(ta, tb, blas_int(rows), blas_int(m), blas_int(k), A, blas_int(la.ld), B, blas_int(lb.ld), C,
                   blas_int(m));
        return;
    }
    // Two matrices: no batch offsets to build (a 64^2 product takes a few microseconds).
    if (a.t.dim() == 2 && b.t.dim() == 2) {
        blas::gemm(ta, tb, blas_int(n), blas_int(m), blas_int(k), A, blas_int(la.ld), B, blas_int(lb.ld), C,
                   blas_int(m));
        return;
    }
    const std::vector<int64_t> aoff = batch_offsets(a.t, batch), boff = batch_offsets(b.t, batch);
    const int64_t nb = int64_t(aoff.size());
    blas_int(std::max({n, k, m, la.ld, lb.ld}));  // range checks before any thread starts
    // Many small products: products spread over the core's threads (each one
    // then runs on its thread). Large ones: every product split into shares,
    // all the shares in one team.
    if (nb > 1 && n * k * m < kThreadedProduct) {
        parallel_for(0, nb, std::max<int64_t>(1, kGrainSize / (n * k * m)), [&](int64_t b0, int64_t b1) {
            for (int64_t bi = b0; bi < b1; ++bi)
                blas::gemm(ta, tb, blasint(n), blasint(m), blasint(k), A + aoff[size_t(bi)], blasint(la.ld),
                           B + boff[size_t(bi)], blasint(lb.ld), C + bi * n * m, blasint(m));
        });
    } else {
        blas::gemm_batch(ta, tb, blasint(n), blasint(m), blasint(k), nb, A, aoff.data(), blasint(la.ld), B,
                         boff.data(), blasint(lb.ld), C, n * m, blasint(m));
    }
}

// out [batch..., n, m] = a [..., n, k] @ b [..., k, m]; same dtype, k > 0.
void product_into(const Tensor& out, const Tensor& a, const Tensor& b, const Shape& batch) {
    if (a.dtype() == DType::BFloat16) {
        Tensor tmp = empty(out.shape(), DType::Float32, out.device());
        product_into(tmp, cast(a, DType::Float32), cast(b, DType::Float32), batch);
        copy_into(out, tmp);
        return;
    }
    constexpr uint32_t kTypes = dtypes::Ints | dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64) | dtypes::Complex;
    dispatch<kTypes>(a.dtype(), "matmul", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const Operand oa(a), ob(b);
        T* C = out.data_as<T>();
        if constexpr (blas::has_gemm<T>) {
            if (oa.rows * oa.cols * ob.cols > kSmallProduct) {
                blas_product<T>(C, oa, ob, batch);
                return;
            }
        }
        const std::vector<int64_t> aoff = batch_offsets(a, batch), boff = batch_offsets(b, batch);
        loop_product<T>(C, oa, ob, aoff, boff, int64_t(aoff.size()));
    });
}

// Product of two operands of at least two dimensions, recorded as `op`.
Tensor product(const Tensor& a, const Tensor& b, const char* op) {
    if (a.dtype() != b.dtype())
        throw TypeError(std::string(op) + ": expected both operands to have the same dtype, got " +
                        dtype_name(a.dtype()) + " and " + dtype_name(b.dtype()));
    if (a.dtype() == DType::Bool) throw TypeError(std::string(op) + ": bool tensors are not supported");
    const int64_t n = a.size(a.dim() - 2), k = a.size(a.dim() - 1), m = b.size(b.dim() - 1);
    if (b.size(b.dim() - 2) != k)
        throw ValueError(std::string(op) + ": shapes " + shape_str(a.shape()) + " and " + shape_str(b.shape()) +
                         " cannot be multiplied (" + std::to_string(k) + " != " +
                         std::to_string(b.size(b.dim() - 2)) + ")");
    const Shape abatch(a.shape().begin(), a.shape().end() - 2), bbatch(b.shape().begin(), b.shape().end() - 2);
    Shape shape = abatch == bbatch ? abatch : broadcast_shapes(abatch, bbatch);
    const Shape batch = shape;
    shape.reserve(shape.size() + 2);
    shape.push_back(n);
    shape.push_back(m);
    Tensor out = empty(shape, a.dtype(), a.device());
    if (out.numel() > 0) {
        if (k == 0)
            std::memset(out.data(), 0, size_t(out.numel()) * out.itemsize());
        else
            product_into(out, a, b, batch);
    }
    if (needs_grad({&a, &b})) {
        const bool ra = a.requires_grad(), rb = b.requires_grad();
        record(op, {&out}, {a, b},
               [sa = rb ? a : Tensor(), sb = ra ? b : Tensor()](const GradList& g) -> GradList {
                   return {sb.defined() ? product(g[0], adjoint(sb), "matmul") : Tensor(),
                           sa.defined() ? product(adjoint(sa), g[0], "matmul") : Tensor()};
               });
    }
    return out;
}

}  // namespace

Tensor mm(const Tensor& a, const Tensor& b) {
    if (a.dim() != 2 || b.dim() != 2)
        throw ValueError("mm: expected two 2-D tensors, got shapes " + shape_str(a.shape()) + " and " +
                         shape_str(b.shape()));
    return product(a, b, "mm");
}

Tensor bmm(const Tensor& a, const Tensor& b) {
    if (a.dim() != 3 || b.dim() != 3)
        throw ValueError("bmm: expected two 3-D tensors, got shapes " + shape_str(a.shape()) + " and " +
                         shape_str(b.shape()));
    if (a.size(0) != b.size(0))
        throw ValueError("bmm: batch sizes differ: shapes " + shape_str(a.shape()) + " and " + shape_str(b.shape()));
    return product(a, b, "bmm");
}

// 1-D operands become a row (left) or a column (right) whose axis is removed
// from the result again, as numpy does.
Tensor matmul(const Tensor& a, const Tensor& b) {
    if (a.dim() == 0 || b.dim() == 0)
        throw ValueError("matmul: both operands need at least one dimension, got shapes " + shape_str(a.shape()) +
                         " and " + shape_str(b.shape()));
    if (a.dim() >= 2 && b.dim() >= 2) return product(a, b, "matmul");
    const int64_t k = a.size(a.dim() - 1);
    if (b.size(b.dim() == 1 ? 0 : b.dim() - 2) != k)
        throw ValueError("matmul: shapes " + shape_str(a.shape()) + " and " + shape_str(b.shape()) +
                         " cannot be multiplied");
    const Tensor a2 = a.dim() == 1 ? reshape(a, {1, k}) : a;
    const Tensor b2 = b.dim() == 1 ? reshape(b, {k, 1}) : b;
    Tensor r = product(a2, b2, "matmul");
    Shape shape = r.shape();
    if (b.dim() == 1) shape.erase(shape.end() - 1);
    if (a.dim() == 1) shape.erase(shape.end() - (b.dim() == 1 ? 1 : 2));
    return reshape(r, shape);
}

}  // namespace tv
