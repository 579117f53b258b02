#include "autograd/python_function.h"

#include <unordered_set>

#include "autograd/python_hooks.h"
#include "core/iterator.h"

namespace tv::py {

namespace {

bool is_tensor(nb::handle h) { return nb::isinstance<Tensor>(h); }
const Tensor& as_tensor(nb::handle h) { return *nb::inst_ptr<Tensor>(h); }
nb::object wrap(Tensor t) { return nb::cast(std::move(t)); }

}  // namespace

// ---- the graph node -----------------------------------------------------------

PyFunctionNode::PyFunctionNode(nb::object ctx, std::vector<int> slots)
    : ctx_(std::move(ctx)), slots_(std::move(slots)), name_(Py_TYPE(ctx_.ptr())->tp_name) {}

PyFunctionNode::~PyFunctionNode() { drop_reference(ctx_); }

void PyFunctionNode::release() { drop_reference(ctx_); }

GradList PyFunctionNode::apply(GradList&& grads) {
    nb::gil_scoped_acquire gil;
    // A local reference: a backward nested in the user's code may release this node.
    nb::object ctx = ctx_;
    if (!ctx.is_valid())
        throw Error("Trying to backward through the graph a second time (node " + name_ +
                    "); its context was freed by the first backward. Pass retain_graph=True to the first "
                    "backward to keep it.");

    // One argument per position of forward's result: the gradient of that
    // output, None where the position is not on the graph.
    nb::object args = nb::steal(PyTuple_New(Py_ssize_t(slots_.size())));
    if (!args.is_valid()) throw nb::python_error();
    for (size_t k = 0; k < slots_.size(); ++k) {
        nb::object g = slots_[k] >= 0 ? wrap(std::move(grads[size_t(slots_[k])])) : nb::none();
        PyTuple_SET_ITEM(args.ptr(), Py_ssize_t(k), g.release().ptr());
    }
    nb::object fn = ctx.attr("apply");
    PyObject* raw = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
    if (!raw) throw nb::python_error();  // the user's exception, unchanged
    nb::object result = nb::steal(raw);

    // A tuple or list gives one entry per positional argument of apply; any
    // other value is the single entry. Trailing None entries beyond the
    // arguments are tolerated.
    std::vector<nb::handle> entries;
    if (PyTuple_Check(raw) || PyList_Check(raw)) {
        for (nb::handle h : result) entries.push_back(h);
    } else {
        entries.push_back(result);
    }
    const size_t n_inputs = next_edges.size();
    bool count_ok = entries.size() >= n_inputs;
    for (size_t i = n_inputs; count_ok && i < entries.size(); ++i) count_ok = entries[i].is_none();
    if (!count_ok)
        throw Error("function " + name_ + " returned an incorrect number of gradients (expected " +
                    std::to_string(n_inputs) + ", got " + std::to_string(entries.size()) + ")");

    GradList out(n_inputs);
    for (size_t i = 0; i < n_inputs; ++i) {
        const Edge& e = next_edges[i];
        if (!e.valid() || !is_tensor(entries[i])) continue;
        const Tensor& g = as_tensor(entries[i]);
        if (!g.defined()) continue;
        // The engine sums broadcast axes away; anything else is a mistake in backward.
        const Shape& want = e.fn->out_meta[e.input_nr].shape;
        bool fits = g.shape() == want || g.numel() == shape_numel(want);
        if (!fits) {
            try {
                fits = broadcast_shapes(want, g.shape()) == g.shape();
            } catch (const ValueError&) {
            }
        }
        if (!fits)
            throw ValueError("function " + name_ + " returned an invalid gradient at index " + std::to_string(i) +
                             " - got " + shape_str(g.shape()) + " but expected shape compatible with " +
                             shape_str(want));
        out[i] = g;
    }
    return out;
}

// ---- _Function ------------------------------------------------------------------

namespace {

void function_dealloc(PyObject* self) {
    // Heap type: instances own a reference to their type.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Outputs that forward saved with ctx.save_for_backward(...) are replaced by
// views outside the graph: the node owns ctx, so keeping the outputs
// themselves (whose grad_fn is the node) would make a reference cycle that
// Python's collector cannot see. Views share the values.
void unlink_saved_outputs(nb::handle ctx, const std::vector<Tensor>& outputs) {
    PyObject* raw = PyObject_GetAttrString(ctx.ptr(), "to_save");
    if (!raw) {
        PyErr_Clear();
        return;
    }
    nb::object saved = nb::steal(raw);
    if (!PyTuple_Check(raw)) return;
    std::unordered_set<const TensorImpl*> outs;
    for (const Tensor& t : outputs) outs.insert(t.impl.get());
    nb::object fixed;
    const Py_ssize_t n = PyTuple_GET_SIZE(raw);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PyTuple_GET_ITEM(raw, i);
        if (!is_tensor(item) || !outs.count(as_tensor(item).impl.get())) continue;
        if (!fixed.is_valid()) fixed = nb::steal(PySequence_Tuple(raw));  // a private copy to edit
        nb::object view = wrap(as_tensor(item).detach());
        PyObject* old = PyTuple_GET_ITEM(fixed.ptr(), i);
        PyTuple_SET_ITEM(fixed.ptr(), i, view.release().ptr());
        Py_DECREF(old);
    }
    if (fixed.is_valid()) nb::setattr(ctx, "to_save", fixed);
}

// Joins the tensors among forward's results to the graph; returns what apply returns.
nb::object join_graph(nb::object ctx, nb::object result, const std::vector<Tensor>& inputs) {
    const bool is_tuple = PyTuple_Check(result.ptr());
    std::vector<nb::object> items;
    if (is_tuple) {
        for (nb::handle h : result) items.push_back(nb::borrow(h));
    } else {
        items.push_back(result);
    }

    std::unordered_set<const TensorImpl*> taken;
    for (const Tensor& t : inputs)
        if (t.defined()) taken.insert(t.impl.get());
    std::vector<int> slots(items.size(), -1);
    std::vector<Tensor> outputs;
    bool replaced = false;
    for (size_t k = 0; k < items.size(); ++k) {
        if (!is_tensor(items[k])) continue;
        Tensor t = as_tensor(items[k]);
        if (!t.defined() || !is_inexact(t.dtype())) continue;  // integer results carry no gradient
        // An input handed back, a tensor returned twice, or one already on a
        // graph (forward runs without recording, so only a pre-existing tensor
        // can be) gets a fresh view: the node must not re-parent it.
        if (taken.count(t.impl.get()) || t.requires_grad()) {
            t = t.detach();
            items[k] = wrap(t);
            replaced = true;
        }
        taken.insert(t.impl.get());
        slots[k] = int(outputs.size());
        outputs.push_back(t);
    }
    if (outputs.empty()) return result;

    auto node = std::make_shared<PyFunctionNode>(ctx, std::move(slots));
    std::vector<Tensor*> out_ptrs;
    for (Tensor& t : outputs) out_ptrs.push_back(&t);
    attach(node, out_ptrs, inputs);
    unlink_saved_outputs(ctx, outputs);

    if (!replaced) return result;
    if (!is_tuple) return items[0];
    nb::object tuple = nb::steal(PyTuple_New(Py_ssize_t(items.size())));
    for (size_t k = 0; k < items.size(); ++k) PyTuple_SET_ITEM(tuple.ptr(), Py_ssize_t(k), items[k].release().ptr());
    return tuple;
}

// _Function.apply(cls, *args, **kwargs)
nb::object function_apply(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    nb::object ctx = cls.attr("_backward_cls")();

    // Positional core tensors are the node's inputs; other arguments get no edge.
    const size_t n = args.size();
    std::vector<Tensor> inputs(n);
    bool record = false;
    if (is_grad_enabled()) {
        for (size_t i = 0; i < n; ++i) {
            nb::handle a = args[i];
            if (!is_tensor(a)) continue;
            inputs[i] = as_tensor(a);
            record = record || (inputs[i].defined() && inputs[i].requires_grad());
        }
    }

    nb::object call_args = nb::steal(PyTuple_New(Py_ssize_t(n + 1)));
    if (!call_args.is_valid()) throw nb::python_error();
    PyTuple_SET_ITEM(call_args.ptr(), 0, ctx.inc_ref().ptr());
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(call_args.ptr(), Py_ssize_t(i + 1), args[i].inc_ref().ptr());

    // forward runs without recording: the node stands for its whole
    // computation, so the ops it uses internally need no graph of their own.
    nb::object forward = cls.attr("forward");
    nb::object result;
    {
        GradModeGuard no_grad(false);
        PyObject* raw = PyObject_Call(forward.ptr(), call_args.ptr(), kwargs.ptr());
        if (!raw) throw nb::python_error();
        result = nb::steal(raw);
    }
    if (!record) return result;
    return join_graph(std::move(ctx), std::move(result), inputs);
}

nb::object saved_tensors(nb::handle self) {
    PyObject* raw = PyObject_GetAttrString(self.ptr(), "to_save");
    if (raw) return nb::steal(raw);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    throw nb::attribute_error(
        "saved_tensors: nothing was saved for backward; call ctx.save_for_backward(...) in forward");
}

}  // namespace

void bind_function(nb::module_& ad) {
    // The type keeps a pointer to its name, so the text must outlive it.
    static const std::string type_name = std::string(nb::str(ad.attr("__name__")).c_str()) + "._Function";
    static PyType_Slot type_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_doc, const_cast<char*>("Base of custom differentiable functions (see Function).")},
        {0, nullptr},
    };
    static PyType_Spec spec = {type_name.c_str(), int(sizeof(PyObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, type_slots};
    PyObject* raw = PyType_FromSpec(&spec);
    if (!raw) throw nb::python_error();
    nb::object type = nb::steal(raw);

    nb::object apply = nb::cpp_function(&function_apply, nb::name("apply"),
                                        "apply(cls, *args, **kwargs): run cls.forward and record it for backward.");
    nb::object classmethod = nb::steal(PyClassMethod_New(apply.ptr()));
    if (!classmethod.is_valid()) throw nb::python_error();
    nb::setattr(type, "apply", classmethod);

    nb::object getter = nb::cpp_function(&saved_tensors, nb::name("saved_tensors"));
    nb::object builtins = nb::module_::import_("builtins");
    nb::setattr(type, "saved_tensors", builtins.attr("property")(getter, nb::none(), nb::none(),
                                                                "The tuple given to save_for_backward."));
    ad.attr("_Function") = type;
}

}  // namespace tv::py
