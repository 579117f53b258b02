// The rows of the gate registry (see gate_registry.h).
#include "quantum/gate_registry.h"

#include <string>

namespace tv {

namespace {

// A gate with its fields named; one of a fixed wire count takes no fewer.
GateRow row(GateRow g) {
    // A fixed-count gate gets its lower bound from its wire count, so cnot with wires 2 gets
    // min_wires 2, and a min_wires given in the braces is overwritten. For a row with wires -1 the
    // 1 set here is only provisional: any_wires, applied outside this call, replaces it with the
    // gate's real minimum.
    g.min_wires = g.wires < 0 ? 1 : g.wires;
    return g;
}

// The same gate as the kind `base` under `n_controls` leading controls.
GateRow controlled(GateRow g, const char* base, int n_controls) {
    // Set here, so the wrapped rows leave the family out; until this line they carry the default
    // "dense". The gates with an open number of wires don't pass through here and keep "diagonal"
    // or "permutation" as their family, since a fixed n_controls could not describe them.
    g.family = "controlled";
    // The row keeps the bare pointer, so the argument has to outlive the table; the callers pass
    // string literals. It must be the canonical name of another row, and that row must take the
    // same number of angles: crot and rot both take three.
    g.base = base;
    // The wires left after the controls must equal the base's own wire count. For toffoli 3 - 2 =
    // 1, the one wire of paulix; for cswap 3 - 1 = 2, the two wires of swap. Nothing checks this,
    // so a new row has to get it right by hand.
    g.n_controls = n_controls;
    return g;
}

// Works on its own copy of the row and hands it back, as the other helpers do, so the wrappers
// nest inside one initializer list. The flag stays false for rows not wrapped in it.
GateRow observable(GateRow g) {
    g.observable = true;
    return g;
}

// Has to wrap row() and not the other way round: row() would reset min_wires to 1. For
// controlledphaseshift, row() first leaves 1 and this then sets 2, one control and one target at
// the least.
GateRow any_wires(GateRow g, int min_wires) {
    // The -1 is what marks the count as open, so min_wires is read as a lower bound and not as the
    // exact count.
    g.wires = -1;
    g.min_wires = min_wires;
    return g;
}

// Builds the table by value, one nested expression per gate: the braces fill a GateRow, row() sets
// its minimum, and an outer helper adjusts the result. The named fields must follow the order in
// which GateRow declares them, or the initializer does not compile, so moving a field there means
// reordering the rows here. Every text is a literal, which keeps the stored pointers valid for the
// whole program.
std::vector<GateRow> build_rows() {
    // Shorthand for the derivative field only; the kernel is spelled out separately because the
    // two are independent. rxx has this derivative but keeps the default "matrix" kernel, while rx
    // has both, and only rows with the "rotation" kernel set an axis.
    const char* R = "rotation";
    const char* P = "phase";
    // Used by the rows with more than one angle: u2 with two, and u3, rot and crot with three.
    const char* T = "table";
    // The inverse follows one of four patterns. A self-inverse gate names itself (cnot); s and
    // sdg, like t and tdg, name each other; a one-angle gate names itself with inverse_negates, so
    // rx at 0.3 is undone by rx at -0.3; and iswap, u2 or unitary leave it empty. An ir_name is
    // not unique: paulix and multicontrolledx both carry "X", so it can't serve alone as a key
    // back to a row. The builder is empty just for the rows with an open wire count, whose matrix
    // size depends on the wires given.
    return {
        observable(row({.name = "paulix", .class_name = "PauliX", .wires = 1, .family = "permutation",
            .builder = "paulix_matrix", .ir_name = "X", .inverse = "paulix"})),
        observable(row({.name = "pauliy", .class_name = "PauliY", .wires = 1, .family = "dense",
            .builder = "pauliy_matrix", .ir_name = "Y", .inverse = "pauliy"})),
        observable(row({.name = "pauliz", .class_name = "PauliZ", .wires = 1, .family = "diagonal",
            .builder = "pauliz_matrix", .ir_name = "Z", .inverse = "pauliz"})),
        observable(row({.name = "i", .class_name = "I", .wires = 1, .family = "diagonal", .builder = "identity_matrix",
            .ir_name = "I", .inverse = "i"})),
        observable(row({.name = "hadamard", .class_name = "Hadamard", .wires = 1, .family = "dense",
            .builder = "hadamard_matrix", .ir_name = "H", .inverse = "hadamard"})),
        row({.name = "s", .class_name = "S", .wires = 1, .family = "diagonal", .builder = "s_matrix", .ir_name = "S",
            .inverse = "sdg"}),
        row({.name = "t", .class_name = "T", .wires = 1, .family = "diagonal", .builder = "t_matrix", .ir_name = "T",
            .inverse = "tdg"}),
        row({.name = "sdg", .class_name = "SDG", .wires = 1, .family = "diagonal", .builder = "sdg_matrix",
            .ir_name = "SDG", .inverse = "s"}),
        row({.name = "tdg", .class_name = "TDG", .wires = 1, .family = "diagonal", .builder = "tdg_matrix",
            .ir_name = "TDG", .inverse = "t"}),
        row({.name = "x1", .class_name = "X1", .wires = 1, .family = "dense", .builder = "x1_matrix", .ir_name = "X1"}),
        row({.name = "y1", .class_name = "Y1", .wires = 1, .family = "dense", .builder = "y1_matrix", .ir_name = "Y1"}),
        row({.name = "z1", .class_name = "Z1", .wires = 1, .family = "diagonal", .builder = "z1_matrix",
            .ir_name = "Z1"}),
        row({.name = "rx", .class_name = "RX", .wires = 1, .num_params = 1, .family = "dense", .builder = "rx_matrix",
            .ir_name = "RX", .inverse = "rx", .inverse_negates = true, .derivative = R, .kernel = "rotation",
            .axis = 'x'}),
        row({.name = "ry", .class_name = "RY", .wires = 1, .num_params = 1, .family = "dense", .builder = "ry_matrix",
            .ir_name = "RY", .inverse = "ry", .inverse_negates = true, .derivative = R, .kernel = "rotation",
            .axis = 'y'}),
        row({.name = "rz", .class_name = "RZ", .wires = 1, .num_params = 1, .family = "diagonal",
            .builder = "rz_matrix", .ir_name = "RZ", .inverse = "rz", .inverse_negates = true, .derivative = R,
            .kernel = "rotation", .axis = 'z'}),
        row({.name = "phaseshift", .class_name = "PhaseShift", .wires = 1, .num_params = 1, .family = "diagonal",
            .builder = "phaseshift_matrix", .ir_name = "PHASESHIFT", .inverse = "phaseshift", .inverse_negates = true,
            .derivative = P}),
        row({.name = "u1", .class_name = "U1", .wires = 1, .num_params = 1, .family = "diagonal",
            .builder = "u1_matrix", .ir_name = "U1", .inverse = "u1", .inverse_negates = true, .derivative = P}),
        row({.name = "u2", .class_name = "U2", .wires = 1, .num_params = 2, .family = "dense", .builder = "u2_matrix",
            .ir_name = "U2", .derivative = T}),
        row({.name = "u3", .class_name = "U3", .wires = 1, .num_params = 3, .family = "dense", .builder = "u3_matrix",
            .ir_name = "U3", .derivative = T}),
        row({.name = "rot", .class_name = "Rot", .wires = 1, .num_params = 3, .family = "dense",
            .builder = "rot_matrix", .ir_name = "ROT", .derivative = T}),
        controlled(row({.name = "cnot", .class_name = "CNOT", .wires = 2, .builder = "cnot_matrix", .ir_name = "CNOT",
            .inverse = "cnot", .kernel = "cnot"}), "paulix", 1),
        controlled(row({.name = "cy", .class_name = "CY", .wires = 2, .builder = "cy_matrix", .ir_name = "CY",
            .inverse = "cy"}), "pauliy", 1),
        controlled(row({.name = "cz", .class_name = "CZ", .wires = 2, .builder = "cz_matrix", .ir_name = "CZ",
            .inverse = "cz"}), "pauliz", 1),
        row({.name = "swap", .class_name = "SWAP", .wires = 2, .family = "permutation", .builder = "swap_matrix",
            .ir_name = "SWAP", .inverse = "swap"}),
        row({.name = "iswap", .class_name = "iSWAP", .wires = 2, .family = "dense", .builder = "iswap_matrix",
            .ir_name = "ISWAP"}),
        controlled(row({.name = "crx", .class_name = "CRX", .wires = 2, .num_params = 1, .builder = "crx_matrix",
            .ir_name = "CRX", .inverse = "crx", .inverse_negates = true, .derivative = R, .kernel = "rotation",
            .axis = 'x'}), "rx", 1),
        controlled(row({.name = "cry", .class_name = "CRY", .wires = 2, .num_params = 1, .builder = "cry_matrix",
            .ir_name = "CRY", .inverse = "cry", .inverse_negates = true, .derivative = R, .kernel = "rotation",
            .axis = 'y'}), "ry", 1),
        controlled(row({.name = "crz", .class_name = "CRZ", .wires = 2, .num_params = 1, .builder = "crz_matrix",
            .ir_name = "CRZ", .inverse = "crz", .inverse_negates = true, .derivative = R, .kernel = "rotation",
            .axis = 'z'}), "rz", 1),
        controlled(row({.name = "cr", .class_name = "CR", .wires = 2, .num_params = 1, .builder = "cu1_matrix",
            .ir_name = "CR", .inverse = "cr", .inverse_negates = true, .derivative = P}), "phaseshift", 1),
        row({.name = "rxx", .class_name = "RXX", .wires = 2, .num_params = 1, .family = "dense",
            .builder = "rxx_matrix", .ir_name = "RXX", .inverse = "rxx", .inverse_negates = true, .derivative = R}),
        row({.name = "ryy", .class_name = "RYY", .wires = 2, .num_params = 1, .family = "dense",
            .builder = "ryy_matrix", .ir_name = "RYY", .inverse = "ryy", .inverse_negates = true, .derivative = R}),
        row({.name = "rzz", .class_name = "RZZ", .wires = 2, .num_params = 1, .family = "diagonal",
            .builder = "rzz_matrix", .ir_name = "RZZ", .inverse = "rzz", .inverse_negates = true, .derivative = R}),
        row({.name = "rzx", .class_name = "RZX", .wires = 2, .num_params = 1, .family = "dense",
            .builder = "rzx_matrix", .ir_name = "RZX", .inverse = "rzx", .inverse_negates = true, .derivative = R}),
        row({.name = "isingxx", .class_name = "IsingXX", .wires = 2, .num_params = 1, .family = "dense",
            .builder = "isingxx_matrix", .ir_name = "ISINGXX", .inverse = "isingxx", .inverse_negates = true,
            .derivative = R}),
        row({.name = "isingyy", .class_name = "IsingYY", .wires = 2, .num_params = 1, .family = "dense",
            .builder = "isingyy_matrix", .ir_name = "ISINGYY", .inverse = "isingyy", .inverse_negates = true,
            .derivative = R}),
        row({.name = "isingzz", .class_name = "IsingZZ", .wires = 2, .num_params = 1, .family = "diagonal",
            .builder = "isingzz_matrix", .ir_name = "ISINGZZ", .inverse = "isingzz", .inverse_negates = true,
            .derivative = R}),
        row({.name = "isingxy", .class_name = "IsingXY", .wires = 2, .num_params = 1, .family = "dense",
            .builder = "isingxy_matrix", .ir_name = "ISINGXY", .inverse = "isingxy", .inverse_negates = true,
            .derivative = R}),
        row({.name = "singleexcitation", .class_name = "SingleExcitation", .wires = 2, .num_params = 1,
            .family = "dense", .builder = "single_excitation_matrix", .ir_name = "SINGLEEXCITATION",
            .inverse = "singleexcitation", .inverse_negates = true, .derivative = R}),
        controlled(row({.name = "ch", .class_name = "CH", .wires = 2, .builder = "ch_matrix", .ir_name = "CH",
            .inverse = "ch"}), "hadamard", 1),
        controlled(row({.name = "crot", .class_name = "CRot", .wires = 2, .num_params = 3, .builder = "crot_matrix",
            .ir_name = "CROT", .derivative = T}), "rot", 1),
        controlled(row({.name = "toffoli", .class_name = "Toffoli", .wires = 3, .builder = "toffoli_matrix",
            .ir_name = "TOFFOLI", .inverse = "toffoli"}), "paulix", 2),
        controlled(row({.name = "cswap", .class_name = "CSWAP", .wires = 3, .builder = "cswap_matrix",
            .ir_name = "CSWAP", .inverse = "cswap"}), "swap", 1),
        controlled(row({.name = "ccz", .class_name = "CCZ", .wires = 3, .builder = "ccz_matrix", .ir_name = "CCZ",
            .inverse = "ccz"}), "pauliz", 2),
        row({.name = "doubleexcitation", .class_name = "DoubleExcitation", .wires = 4, .num_params = 1,
            .family = "dense", .builder = "double_excitation_matrix", .ir_name = "DOUBLEEXCITATION",
            .inverse = "doubleexcitation", .inverse_negates = true, .derivative = R}),
        any_wires(row({.name = "multirz", .class_name = "MultiRZ", .wires = -1, .num_params = 1, .family = "diagonal",
            .builder = "", .ir_name = "MULTIRZ", .inverse = "multirz", .inverse_negates = true, .derivative = R}), 1),
        any_wires(row({.name = "controlledphaseshift", .class_name = "ControlledPhaseShift", .wires = -1,
            .num_params = 1, .family = "diagonal", .builder = "", .ir_name = "CONTROLLEDPHASESHIFT",
            .inverse = "controlledphaseshift", .inverse_negates = true, .derivative = P}), 2),
        any_wires(row({.name = "multicontrolledx", .class_name = "MultiControlledX", .wires = -1,
            .family = "permutation", .builder = "", .ir_name = "X", .inverse = "multicontrolledx"}), 2),
        any_wires(row({.name = "ring_cnot", .class_name = "RING_CNOT", .wires = -1, .family = "permutation",
            .builder = "", .ir_name = "RING_CNOT", .kernel = "ring_cnot"}), 2),
        any_wires(row({.name = "multi_control_rz", .class_name = "MultiControlRZ", .wires = -1, .num_params = 1,
            .family = "diagonal", .builder = "", .ir_name = "MULTI_CONTROL_RZ", .inverse = "multi_control_rz",
            .inverse_negates = true, .derivative = R}), 2),
        any_wires(row({.name = "unitary", .class_name = "Unitary", .wires = -1, .family = "dense", .builder = "",
            .ir_name = ""}), 1),
    };
}

// Several keys may lead to one kind: "cu1" and "cr" both give cr, and "p" gives u1, not
// phaseshift. Keys are case-sensitive, so "x" and "X" are separate entries, and "h" has no
// upper-case twin. Each kind must match a row's name exactly; a misspelt one would still compile,
// as nothing here looks it up. The reverse does not hold: ch, crot, multi_control_rz and unitary
// have rows but no key.
std::vector<GateKey> build_keys() {
    // The gate-name table's fixed order; the torch flavour's module table
    // holds the same keys but "ring_cnot", "I" and "ccz".
    const std::vector<std::pair<const char*, const char*>> keys = {
        {"ring_cnot", "ring_cnot"}, {"iswap", "iswap"}, {"multicontrolledx", "multicontrolledx"},
        {"single_excitation", "singleexcitation"}, {"double_excitation", "doubleexcitation"}, {"x1", "x1"},
        {"y1", "y1"}, {"z1", "z1"}, {"hadamard", "hadamard"}, {"h", "hadamard"}, {"paulix", "paulix"},
        {"x", "paulix"}, {"pauliy", "pauliy"}, {"y", "pauliy"}, {"pauliz", "pauliz"}, {"z", "pauliz"},
        {"X", "paulix"}, {"Y", "pauliy"}, {"Z", "pauliz"}, {"i", "i"}, {"I", "i"}, {"s", "s"}, {"t", "t"},
        {"cx", "cnot"}, {"cnot", "cnot"}, {"cz", "cz"}, {"crx", "crx"}, {"cry", "cry"}, {"crz", "crz"}, {"rx", "rx"},
        {"ry", "ry"}, {"rz", "rz"}, {"rxx", "rxx"}, {"xx", "rxx"}, {"ryy", "ryy"}, {"yy", "ryy"}, {"rzz", "rzz"},
        {"zz", "rzz"}, {"rzx", "rzx"}, {"zx", "rzx"}, {"swap", "swap"}, {"toffoli", "toffoli"}, {"ccx", "toffoli"},
        {"phaseshift", "phaseshift"}, {"isingxx", "isingxx"}, {"isingyy", "isingyy"}, {"isingzz", "isingzz"},
        {"isingxy", "isingxy"}, {"multirz", "multirz"}, {"sdg", "sdg"}, {"tdg", "tdg"},
        {"controlledphaseshift", "controlledphaseshift"}, {"singleexcitation", "singleexcitation"},
        {"doubleexcitation", "doubleexcitation"}, {"u1", "u1"}, {"p", "u1"}, {"u2", "u2"}, {"u3", "u3"},
        {"cu1", "cr"}, {"rot", "rot"}, {"cr", "cr"}, {"cswap", "cswap"}, {"cy", "cy"}, {"ccz", "ccz"},
    };
    // Filled in list order, which is the order callers see. The local pair list dies on return,
    // but only its pointers are copied and they point to literals, so the result stays valid.
    std::vector<GateKey> out;
    for (const auto& [key, kind] : keys) {
        // Compared as a std::string because != between two const char pointers would compare
        // addresses, not text.
        const std::string k = key;
        // The test is on the key, not on the kind: "I" and "i" share the kind i, yet only "I" gets
        // false. A key added to the list gets true unless it is also excluded here.
        out.push_back({key, kind, k != "ring_cnot" && k != "I" && k != "ccz"});
    }
    return out;
}

}  // namespace

const std::vector<GateRow>& gate_rows() {
    // Built on the first call and once only, even when threads race to it, since the language
    // guards a local static. Other static initializers may therefore call this at any time without
    // depending on link order. The vector is const and never resized, so references to its rows
    // stay good until the program shuts down.
    static const std::vector<GateRow> rows = build_rows();
    return rows;
}

const std::vector<GateKey>& gate_keys() {
    // Built on first use like the rows, and independently of them: neither table's construction
    // calls the other, so they may be asked for in either order.
    static const std::vector<GateKey> keys = build_keys();
    return keys;
}

}  // namespace tv
