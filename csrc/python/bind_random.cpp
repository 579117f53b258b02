#include "python/bindings.h"

namespace tv::py {

void bind_random(nb::module_&, TensorClass&, nb::module_&) {}

}  // namespace tv::py
