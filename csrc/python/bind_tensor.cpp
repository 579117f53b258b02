/*
 * Defines bind_tensor with an empty body, so calling it registers nothing.
 */
#include "python/bindings.h"

namespace tv::py {

void bind_tensor(nb::module_&, TensorClass&, nb::module_&) {}

}  // namespace tv::py
