// Hermitian eigendecomposition through LAPACK's divide-and-conquer drivers
// (syevd / heevd), batched over the leading axes.
//
// A row-major matrix read as column-major is its transpose, which for a
// Hermitian A is conj(A). So each matrix is handed over in place as a
// column-major matrix with uplo 'U' (= A's lower triangle); the eigenvectors
// u of conj(A) come back as the rows of the buffer, and A's eigenvectors
// conj(u) are obtained by reading that buffer as a conjugated transposed view.
#include <algorithm>
#include <complex>
#include <string>

#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include "core/graph.h"
#include "tensor/elementwise/elementwise.h"
#include "linalg/linalg_ext.h"
#include "tensor/ops.h"

namespace tv {

namespace {

// One call signature for the four drivers; rwork is used by the complex ones.
lapack_int evd(char jobz, lapack_int n, float* a, float* w, float* work, lapack_int lwork, float*, lapack_int,
               lapack_int* iwork, lapack_int liwork) {
    return scipy_LAPACKE_ssyevd_work(LAPACK_COL_MAJOR, jobz, 'U', n, a, std::max(n, 1), w, work, lwork, iwork,
                                     liwork);
}
lapack_int evd(char jobz, lapack_int n, double* a, double* w, double* work, lapack_int lwork, double*, lapack_int,
               lapack_int* iwork, lapack_int liwork) {
    return scipy_LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, jobz, 'U', n, a, std::max(n, 1), w, work, lwork, iwork,
                                     liwork);
}
lapack_int evd(char jobz, lapack_int n, c64* a, float* w, c64* work, lapack_int lwork, float* rwork,
               lapack_int lrwork, lapack_int* iwork, lapack_int liwork) {
    return scipy_LAPACKE_cheevd_work(LAPACK_COL_MAJOR, jobz, 'U', n, a, std::max(n, 1), w, work, lwork, rwork,
                                     lrwork, iwork, liwork);
}
lapack_int evd(char jobz, lapack_int n, c128* a, double* w, c128* work, lapack_int lwork, double* rwork,
               lapack_int lrwork, lapack_int* iwork, lapack_int liwork) {
    return scipy_LAPACKE_zheevd_work(LAPACK_COL_MAJOR, jobz, 'U', n, a, std::max(n, 1), w, work, lwork, rwork,
                                     lrwork, iwork, liwork);
}

// Decomposes every n x n matrix of the contiguous buffer `mats` in place
// (eigenvectors, when asked for, replace the matrix as described above) and
// writes the eigenvalues into the contiguous `values`.
template <class T>
void decompose(const Tensor& mats, const Tensor& values, int64_t n, bool vectors) {
    using R = real_t<T>;
    TV_CHECK(n <= 46340, ValueError, "eigh: matrix size " + std::to_string(n) + " exceeds the LAPACK index range");
    const int64_t batch = n == 0 ? 0 : mats.numel() / (n * n);
    if (batch == 0) return;
    const char jobz = vectors ? 'V' : 'N';
    const lapack_int ln = lapack_int(n);
    // Workspace query once; the buffers serve every matrix of the batch.
    T wq{};
    R rq{};
    lapack_int iq = 0;
    lapack_int info = evd(jobz, ln, (T*)nullptr, (R*)nullptr, &wq, -1, &rq, -1, &iq, -1);
    TV_CHECK(info == 0, Error, "eigh: LAPACK workspace query failed (info " + std::to_string(info) + ")");
    std::vector<T> work(size_t(std::max<R>(std::real(wq), 1)));
    std::vector<R> rwork(size_t(std::max<R>(rq, 1)));
    std::vector<lapack_int> iwork(size_t(std::max<lapack_int>(iq, 1)));
    T* a = mats.data_as<T>();
    R* w = values.data_as<R>();
    for (int64_t b = 0; b < batch; ++b) {
        info = evd(jobz, ln, a + b * n * n, w + b * n, work.data(), lapack_int(work.size()), rwork.data(),
                   lapack_int(rwork.size()), iwork.data(), lapack_int(iwork.size()));
        if (info > 0)
            throw Error("eigh: the eigenvalue algorithm failed to converge (LAPACK info " + std::to_string(info) +
                        "); the input may contain NaN or infinite values");
        TV_CHECK(info == 0, Error, "eigh: LAPACK rejected argument " + std::to_string(-info));
    }
}

// Runs the decomposition of `a`; vectors stays undefined unless asked for.
void eigh_forward(const Tensor& a, bool want_vectors, Tensor& vectors, Tensor& values, const char* op) {
    TV_CHECK(a.dim() >= 2 && a.size(a.dim() - 1) == a.size(a.dim() - 2), ValueError,
             std::string(op) + ": expected square matrices in the last two axes, got shape " + shape_str(a.shape()));
    const int64_t n = a.size(a.dim() - 1);
    Shape vshape(a.shape().begin(), a.shape().end() - 1);
    dispatch<dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64) | dtypes::Complex>(a.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        Tensor mats = clone_contiguous(a);  // LAPACK overwrites it; resolves a pending conjugation
        values = empty(vshape, to_real(a.dtype()), a.device());
        decompose<T>(mats, values, n, want_vectors);
        if (!want_vectors) return;
        Shape st = mats.strides();
        std::swap(st[st.size() - 1], st[st.size() - 2]);
        Tensor adj = mats.view_with(mats.shape(), std::move(st), 0);
        adj->conj = is_complex_v<T>;
        vectors = clone_contiguous(adj);
    });
}

