// Python surface of the typed gate tape: the compiled gates, a machine's tape
// of them and the placement key a compiled gate is checked against.
#include <algorithm>
#include <cstring>
#include <optional>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/graph.h"
#include "quantum/gate_tape.h"
#include "tensor/ops.h"
#include "python/args.h"
#include "python/bindings.h"
#include "python/quantum/gate_tape_objects.h"
#include "python/quantum/torch_view.h"

namespace tv::py {

using namespace nb::literals;

namespace {

// The gate is held as a shared pointer to const, so copies of the Python object and the tape
// entries made from it can share one compiled gate that none of them may change through it.
PyTapeGate make_tape_gate(TapeGate g, nb::object info) { return {std::make_shared<const TapeGate>(std::move(g)), std::move(info)}; }

// Whether the angle tensor `object` of an entry is differentiated: its `data`'s requires_grad, read as
// Python reads it (the tensor may have been given new data since the call was recorded); another library's
// tensor (a torch tensor, whose `data` is a detached alias) by its own flag.
bool angles_require_grad(nb::handle object) {
    // Interned once and kept in statics: a sweep comes here for each entry with one angle column,
    // and would otherwise build both strings again each time.
    static PyObject* const data = PyUnicode_InternFromString("data");
    static PyObject* const requires_grad = PyUnicode_InternFromString("requires_grad");
    if (!is_torch_tensor(object)) {  // (whose data would be an alias made only to be dropped)
        // An object without `data` is an error here, unlike in data_of, which treats a missing
        // attribute as an answer.
        nb::object raw = nb::steal(PyObject_GetAttr(object.ptr(), data));
        if (!raw.is_valid()) throw nb::python_error();
        // A wrapper holding a core tensor is answered by that tensor's flag. When `data` is
        // something else, control falls through to the flag of the object itself.
        if (nb::isinstance<Tensor>(raw)) return nb::cast<const Tensor&>(raw).requires_grad();
    }
    const nb::object flag = nb::steal(PyObject_GetAttr(object.ptr(), requires_grad));
    if (!flag.is_valid()) throw nb::python_error();
    // The attribute can be any Python object, so its truth is asked for, and -1 means that asking
    // raised. Without the check below, -1 would convert to true.
    const int truth = PyObject_IsTrue(flag.ptr());
    if (truth < 0) throw nb::python_error();
    return truth;
}

// GateTape.sweep_columns (see its docstring): the adjoint layer reads every
// entry once per gradient, so the per-entry work is done here, not in Python.
nb::tuple sweep_columns(const PyGateTape& t, int64_t batch, size_t counted_at) {
    // Worked example: a differentiated angle, a record without a gate, then a constant angle, with
    // counted_at = 3. The columns are [0, -1, -1], n_params ends at 2 and n_train at 1, records
    // holds the one record, and counted is (2, 1).
    const size_t n = t.entries.size();
    nb::list columns, records, positions, angles, per_row, shapes;
    nb::object counted = nb::none(), several = nb::none();
    int64_t n_params = 0, n_train = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        // Taken before entry i adds its own angles. With one differentiated angle per entry,
        // counted_at = 2 gives (2, 2), the angles of entries 0 and 1.
        if (i == counted_at) counted = nb::make_tuple(n_params, n_train);
        // This test has to precede the angle checks: a record has an object but no raw angles,
        // which the check below would take for angles of another library. The -1 keeps `columns`
        // aligned with the entry positions.
        if (t.infos[i].is_none()) {
            records.append(t.objects[i]);
            columns.append(-1);
            continue;
        }
        // The values and the shape come from what the entry kept at the call, while the gradient
        // flag further down comes from the object. Undefined raw angles beside an object other
        // than None mean that the entry has its angles as the object alone.
        const Tensor& raw = t.entries[i].params;
        if (!raw.defined() && !t.objects[i].is_none())
            throw ValueError("tape: entry " + std::to_string(i) + " holds angles of another library (" +
                             py_type_name(t.objects[i]) + "), which a sweep does not read");
        // Guards shape()[1] below: a tensor of shape [3] has no second axis to read a column count
        // from.
        if (raw.defined() && raw.dim() < 2)
            throw IndexError("tape: entry " + std::to_string(i) + " has angles of " + std::to_string(raw.dim()) +
                             " axes, not [rows, columns]");
        // A gate without angles counts 0 columns: it gets -1 in `columns` and adds nothing to
        // n_params.
        const int64_t count = raw.defined() ? raw.shape()[1] : 0;
        // The loop ends before this entry is put into any list, so `columns` then has i items
        // instead of n, and the counts cover the entries before it. A caller has to look at
        // `several` before relying on the rest.
        if (count > 1) {
            several = nb::make_tuple(t.infos[i], count);
            break;
        }
        // The count is tested first, so an entry without angles does not reach the attribute
        // lookups, which would fail on None.
        if (count && angles_require_grad(t.objects[i])) {
            positions.append(i);
            angles.append(t.objects[i]);
            // With batch = 4, angles of shape [4, 1] are per row and [1, 1] are shared. With batch
            // = 1 the two cases have the same shape, and the answer is false.
            per_row.append(batch > 1 && raw.shape()[0] == batch);
            nb::list shape;
            for (int64_t d : raw.shape()) shape.append(d);
            shapes.append(nb::tuple(shape));
            // The postfix increment hands out the number before counting it, so the first
            // differentiated entry gets column 0 and n_train ends as the number of columns.
            columns.append(n_train++);
        } else {
            columns.append(-1);
        }
        // Constant angles are counted here too, so n_params can exceed n_train.
        n_params += count;
    }
    // The loop body does not run for i == n, so a mark at the very end of the tape is taken here.
    // The i == n test leaves it None when the pass broke off at an entry of several columns.
    if (i == n && counted_at == n) counted = nb::make_tuple(n_params, n_train);
    return nb::make_tuple(columns, n_params, n_train, counted, records,
                          nb::make_tuple(positions, angles, per_row, nb::tuple(shapes)), several);
}

// A core tensor argument handed over inside a Python object (a tuple's item): a TypeError naming it otherwise.
Tensor core_tensor_item(nb::handle h, const char* what) {
    // `what` names the part of the call in the message, so that a wrong item of the term table can
    // be told from a wrong matrix.
    if (!nb::isinstance<Tensor>(h))
        throw TypeError(std::string("TapeGate.make: ") + what + " must be a core tensor, got " + py_type_name(h));
    return nb::cast<Tensor>(h);
}

}  // namespace

