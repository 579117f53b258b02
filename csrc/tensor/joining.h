// Differentiable shape, joining and padding kernels.
// Views (squeeze, unsqueeze, swapaxis, diagonal, flatten when the layout
// allows) share the input's storage; the others return new tensors.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/factory.h"
#include "tensor/ops.h"

namespace tv {

// ---- broadcasting and views ----------------------------------------------------
// Both operands expanded to their common numpy-broadcast shape; ValueError when incompatible.
std::pair<Tensor, Tensor> broadcast(const Tensor& a, const Tensor& b);
// Merges axes start..end (both inclusive, negative allowed); a 0-d tensor becomes [1].
Tensor flatten(const Tensor& t, int64_t start, int64_t end);
// Removes the listed axes that have size 1 (others are left alone); [] removes every size-1 axis.
Tensor squeeze(const Tensor& t, const std::vector<int64_t>& dims);
// New size-1 axis at `dim` (counted in the result's axes).
Tensor unsqueeze(const Tensor& t, int64_t dim);
Tensor swapaxis(const Tensor& t, int64_t d1, int64_t d2);
// Diagonal `offset` of the planes of axes d1/d2: those axes removed, the diagonal appended last.
Tensor diagonal(const Tensor& t, int64_t offset, int64_t d1, int64_t d2);
// A contiguous tensor: a new view of the same storage when `t` already is
// contiguous (and not lazily conjugated), else a copy.
Tensor make_contiguous(const Tensor& t);

// ---- copies that rearrange -------------------------------------------------------
Tensor flip(const Tensor& t, const std::vector<int64_t>& dims);
// Rolls each axis dims[i] by shifts[i]; one shift applies to every listed axis;
// no axes rolls the flattened tensor.
Tensor roll(const Tensor& t, const std::vector<int64_t>& shifts, const std::vector<int64_t>& dims);
// numpy tile: the shorter of shape and reps is padded with leading 1s.
Tensor tile(const Tensor& t, const std::vector<int64_t>& reps);
// Zero outside the band: triu keeps j - i >= k, tril keeps j - i <= k (last two axes).
Tensor triu(const Tensor& t, int64_t k);
Tensor tril(const Tensor& t, int64_t k);

// ---- joining and padding -------------------------------------------------------------
// Joins along an existing axis; dtypes are promoted; 1-D tensors of shape [0]
// are skipped for the shape checks (they still take part in the dtype).
Tensor cat(const std::vector<Tensor>& tensors, int64_t dim);
// Joins equal-shaped tensors along a new axis `dim` of the result.
Tensor stack(const std::vector<Tensor>& tensors, int64_t dim);
// pad holds (before, after) pairs from the last axis forward; negative pads crop.
Tensor constant_pad_nd(const Tensor& t, const std::vector<int64_t>& pad, const FillValue& value);
// Sequences (L_i, *) -> (B, L, *) with batch_first, else (L, B, *); L = max L_i.
Tensor pad_sequence(const std::vector<Tensor>& seqs, bool batch_first, const FillValue& padding_value);

}  // namespace tv
