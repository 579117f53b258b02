// The autograd graph: nodes and their release, grad mode, and the recording
// of op results onto the graph.
#include "core/graph.h"

#include <atomic>

namespace tv {

namespace {
thread_local bool t_grad_enabled = true;
std::atomic<uint64_t> g_sequence_nr{0};

TensorMeta meta_of(const Tensor& t) { return {t.shape(), t.dtype(), t.device()}; }

// Nodes waiting to be destroyed by the outermost release_node on this thread
// (null when no release is under way).
thread_local std::vector<std::shared_ptr<Node>>* t_doomed = nullptr;
}  // namespace

void release_node(std::shared_ptr<Node>& fn) noexcept {
    if (!fn) return;
    if (fn.use_count() != 1) {  // another owner keeps it alive: nothing is freed here
        fn.reset();
        return;
    }
    if (t_doomed) {
        try {
            t_doomed->push_back(std::move(fn));
        } catch (...) {
            fn.reset();  // out of memory: free it nested rather than leak it
        }
        return;
    }
    std::vector<std::shared_ptr<Node>> doomed;
    t_doomed = &doomed;
    fn.reset();
    while (!doomed.empty()) {
        std::shared_ptr<Node> n = std::move(doomed.back());
        doomed.pop_back();
        n.reset();  // may queue more nodes
    }
    t_doomed = nullptr;
}

Node::~Node() {
    for (Edge& e : next_edges) release_node(e.fn);
}

bool is_grad_enabled() { return t_grad_enabled; }
void set_grad_enabled(bool enabled) { t_grad_enabled = enabled; }
uint64_t next_sequence_nr() { return g_sequence_nr.fetch_add(1, std::memory_order_relaxed); }

bool needs_grad(std::initializer_list<const Tensor*> inputs) {
    if (!t_grad_enabled) return false;
    for (const Tensor* t : inputs)
        if (t->defined() && t->requires_grad()) return true;
    return false;
}

bool needs_grad(const std::vector<Tensor>& inputs) {
    if (!t_grad_enabled) return false;
    for (const Tensor& t : inputs)
        if (t.defined() && t.requires_grad()) return true;
    return false;
}

Edge gradient_edge(const Tensor& t) {
    if (!t.defined() || !t.requires_grad()) return {};
    if (t->grad_fn) return {t->grad_fn, t->output_nr};
    std::shared_ptr<Node> acc = t->grad_accumulator.lock();
    if (!acc) {
        acc = std::make_shared<AccumulateGrad>(t);
        t->grad_accumulator = acc;
    }
    return {acc, 0};
}

void attach(const std::shared_ptr<Node>& node, const std::vector<Tensor*>& outputs,
            const std::vector<Tensor>& inputs) {
    node->sequence_nr = next_sequence_nr();
    node->next_edges.reserve(inputs.size());
    for (const Tensor& in : inputs) node->next_edges.push_back(gradient_edge(in));
    node->out_meta.reserve(outputs.size());
    uint32_t nr = 0;
    for (Tensor* out : outputs) {
        for (const Tensor& in : inputs)
            if (in.impl == out->impl) throw Error("internal error: an op recorded its input as its own output");
        out->impl->grad_fn = node;
        out->impl->output_nr = nr++;
        out->impl->requires_grad = true;
        node->out_meta.push_back(meta_of(*out));
    }
}

GradList FunctionNode::apply(GradList&& grads) {
    if (!backward)
        throw Error(std::string("Trying to backward through the graph a second time (node ") + op_name +
                    "); its saved values were freed by the first backward. Pass retain_graph=True to the first "
                    "backward to keep them.");
    return backward(grads);
}

AccumulateGrad::AccumulateGrad(Tensor leaf) : variable(std::move(leaf)) {
    sequence_nr = UINT64_MAX;  // sinks run as soon as they are ready
    out_meta.push_back(meta_of(variable));
}

GradList AccumulateGrad::apply(GradList&&) {
    throw Error("internal error: a leaf's gradient sink is run by the backward pass alone");
}

}  // namespace tv
