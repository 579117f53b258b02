// Kronecker product as one broadcasting multiply: a as [a0, 1, a1, 1, ...]
// times b as [1, b0, 1, b1, ...] gives [a0, b0, a1, b1, ...] contiguously, so
// merging each pair of axes is a free view. The gradient comes from mul.
#include <algorithm>

#include "core/checked_size.h"
#include "linalg/linalg_ext.h"
#include "tensor/ops.h"

namespace tv {

Tensor kron(const Tensor& a, const Tensor& b) {
    const int64_t nd = std::max(a.dim(), b.dim());
    std::vector<int64_t> sa(size_t(2 * nd), 1), sb(size_t(2 * nd), 1), shape(static_cast<size_t>(nd));
    for (int64_t d = 0; d < nd; ++d) {
        const int64_t da = d - (nd - a.dim()), db = d - (nd - b.dim());
        const int64_t na = da >= 0 ? a.size(da) : 1, nb = db >= 0 ? b.size(db) : 1;
        sa[size_t(2 * d)] = na;
        sb[size_t(2 * d + 1)] = nb;
        shape[size_t(d)] = checked_mul(na, nb, "kron", "size of an axis");
    }
    return reshape(mul(reshape(a, sa), reshape(b, sb)), shape);
}

}  // namespace tv
