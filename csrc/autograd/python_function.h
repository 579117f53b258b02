// Custom differentiable functions written in Python.
//
// torvane_ad._Function is a plain CPython heap type (metaclass `type`), so
// Python can combine it with ordinary mixins under a metaclass derived from
// `type`:
//
//   class BackwardCFunction(_Function, FunctionCtx, _HookMixin): ...
//   class Sub(_Function, FunctionCtx, _HookMixin, metaclass=FunctionMeta): ...
//
// Sub.apply(*args, **kwargs) makes ctx = Sub._backward_cls(), runs
// Sub.forward(ctx, *args, **kwargs) with grad mode off, and joins the core
// tensors it returned to the graph through a PyFunctionNode. During backward
// the node calls ctx.apply(*grads) and routes entry i of the result to
// positional argument i. Only positional core tensors are inputs of the node;
// tensors passed by keyword get no gradient.
//
// The node owns ctx, out of sight of Python's collector. Outputs saved with
// save_for_backward are stored as views outside the graph for that reason;
// anything else reachable from ctx that owns an output (an attribute, a layer
// keeping its last result) keeps the graph alive until a backward without
// retain_graph releases the node.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "core/graph.h"

namespace nb = nanobind;

namespace tv::py {

struct PyFunctionNode final : Node {
    // `slots[k]` is the node output fed by position k of forward's result
    // (a tuple, or one value when forward returned a single object), or -1
    // when that position is not on the graph (not a floating/complex tensor).
    PyFunctionNode(nb::object ctx, std::vector<int> slots);
    ~PyFunctionNode() override;

    GradList apply(GradList&& grads) override;
    std::string name() const override { return name_; }
    // Drops the context (and with it what forward saved).
    void release() override;

    PyObject* ctx() const { return ctx_.ptr(); }

private:
    nb::object ctx_;  // strong: the context lives as long as the node
    std::vector<int> slots_;
    std::string name_;
};

// Creates _Function and adds it to `ad`.
void bind_function(nb::module_& ad);

}  // namespace tv::py
