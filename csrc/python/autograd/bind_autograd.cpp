// Python surface of the autograd engine: backward, grad mode, leaf queries,
// post-accumulate-grad hooks and custom functions.
//
// backward keeps the GIL for the whole pass: hooks and custom functions call
// back into Python anyway, and a tensor freed mid-pass may own a Python
// buffer.
#include "autograd/engine.h"
#include "autograd/python_function.h"
#include "autograd/python_hooks.h"
#include "python/args.h"
#include "python/bindings.h"

namespace tv::py {

namespace {

std::string name_of_type(nb::handle h) { return nb::type_name(h.type()).c_str(); }

// A list or tuple of core tensors; with allow_none, None gives an undefined tensor.
std::vector<Tensor> tensor_list(nb::handle seq, const char* what, bool allow_none) {
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr()))
        throw TypeError(std::string("backward: ") + what + " must be a list or tuple of core Tensors, got " +
                        name_of_type(seq));
    std::vector<Tensor> out;
    size_t i = 0;
    for (nb::handle h : seq) {
        if (allow_none && h.is_none()) {
            out.emplace_back();
        } else if (nb::isinstance<Tensor>(h)) {
            out.push_back(*nb::inst_ptr<Tensor>(h));
        } else {
            throw TypeError(std::string("backward: ") + what + "[" + std::to_string(i) +
                            "] must be a core Tensor" + (allow_none ? " or None" : "") + ", got " +
                            name_of_type(h));
        }
        ++i;
    }
    return out;
}

nb::list to_python(const std::vector<Tensor>& ts) {
    nb::list out;
    for (const Tensor& t : ts) out.append(nb::cast(t));
    return out;
}

}  // namespace

void bind_autograd(nb::module_&, TensorClass& cls, nb::module_& core, nb::module_& ad) {
    core.def("is_grad_enabled", &is_grad_enabled, "Whether operations record the autograd graph (this thread).");
    core.def("set_grad_enabled", &set_grad_enabled, nb::arg("enabled"),
             "Switches graph recording for the calling thread only; every thread starts with it on.");

    ad.def(
        "backward",
        [](nb::handle outputs, nb::handle grads, Flag retain_graph, Flag create_graph, nb::handle inputs) {
            run_backward(tensor_list(outputs, "outputs", false), tensor_list(grads, "grads", true), retain_graph,
                         create_graph, tensor_list(inputs, "inputs", false));
        },
        nb::arg("outputs"), nb::arg("grads"), nb::arg("retain_graph") = false, nb::arg("create_graph") = false,
        nb::arg("inputs") = nb::list(),
        "Accumulates d(outputs)/d(leaf) . grads into the gradient of every reachable leaf that requires grad "
        "(only into `inputs` when it is not empty). A None grad stands for ones (one-element outputs only).");

    // In this engine only leaves store gradients, so the tensors whose
    // gradients must be cleared before the next backward are the leaves too.
    ad.def(
        "find_leaf_tensors", [](const Tensor& t, Flag only_leaf) { return to_python(find_leaf_tensors(t)); },
        nb::arg("t"), nb::arg("only_leaf"), "Leaf tensors that require grad reachable from t (t itself if one).");

    cls.def(
        "set_post_accumulate_grad_hooks",
        [](Tensor& self, nb::object mapping) {
            self->post_acc_hooks =
                mapping.is_none() ? nullptr : std::make_shared<PyPostAccumulateHooks>(std::move(mapping));
        },
        nb::arg("mapping").none(),
        "Stores the mapping {handle id: hook}, replacing the previous one. After each backward has summed this "
        "leaf's gradient, every hook in the mapping at that time is called with the tensor.");
    cls.def(
        "post_accumulate_grad_hooks",
        [](const Tensor& self) -> nb::object {
            const auto* hooks = dynamic_cast<const PyPostAccumulateHooks*>(self->post_acc_hooks.get());
            return hooks ? hooks->mapping : nb::none();
        },
        "The mapping last stored by set_post_accumulate_grad_hooks (the same object), or None.");

    bind_function(ad);
}

}  // namespace tv::py
