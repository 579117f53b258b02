// A layer of controlled RZ gates as one pass over the state.
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor.h"

namespace tv {

// Gate i is CRZ(thetas[i]) with control ctrls[i] and target targets[i]
// (diag(1, 1, e^{-it/2}, e^{it/2}) on (control, target)); the gates are
// diagonal, so the layer multiplies each amplitude by one phase, read from
// small tables: one pass over the state. A new state of the input's shape and
// dtype; NOT recorded on the autograd graph (callers differentiate it
// themselves). Layers whose gates couple too many wires across the table
// split fall back to one gate at a time.
Tensor crz_layer(const Tensor& state, const Tensor& thetas, const std::vector<int64_t>& targets,
                 const std::vector<int64_t>& ctrls);

}  // namespace tv
