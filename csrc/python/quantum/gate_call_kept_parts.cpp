// The parts a decomposed gate kept for its present form, run by the core in its place, and the parts of a
// decomposition called as one step (gate_call_parts).
#include <vector>

#include "python/quantum/gate_call.h"
#include "tensor/indexing.h"
#include "tensor/ops.h"

namespace tv::py::gate_runtime {

namespace {

// What Operator._decomposition keeps for the core beside the parts it built (see _Building.replay): the form it
// was built in (the backend, the dagger flag, the wires), the kind of angles it was built for (their type, raw
// dtype, device and shape, whether they wrap a core tensor), the parts in the order they apply, and where each
// part's angles come from. Made once by the Python side, by name (KeptParts), and read here by field.
struct KeptParts {
    // A part's angles: left as they are (not given), or the sum, in order, of its terms, each a column of the
    // gate's angles (-1: the angles themselves), widened to double precision first where `widen` says so,
    // times a factor (1, -1, 0.5, ...).
    struct Term {
        long column = -1;
        double factor = 1.0;
    };
    struct Source {
        bool given = false;
        bool widen = false;
        std::vector<Term> terms;
    };
    nb::object backend;
    bool use_dagger = false;
    std::vector<int64_t> wires;
    nb::object angle_type, dtype, device, shape;
    bool wrapped = false;
    nb::object parts;  // a tuple of gates
    std::vector<Source> sources;
};

int kept_parts_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const KeptParts* k = nb::inst_ptr<KeptParts>(self);
    for (const nb::object* o : {&k->backend, &k->angle_type, &k->dtype, &k->device, &k->shape, &k->parts})
        Py_VISIT(o->ptr());
    return 0;
}

int kept_parts_clear(PyObject* self) {
    KeptParts* k = nb::inst_ptr<KeptParts>(self);
    k->backend = k->angle_type = k->dtype = k->device = k->shape = k->parts = nb::none();
    k->sources.clear();
    return 0;
}

PyType_Slot kept_parts_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(kept_parts_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(kept_parts_clear)},
    {0, nullptr},
};

std::vector<int64_t> int_list(nb::handle seq_obj, const char* what) {
    const nb::object seq = checked(nb::steal(PySequence_Fast(seq_obj.ptr(), what)));
    std::vector<int64_t> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        const long long v = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        out.push_back(v);
    }
    return out;
}

}  // namespace

