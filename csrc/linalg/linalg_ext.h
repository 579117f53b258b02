// Linear algebra beyond the plain matrix products of ops.h: Kronecker product,
// einsum and tensordot (lowered to permute + reshape + batched matmul),
// Hermitian eigendecomposition (LAPACK), diagonals and traces.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/tensor.h"

namespace tv {

// Kronecker product of tensors of any ranks; the lower-rank operand gets
// leading size-1 axes. Result shape [a0*b0, a1*b1, ...]. Differentiable.
Tensor kron(const Tensor& a, const Tensor& b);

// numpy einsum notation with "...", implicit output and repeated labels.
// `path` is empty (greedy order: smallest intermediate first) or the pair
// steps of an opt_einsum path, flattened: each step contracts the two listed
// positions of the current operand list, removes them and appends the result.
// Differentiable.
Tensor einsum(std::string_view equation, const std::vector<Tensor>& operands, const std::vector<int64_t>& path);

// Contracts axes_a of a with axes_b of b (equal sizes); the result holds a's
// remaining axes followed by b's. Differentiable.
Tensor tensordot(const Tensor& a, const Tensor& b, const std::vector<int64_t>& axes_a,
                 const std::vector<int64_t>& axes_b);

// Eigendecomposition of real symmetric / complex Hermitian matrices over the
// last two axes, reading the lower triangle. Returns (vectors as columns,
// eigenvalues ascending); eigenvalues have the real dtype. Differentiable.
std::pair<Tensor, Tensor> eigh(const Tensor& a);
Tensor eigvalsh(const Tensor& a);

// Sum of diagonal k of the last two axes (k > 0 above the main diagonal),
// batched over the leading axes. Differentiable.
Tensor trace(const Tensor& a, int64_t k);

// Not recorded. 2-D: a same-shape copy keeping only diagonal k. 1-D: an
// (n+|k|) x (n+|k|) matrix holding the values on diagonal k.
Tensor diag(const Tensor& a, int64_t k);

// View of the diagonals of `t`: input axis j moves to output axis map[j]
// (axes sharing an output axis walk together) starting at index base[j].
// Output axis d has length min over its input axes of (size - base).
// Differentiable; einsum's repeated labels and trace use it.
Tensor diagonal_view(const Tensor& t, const std::vector<int64_t>& map, const std::vector<int64_t>& base);
// Its adjoint: zeros of `shape` with g written onto that diagonal. Differentiable.
Tensor diagonal_embed(const Tensor& g, const Shape& shape, const std::vector<int64_t>& map,
                      const std::vector<int64_t>& base);

}  // namespace tv
