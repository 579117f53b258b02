// Fused optimizer steps: in place, one pass, not recorded.
#pragma once

#include <cstdint>

#include "core/tensor.h"

namespace tv {

// p, g and the state tensors have equal element counts; p and the states
// share one floating dtype (bfloat16 computes through float); g is converted.
void adam_step(const Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double eps, int64_t step,
               const Tensor& m, const Tensor& v, const Tensor& max_v, bool amsgrad, double weight_decay,
               bool decoupled);
void adamax_step(const Tensor& p, const Tensor& g, double lr, double beta1, double beta2, double eps, int64_t step,
                 const Tensor& m, const Tensor& u);
void rmsprop_step(const Tensor& p, const Tensor& g, double lr, double alpha, double eps, const Tensor& v);
void adadelta_step(const Tensor& p, const Tensor& g, double lr, double rho, double eps, const Tensor& E,
                   const Tensor& A);
void adagrad_step(const Tensor& p, const Tensor& g, double lr, double eps, const Tensor& G);
void sgd_step(const Tensor& p, const Tensor& g, double lr, const Tensor& buf, double momentum, bool nesterov);

}  // namespace tv