// The parts the gate kept, where they were built at a call of its own angles in its present form (backend,
// dagger flag, wires) with angles of the present kind (type, dtype, device, shape: those angles passed the
// angle rule, and constants among the parts' angles are placed and shaped for them).
void read_kept_parts(Facts& f) {
    static PyObject* const kept_name = name("_decomposition_parts");
    static PyObject* const dtype_name = name("dtype");
    static PyObject* const device_name = name("device");
    static PyObject* const shape_name = name("shape");
    PyObject* kept = item(f.own.ptr(), kept_name);
    if (!kept || !PyTuple_Check(kept) || PyTuple_GET_SIZE(kept) != 3) return;
    const nb::object replay = nb::borrow(PyTuple_GET_ITEM(kept, 2));  // held: reads below may run Python code
    if (!nb::isinstance<KeptParts>(replay)) return;
    const KeptParts& k = nb::cast<const KeptParts&>(replay);
    if (!k.backend.is(nb::handle(item(context->globals.ptr(), names().global_backend)))) return;
    if (k.use_dagger != f.fields->use_dagger || k.wires != f.fields->wires) return;
    if (!k.angle_type.is(nb::handle((PyObject*) Py_TYPE(f.params.ptr())))) return;
    if (!f.params.is_none()) {
        const nb::object raw = k.wrapped ? attr(f.params, names().data) : f.params;
        if (k.wrapped && !nb::isinstance<Tensor>(raw)) return;
        for (auto [attribute, value] : {std::pair{dtype_name, &k.dtype}, {device_name, &k.device},
                                        {shape_name, &k.shape}}) {
            const nb::object held = *value;  // (a comparison may run Python code)
            const int same = PyObject_RichCompareBool(attr(raw, attribute).ptr(), held.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (!same) return;
        }
    }
    f.kept = replay;
}

namespace {

// The columns of the gate's angles read at one call, each once whatever the number of parts taking it, as
// the decomposition reads them once (so the gradients reaching a column add up as there): a column as the
// backend's columns gives it (-1: the angles themselves), widened as widened_angle makes it where asked.
struct CallColumns {
    struct Read {
        long column;
        bool widen;
        nb::object angles;  // of another library (torch's)
        Tensor core;        // of the core
    };
    std::vector<Read> read;

    Read& of(const Facts& f, const KeptParts& k, long column, bool widen) {
        for (Read& r : read)
            if (r.column == column && r.widen == widen) return r;
        Read r{column, widen, {}, {}};
        if (!k.wrapped) {
            // Another library's tensor (torch's): its own methods, which are C functions, as the backend calls them.
            static PyObject* const to = name("to");
            r.angles = column < 0 ? f.params
                                  : checked(nb::steal(PyObject_CallMethod(f.params.ptr(), "narrow", "iii", 1,
                                                                          int(column), 1)));
            if (widen) {
                // (torch is loaded: these angles are its tensors; its dtypes live as long as it)
                static PyObject* wide = nullptr;
                if (!wide) {
                    const nb::object torch = checked(nb::steal(PyImport_ImportModule("torch")));
                    wide = nb::object(torch.attr("float64")).release().ptr();
                }
                r.angles = checked(nb::steal(PyObject_CallMethodOneArg(r.angles.ptr(), to, wide)));
            }
        } else {
            r.core = raw_params(f.params);
            if (column >= 0) {
                IndexEntry all, one;
                all.kind = one.kind = IndexEntry::Kind::Slice;
                one.start = column;
                one.stop = column + 1;
                one.has_start = one.has_stop = true;
                const IndexEntry entries[] = {all, one};
                r.core = select_ndim(r.core, entries);
            }
            if (widen) r.core = astype(r.core, DType::Float64);
        }
        read.push_back(std::move(r));
        return read.back();
    }
};

// The angles of a kept part as its source gives them of the gate's angles `params`: the same tensors the
// decomposition makes of them (on their graph, of the columns read at this call, a multiple as scaled_angle
// makes it, a sum as summed_angle adds its terms).
nb::object part_angles(const Facts& f, const KeptParts& k, const KeptParts::Source& source, CallColumns& columns) {
    static PyObject* const negative = name("neg");
    for (const KeptParts::Term& term : source.terms)
        if (term.column >= f.num_params) throw IndexError("gate call: a kept part's angle column is out of range");
    const KeptParts::Term& first = source.terms.front();
    // The angles taken as they are: the gate's own tensor.
    if (source.terms.size() == 1 && !source.widen && first.column < 0 && first.factor == 1.0) return f.params;
    if (!k.wrapped) {
        nb::object sum;
        for (const KeptParts::Term& term : source.terms) {
            nb::object angles = columns.of(f, k, term.column, source.widen).angles;
            if (term.factor == -1.0) {
                angles = checked(nb::steal(PyObject_CallMethodNoArgs(angles.ptr(), negative)));
            } else if (term.factor != 1.0) {
                const nb::object scale = checked(nb::steal(PyFloat_FromDouble(term.factor)));
                angles = checked(nb::steal(PyNumber_Multiply(angles.ptr(), scale.ptr())));
            }
            sum = sum.is_valid() ? checked(nb::steal(PyNumber_Add(sum.ptr(), angles.ptr()))) : angles;
        }
        return sum;
    }
    Tensor sum;
    for (const KeptParts::Term& term : source.terms) {
        Tensor angles = columns.of(f, k, term.column, source.widen).core;
        // As scaled_angle makes them: a negation, or a product with the factor.
        if (term.factor == -1.0) angles = neg(angles);
        else if (term.factor != 1.0) angles = mul_scalar(angles, Scalar(term.factor));
        sum = sum.defined() ? add(sum, angles) : std::move(angles);
    }
    return backend_tensor(k.backend, std::move(sum));
}

}  // namespace

// The parts the gate kept run instead of it, given this call's angles first (the decomposition is not
// built again): as one step (gate_call_parts), every part decided before any acts, so a refusal changes
// nothing. Should a part fail while acting, what the parts wrote is put back here: the run's tape to its
// length before them, the queue to its own (the waiting gates ran first, so nothing of the call's state is
// in it), and the state they started from back in the machine. A call recording the run's first gate
// (through the machine, which starts the tape), or one a part of which takes the Python path, goes through
// the gate's _run_decomposition.
void run_kept_parts(const Facts& f) {
    static PyObject* const run_decomposition = name("_run_decomposition");
    const KeptParts& k = nb::cast<const KeptParts&>(f.kept);  // (held by the facts)
    const nb::object parts = k.parts;
    // Every angle made before any is set: a part refusing them leaves the others as they were. Made in the
    // order the decomposition built the parts (a daggered gate applies them reversed), so their graph is its.
    std::vector<nb::object> angles(k.sources.size());
    CallColumns columns;
    for (size_t n = 0; n < angles.size(); ++n) {
        const size_t i = k.use_dagger ? angles.size() - 1 - n : n;
        if (k.sources[i].given) angles[i] = part_angles(f, k, k.sources[i], columns);
    }
    for (size_t i = 0; i < angles.size(); ++i) {
        if (!angles[i].is_valid()) continue;
        PyObject* part = PyTuple_GET_ITEM(parts.ptr(), Py_ssize_t(i));
        const nb::object own = checked(nb::steal(PyObject_GenericGetDict(part, nullptr)));
        if (PyDict_SetItem(own.ptr(), names().params, angles[i].ptr()) != 0) throw nb::python_error();
    }
    MachineState& ms = *f.ms;
    if (!f.recording || !ms.tape.is_none()) {
        // The waiting gates run first, where the call applies: a rewind then puts back one state.
        nb::object state;
        if (!f.defining) {
            PyObject* buffers = ms.registry.is_none() ? item(f.m.ptr(), names().buffers) : ms.registry.ptr();
            if (buffers) {
                const nb::object table = nb::borrow(buffers);
                if (!ms.deferred.is_none() && !nb::inst_ptr<PyGateTape>(ms.deferred)->entries.empty())
                    checked(nb::steal(PyObject_CallMethodObjArgs(table.ptr(), names().settle, nullptr)));
                // Put back should a part fail, whoever holds it: what a torch kernel or a run of the queue made
                // of it is dropped (a native kernel writes into a state only the machine holds, its checks all
                // made when the parts were decided).
                PyObject* held = item(table.ptr(), names().states);
                if (held) state = nb::borrow(held);
            }
        }
        const nb::object tape = ms.tape, queue = ms.deferred;  // held: the marks are their lengths
        const size_t tape_mark = tape.is_none() ? 0 : nb::inst_ptr<PyGateTape>(tape)->entries.size();
        const size_t queue_mark = queue.is_none() ? 0 : nb::inst_ptr<PyGateTape>(queue)->entries.size();
        try {
            if (gate_call_parts(parts, f.machine).is_none()) return;
        } catch (...) {
            nb::error_scope keep;  // (the error raised, whatever the rewind runs)
            if (!tape.is_none()) tape.attr("truncate")(tape_mark);
            // A run of the queue hands the machine a new one, holding the parts' gates only.
            if (!ms.deferred.is_none()) ms.deferred.attr("truncate")(ms.deferred.is(queue) ? queue_mark : 0);
            if (state.is_valid()) nb::setattr(f.machine, names().states, state);
            throw;
        }
    }
    const nb::object ops = checked(nb::steal(PySequence_List(parts.ptr())));
    checked(nb::steal(
        PyObject_CallMethodObjArgs(f.gate.ptr(), run_decomposition, ops.ptr(), f.machine.ptr(), nullptr)));
}

// The parts of a decomposition (`ops`, in the order they apply) called on `machine` as one step: each part
// is decided once, all before any acts, so a part that takes the Python path or refuses does so having
// changed nothing (the verdict's reason, or the error, is the answer); a part the machine decomposes in
// turn is replaced by its own parts (Operator._decomposition), decided in its place. Then each acts on its
// verdict in turn, the state and the queue read again as the parts before it left them, and with them
// where the part goes beside the state (the deferral rule). None when done.
nb::object gate_call_parts(nb::handle ops, nb::handle machine) {
    static PyObject* const k_decomposition = name("_decomposition");
    // A flavour of its own applies the parts one by one, each decided at its call.
    const nb::object m = checked(nb::steal(PyObject_GenericGetDict(machine.ptr(), nullptr)));
    PyObject* state_obj = item(m.ptr(), names().machine_state);
    const MachineState* ms = state_obj ? machine_state_of(state_obj) : nullptr;
    if (!ms || !ms->flavour->served()) return nb::borrow(reasons.own_flavour);
    const nb::object seq = checked(nb::steal(PySequence_Fast(ops.ptr(), "gate_call_parts: ops must be a sequence")));
    std::vector<nb::object> todo;  // the parts to decide, in order; held (a nested decomposition makes new ones)
    for (Py_ssize_t i = PySequence_Fast_GET_SIZE(seq.ptr()); i-- > 0;)
        todo.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    std::vector<nb::object> held;
    std::vector<Facts> parts;
    std::vector<Verdict> verdicts;
    while (!todo.empty()) {
        const nb::object op = std::move(todo.back());
        todo.pop_back();
        // A part called its own way (a forward or __call__ of its own) is the Python path's.
        if (Py_TYPE(op.ptr())->tp_call != gate_call_slot) return nb::borrow(reasons.general);
        ++decisions;
        Facts f;
        f.gate = op;
        f.machine = machine;
        f.params_arg = nb::none();
        const Verdict v = decided(f, Mode::kCompile, false);
        // (Kept parts of a part are decided here, with the others, as the part's decomposition gives them.)
        if (v.act == Verdict::kParts || (v.act == Verdict::kPython && v.reason == reasons.decomposition)) {
            const nb::object inner = checked(nb::steal(PyObject_CallMethodObjArgs(op.ptr(), k_decomposition, nullptr)));
            if (inner.is_none()) return nb::borrow(reasons.decomposition);  // applied whole: the Python path's
            const nb::object list = checked(nb::steal(PySequence_Fast(inner.ptr(), "a decomposition is a sequence")));
            for (Py_ssize_t i = PySequence_Fast_GET_SIZE(list.ptr()); i-- > 0;)
                todo.push_back(nb::borrow(PySequence_Fast_GET_ITEM(list.ptr(), i)));
            continue;
        }
        if (v.act == Verdict::kPython) return nb::borrow(v.reason);
        held.push_back(op);
        parts.push_back(std::move(f));
        verdicts.push_back(v);
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        Facts& f = parts[i];
        if (i && (verdicts[i].act == Verdict::kRun || verdicts[i].act == Verdict::kQueue)) {
            refresh_state(f);
            verdicts[i] = deferral(f);
        }
        act(f, verdicts[i]);
    }
    return nb::none();
}

void bind_kept_parts(nb::module_& core) {
    using namespace nb::literals;
    nb::class_<KeptParts>(core, "KeptParts", nb::type_slots(kept_parts_slots),
                          "What a decomposed gate keeps for the core to run its parts itself at a later call of its "
                          "own angles: the form the parts were built in (backend, use_dagger, wires), the angles "
                          "they were built for (angle_type; dtype, device and shape of the raw tensor; wrapped: "
                          "whether it is a core tensor inside the angle type), the parts in the order they apply "
                          "and, for each, where its angles come from (None: left as they are; (column, factor): "
                          "that column of the gate's angles, -1 the angles themselves, times factor; "
                          "(((column, factor), ...), widen): the sum, in order, of such terms, each column "
                          "widened to float64 before its factor when widen is True).")
        .def(
            "__init__",
            [](KeptParts* self, nb::object backend, bool use_dagger, nb::handle wires, nb::object angle_type,
               nb::object dtype, nb::object device, nb::object shape, bool wrapped, nb::handle parts,
               nb::handle sources) {
                const nb::object part_tuple = checked(nb::steal(PySequence_Tuple(parts.ptr())));
                const nb::object source_seq =
                    checked(nb::steal(PySequence_Fast(sources.ptr(), "KeptParts: sources must be a sequence")));
                const Py_ssize_t n = PySequence_Fast_GET_SIZE(source_seq.ptr());
                if (n != PyTuple_GET_SIZE(part_tuple.ptr()))
                    throw ValueError("KeptParts: one angle source for each part");
                std::vector<KeptParts::Source> read(static_cast<size_t>(n));
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject* source = PySequence_Fast_GET_ITEM(source_seq.ptr(), i);
                    if (source == Py_None) continue;
                    KeptParts::Source& out = read[size_t(i)];
                    out.given = true;
                    PyObject* terms = source;
                    // (terms, widen), or one term alone: (column, factor).
                    if (PyTuple_Check(source) && PyTuple_GET_SIZE(source) == 2 &&
                        PyTuple_Check(PyTuple_GET_ITEM(source, 0))) {
                        terms = PyTuple_GET_ITEM(source, 0);
                        PyObject* widen = PyTuple_GET_ITEM(source, 1);
                        if (!PyBool_Check(widen) || PyTuple_GET_SIZE(terms) == 0) terms = nullptr;
                        else out.widen = widen == Py_True;
                    } else {
                        terms = nullptr;
                    }
                    const Py_ssize_t count = terms ? PyTuple_GET_SIZE(terms) : 1;
                    for (Py_ssize_t t = 0; t < count; ++t) {
                        PyObject* term = terms ? PyTuple_GET_ITEM(terms, t) : source;
                        KeptParts::Term read_term;
                        if (!PyTuple_Check(term) ||
                            !PyArg_ParseTuple(term, "ld", &read_term.column, &read_term.factor)) {
                            PyErr_Clear();
                            throw TypeError("KeptParts: an angle source is None, (column, factor) or "
                                            "(((column, factor), ...), widen)");
                        }
                        if (read_term.column < -1) throw ValueError("KeptParts: an angle column is -1 or above");
                        out.terms.push_back(read_term);
                    }
                }
                new (self) KeptParts{std::move(backend), use_dagger, int_list(wires, "KeptParts: wires"),
                                     std::move(angle_type), std::move(dtype), std::move(device), std::move(shape),
                                     wrapped, part_tuple, std::move(read)};
            },
            nb::kw_only(), "backend"_a.none(), "use_dagger"_a, "wires"_a, "angle_type"_a.none(), "dtype"_a.none(),
            "device"_a.none(), "shape"_a.none(), "wrapped"_a, "parts"_a, "sources"_a)
        .def_prop_ro("parts", [](const KeptParts& k) { return k.parts; });
}

}  // namespace tv::py::gate_runtime
