// The backward pass: dependency-counted, run on the calling thread.
#include "autograd/engine.h"

#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "core/iterator.h"
#include "tensor/ops.h"

namespace tv {

namespace {
// What a leaf's sink does: adds the incoming gradient to the leaf's stored
// gradient (in place when one exists), then runs its post-accumulate hooks.
void accumulate_grad(AccumulateGrad& sink, GradList&& grads) {
    Tensor g = std::move(grads[0]);
    const Tensor& variable = sink.variable;
    TensorImpl& leaf = *variable.impl;
    if (!leaf.grad) {
        // Keep the incoming buffer when nothing else can see it; otherwise copy,
        // so later in-place accumulation never writes into someone else's tensor.
        // With create_graph the copy is recorded, so the gradient keeps its own graph.
        const bool exclusive = g.impl.use_count() == 1 && g->storage.use_count() == 1 && g->storage->owned &&
                               g.is_contiguous() &&
                               !g.is_conj() && !is_grad_enabled();
        leaf.grad = exclusive ? g.impl : (is_grad_enabled() ? tv::clone(g, 0) : clone_contiguous(g)).impl;
    } else if (is_grad_enabled()) {
        leaf.grad = tv::add(Tensor(leaf.grad), g).impl;  // create_graph: keep the sum on the graph
    } else {
        add_(Tensor(leaf.grad), g);  // in place: views of the stored gradient see the sum
    }
    if (leaf.post_acc_hooks) {
        auto hooks = leaf.post_acc_hooks;  // the hook may replace the mapping while running
        hooks->run(variable);
    }
}
}  // namespace

Tensor reduce_grad_to(const Tensor& grad, const TensorMeta& meta) {
    Tensor g = grad;
    if (g.shape() != meta.shape) {
        if (g.numel() == shape_numel(meta.shape))
            g = reshape(g, meta.shape);
        else
            g = sum_to(g, meta.shape);
    }
    if (g.dtype() != meta.dtype) g = astype(g, meta.dtype);  // complex -> real keeps the real part
    return g;
}

namespace {
// The seed must match its output: same element count (reshaped) or broadcastable.
Tensor seed_for(const Tensor& out, const Tensor& seed, size_t i) {
    if (!seed.defined()) {
        if (out.numel() != 1)
            throw Error("grad can be implicitly created only for one-element outputs (output " + std::to_string(i) +
                        " has shape " + shape_str(out.shape()) + ")");
        return full(out.shape(), 1.0, 0.0, out.dtype(), out.device());
    }
    Tensor g = seed;
    if (g.shape() != out.shape()) {
        if (g.numel() == out.numel()) {
            g = reshape(g, out.shape());
        } else {
            try {
                if (broadcast_shapes(g.shape(), out.shape()) != out.shape()) throw ValueError("");
            } catch (const ValueError&) {
                throw ValueError("Mismatch in shape: grad_output[" + std::to_string(i) + "] has a shape of " +
                                 shape_str(seed.shape()) + " and output[" + std::to_string(i) +
                                 "] has a shape of " + shape_str(out.shape()));
            }
            g = expand(g, out.shape());
        }
    }
    if (g.dtype() != out.dtype()) g = astype(g, out.dtype());
    return g;
}

// Whether the gradient `slot` collected for a node may take `g` in place: no
// graph is being built, the sum keeps its shape and dtype, and nothing else
// (a node's saved value, a hook, the caller's seed, a view) holds its
// tensor or storage.
bool summable_in_place(const Tensor& slot, const Tensor& g) {
    return !is_grad_enabled() && !slot.requires_grad() && slot.impl.use_count() == 1 &&
           slot->storage.use_count() == 1 && slot->storage->owned && slot.is_contiguous() && !slot.is_conj() &&
           slot.dtype() == g.dtype() && slot.shape() == g.shape() && slot.device() == g.device();
}

struct ReadyOrder {
    bool operator()(const Node* a, const Node* b) const { return a->sequence_nr < b->sequence_nr; }
};
}  // namespace

void run_backward(const std::vector<Tensor>& outputs, const std::vector<Tensor>& grads, bool retain_graph,
                  bool create_graph, const std::vector<Tensor>& inputs) {
    // A gradient graph built with create_graph refers to this graph's saved values.
    retain_graph = retain_graph || create_graph;
    TV_CHECK(outputs.size() == grads.size(), ValueError,
             "backward: got " + std::to_string(outputs.size()) + " outputs but " + std::to_string(grads.size()) +
                 " gradients");
    // Roots and their seeds; the shared_ptrs keep the graph alive during the pass.
    std::vector<Edge> roots;
    std::unordered_map<Node*, GradList> buffers;
    auto accumulate = [&](const Edge& e, Tensor g) {
        GradList& buf = buffers[e.fn.get()];
        if (buf.empty()) buf.resize(e.fn->out_meta.size());
        Tensor& slot = buf[e.input_nr];
        if (!slot.defined())
            slot = std::move(g);
        else if (summable_in_place(slot, g))
            add_(slot, g);  // the pass's own buffer: no new one per contribution
        else
            slot = tv::add(slot, g);
    };
    {
        GradModeGuard mode(create_graph);
        for (size_t i = 0; i < outputs.size(); ++i) {
            const Tensor& out = outputs[i];
            if (!out.defined() || !out.requires_grad())
                throw Error("element " + std::to_string(i) +
                            " of tensors does not require grad and does not have a grad_fn");
            Edge e = gradient_edge(out);
            accumulate(e, seed_for(out, grads[i], i));
            roots.push_back(std::move(e));
        }
    }

    // Tensors named in `inputs`: leaves accumulate only there; non-leaves
    // capture the gradient arriving at their edge.
    std::unordered_set<Node*> allowed_sinks;
    std::unordered_map<Node*, std::vector<std::pair<uint32_t, Tensor>>> captures;
    for (const Tensor& t : inputs) {
        if (!t.requires_grad()) throw Error("backward: an input tensor does not require grad");
        Edge e = gradient_edge(t);
        if (t.is_leaf())
            allowed_sinks.insert(e.fn.get());
        else
            captures[e.fn.get()].emplace_back(e.input_nr, t);
    }

    // Dependency counts over the reachable graph.
    std::unordered_map<Node*, int> deps;
    {
        std::vector<Node*> stack;
        std::unordered_set<Node*> seen;
        for (const Edge& r : roots)
            if (seen.insert(r.fn.get()).second) stack.push_back(r.fn.get());
        while (!stack.empty()) {
            Node* n = stack.back();
            stack.pop_back();
            for (const Edge& e : n->next_edges) {
                if (!e.valid()) continue;
                ++deps[e.fn.get()];
                if (seen.insert(e.fn.get()).second) stack.push_back(e.fn.get());
            }
        }
    }

    std::priority_queue<Node*, std::vector<Node*>, ReadyOrder> ready;
    {
        std::unordered_set<Node*> queued;
        for (const Edge& r : roots)
            if (deps[r.fn.get()] == 0 && queued.insert(r.fn.get()).second) ready.push(r.fn.get());
    }

    while (!ready.empty()) {
        Node* node = ready.top();
        ready.pop();
        auto it = buffers.find(node);
        const bool reached = it != buffers.end();
        GradList out;
        if (reached) {
            GradList in = std::move(it->second);
            buffers.erase(it);
            GradModeGuard mode(create_graph);
            for (size_t i = 0; i < in.size(); ++i)
                if (!in[i].defined()) in[i] = zeros(node->out_meta[i].shape, node->out_meta[i].dtype,
                                                     node->out_meta[i].device);
            if (auto c = captures.find(node); c != captures.end()) {
                for (auto& [nr, t] : c->second)
                    t->grad = t->grad ? tv::add(Tensor(t->grad), in[nr]).impl : clone_contiguous(in[nr]).impl;
            }
            auto* sink = node->next_edges.empty() ? dynamic_cast<AccumulateGrad*>(node) : nullptr;
            if (!sink)
                out = node->apply(std::move(in));
            else if (inputs.empty() || allowed_sinks.count(node))
                accumulate_grad(*sink, std::move(in));
            if (!retain_graph) node->release();
            if (!out.empty() && out.size() != node->next_edges.size())
                throw Error("backward of " + node->name() + " returned " + std::to_string(out.size()) +
                            " gradients, expected " + std::to_string(node->next_edges.size()));
        }
        GradModeGuard mode(create_graph);
        for (size_t j = 0; j < node->next_edges.size(); ++j) {
            const Edge& e = node->next_edges[j];
            if (!e.valid()) continue;
            if (j < out.size() && out[j].defined())
                accumulate(e, reduce_grad_to(out[j], e.fn->out_meta[e.input_nr]));
            if (--deps[e.fn.get()] == 0) ready.push(e.fn.get());
        }
    }
}

std::vector<Tensor> find_leaf_tensors(const Tensor& t) {
    std::vector<Tensor> leaves;
    if (!t.defined() || !t.requires_grad()) return leaves;
    if (t.is_leaf()) {
        leaves.push_back(t);
        return leaves;
    }
    std::vector<Node*> stack{t->grad_fn.get()};
    std::unordered_set<Node*> seen{t->grad_fn.get()};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        if (auto* acc = dynamic_cast<AccumulateGrad*>(n)) leaves.push_back(acc->variable);
        for (const Edge& e : n->next_edges)
            if (e.valid() && seen.insert(e.fn.get()).second) stack.push_back(e.fn.get());
    }
    return leaves;
}

}  // namespace tv