// The layout is dtype, device, number of axes, then the axes, first for the state and then for the
// angles. A state of shape [1, 2, 2, 2] gives 3 + 4 = 7 words and angles of shape [1, 1] give 5,
// so the key has 12 words, or 96 bytes. placed_as walks the same layout, and the two must change
// together.
std::vector<int64_t> placement_words(const Tensor& state, const Tensor& params) {
    std::vector<int64_t> words;
    auto put = [&](const Tensor& t) {
        words.push_back(int64_t(t.dtype()));
        words.push_back(t.device());
        // The number of axes separates the state's words from the angles' words: without it,
        // different splits of the same numbers could produce equal keys.
        words.push_back(t.dim());
        for (int64_t d : t.shape()) words.push_back(d);
    };
    put(state);
    // Undefined angles add no words, so a gate without angles has a shorter key than the same
    // state with angles.
    if (params.defined()) put(params);
    return words;
}

// Compares a key made by `placement` with the tensors of a call, stopping at the first word that
// differs. The tensors' data is not read, just their dtype, device and shape.
bool placed_as(nb::handle placement, const Tensor& state, const Tensor& params) {
    char* bytes;
    Py_ssize_t size;
    // The pointer refers to the bytes object's own buffer, so `placement` must stay alive during
    // the comparison. An object that is not bytes raises a TypeError here.
    if (PyBytes_AsStringAndSize(placement.ptr(), &bytes, &size) != 0) throw nb::python_error();
    // The words of placement_words, compared as they come (no list is built on a gate call).
    const size_t count = size_t(size) / sizeof(int64_t);
    // `at` is shared by both lambdas below: each successful read moves it one word on, so the
    // angles are compared from where the state's words ended.
    size_t at = 0;
    auto next = [&](int64_t word) {
        int64_t stored;
        // A key that runs out of words is a mismatch, not an error, and nothing is read past its
        // end.
        if (at >= count) return false;
        // Copied out with memcpy because a char buffer must not be read through an int64_t
        // pointer, and its alignment is not assumed.
        std::memcpy(&stored, bytes + sizeof(int64_t) * at++, sizeof(int64_t));
        return stored == word;
    };
    auto same = [&](const Tensor& t) {
        if (!next(int64_t(t.dtype())) || !next(t.device()) || !next(t.dim())) return false;
        for (int64_t d : t.shape())
            if (!next(d)) return false;
        return true;
    };
    // The order matters: at == count is tested last, once both tensors have advanced `at`, and
    // rejects a key with words left over, such as one made with angles when this call has none. A
    // key of 20 bytes fails the first test, since 20 % 8 is 4.
    return size_t(size) % sizeof(int64_t) == 0 && same(state) && (!params.defined() || same(params)) && at == count;
}

