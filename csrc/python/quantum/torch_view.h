// A torch tensor viewed in the core: the one way the core and the torch
// flavour's Python side turn a torch tensor into a core tensor over its memory.
#pragma once

#include <nanobind/nanobind.h>

#include "python/bindings.h"

namespace nb = nanobind;

namespace tv::py {

// Whether torch's DLPack export was handed over (by pytorvane.torch's bridge): no torch tensor is viewed before.
bool torch_view_ready();

// The core tensor over the memory of the torch tensor `t`, its strides as they are. DLPack exports the memory
// without a lazy conjugation's or negation's bit, so those are resolved first (copying only such a view);
// autograd aside (the view takes no gradient). Throws where torch or the core refuses the tensor (another
// device, a dtype the core lacks, a sparse layout) or nothing was handed over.
Tensor torch_view(nb::handle t);

// Whether `t` is a torch tensor (false before torch's tensor class was handed over).
bool is_torch_tensor(nb::handle t);

}  // namespace tv::py
