// Python callables run by the autograd engine.
#pragma once

#include <nanobind/nanobind.h>

#include "core/tensor.h"

namespace nb = nanobind;

namespace tv::py {

// Drops a Python reference held by a C++ object whose destructor may run
// without the GIL; at interpreter shutdown the reference is leaked instead.
void drop_reference(nb::object& o) noexcept;

// The post-accumulate-grad hooks of a leaf: a mapping {handle id: callable}
// (an OrderedDict kept by the Python side, mutated by handle removal).
// Each run calls a snapshot of mapping.values() with one argument, a core
// Tensor over the leaf.
//
// The impl owns the mapping; the core Tensor type shows it to Python's
// collector (tensor_gc_slots), so a hook that captures its own tensor makes
// an ordinary, collectable cycle.
struct PyPostAccumulateHooks final : PostAccumulateHooks {
    explicit PyPostAccumulateHooks(nb::object m) : mapping(std::move(m)) {}
    ~PyPostAccumulateHooks() override { drop_reference(mapping); }
    void run(const Tensor& leaf) override;

    nb::object mapping;
};

// tp_traverse/tp_clear of the core Tensor type. A wrapper reports the Python
// objects its impl holds (post-accumulate hooks, the context of a Python
// function node) only while it is their one owner: an object reached through
// a shared impl or node would be counted once per owner, more often than it
// is referenced.
extern PyType_Slot tensor_gc_slots[];

}  // namespace tv::py
