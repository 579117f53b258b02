// The flavours' own steps of the gate call (see Flavour in gate_call.h), one unit each: native machines (and
// those holding part of the register, a shard), whose tape gates the core runs itself; torch machines, whose
// route's torch kernel it calls; machines of a flavour of their own, which apply each gate themselves.
#include "python/quantum/gate_call.h"
#include "python/quantum/torch_view.h"

namespace tv::py {

namespace gate_runtime {

// The switches as the MachineState reads them, whoever asks (the machine's getters read the same rules).
void Flavour::read_modes(Facts& f, bool&) const {
    f.defining = MachineState::defines_with(f.on[MachineState::kJustDefined]);
    f.recording = MachineState::records_with(f.on[MachineState::kSaveHistory], f.on[MachineState::kJustDefined],
                                             f.on[MachineState::kInMeasure]);
}

namespace {

// The state registry's machines: the state is the registry's entry, its core tensor the state's `data`; the
// core runs the route's tape gate on it (only routes whose kernels are the core's own), in place where only the
// machine holds the state.
struct NativeFlavour : Flavour {
    bool buffers_fit(PyObject*, bool in_registry) const override { return in_registry; }

    void read_held(Facts& f, bool strict) const override {
        static const PyTypeObject* core_tensor = (PyTypeObject*) nb::type<Tensor>().ptr();
        if (strict) {
            f.raw_obj = checked(nb::steal(PyObject_GetAttr(f.state.ptr(), names().data)));
            if (!nb::isinstance<Tensor>(f.raw_obj))
                throw TypeError("gate call: the machine's state is no longer a core tensor");
        } else {
            f.raw_obj = nb::steal(PyObject_GetAttr(f.state.ptr(), names().data));
            if (!f.raw_obj.is_valid()) PyErr_Clear();
            else if (Py_TYPE(f.raw_obj.ptr()) != core_tensor) f.raw_obj = nb::object();
        }
        f.state_held = f.raw_obj.is_valid();
    }

    void read_angles(Facts& f) const override { f.p = raw_params(f.params); }

    bool placed(const GateRoute& route, const Facts& f) const override {
        return PyBytes_Check(route.placement.ptr()) && placed_as(route.placement, f.raw(), f.p);
    }

    bool runs(const CompiledRoute& compiled) const override { return compiled.direct; }

    bool defers() const override { return true; }

    void read_grad(Facts& f) const override {
        f.grad = is_grad_enabled();
        f.angle_grad = f.p.defined() && f.p.requires_grad();
    }

    // A gate that records nothing, called with gradients off; with gradients on, a gate the adjoint sweep
    // differentiates (a matrix, at most one angle column) on a state that records nothing joins a queue of
    // such gates holding the angle tensor that takes the gradient (the queue then runs as one recorded node,
    // GateTape.run_grad); such a queue starts with a gate whose angle takes one.
    bool holds(const Facts& f, bool empty, bool) const override {
        const TapeGate& g = *f.tape_gate().gate;
        const bool sweepable = g.kernel != TapeGate::Kernel::Opaque && g.sweepable() && !f.raw().requires_grad() &&
                               (!f.angle_grad || (g.dentry.defined() && f.p.dim() == 2 && f.p.size(1) == 1));
        return !f.recording && (!f.grad || (sweepable && (f.angle_grad || !empty)));
    }

    Tensor view(const Facts& f) const override { return f.p; }
    nb::object grad_object(const Facts& f) const override { return nb::cast(f.p); }
    Tensor record_angles(const Facts& f) const override { return f.p; }

    // The kernel checks everything before it writes, into a state only the machine holds where it can.
    void run(const Facts& f) const override {
        const Tensor& raw = f.raw();
        const bool in_place = f.ms->private_state.is(f.state);
        Tensor out = run_sized(raw.numel(), [&] { return f.tape_gate().gate->apply(raw, f.p, in_place); });
        const bool same = out.impl == raw.impl;
        const nb::object new_state = same ? f.state : backend_tensor(f.backend, std::move(out));
        record(f);
        if (same && in_place) return;  // written into a state only the machine holds: it stays so
        if (PyDict_SetItem(f.buffers.ptr(), names().states, new_state.ptr()) != 0) throw nb::python_error();
        f.ms->took_state(f.state, new_state);
    }
};

// A native machine holding part of the register: its records compile against its `_tape_template()`, where it
// gives one, in just-defined mode.
struct PartialFlavour : NativeFlavour {
    nb::object stand_in(const Facts& f) const override {
        return checked(nb::steal(PyObject_CallMethodObjArgs(f.machine.ptr(), names().tape_template, nullptr)));
    }
};

// A torch machine keeps its state as a plain entry of torch's own buffer table (which torch's constructor and
// state loading replace) or, deferring, in its registry's dict; the route's torch kernel runs the gate, the
// core only the queue and the tape, over views of the torch tensors (torch_view).
struct TorchFlavour : Flavour {
    bool buffers_fit(PyObject* buffers, bool in_registry) const override {
        return !in_registry && PyDict_Check(buffers);
    }

    void read_held(Facts& f, bool) const override { f.state_held = true; }

    void read_angles(Facts& f) const override { f.transforms_off = kernel_entry_usable(); }

    bool placed(const GateRoute& route, const Facts& f) const override {
        return route.placed_here(f.state, f.params, f.ms);
    }

    bool runs(const CompiledRoute&) const override { return true; }

    // Only with what its queue needs of torch handed over.
    bool defers() const override { return torch_grad_enabled && torch_view_ready(); }

