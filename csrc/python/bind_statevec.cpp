#include "python/bindings.h"

namespace tv::py {

void bind_statevec(nb::module_&, TensorClass&, nb::module_&, nb::module_&) {}

}  // namespace tv::py
