// Gate matrices from trigonometric term tables, batches of basis states and
// Pauli sums per output column (see gate_tables.cpp).
#pragma once

#include <string>
#include <vector>

#include "core/tensor.h"
#include "quantum/statevec/statevec.h"

namespace tv {

// [rows, K, K] matrices of `dtype` for the [rows, k] angles `params`: entry
// entry[t] gets coef[t] * exp(i alpha[t, :] . theta) summed over the terms t.
// Differentiable w.r.t. params.
Tensor trig_matrix(const Tensor& params, const Tensor& entry, const Tensor& coef, const Tensor& alpha, int64_t K,
                   DType dtype);
// A term table (entry, coef, alpha) read in place, for k angles.
struct TrigTable {
    const int64_t* entry;
    const c128* coef;
    const double* alpha;
    int64_t T, k;
};
// The table of the contiguous tensors entry (int64), coef (complex128) and
// alpha (float64, [terms, k]), checked for k angles and matrices of side K;
// it points into the tensors.
TrigTable trig_table_of(const Tensor& entry, const Tensor& coef, const Tensor& alpha, int64_t k, int64_t K);
// out[K * K] <- the matrix of one row of angles theta[k], in complex128 (the
// values trig_matrix converts to its dtype).
void trig_matrix_row(const TrigTable& tab, const double* theta, int64_t K, c128* out);
// [batch, 2, ..., 2] states of `dtype`, every row the basis state |0...0>.
Tensor basis_states(int64_t batch, int64_t num_wires, DType dtype);
// [B, n_columns]: column c holds sum over the terms t with columns[t] == c of
// coefficients[t] * <psi|P_t|psi>; a column without terms is 0.
// Differentiable w.r.t. the state.
Tensor expval_pauli_sums(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                         const std::vector<Wires>& wires, const std::vector<double>& coefficients,
                         const std::vector<int64_t>& columns, int64_t n_columns);

}  // namespace tv
