// The backward pass over the graph of core/graph.h: dependency-counted, run on
// the calling thread. It sums and reshapes gradients with the differentiable
// ops of tensor/, so it stands above them.
#pragma once

#include <vector>

#include "core/graph.h"

namespace tv {

// Accumulates d(outputs)/d(leaf) . grads into every reachable leaf that
// requires grad. With `inputs` non-empty only those tensors' gradients are
// accumulated. The seed grads[i] is reshaped (same element count) or
// broadcast to outputs[i]'s shape and cast to its dtype.
void run_backward(const std::vector<Tensor>& outputs, const std::vector<Tensor>& grads, bool retain_graph,
                  bool create_graph, const std::vector<Tensor>& inputs);

// Leaves reachable from t that require grad (t itself when it is such a leaf).
std::vector<Tensor> find_leaf_tensors(const Tensor& t);

// Reduces a gradient to the shape and dtype given (sums broadcast axes,
// takes the real part for a real target, converts width).
Tensor reduce_grad_to(const Tensor& grad, const TensorMeta& meta);

}  // namespace tv
