// The adjoint sweep step: one pass over the ket and the bras per gate.
//
// A gate on k target wires splits a row of 2^n amplitudes into groups of 2^k
// that differ only in the target bits. Each group of the ket is read once,
// undone (u^H) and written back; the derivative's inner product with every
// bra's group is accumulated while the ket group is at hand, and each bra's
// group is undone in the same visit. Threads split a row into parts; every
// part keeps its own partial sums, added up at the end in a fixed order.
#include "kernels/adjoint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <complex>
#include <string>

#include "autograd/node.h"
#include "kernels/statevec_kernels.h"
#include "kernels/statevec_walk.h"

namespace tv {

namespace {

constexpr const char* kOp = "adjoint_step";

using sv::cmul;
using sv::RunGate;
using sv::Sparsity;

void check_in_place(const Tensor& t, const char* what) {
    TV_CHECK(t.is_contiguous() && !t.is_conj(), ValueError,
             std::string(kOp) + ": " + what + " must be contiguous (it is updated in place)");
    TV_CHECK(!t.requires_grad(), ValueError,
             std::string(kOp) + ": " + what + " must not require gradients (it is updated in place)");
}

// The [R, Ks, Ks] block of a gate matrix [K, K] / [1|B, K, K] below its
// `mat_ctrls` leading controls, as a contiguous tensor of the state's dtype;
// conjugate-transposed when `dagger`. `rows` is set to R (1 when shared).
Tensor gate_block(const Tensor& m, int64_t K, int64_t Ks, int64_t B, DType dtype, bool dagger, const char* what,
                  int64_t& rows) {
    const bool shape_ok = (m.dim() == 2 || m.dim() == 3) && m.size(m.dim() - 1) == K && m.size(m.dim() - 2) == K &&
                          (m.dim() == 2 || m.size(0) == 1 || m.size(0) == B);
    TV_CHECK(shape_ok, ValueError,
             std::string(kOp) + ": " + what + " must be [" + std::to_string(K) + ", " + std::to_string(K) +
                 "], [1, ...] or [" + std::to_string(B) + ", ...], got " + shape_str(m.shape()));
    TV_CHECK(is_complex(m.dtype()) || is_floating(m.dtype()), TypeError,
             std::string(kOp) + ": " + what + " must be floating or complex, got " + dtype_name(m.dtype()));
    rows = (m.dim() == 3 && m.size(0) == B) ? B : 1;
    const Tensor src = contiguous(cast(contiguous(m), dtype));
    Tensor block = empty({rows, Ks, Ks}, dtype);
    dispatch<dtypes::Complex>(dtype, kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* s = src.data_as<T>();
        T* d = block.data_as<T>();
        const int64_t off = K - Ks;
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t j = 0; j < Ks; ++j)
                for (int64_t l = 0; l < Ks; ++l) {
                    const T v = s[(r * K + off + j) * K + off + l];
                    d[(r * Ks + (dagger ? l : j)) * Ks + (dagger ? j : l)] = dagger ? std::conj(v) : v;
                }
    });
    return block;
}

template <class T>
bool all_diagonal(const Tensor& block) {
    if (!block.defined()) return true;
    const int64_t K = block.size(1);
    const T* d = block.data_as<T>();
    for (int64_t r = 0; r < block.size(0); ++r)
        for (int64_t j = 0; j < K; ++j)
            for (int64_t l = 0; l < K; ++l)
                if (j != l && d[(r * K + j) * K + l] != T(0)) return false;
    return true;
}

template <class T>
void run_steps(const sv::Site& site, const Tensor& ket, const Tensor& bras, int64_t T_,
               const std::vector<RunGate<T>>& gates, const Tensor& jac, const std::vector<int64_t>& columns) {
    const int64_t B = site.B, NG = int64_t(gates.size());
    std::vector<double> partial;
    const int64_t P = sv::kernels<T>().adjoint_run(site, ket.data_as<T>(), bras.data_as<T>(), T_, gates, partial);
    using R = real_t<T>;
    R* jd = jac.defined() ? jac.data_as<R>() : nullptr;
    const int64_t cols = jac.defined() ? jac.size(2) : 0;
    for (int64_t g = 0; g < NG; ++g) {
        if (!gates[size_t(g)].n) continue;
        for (int64_t b = 0; b < B; ++b)
            for (int64_t j = 0; j < T_; ++j) {
                double s = 0;
                for (int64_t q = 0; q < P; ++q) s += partial[size_t(((b * P + q) * NG + g) * T_ + j)];
                jd[(b * T_ + j) * cols + columns[size_t(g)]] = R(2 * s);
            }
    }
}

}  // namespace

