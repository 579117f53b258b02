// Gate matrices from their angles, basis states, and Pauli sums per column:
// the circuit runtime's per-call work in one core call each.
//
// A parametric gate's matrix is a trigonometric polynomial of its angles:
// entry e of row r is sum over the terms t with entry[t] == e of
// coef[t] * exp(i * sum_j alpha[t, j] * theta[r, j]). The table (entry,
// coef, alpha) is built once per gate kind by the runtime; the matrix and
// the angles' gradient (d/dtheta_j brings down i * alpha[t, j]) come from it.
#include "core/graph.h"
#include "quantum/gate_tables.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "tensor/joining.h"
#include "tensor/ops.h"
#include "quantum/statevec/statevec.h"

namespace tv {

TrigTable trig_table_of(const Tensor& entry, const Tensor& coef, const Tensor& alpha, int64_t k, int64_t K) {
    const char* op = "trig_matrix";
    TV_CHECK(entry.dtype() == DType::Int64 && coef.dtype() == DType::Complex128 && alpha.dtype() == DType::Float64 &&
                 entry.dim() == 1 && coef.numel() == entry.numel() && alpha.numel() == entry.numel() * k,
             ValueError, std::string(op) + ": the term table does not fit " + std::to_string(k) + " angles");
    TV_CHECK(K >= 1 && K <= 4096, ValueError, std::string(op) + ": bad matrix side " + std::to_string(K));
    TV_CHECK(entry.is_contiguous() && coef.is_contiguous() && !coef.is_conj() && alpha.is_contiguous(), ValueError,
             std::string(op) + ": the term table must be contiguous");
    const TrigTable tab{entry.data_as<int64_t>(), coef.data_as<c128>(), alpha.data_as<double>(), entry.numel(), k};
    for (int64_t t = 0; t < tab.T; ++t)
        TV_CHECK(tab.entry[t] >= 0 && tab.entry[t] < K * K, ValueError, std::string(op) + ": a term's entry is out of range");
    return tab;
}

void trig_matrix_row(const TrigTable& tab, const double* theta, int64_t K, c128* out) {
    std::fill(out, out + K * K, c128(0));
    // Rotation tables pair each phase with its opposite: the cosine and sine of -a are those of a
    // (the sine negated), so such a pair takes one evaluation.
    double last = 0, c = 1, s = 0;
    for (int64_t t = 0; t < tab.T; ++t) {
        double a = 0;
        for (int64_t j = 0; j < tab.k; ++j) a += tab.alpha[t * tab.k + j] * theta[j];
        if (t > 0 && a == -last && a != 0) {
            s = -s;
        } else if (t == 0 || a != last) {
            c = std::cos(a), s = std::sin(a);
        }
        last = a;
        // The product written out: operator*'s infinity recovery never applies to a finite
        // coefficient, and its library call costs as much as the sine and cosine.
        const double x = tab.coef[t].real(), y = tab.coef[t].imag();
        out[tab.entry[t]] += c128(x * c - y * s, x * s + y * c);
    }
}

namespace {

// The phases exp(i alpha_t . theta_r) of every term for one row.
void phases(const TrigTable& tab, const double* theta, std::vector<c128>& out) {
    out.resize(size_t(tab.T));
    for (int64_t t = 0; t < tab.T; ++t) {
        double a = 0;
        for (int64_t j = 0; j < tab.k; ++j) a += tab.alpha[t * tab.k + j] * theta[j];
        out[size_t(t)] = tab.coef[t] * c128(std::cos(a), std::sin(a));
    }
}

}  // namespace

Tensor trig_matrix(const Tensor& params, const Tensor& entry, const Tensor& coef, const Tensor& alpha, int64_t K,
                   DType dtype) {
    const char* op = "trig_matrix";
    TV_CHECK(is_floating(params.dtype()), TypeError,
             std::string(op) + ": the angles must be a real floating tensor, got " + dtype_name(params.dtype()));
    TV_CHECK(is_complex(dtype), TypeError, std::string(op) + ": the matrix dtype must be complex");
    TV_CHECK(params.dim() == 2, ValueError, std::string(op) + ": the angles must be [rows, k], got " + shape_str(params.shape()));
    const int64_t R = params.size(0), k = params.size(1);
    const Tensor th = contiguous(cast(contiguous(params), DType::Float64));
    const Tensor ec = contiguous(entry), cc = contiguous(coef), ac = contiguous(alpha);
    const TrigTable tab = trig_table_of(ec, cc, ac, k, K);
    Tensor out = zeros({R, K, K}, dtype);
    std::vector<c128> acc(size_t(K * K));
    for (int64_t r = 0; r < R; ++r) {
        trig_matrix_row(tab, th.data_as<double>() + r * k, K, acc.data());
        dispatch<dtypes::Complex>(dtype, op, [&](auto tag) {
            using T = typename decltype(tag)::type;
            T* o = out.data_as<T>() + r * K * K;
            for (int64_t e = 0; e < K * K; ++e) o[e] = T(acc[size_t(e)]);
        });
    }
    if (needs_grad({&params})) {
        const Tensor keep_params = params;
        record("trig_matrix", {&out}, {params}, [keep_params, th, ec, cc, ac, R, k, K](const GradList& g) -> GradList {
            // d loss / d theta_rj = Re sum_t conj(g[r, entry_t]) * i alpha_tj * phase_t(r)
            const TrigTable tab{ec.data_as<int64_t>(), cc.data_as<c128>(), ac.data_as<double>(), ec.numel(), k};
            const Tensor gc = contiguous(cast(g[0], DType::Complex128));
            const int64_t gR = gc.numel() / (K * K);  // a shared row's gradient may come summed
            Tensor gt = zeros({R, k}, DType::Float64);
            std::vector<c128> ph;
            for (int64_t r = 0; r < R; ++r) {
                phases(tab, th.data_as<double>() + r * k, ph);
                const c128* gr = gc.data_as<c128>() + (gR == R ? r : 0) * K * K;
                double* o = gt.data_as<double>() + r * k;
                for (int64_t t = 0; t < tab.T; ++t) {
                    const c128 w = std::conj(gr[tab.entry[t]]) * c128(0, 1) * ph[size_t(t)];
                    for (int64_t j = 0; j < k; ++j) o[j] += tab.alpha[t * k + j] * w.real();
                }
            }
            return {cast(gt, keep_params.dtype())};
        });
    }
    return out;
}

Tensor basis_states(int64_t batch, int64_t num_wires, DType dtype) {
    TV_CHECK(is_complex(dtype), TypeError, "basis_states: the dtype must be complex");
    TV_CHECK(batch >= 1 && num_wires >= 1 && num_wires < 63, ValueError,
             "basis_states: needs at least one row and one wire, got " + std::to_string(batch) + " x " +
                 std::to_string(num_wires));
    Shape shape{batch};
    for (int64_t w = 0; w < num_wires; ++w) shape.push_back(2);
    Tensor out = empty(shape, dtype);
    const int64_t N = int64_t(1) << num_wires;
    dispatch<dtypes::Complex>(dtype, "basis_states", [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* o = out.data_as<T>();
        // The first touch of a large state's pages, spread over the threads (a serial
        // memset would fault every page from one thread and place them on one node).
        parallel_for(0, out.numel(), int64_t(1) << 16, [&](int64_t b, int64_t e) { std::fill(o + b, o + e, T(0)); });
        for (int64_t b = 0; b < batch; ++b) o[b * N] = T(1);
    });
    return out;
}

Tensor expval_pauli_sums(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                         const std::vector<Wires>& wires, const std::vector<double>& coefficients,
                         const std::vector<int64_t>& columns, int64_t n_columns) {
    const char* op = "expval_pauli_sums";
    const size_t T = letters.size();
    TV_CHECK(wires.size() == T && coefficients.size() == T && columns.size() == T, ValueError,
             std::string(op) + ": letters, wires, coefficients and columns must have equal lengths");
    TV_CHECK(n_columns >= 1, ValueError, std::string(op) + ": at least one column is needed");
    for (int64_t c : columns)
        TV_CHECK(c >= 0 && c < n_columns, ValueError, std::string(op) + ": a term's column is out of range");
    std::vector<Tensor> sums(static_cast<size_t>(n_columns));
    for (size_t t = 0; t < T; ++t) {
        Tensor v = expval_pauli(state, letters[t], wires[t], coefficients[t]);
        Tensor& s = sums[size_t(columns[t])];
        s = s.defined() ? add(s, v) : v;
    }
    const DType real = to_real(state.dtype());
    for (Tensor& s : sums)
        if (!s.defined()) s = zeros({state.size(0), 1}, real);
    return sums.size() == 1 ? sums[0] : cat(sums, 1);
}

}  // namespace tv
