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
// The impl owns the mapping, and Python's collector cannot see through the
// impl: a hook that captures the tensor it is registered on (or an object
// owning it) keeps that tensor alive for good. Hooks receive the tensor as
// their argument and should capture it weakly, if at all.
struct PyPostAccumulateHooks final : PostAccumulateHooks {
    explicit PyPostAccumulateHooks(nb::object m) : mapping(std::move(m)) {}
    ~PyPostAccumulateHooks() override { drop_reference(mapping); }
    void run(const Tensor& leaf) override;

    nb::object mapping;
};

}  // namespace tv::py