// Axis map of diagonal_embed putting [..., n] onto the diagonal of [..., n, n].
std::vector<int64_t> last_axis_to_diagonal(int64_t nd) {
    std::vector<int64_t> map(static_cast<size_t>(nd));
    for (int64_t j = 0; j < nd; ++j) map[size_t(j)] = std::min(j, nd - 2);
    return map;
}

// F[..., i, j] = 1 / (l_j - l_i) off the diagonal, 0 on it.
Tensor inverse_gaps(const Tensor& values) {
    const int64_t n = values.size(values.dim() - 1);
    Shape shape = values.shape();
    shape.push_back(n);
    Tensor f = empty(shape, values.dtype(), values.device());
    Tensor l = contiguous(values);
    dispatch<dtypes::bit(DType::Float32) | dtypes::bit(DType::Float64)>(values.dtype(), "eigh", [&](auto tag) {
        using R = typename decltype(tag)::type;
        const R* lp = l.data_as<R>();
        R* fp = f.data_as<R>();
        const int64_t batch = n == 0 ? 0 : values.numel() / n;
        for (int64_t b = 0; b < batch; ++b, lp += n)
            for (int64_t i = 0; i < n; ++i)
                for (int64_t j = 0; j < n; ++j) *fp++ = i == j ? R(0) : R(1) / (lp[j] - lp[i]);
    });
    return f;
}

}  // namespace

std::pair<Tensor, Tensor> eigh(const Tensor& a) {
    Tensor vectors, values;
    eigh_forward(a, true, vectors, values, "eigh");
    if (needs_grad({&a})) {
        // With X = V^H gV: gA = V (F o (X - X^H)/2 + diag(gL)) V^H, F from
        // inverse_gaps. Taking the skew-Hermitian part of X makes gA Hermitian
        // (the gradient within the Hermitian matrices, as torch gives it).
        record("eigh", {&vectors, &values}, {a},
               [v = vectors.detach(), l = values.detach()](const GradList& g) -> GradList {
                   const Tensor vh = adjoint(v);
                   const Tensor x = matmul(vh, g[0]);
                   Tensor inner = mul(inverse_gaps(l), mul_scalar(sub(x, adjoint(x)), 0.5));
                   inner = add(inner, diagonal_embed(g[1], v.shape(), last_axis_to_diagonal(v.dim()),
                                                     std::vector<int64_t>(size_t(v.dim()), 0)));
                   return {matmul(matmul(v, inner), vh)};
               });
    }
    return {vectors, values};
}

Tensor eigvalsh(const Tensor& a) {
    Tensor vectors, values;
    const bool grad = needs_grad({&a});
    eigh_forward(a, grad, vectors, values, "eigvalsh");
    if (grad) {
        // gA = V diag(g) V^H
        record("eigvalsh", {&values}, {a}, [v = vectors](const GradList& g) -> GradList {
            Shape row = g[0].shape();
            row.insert(row.end() - 1, 1);
            return {matmul(mul(v, reshape(g[0], row)), adjoint(v))};
        });
    }
    return values;
}

}  // namespace tv