void adjoint_steps(const Tensor& ket, const Tensor& bras, const std::vector<Tensor>& us,
                   const std::vector<Tensor>& dus, const std::vector<int64_t>& targets, int64_t mat_ctrls,
                   const Tensor& jac, const std::vector<int64_t>& columns) {
    const int64_t n = sv::num_wires(ket, kOp, 1, "ket");
    TV_CHECK(sv::num_wires(bras, kOp, 2, "bras") == n && bras.size(0) == ket.size(0) && bras.dtype() == ket.dtype(),
             ValueError,
             std::string(kOp) + ": bras " + shape_str(bras.shape()) + " " + dtype_name(bras.dtype()) +
                 " do not match the ket " + shape_str(ket.shape()) + " " + dtype_name(ket.dtype()));
    check_in_place(ket, "ket");
    check_in_place(bras, "bras");
    const int64_t B = ket.size(0), T_ = bras.size(1);
    TV_CHECK(!us.empty() && dus.size() == us.size() && columns.size() == us.size(), ValueError,
             std::string(kOp) + ": us, dus and columns must have one entry per gate (at least one), got " +
                 std::to_string(us.size()) + ", " + std::to_string(dus.size()) + " and " +
                 std::to_string(columns.size()));

    const int64_t k = int64_t(targets.size());
    TV_CHECK(k >= 1, ValueError, std::string(kOp) + ": at least one target wire is needed");
    sv::check_wires(targets, {}, n, kOp);
    TV_CHECK(mat_ctrls >= 0 && mat_ctrls < k, ValueError,
             std::string(kOp) + ": a matrix on " + std::to_string(k) + " wires cannot hold " +
                 std::to_string(mat_ctrls) + " control wires");
    TV_CHECK(k < 31, ValueError, std::string(kOp) + ": too many target wires");
    const int64_t K = int64_t(1) << k, Ks = K >> mat_ctrls;

    const bool any_derivative = std::any_of(dus.begin(), dus.end(), [](const Tensor& t) { return t.defined(); });
    if (any_derivative) {
        TV_CHECK(jac.defined() && jac.dtype() == to_real(ket.dtype()) && jac.dim() == 3 && jac.size(0) == B &&
                     jac.size(1) == T_,
                 ValueError,
                 std::string(kOp) + ": jac must be a " + dtype_name(to_real(ket.dtype())) + " [" + std::to_string(B) +
                     ", " + std::to_string(T_) + ", P] tensor, got " +
                     (jac.defined() ? shape_str(jac.shape()) + " " + dtype_name(jac.dtype()) : std::string("None")));
        check_in_place(jac, "jac");
        for (size_t g = 0; g < us.size(); ++g)
            TV_CHECK(!dus[g].defined() || (columns[g] >= 0 && columns[g] < jac.size(2)), IndexError,
                     std::string(kOp) + ": column " + std::to_string(columns[g]) + " out of range for " +
                         std::to_string(jac.size(2)) + " columns");
    }
    // The blocks (conjugate-transposed for u), kept alive while the kernel runs.
    std::vector<Tensor> blocks;
    std::vector<int64_t> rows;
    for (size_t g = 0; g < us.size(); ++g) {
        int64_t r = 1;
        blocks.push_back(gate_block(us[g], K, Ks, B, ket.dtype(), true, "the gate matrix", r));
        rows.push_back(r);
        blocks.push_back(dus[g].defined() ? gate_block(dus[g], K, Ks, B, ket.dtype(), false, "the derivative", r)
                                          : Tensor());
        rows.push_back(r);
    }

    const std::vector<int64_t> sub_targets(targets.begin() + mat_ctrls, targets.end());
    const std::vector<int64_t> ctrls(targets.begin(), targets.begin() + mat_ctrls);
    // The kernel streams whole runs: no control may vary inside one.
    const sv::Site site{B, n, sub_targets, ctrls, /*controls_in_runs=*/false};
    dispatch<dtypes::Complex>(ket.dtype(), kOp, [&](auto tag) {
        using T = typename decltype(tag)::type;
        std::vector<RunGate<T>> gates;
        std::vector<Tensor> ns;  // u^H du per gate (kept alive while the kernel runs)
        for (size_t g = 0; g < us.size(); ++g) {
            const Tensor& u = blocks[2 * g];
            const Tensor& du = blocks[2 * g + 1];
            RunGate<T> gate{u.data_as<T>(), rows[2 * g], nullptr, 1, all_diagonal<T>(u), Sparsity::General};
            if (du.defined()) {
                const int64_t R = std::max(rows[2 * g], rows[2 * g + 1]);
                Tensor n = zeros({R, Ks, Ks}, ket.dtype());
                const T* ud = u.data_as<T>();
                const T* dd = du.data_as<T>();
                T* nd = n.data_as<T>();
                bool diagonal = true, anti = Ks == 2;
                // Entries of N that rounding alone left non-zero (u and du built from
                // sines and cosines) count as zero: below this share of N's largest.
                using R_ = real_t<T>;
                const R_ eps = std::numeric_limits<R_>::epsilon() * R_(16);
                for (int64_t r = 0; r < R; ++r) {
                    const T* ur = ud + (rows[2 * g] > 1 ? r * Ks * Ks : 0);
                    const T* dr = dd + (rows[2 * g + 1] > 1 ? r * Ks * Ks : 0);
                    T* nr = nd + r * Ks * Ks;
                    R_ largest = 0;
                    for (int64_t j = 0; j < Ks; ++j)
                        for (int64_t l = 0; l < Ks; ++l) {
                            T acc(0);
                            for (int64_t m = 0; m < Ks; ++m) acc += cmul(ur[j * Ks + m], dr[m * Ks + l]);
                            nr[j * Ks + l] = acc;
                            largest = std::max(largest, std::abs(acc));
                        }
                    for (int64_t e = 0; e < Ks * Ks; ++e) {
                        if (std::abs(nr[e]) <= eps * largest) nr[e] = T(0);
                        if (nr[e] != T(0)) (e / Ks == e % Ks ? anti : diagonal) = false;
                    }
                }
                gate.n = nd;
                gate.nrows = R;
                gate.sparsity = diagonal ? Sparsity::Diagonal : anti ? Sparsity::AntiDiagonal : Sparsity::General;
                ns.push_back(n);
            }
            gates.push_back(gate);
        }
        run_steps<T>(site, ket, bras, T_, gates, jac, columns);
    });
}

}  // namespace tv
