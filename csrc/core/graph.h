// The autograd graph a tensor is part of, and the one way a differentiable op
// records itself on it:
//
//   Tensor out = <compute>;
//   if (needs_grad({&a, &b}))
//       record("mul", {&out}, {a, b}, [a, b](const GradList& g) -> GradList {
//           return {mul(g[0], conj(b)), mul(g[0], conj(a))};
//       });
//
// The backward function returns one gradient per recorded input (an undefined
// Tensor for none). The backward pass (autograd/engine.h) then reduces each
// gradient to its input's shape (undoing broadcasting) and dtype (the real
// part for a real input), so formulas may return broadcast-shaped or complex
// results. Complex gradients follow the conjugate-Wirtinger convention: for
// out = f(z) the formula returns g * conj(df/dz) (plus g_conj terms for
// non-holomorphic f). Formulas run with grad mode set to `create_graph`; they
// compute with the differentiable ops so higher-order graphs come for free.
// Save outputs as out.detach() (saving the output itself would make a
// reference cycle).
//
// The graph lies on the ground floor with the tensor it hangs from: the ops of
// tensor/ and the rooms above record on it, and the backward pass, which sums
// gradients with those ops, stands above them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor.h"

namespace tv {

using GradList = std::vector<Tensor>;

struct Edge {
    std::shared_ptr<Node> fn;
    uint32_t input_nr = 0;
    bool valid() const { return fn != nullptr; }
};

// What a gradient flowing into a node must look like (the forward output's metadata).
struct TensorMeta {
    Shape shape;
    DType dtype;
    int device;
};

struct Node {
    // Releases the edges through release_node, so dropping the head of a long
    // chain frees it in a loop rather than one nested destructor per node.
    virtual ~Node();
    // grads[i] is the gradient of forward output i (zeros when none reached it).
    // Returns one gradient per entry of next_edges.
    virtual GradList apply(GradList&& grads) = 0;
    virtual std::string name() const = 0;
    // Frees what backward needs (retain_graph=false); apply afterwards raises.
    virtual void release() {}

    std::vector<Edge> next_edges;   // one per forward input
    std::vector<TensorMeta> out_meta;  // one per forward output
    uint64_t sequence_nr = 0;       // creation order; later nodes run first
};

// Node of a differentiable core op: the backward formula is a closure.
struct FunctionNode final : Node {
    using Backward = std::function<GradList(const GradList&)>;
    FunctionNode(const char* op, Backward fn) : op_name(op), backward(std::move(fn)) {}
    GradList apply(GradList&& grads) override;
    std::string name() const override { return op_name; }
    void release() override { backward = nullptr; }

    const char* op_name;
    Backward backward;
};

// Sink of a leaf. It holds no formula: the backward pass adds the gradient
// reaching it to the leaf's stored gradient and runs the leaf's
// post-accumulate hooks (accumulate_grad in autograd/engine.cpp), since that sum
// is an op of the tensor floor above this one.
struct AccumulateGrad final : Node {
    explicit AccumulateGrad(Tensor leaf);
    GradList apply(GradList&& grads) override;  // raises: only the backward pass runs a sink
    std::string name() const override { return "AccumulateGrad"; }
    Tensor variable;
};

// ---- grad mode: per thread, on by default in every thread ------------------
bool is_grad_enabled();
void set_grad_enabled(bool enabled);

struct GradModeGuard {
    explicit GradModeGuard(bool enabled) : prev(is_grad_enabled()) { set_grad_enabled(enabled); }
    ~GradModeGuard() { set_grad_enabled(prev); }
    GradModeGuard(const GradModeGuard&) = delete;
    GradModeGuard& operator=(const GradModeGuard&) = delete;
    bool prev;
};

// ---- recording --------------------------------------------------------------
uint64_t next_sequence_nr();

// Grad mode is on and some input requires grad.
bool needs_grad(std::initializer_list<const Tensor*> inputs);
bool needs_grad(const std::vector<Tensor>& inputs);

// The edge a gradient for `t` must travel: its grad_fn, or its leaf sink.
Edge gradient_edge(const Tensor& t);

// Joins `outputs` to the graph as results of `node` whose inputs are `inputs`.
void attach(const std::shared_ptr<Node>& node, const std::vector<Tensor*>& outputs,
            const std::vector<Tensor>& inputs);

template <class F>
void record(const char* op, std::initializer_list<Tensor*> outputs, std::initializer_list<Tensor> inputs,
            F&& backward) {
    attach(std::make_shared<FunctionNode>(op, std::forward<F>(backward)), std::vector<Tensor*>(outputs),
           std::vector<Tensor>(inputs));
}

}  // namespace tv
