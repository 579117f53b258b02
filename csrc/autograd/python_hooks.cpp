#include "autograd/python_hooks.h"

#include "autograd/python_function.h"

namespace tv::py {

void drop_reference(nb::object& o) noexcept {
    if (!o.is_valid()) return;
    if (nb::detail::cleanup_guard guard{}) {
        o.reset();
    } else {
        o.release();  // the interpreter is gone: nothing left to free it into
    }
}

void PyPostAccumulateHooks::run(const Tensor& leaf) {
    nb::gil_scoped_acquire gil;
    // Snapshot: removing a handle from inside a hook must not disturb the loop.
    nb::list hooks(mapping.attr("values")());
    if (hooks.size() == 0) return;
    nb::object arg = nb::cast(Tensor(leaf.impl));
    for (nb::handle hook : hooks) hook(arg);
}

namespace {

TensorImpl* sole_impl(PyObject* self) {
    if (!nb::inst_ready(self)) return nullptr;
    Tensor* t = nb::inst_ptr<Tensor>(self);
    return t->impl && t->impl.use_count() == 1 ? t->impl.get() : nullptr;
}

PyPostAccumulateHooks* sole_hooks(TensorImpl& impl) {
    return impl.post_acc_hooks.use_count() == 1 ? dynamic_cast<PyPostAccumulateHooks*>(impl.post_acc_hooks.get())
                                                : nullptr;
}

PyFunctionNode* sole_function_node(TensorImpl& impl) {
    return impl.grad_fn.use_count() == 1 ? dynamic_cast<PyFunctionNode*>(impl.grad_fn.get()) : nullptr;
}

int tensor_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // a heap type's instances own a reference to it
    TensorImpl* impl = sole_impl(self);
    if (!impl) return 0;
    if (PyPostAccumulateHooks* hooks = sole_hooks(*impl)) Py_VISIT(hooks->mapping.ptr());
    if (PyFunctionNode* node = sole_function_node(*impl)) Py_VISIT(node->ctx());
    return 0;
}

int tensor_clear(PyObject* self) {
    TensorImpl* impl = sole_impl(self);
    if (!impl) return 0;
    // Moved out first: the references drop after the impl no longer holds them.
    std::shared_ptr<PostAccumulateHooks> hooks;
    if (sole_hooks(*impl)) hooks = std::move(impl->post_acc_hooks);
    if (PyFunctionNode* node = sole_function_node(*impl)) node->release();
    return 0;
}

}  // namespace

PyType_Slot tensor_gc_slots[] = {
    {Py_tp_traverse, (void*)tensor_traverse},
    {Py_tp_clear, (void*)tensor_clear},
    {0, nullptr},
};

}  // namespace tv::py