namespace {

// The `data` attribute of an angle tensor (a QTensor's raw tensor), or an invalid object where it has none.
nb::object data_of(nb::handle params) {
    static PyObject* data = PyUnicode_InternFromString("data");  // a gate call reads it: no new string each time
    nb::object raw = nb::steal(PyObject_GetAttr(params.ptr(), data));
    if (!raw.is_valid()) {
        // A missing attribute is an answer; any other exception raised by a property named `data`
        // is a real failure and goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return raw;
}

// Whether the angle tensor `params` holds a core tensor as its `data` (a QTensor of the native backend).
bool core_backed(nb::handle params) {
    // The validity test comes first because data_of returns an invalid object for a missing
    // attribute, and such an object has no type to ask about.
    nb::object raw = data_of(params);
    return raw.is_valid() && nb::isinstance<Tensor>(raw);
}

// Entry positions handed in by Python, each checked against the tape (an IndexError naming the first one out).
std::vector<size_t> entry_positions(const PyGateTape& t, const std::vector<int64_t>& indices) {
    // The sign is tested before the cast to size_t, which would turn -1 into a huge number.
    // Python's counting from the end is not supported: -1 is refused. The full list is checked
    // before any position is returned, so callers start no work on a partly valid list.
    for (int64_t i : indices)
        if (i < 0 || size_t(i) >= t.entries.size())
            throw IndexError("tape: entry " + std::to_string(i) + " out of " + std::to_string(t.entries.size()));
    return {indices.begin(), indices.end()};
}

// One item per entry from `begin` (none past the end), made by `item(i)`.
template <class Item>
nb::list per_entry(const PyGateTape& t, size_t begin, Item item) {
    nb::list out;
    // A `begin` past the end runs the loop zero times, so the result is an empty list and no
    // error.
    for (size_t i = begin; i < t.entries.size(); ++i) out.append(item(i));
    return out;
}

}  // namespace

// Reduces what Python may pass as angles to a core tensor, trying the cheap cases first: None
// becomes an undefined tensor, a core tensor is taken as it is, and a wrapper is opened through
// its `data`. An undefined result therefore means "no angles"; angles that cannot be read throw
// instead.
Tensor raw_params(nb::handle params) {
    if (params.is_none()) return Tensor();
    if (nb::isinstance<Tensor>(params)) return nb::cast<Tensor>(params);
    nb::object raw = data_of(params);
    if (raw.is_valid() && nb::isinstance<Tensor>(raw)) return nb::cast<Tensor>(raw);
    // Angles of another library (a torch tensor, a numpy array, a tensor made under the torch backend): the
    // native kernels cannot read them.
    std::string got = py_type_name(params);
    // The inner type is added to the message only where it says more. A torch tensor's `data` has
    // the tensor's own type, so naming it would repeat the first name; the shape and dtype tests
    // keep out a `data` that is not tensor-like.
    if (raw.is_valid() && !raw.type().is(params.type()) && nb::hasattr(raw, "shape") && nb::hasattr(raw, "dtype"))
        got += " holding a " + py_type_name(raw);  // a tensor wrapper made under another backend
    throw TypeError("gate parameters must be a tensor of the native backend (a core tensor or a QTensor holding "
                    "one), got a " + got);
}

// Gives angles that later writes to the caller's tensor do not change. Undefined angles pass
// through, angles requiring a gradient are cloned by the differentiable operation, and the others
// are copied unless this reference is the sole holder.
Tensor call_angles(const Tensor& params) {
    if (!params.defined()) return params;
    if (params.requires_grad()) return clone(params, 0);  // on the graph while gradients are on
    // A copy made for the entry (the deferral queue's) is not copied again.
    const bool alone = params.impl.use_count() == 1 && params->storage.use_count() == 1 && params->storage->owned;
    // Both counts matter: the tensor may be held once while a view shares its storage. Storage
    // that is not owned belongs to someone else who could still write to it, so it is copied even
    // at a count of 1.
    return alone ? params : clone_contiguous(params);
}

// The core angles an entry of `gate` keeps beside `params`. Angles of another library (a torch machine's) are
// viewed where the gate was compiled for them and the core runs it; otherwise the entry keeps them as its
// object alone, which Python reads, so that no copy or view is made at the call.
Tensor entry_angles(const PyTapeGate& gate, nb::handle params, int transforms_off) {
    // An Opaque gate has no kernel in the core, so its angles need not be readable here; this
    // decides below between a refusal and keeping just the object.
    const bool runnable = gate.gate->kernel != TapeGate::Kernel::Opaque;
    // For a gate the core runs on its own tensors, unreadable angles are an error at once:
    // raw_params throws, and the caller has not yet appended anything.
    if ((runnable && !gate.foreign) || params.is_none() || nb::isinstance<Tensor>(params)) return raw_params(params);
    if (runnable) {
        // Tried first: a torch tensor's `data` would be a new alias of it.
        Tensor view = foreign_angles(params, transforms_off);
        // An undefined view means that none could be made of these angles; control then goes on to
        // `data` and, failing that, to keeping the object alone.
        if (view.defined()) return view;
    }
    nb::object raw = data_of(params);
    if (raw.is_valid() && nb::isinstance<Tensor>(raw)) return nb::cast<Tensor>(raw);
    // raw_params is called for its exception: None, core tensors and wrappers of core tensors have
    // been handled above, so what arrives here ends in its TypeError. The result is not used.
    if (!nb::hasattr(params, "shape") || !nb::hasattr(params, "dtype")) raw_params(params);  // not a tensor: refused
    return Tensor();  // kept as its object alone (a gate the runtime applies, or angles no view is made of)
}

// Binds the compiled gate and the tape, and the helpers around them. Most of the lambdas follow
// one order: check positions and tensor types, then run the core function inside run_sized with an
// estimate of amplitudes times entries.
void bind_gate_tape(nb::module_& core) {
    core.def(
        "placement",
        [](const Tensor& state, nb::handle params) {
            // The bytes object copies the words, so the local vector may end with the call. The
            // words are in the machine's native byte order, as placed_as reads them back, which
            // makes the key one for use on this machine and not a portable format.
            const std::vector<int64_t> words = placement_words(state, raw_params(params));
            return nb::bytes(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(int64_t));
        },
        "state"_a, "params"_a.none(),
        "The dtypes, devices and shapes of a state and of an angle tensor (or None) as one bytes key: equal keys, "
        "equal placements.");
    // A gate object is bound without setters: its description and its two flags are read through
    // properties, and a variant is made as a new object that shares the compiled gate.
    nb::class_<PyTapeGate>(core, "TapeGate",
                           "A gate compiled for the tape: the kernel it takes and what that kernel needs besides "
                           "the angles, and the gate as a matrix (fixed, or a term table of its angles) for "
                           "sweeps. `info` is the runtime's description of the gate.")
        .def_static(
            "make",
            [](const std::string& kind, nb::object info, const IntList<"wires">& wires, Flag dagger, Flag fused,
               Flag angle_f32, nb::handle matrix, nb::handle table, const Axes<"block">& block,
               const Axes<"block_ctrls">& block_ctrls, const Axes<"frame_ctrls">& frame_ctrls,
               const Axes<"frame_targets">& frame_targets) {
                // Filled only when a table is given. What tells tape_gate_of that there is none is
                // the null pointer passed below, not the contents of this default value.
                TermTable terms;
                if (!table.is_none()) {
                    // (entry, coef, alpha, side, dtype, angle dtype)
                    if (!PySequence_Check(table.ptr()) || PySequence_Size(table.ptr()) != 6)
                        throw TypeError("TapeGate.make: table must be a sequence (entry, coef, alpha, side, dtype, "
                                        "angle dtype), got " + py_type_name(table));
                    // Braced initialisers are evaluated from left to right, so with several wrong
                    // items the first one is the one reported.
                    terms = {core_tensor_item(table[0], "the table's entry"),
                             core_tensor_item(table[1], "the table's coef"),
                             core_tensor_item(table[2], "the table's alpha"), int_arg(table[3], "table side"),
                             dtype_arg(table[4]), dtype_arg(table[5])};
                }
                // An undefined matrix stands for None, and the block check below relies on that to
                // tell whether a matrix was given.
                const Tensor mat = matrix.is_none() ? Tensor() : core_tensor_item(matrix, "matrix");
                TapeGate g = tape_gate_of(kind, wires, dagger, fused, angle_f32, mat, table.is_none() ? nullptr : &terms);
                // Without a block, the lists block_ctrls, frame_ctrls and frame_targets are not
                // looked at.
                if (!block.empty()) {
                    // The frame lists are read in pairs: frame_ctrls = [0, -1] with frame_targets
                    // = [1, 2] is a CNOT from 0 to 1 and an X on 2. Lists of unequal length would
                    // leave a target without its control. A fused gate is refused because a block
                    // is applied by its matrix or table.
                    TV_CHECK(!fused && (mat.defined() || !table.is_none()) && frame_ctrls.size() == frame_targets.size(),
                             ValueError, "TapeGate.make: a block needs its matrix or term table, and one control per "
                                         "frame target");
                    g.block = block, g.block_ctrls = block_ctrls;
                    g.frame_ctrls = frame_ctrls, g.frame_targets = frame_targets;
                    // The controls of a block are listed in block_ctrls and are not leading wires
                    // of its matrix, so the count of such wires is cleared.
                    g.mat_ctrls = 0;
                }
                return make_tape_gate(std::move(g), std::move(info));
            },
            "kind"_a, "info"_a.none(), "wires"_a, "dagger"_a = false, "fused"_a = false, "angle_f32"_a = false,
            "matrix"_a.none() = nb::none(), "table"_a.none() = nb::none(), "block"_a.none() = nb::none(),
            "block_ctrls"_a.none() = nb::none(), "frame_ctrls"_a.none() = nb::none(),
            "frame_targets"_a.none() = nb::none(),
            "The gate of kind `kind` (a name of the gate registry, or another gate's) on `wires`: with `fused`, "
            "by the kernel of its own its registry row names (a rotation, the angle as float32 when `angle_f32`; "
            "a CNOT; a ring of CNOTs, backwards when `dagger`); else by its term table `table` = (entry, coef, "
            "alpha, side, dtype, angle dtype) when given, by the fixed `matrix` when given, or by the runtime. "
            "The matrix family and the angle derivative come from the registry row. A gate whose matrix on all its "
            "wires would be dense gives `block`: its matrix or table is then on those wires only, under the "
            "controls `block_ctrls`, between two passes of the CNOTs frame_ctrls[i] -> frame_targets[i] (an X "
            "where the control is -1).")
        .def(
            "for_foreign_angles",
            [](const PyTapeGate& g) { return PyTapeGate{g.gate, g.info, true}; },
            "The same gate for a backend without the core's kernels: its entries take another library's angle "
            "tensors (a torch tensor) as views of their memory, so that the core replays and sweeps them.")
        .def_prop_ro("info", [](const PyTapeGate& g) { return g.info; })
        .def_prop_ro("runnable", [](const PyTapeGate& g) { return g.gate->kernel != TapeGate::Kernel::Opaque; })
        .def_prop_ro(
            "sweepable",
            [](const PyTapeGate& g) { return g.gate->kernel != TapeGate::Kernel::Opaque && g.gate->sweepable(); },
            "Whether the core runs the gate and an adjoint sweep can undo it (by its matrix, or a ring pair by pair).")
        .def(
            "__call__",
            [](const PyTapeGate& g, const Tensor& state, nb::handle params, Flag in_place) -> nb::object {
                // The angles are resolved before the run, so unreadable ones raise while the state
                // is still unchanged.
                const Tensor p = raw_params(params);
                Tensor out = run_sized(state.numel(), [&] { return g.gate->apply(state, p, in_place); });
                // in_place is a request, and the test on impl shows whether it was met. If `apply`
                // had to make a new tensor, that tensor is returned, so a caller must replace its
                // state whenever the result is not None.
                if (in_place && out.impl == state.impl) return nb::none();
                return nb::cast(std::move(out));
            },
            "state"_a, "params"_a.none(), "in_place"_a = false,
            "The new state after the gate with the angles `params` (a tensor or None); with `in_place`, written into "
            "`state` itself when that is safe, and then None is returned.");

    // The tape holds three lists of equal length, `entries`, `infos` and `objects`, read by the
    // same index; a change to one has to be made to all three. `records` is separate: it covers a
    // prefix of the entries, and the entries after it are the pending ones. `zero_start` remembers
    // a run from the zero state for a later adjoint sweep.
    nb::class_<PyGateTape>(core, "GateTape",
                           "The typed tape of a machine: one entry per recorded gate (its compiled gate and the "
                           "angle tensor of that call) or per record without a gate.")
        .def(nb::init<>())
        .def(
            "append",
            [](PyGateTape& t, const PyTapeGate& gate, nb::object params) {
                // Resolved on a line of its own: it reads `params`, which the next line moves
                // from, and if it throws, the tape has not grown.
                const Tensor raw = entry_angles(gate, params);
                t.append(gate, raw, std::move(params));
            },
            "gate"_a, "params"_a.none(),
            "Append the entry of one gate call with its angle tensor (or None): a core tensor or a QTensor holding "
            "one; for a gate the runtime applies (not runnable) also a tensor of another library, kept as given "
            "(its entry has no raw angles). The entry's raw angles are the values at the call, a copy where the "
            "tensor could change later.")
        .def(
            "append_record",
            [](PyGateTape& t, nb::object record) {
                // The null gate marks a record for the core's loops, and the None info marks it
                // for sweep_columns. Both are needed, because the two sides test different fields.
                t.entries.push_back({nullptr, Tensor()});
                t.infos.push_back(nb::none());
                t.objects.push_back(std::move(record));
            },
            "record"_a, "Append a record without a gate, kept as given.")
        .def("__len__", [](const PyGateTape& t) { return t.entries.size(); })
        .def(
            "entries",
            [](const PyGateTape& t, size_t begin) {
                return per_entry(t, begin, [&](size_t i) {
                    const Tensor& raw = t.entries[i].params;
                    // Undefined raw angles are turned into None here, so Python does not receive
                    // an undefined tensor.
                    return nb::make_tuple(t.infos[i], t.objects[i], raw.defined() ? nb::cast(raw) : nb::none());
                });
            },
            "begin"_a = 0,
            "(info, object, raw angles) per entry from `begin`: info None for a record without a gate, whose "
            "object is the record; raw angles None also for angles kept only as the object.")
        .def(
            "truncate",
            [](PyGateTape& t, size_t n, std::optional<size_t> materialised) {
                // A length at or beyond the current one leaves the entries alone. Without the
                // test, resize would pad the lists with empty items.
                if (n < t.entries.size()) {
                    t.entries.resize(n);
                    t.infos.resize(n);
                    t.objects.resize(n);
                }
                // The gradient flag describes the gates in the queue, so it is dropped once no
                // entry is left and kept while some remain.
                if (!n) t.grad = false;
                // The remembered run may have included entries that are now gone, and others may
                // be appended in their place. With 0, an adjoint sweep no longer assumes that it
                // ends on the zero state.
                t.zero_start = 0;
                // The minimum of the three can shrink the list but not grow it. With 5 records, n
                // = 4 and materialised = 2, two records stay; with materialised left out it falls
                // back to n, and four stay.
                t.records.resize(std::min({t.records.size(), n, materialised.value_or(n)}));
            },
            "n"_a, "materialised"_a.none() = nb::none(),
            "Drop the entries from `n` on, and their records; with `materialised`, also the records from there "
            "on (their entries are pending again).")
        .def_prop_ro("materialised", [](const PyGateTape& t) { return t.records.size(); },
                     "How many entries, from the first, have their op-history records made.")
        .def_prop_ro("pending", [](const PyGateTape& t) { return t.entries.size() - t.records.size(); },
                     "How many entries, from the last, wait for their op-history records.")
        .def(
            "add_records",
            [](PyGateTape& t, nb::list made) {
                // Checked for the whole list before anything is added: with 10 entries, 8 records
                // and 3 new ones, the call raises and the tape still has 8.
                if (t.records.size() + made.size() > t.entries.size())
                    throw IndexError("tape: " + std::to_string(made.size()) + " records for " +
                                     std::to_string(t.entries.size() - t.records.size()) + " pending entries");
                for (nb::handle record : made) t.records.push_back(nb::borrow(record));
            },
            "records"_a, "Keep `records` as those of the first pending entries, in order.")
        .def(
            "start_in",
            [](const PyGateTape& t, nb::handle history) -> nb::object {
                // Anything but a list is answered with None, which also makes the unchecked list
                // macros below valid.
                if (!PyList_Check(history.ptr())) return nb::none();
                const size_t n = size_t(PyList_GET_SIZE(history.ptr())), m = t.records.size();
                // Keeps n - m from wrapping around, as both are unsigned.
                if (n < m) return nb::none();
                // Compares object identity, not equality: a history rebuilt from equal records
                // does not match. With 10 items in the history and 3 records, items 7, 8 and 9 are
                // compared and the answer is 7. With no records, the answer is the length of the
                // history.
                for (size_t i = 0; i < m; ++i)
                    if (PyList_GET_ITEM(history.ptr(), Py_ssize_t(n - m + i)) != t.records[i].ptr()) return nb::none();
                return nb::int_(n - m);
            },
            "history"_a,
            "Where the records made of this tape's entries start in `history`: the index, when history is a list "
            "ending with exactly those record objects; else None.")
        .def_prop_ro("grad", [](const PyGateTape& t) { return t.grad; },
                     "Whether the gates waiting in this queue were called with gradients on (see run_grad).")
        .def(
            "run_grad",
            [](const PyGateTape& t, const Tensor& state) {
                // One slot per entry, left undefined where the object is not a core tensor, so
                // that sources[i] and entry i keep the same index.
                std::vector<Tensor> sources(t.entries.size());
                for (size_t i = 0; i < t.objects.size(); ++i)
                    if (nb::isinstance<Tensor>(t.objects[i])) sources[i] = nb::cast<const Tensor&>(t.objects[i]);
                // Recorded as the gate calls would have been, whatever the grad mode of the read.
                GradModeGuard on(true);
                // The range is the whole tape, so the estimate counts records without a gate as
                // well; they make it larger but do not affect the result.
                return run_sized(state.numel() * int64_t(t.entries.size()),
                                 [&] { return run_tape_grad(t.entries, sources, state); });
            },
            "state"_a,
            "The state after every gate entry, as a new state from one cache-blocked run recorded as one node of "
            "the autograd graph: each entry whose object is a core tensor requiring a gradient takes its angle's "
            "gradient there (its entry holds a copy of the angles), and the state's own gradient flows where it "
            "requires one. The backward is one adjoint sweep (first order only).")
        .def(
            "sources",
            [](const PyGateTape& t) {
                nb::list out;
                // The None objects are dropped, so positions in this list are not entry positions.
                // They follow the order in which sweep_grad lays out its gradients, since that
                // picks entries by the same test.
                for (const nb::object& o : t.objects)
                    if (!o.is_none()) out.append(o);
                return out;
            },
            "The entries' objects other than None, in order (a queue's angle tensors taking a gradient).")
        .def(
            "sweep_grad",
            [](const PyGateTape& t, const Tensor& out, const Tensor& grad, Flag state_grad) {
                // The entries holding an object take their angle's gradient (a queue of a torch machine: the
                // torch tensor of the angles, which the caller hands the gradient to).
                TV_CHECK(out.dim() >= 1, ValueError, "tape: the state needs a batch axis");
                // The batch size is read from axis 0, hence the check for an axis before this. The
                // predicate gives a column to each entry with an object, without asking for its
                // gradient flag: an object in such a queue already means that a gradient is
                // wanted.
                const SweepColumns sweep =
                    sweep_columns(t.entries, out.size(0), [&](size_t i) { return !t.objects[i].is_none(); });
                // The shapes must match exactly; a gradient that would merely broadcast to the
                // state is refused.
                TV_CHECK(grad.shape() == out.shape(), ValueError, "tape: the gradient is not shaped as the state");
                // The final `true` asks for a matrix to undo each gate with, not just for a kernel
                // to run it. Checking first avoids failing in the middle of the sweep.
                TV_CHECK(tape_runnable(t.entries, 0, t.entries.size(), true), ValueError,
                         "tape: a gate of this range has no matrix for the adjoint sweep");
                std::vector<Tensor> grads = run_sized(out.numel() * int64_t(t.entries.size()), [&] {
                    return tape_run_backward(t.entries, sweep.columns, sweep.per_row, out, grad, state_grad,
                                             int64_t(sweep.per_row.size()), out.shape());
                });
                // The angles' gradients one after the other in one buffer: the caller hands out views of it
                // (one tensor to cross over, not one per angle).
                const size_t first = state_grad ? 1 : 0;
                // Where the state's gradient was asked for, it comes first in `grads`, so the
                // angles start at index 1, otherwise at 0. Two angle gradients of 1 and 4 elements
                // give a total of 5 and start at elements 0 and 1 of the buffer.
                int64_t total = 0;
                for (size_t i = first; i < grads.size(); ++i) total += grads[i].numel();
                const Tensor angles = empty({total}, to_real(out.dtype()));
                char* to = angles.data();
                for (size_t i = first; i < grads.size(); ++i) {
                    // memcpy reads one unbroken run of bytes, so a strided gradient is first laid
                    // out contiguously.
                    const Tensor g = contiguous(grads[i]);
                    // Bytes are copied without conversion, so a gradient of another precision
                    // would be misread and would put the following ones at wrong offsets.
                    TV_CHECK(g.dtype() == angles.dtype(), ValueError, "tape: an angle's gradient is not in the state's "
                             "real precision");
                    const size_t bytes = size_t(g.numel()) * g.itemsize();
                    std::memcpy(to, g.data(), bytes);
                    to += bytes;
                }
                return nb::make_tuple(state_grad ? nb::cast(std::move(grads[0])) : nb::none(), angles);
            },
            "out"_a, "grad"_a, "state_grad"_a,
            "The backward of the gate entries run in order to the state `out`, by one adjoint sweep with `grad` as "
            "its bra: (the input state's gradient, or None without `state_grad`; the gradients of the angles of the "
            "entries holding an object, in order, each flattened, one after the other in one real tensor). First "
            "order only.")
        .def(
            "replayable",
            [](const PyGateTape& t) {
                // Compares the live tensors with the copies the entries took, and stops at the
                // first difference. An empty tape gives true.
                for (size_t i = 0; i < t.entries.size(); ++i) {
                    const Tensor& p = t.entries[i].params;
                    // An entry without raw angles, or whose object is not a core tensor, has no
                    // pair to compare and does not count against the tape.
                    if (!p.defined() || !nb::isinstance<Tensor>(t.objects[i])) continue;
                    const Tensor source = contiguous(nb::cast<const Tensor&>(t.objects[i]));
                    // Dtype and shape come first, so the byte count computed from the copy fits
                    // the source as well. The comparison is of bits: 0.0 changed to -0.0 counts as
                    // a change, while a NaN with the same bits does not.
                    if (source.dtype() != p.dtype() || source.shape() != p.shape() ||
                        std::memcmp(source.data(), p.data(), size_t(p.numel()) * p.itemsize()) != 0)
                        return false;
                }
                return true;
            },
            "Whether every entry's angle tensor that takes its gradient still holds the values the entry copied "
            "at the call (see replay_entry).")
        .def(
            "replay_entry",
            [](const PyGateTape& t, size_t i, nb::object state_obj, Flag in_place) -> nb::object {
                // A single position is checked as the range [i, i + 1), before it is used as an
                // index.
                t.check_range(i, i + 1);
                if (!nb::isinstance<Tensor>(state_obj)) throw TypeError("tape: the state must be a core tensor");
                const TapeEntry& e = t.entries[i];
                // A record has nothing to apply, so the caller gets back the very state object it
                // passed.
                if (!e.gate) return state_obj;
                const Tensor& state = nb::cast<const Tensor&>(state_obj);
                // The live tensor is preferred to the entry's copy, since a gradient recorded
                // against the copy would not reach the tensor the user holds. Its values may have
                // changed since the call; `replayable` is the test for that.
                const Tensor& angles =
                    e.params.defined() && nb::isinstance<Tensor>(t.objects[i]) ? nb::cast<const Tensor&>(t.objects[i])
                                                                               : e.params;
                // Switched on for this scope whatever the caller's mode, because the gate was
                // called with gradients on; the guard ends with the lambda.
                GradModeGuard on(true);
                Tensor out = run_sized(state.numel(), [&] { return e.gate->apply(state, angles, in_place.value); });
                // After a write in place the original Python object is returned, not a second
                // wrapper around the same tensor, so the caller can test with `is`.
                return out.impl == state.impl ? state_obj : nb::cast(std::move(out));
            },
            "i"_a, "state"_a, "in_place"_a = false,
            "Entry i of a queue of gates called with gradients on, run as its call would have run: by its own "
            "kernel, recorded, its angles the tensor that takes their gradient, into `state` itself with "
            "`in_place` where that is safe. Returns the new state (`state` itself when written in place).")
        .def(
            "runnable",
            [](const PyGateTape& t, size_t begin, size_t end, Flag sweep) {
                // Checked first, because tape_runnable is then asked about positions that must
                // exist in the tape.
                t.check_range(begin, end);
                return tape_runnable(t.entries, begin, end, sweep);
            },
            "begin"_a, "end"_a, "sweep"_a = false,
            "Whether every gate entry of [begin, end) runs in the core (with `sweep`: and has a matrix for the "
            "adjoint sweep).")
        .def("sweep_columns", &sweep_columns, "batch"_a, "counted_at"_a,
             "What an adjoint sweep of the whole tape reads, in one pass: (columns, n_params, n_train, counted, "
             "records, differentiated, several). columns[i] is the Jacobian column of entry i (-1 unless its "
             "angle tensor's `data` requires a gradient); n_params and n_train count the angle columns and the "
             "differentiated entries; counted is (n_params, n_train) as they stood before entry `counted_at` "
             "(None past the pass); records are the objects of the entries without a gate info; "
             "differentiated is (positions, angle tensors, per_row, shapes) of the differentiated entries in order "
             "(their columns 0, 1, ...; per_row: one angle row per batch row, `batch` > 1; shapes: tuples, the "
             "angles' shapes at the call). The pass stops at the first "
             "entry of several angle columns: several is (info, count) of it, else None.")
        .def(
            "run_entries",
            [](const PyGateTape& t, Tensor state, const std::vector<int64_t>& indices, Flag detached,
               std::optional<std::vector<int64_t>> wire_map, Flag in_place) {
                // Order and repeats of `indices` are kept as given; just the bounds are checked at
                // this point.
                const std::vector<size_t> at = entry_positions(t, indices);
                // All listed entries are tested before any is applied, so the error names the
                // first unsuitable one and the state is still as it was.
                for (size_t i : at)
                    if (!tape_runnable(t.entries, i, i + 1))
                        throw ValueError("tape: entry " + std::to_string(i) + " is applied by the runtime");
                // A placed run records nothing: it may stand only where the angles are constants.
                if (wire_map && !detached && is_grad_enabled())
                    throw ValueError("tape: a run with a wire map takes the angles as constants: pass detached=True "
                                     "or switch gradients off");
                // Where `run` quietly returns a new state if it cannot write in place, this call
                // refuses. A conjugated or strided state, or one requiring a gradient, is
                // therefore an error when in_place is set.
                if (in_place && !(wire_map && state.is_contiguous() && !state.is_conj() && !state.requires_grad()))
                    throw ValueError("tape: an in-place run takes a wire map and a contiguous state without gradient");
                // Two routes: with a map, the run that places gates on other wires and records
                // nothing; without one, the run that can record, which is why only it is given
                // `detached`.
                return run_sized(state.numel() * int64_t(indices.size()), [&] {
                    return wire_map ? run_tape_at(t.entries, at, state, &*wire_map, in_place)
                                    : run_tape_entries(t.entries, at, state, detached);
                });
            },
            "state"_a, "indices"_a, "detached"_a = false, "wire_map"_a.none() = nb::none(), "in_place"_a = false,
            "The state after the gate entries at `indices`, in that order (see run). With `wire_map` (the state's "
            "wire of each recorded wire, -1 for one the state does not hold) the gates act on the wires it names, "
            "in one cache-blocked run without gradient; a gate on a wire the map leaves off is refused. With "
            "`in_place` (and a wire map) the run writes into `state` itself and returns it.")
        .def(
            "adjoint",
            [](const PyGateTape& t, const Tensor& ket, const Tensor& bras, const Tensor& jac,
               const std::vector<int64_t>& columns, size_t begin, size_t end,
               std::optional<std::vector<int64_t>> wire_map, Flag final_states) {
                // Also makes end - begin below a valid unsigned difference for the work estimate.
                t.check_range(begin, end);
                // The run of these very gates started from |0...0> (records without a gate may follow it): the
                // sweep may end on a product.
                bool zero_start = begin == 0 && t.zero_start > 0 && t.zero_start <= end;
                // Entries after the remembered run must be records without a gate. With zero_start
                // = 5 and end = 7, the flag stays true if entries 5 and 6 are records; one gate
                // among them means that the ket is no longer the state that run produced, and the
                // flag turns false.
                for (size_t i = t.zero_start; zero_start && i < end; ++i) zero_start = !t.entries[i].gate;
                // The sweep carries the ket and the bras back together, so both are counted: a ket
                // of 1024 amplitudes, bras of 3072 and 10 entries give 40960.
                run_sized((bras.numel() + ket.numel()) * int64_t(end - begin), [&] {
                    adjoint_sweep_tape(t.entries, begin, end, ket, bras, jac, columns, wire_map ? &*wire_map : nullptr,
                                       final_states.value, zero_start);
                });
            },
            "ket"_a, "bras"_a, "jac"_a, "columns"_a, "begin"_a, "end"_a, "wire_map"_a.none() = nb::none(),
            "final_states"_a = true,
            "The adjoint sweep over the gate entries of [begin, end), last first, in place on ket, bras and jac "
            "(see adjoint_steps); columns[i]: the Jacobian column of entry begin + i, -1 when not differentiated. "
            "With `wire_map` (as for run_entries) the gates act on the wires it names; a gate on a wire the map "
            "leaves off is refused before anything is written. With final_states=False only jac is wanted: the ket "
            "and the bras are left unspecified and undos no later sum reads are skipped; the ket must then be the "
            "state after the tape's last run from entry 0 (of its gates up to `end`), when that run started from "
            "|0...0>.")
        .def(
            "adjoint_entries",
            [](const PyGateTape& t, const Tensor& ket, const Tensor& bras, const Tensor& jac,
               const std::vector<int64_t>& columns, const std::vector<int64_t>& indices,
               std::optional<std::vector<int64_t>> wire_map, Flag final_states) {
                // Bounds are checked here, before the sweep can write to ket, bras or jac; the
                // rules about order and repeats are left to the sweep itself.
                const std::vector<size_t> sweep = entry_positions(t, indices);
                run_sized((bras.numel() + ket.numel()) * int64_t(sweep.size()), [&] {
                    // No zero-start hint is passed here: the tape remembers a run by its range
                    // from entry 0, and a free list of positions is not matched against it.
                    adjoint_sweep_tape_entries(t.entries, sweep, ket, bras, jac, columns,
                                               wire_map ? &*wire_map : nullptr, final_states.value);
                });
            },
            "ket"_a, "bras"_a, "jac"_a, "columns"_a, "indices"_a, "wire_map"_a.none() = nb::none(),
            "final_states"_a = true,
            "The adjoint sweep over the gate entries at `indices`, in that order (the first listed undone first), "
            "in place on ket, bras and jac (see adjoint); columns[k]: the Jacobian column of entry indices[k], -1 "
            "when not differentiated. Gates on disjoint wires may come in any order; an entry listed after a later "
            "entry on a wire they share, or listed twice, is refused before anything is written. wire_map and "
            "final_states as for adjoint.")
        .def(
            "run",
            [](PyGateTape& t, nb::object state_obj, size_t begin, size_t end, Flag detached,
               Flag in_place) -> nb::object {
                // Comes before zero_start is touched, so a call with a bad range leaves the
                // remembered run valid.
                t.check_range(begin, end);
                if (!nb::isinstance<Tensor>(state_obj)) throw TypeError("tape: the state must be a core tensor");
                const Tensor& state = nb::cast<const Tensor&>(state_obj);
                const int64_t work = state.numel() * int64_t(end - begin);
                // A new run from entry 0 replaces what was remembered, and clearing it first keeps
                // a failed run from leaving the old claim behind. A run with begin > 0 does not
                // change it.
                if (begin == 0) t.zero_start = 0;  // (also when the run fails)
                // In place where the executor can write the state itself; else, as without it, a new state.
                if (in_place && !is_grad_enabled() && state.is_contiguous() && !state.is_conj() &&
                    !state.requires_grad() && tape_runnable(t.entries, begin, end)) {
                    // Records have no gate to apply, so just the gate positions are collected:
                    // with a record at 1 in the range [0, 3), `at` is [0, 2].
                    std::vector<size_t> at;
                    for (size_t i = begin; i < end; ++i)
                        if (t.entries[i].gate) at.push_back(i);
                    bool zero = false;
                    // The null pointer means no wire map, so the gates act on their recorded
                    // wires; `true` asks for the write into `state`, and `zero` comes back set
                    // when the run started from the zero state.
                    run_sized(work, [&] { run_tape_at(t.entries, at, state, nullptr, true, &zero); });
                    // Stored as `end`, not as a flag, so that `adjoint` can see which entries the
                    // run covered. The condition on `begin` is needed because a later part of the
                    // tape starting from the zero state says nothing about the entries before it.
                    if (begin == 0 && zero) t.zero_start = end;
                    return state_obj;
                }
                bool zero = false;
                // This path also takes in_place requests that could not be met, without an error,
                // so the caller must go on with the returned object and not assume that its own
                // state was updated.
                nb::object out =
                    nb::cast(run_sized(work, [&] { return run_tape(t.entries, begin, end, state, detached, &zero); }));
                if (begin == 0 && zero) t.zero_start = end;
                return out;
            },
            "state"_a, "begin"_a, "end"_a, "detached"_a = false, "in_place"_a = false,
            "The state after the gate entries of [begin, end) in order, each by the kernel of its direct run; with "
            "`detached` the angles enter as constants. With gradients off, one cache-blocked run of the whole range "
            "(one-qubit runs fused) into a new state; with `in_place` into `state` itself, returned as it is, "
            "where it is contiguous and requires no gradient.");

    // The compiled gates a tape holds, so that a replay can take a recorded gate
    // into a tape of its own (QN-SPSA joins two recordings into one run).
    core.def(
        "tape_gates",
        [](const PyGateTape& t, size_t begin) {
            return per_entry(t, begin, [&](size_t i) {
                const TapeEntry& e = t.entries[i];
                // The None keeps the list aligned with the tape, so item k belongs to entry begin
                // + k.
                if (!e.gate) return nb::object(nb::none());
                // An entry holding another library's angles keeps taking them so in the tape it joins.
                const nb::handle o = t.objects[i];
                // Read from the entry's object, since the flag of the gate that was appended is
                // not consulted here. No angles, a core tensor or a wrapper of one give false;
                // what remains, such as a torch tensor, gives true, and entry_angles will then try
                // a view of it.
                const bool foreign = !o.is_none() && !nb::isinstance<Tensor>(o) && !core_backed(o);
                // The new object shares the compiled gate with the tape, so nothing is compiled
                // again.
                return nb::cast(PyTapeGate{e.gate, t.infos[i], foreign});
            });
        },
        "tape"_a, "begin"_a = 0,
        "The compiled gate (a TapeGate) of each entry of `tape` from `begin`, None for a record without a gate.");
}

}  // namespace tv::py