    void read_grad(Facts& f) const override {
        f.grad = truthy(checked(nb::steal(PyObject_CallNoArgs(torch_grad_enabled))).ptr());
        if (!f.grad || f.params.is_none()) return;
        f.angle_grad = truthy(attr(f.params, names().requires_grad).ptr());
        if (!f.angle_grad) return;
        // (Angles without a graph node of torch's are not held either.)
        const nb::object node = nb::steal(PyObject_GetAttr(f.params.ptr(), names().grad_fn));
        if (!node.is_valid()) PyErr_Clear();
        f.angle_in_graph = !node.is_valid() || !node.is_none();
    }

    // A gate that records nothing, whose route queues, on a state only the machine holds,
    // outside a function transform, its angle tensor a leaf where it takes a gradient (a tensor of a graph
    // could change before the run).
    bool holds(const Facts& f, bool, bool state_private) const override {
        return !f.recording && f.transforms_off && f.compiled->queues && state_private &&
               !f.angle_in_graph;
    }

    Tensor view(const Facts& f) const override { return f.params.is_none() ? Tensor() : torch_view(f.params); }
    nb::object grad_object(const Facts& f) const override { return f.params; }
    // The entry keeps the angle tensor as it is, viewed where the core runs the gate (see entry_angles).
    Tensor record_angles(const Facts& f) const override {
        return entry_angles(f.tape_gate(), f.params, f.transforms_off);
    }

    // The route's kernel checks everything before it makes the new state; its own entry, where the route holds
    // one, needs no check the placement did not make.
    void run(const Facts& f) const override {
        const Names& k = names();
        const bool entry_usable = !f.compiled->kernel.is_none() && f.transforms_off;
        const nb::object apply = entry_usable ? f.compiled->kernel : f.compiled->apply;
        const nb::object new_state =
            checked(nb::steal(PyObject_CallFunctionObjArgs(apply.ptr(), f.state.ptr(), f.params.ptr(), nullptr)));
        record(f);  // before the state changes: a refused record leaves the machine as it was
        // A new state of the old one's kind replaces it in the buffer entry, as the machine would store it.
        if (Py_TYPE(new_state.ptr()) == Py_TYPE(f.state.ptr())) {
            // A machine deferring its gates keeps its state in its registry, whose entry the core writes as is.
            const bool deferring = !f.ms->deferred.is_none();
            if ((deferring ? PyDict_SetItem(f.buffers.ptr(), k.states, new_state.ptr())
                           : PyObject_SetItem(f.buffers.ptr(), k.states, new_state.ptr())) != 0)
                throw nb::python_error();
            if (deferring) f.ms->took_state(f.state, new_state);
        } else if (PyObject_SetAttr(f.machine.ptr(), k.states, new_state.ptr()) != 0) {
            throw nb::python_error();
        }
    }
};

// A flavour applying, recording or switching gates its own way (a tensor network's, or one nobody set a kind
// on): the gate call hands each call to its _apply_gate, and its getters say whether it only defines gates,
// records them or decomposes them, the gate's rules of `decide` then being the same for every flavour.
struct OwnFlavour : Flavour {
    explicit OwnFlavour(bool on_tape) : on_tape(on_tape) {}
    const bool on_tape;  // a tensor network's records with a compiled gate go onto the tape too
    bool served() const override { return false; }
    bool records_on_tape() const override { return on_tape; }

    void read_modes(Facts& f, bool& decompose_on) const override {
        static PyObject* const just_defined = name("get_just_defined");
        static PyObject* const records_ops = name("records_ops");
        static PyObject* const enable_decompose = name("get_enable_decompose");
        const auto ask = [&](PyObject* getter) {
            return truthy(checked(nb::steal(PyObject_CallMethodNoArgs(f.machine.ptr(), getter))).ptr());
        };
        f.defining = ask(just_defined);
        f.recording = ask(records_ops);
        decompose_on = ask(enable_decompose);
    }

    // (Never asked: no call of this flavour reaches a stage past the call's.)
    [[noreturn]] static void unserved() { throw Error("gate call: a flavour of its own has no core step"); }
    bool buffers_fit(PyObject*, bool) const override { unserved(); }
    void read_held(Facts&, bool) const override { unserved(); }
    void read_angles(Facts&) const override { unserved(); }
    bool placed(const GateRoute&, const Facts&) const override { unserved(); }
    bool runs(const CompiledRoute&) const override { unserved(); }
    bool defers() const override { unserved(); }
    void read_grad(Facts&) const override { unserved(); }
    bool holds(const Facts&, bool, bool) const override { unserved(); }
    Tensor view(const Facts&) const override { unserved(); }
    nb::object grad_object(const Facts&) const override { unserved(); }
    Tensor record_angles(const Facts&) const override { unserved(); }
    void run(const Facts&) const override { unserved(); }
};

}  // namespace

}  // namespace gate_runtime

const gate_runtime::Flavour* flavour_of_kind(int kind) {
    static const gate_runtime::NativeFlavour native;
    static const gate_runtime::PartialFlavour partial;
    static const gate_runtime::TorchFlavour torch;
    static const gate_runtime::OwnFlavour tensor_network(true), own(false);
    static const gate_runtime::Flavour* const units[MachineState::kKinds] = {&native, &partial, &torch,
                                                                              &tensor_network, &own};
    static_assert(MachineState::kNative == 0 && MachineState::kPartial == 1 && MachineState::kTorch == 2 &&
                  MachineState::kTensorNetwork == 3 && MachineState::kOwn == 4);
    return kind >= 0 && kind < MachineState::kKinds ? units[kind] : &own;
}

}  // namespace tv::py
