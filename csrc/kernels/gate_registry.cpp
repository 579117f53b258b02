// The rows of the gate registry (see gate_registry.h).
#include "kernels/gate_registry.h"

#include <string>

namespace tv {

namespace {

// A gate of `wires` wires and `k` angles with its matrix family.
GateRow row(const char* name, const char* cls, int wires, int k, const char* family, const char* builder,
             const char* ir_name, const char* inverse, bool negates, const char* derivative,
             const char* kernel = "matrix", char axis = 0) {
    // The values are positional, so they must follow the order of GateRow's fields. A fixed gate
    // needs exactly its own wire count: swap passes 2 and gets 2 as both count and minimum. A
    // count of -1 marks an open number of wires and gets a provisional minimum of 1, which
    // any_wires then sets per gate. The literals after `family` are the plain case that
    // controlled() and observable() override.
    return GateRow{name, cls, wires, wires < 0 ? 1 : wires, k, family, "", 0, false, builder, ir_name, inverse,
                    negates, derivative, kernel, axis};
}

// The same gate as the kind `base` under `n_controls` leading controls.
GateRow controlled(GateRow g, const char* base, int n_controls) {
    // Replaces the empty family that the callers pass to row(). The family of the gate under the
    // controls is not repeated here; it has to be looked up in the row that `base` names, so
    // `base` must be the name of another row, such as "paulix" for cnot.
    g.family = "controlled";
    g.base = base;
    // The controls and the base's wires must add up to the row's wire count, which is not checked
    // here: cswap has 1 control and the 2 wires of swap, which makes 3; toffoli has 2 and the 1 of
    // paulix.
    g.n_controls = n_controls;
    return g;
}

// Works on a copy and changes only the flag, so it can wrap a finished row without touching its
// family or kernel.
GateRow observable(GateRow g) {
    g.observable = true;
    return g;
}

// Expects a row already built with -1 wires and replaces the provisional minimum from row(). The
// minimum is 1 for multirz and unitary, and 2 for the other gates wrapped this way.
GateRow any_wires(GateRow g, int min_wires) {
    g.wires = -1;
    g.min_wires = min_wires;
    return g;
}

// The derivative label goes with the number of angles, and a new row should keep to this: "none"
// stands on rows with no angle, "rotation" and "phase" on rows with one, and "table" on rows with
// two or three (u2, u3, rot, crot).
std::vector<GateRow> build_rows() {
    const char* R = "rotation";
    const char* P = "phase";
    const char* N = "none";
    const char* T = "table";
    // `inverse` names a row of this table or is empty when none is given. With `negates` set the
    // gate is its own inverse kind at the opposite angle, as rx(-a) undoes rx(a); without it the
    // named gate is the inverse as it stands, as sdg is for s. The open-width rows have an empty
    // builder. IR names are not unique, since paulix and multicontrolledx both use "X", so a row
    // cannot be identified by that column.
    return {
        observable(row("paulix", "PauliX", 1, 0, "permutation", "paulix_matrix", "X", "paulix", false, N)),
        observable(row("pauliy", "PauliY", 1, 0, "dense", "pauliy_matrix", "Y", "pauliy", false, N)),
        observable(row("pauliz", "PauliZ", 1, 0, "diagonal", "pauliz_matrix", "Z", "pauliz", false, N)),
        observable(row("i", "I", 1, 0, "diagonal", "identity_matrix", "I", "i", false, N)),
        observable(row("hadamard", "Hadamard", 1, 0, "dense", "hadamard_matrix", "H", "hadamard", false, N)),
        row("s", "S", 1, 0, "diagonal", "s_matrix", "S", "sdg", false, N),
        row("t", "T", 1, 0, "diagonal", "t_matrix", "T", "tdg", false, N),
        row("sdg", "SDG", 1, 0, "diagonal", "sdg_matrix", "SDG", "s", false, N),
        row("tdg", "TDG", 1, 0, "diagonal", "tdg_matrix", "TDG", "t", false, N),
        row("x1", "X1", 1, 0, "dense", "x1_matrix", "X1", "", false, N),
        row("y1", "Y1", 1, 0, "dense", "y1_matrix", "Y1", "", false, N),
        row("z1", "Z1", 1, 0, "diagonal", "z1_matrix", "Z1", "", false, N),
        row("rx", "RX", 1, 1, "dense", "rx_matrix", "RX", "rx", true, R, "rotation", 'x'),
        row("ry", "RY", 1, 1, "dense", "ry_matrix", "RY", "ry", true, R, "rotation", 'y'),
        row("rz", "RZ", 1, 1, "diagonal", "rz_matrix", "RZ", "rz", true, R, "rotation", 'z'),
        row("phaseshift", "PhaseShift", 1, 1, "diagonal", "phaseshift_matrix", "PHASESHIFT", "phaseshift", true, P),
        row("u1", "U1", 1, 1, "diagonal", "u1_matrix", "U1", "u1", true, P),
        row("u2", "U2", 1, 2, "dense", "u2_matrix", "U2", "", false, T),
        row("u3", "U3", 1, 3, "dense", "u3_matrix", "U3", "", false, T),
        row("rot", "Rot", 1, 3, "dense", "rot_matrix", "ROT", "", false, T),
        controlled(row("cnot", "CNOT", 2, 0, "", "cnot_matrix", "CNOT", "cnot", false, N, "cnot"), "paulix", 1),
        controlled(row("cy", "CY", 2, 0, "", "cy_matrix", "CY", "cy", false, N), "pauliy", 1),
        controlled(row("cz", "CZ", 2, 0, "", "cz_matrix", "CZ", "cz", false, N), "pauliz", 1),
        row("swap", "SWAP", 2, 0, "permutation", "swap_matrix", "SWAP", "swap", false, N),
        row("iswap", "iSWAP", 2, 0, "dense", "iswap_matrix", "ISWAP", "", false, N),
        controlled(row("crx", "CRX", 2, 1, "", "crx_matrix", "CRX", "crx", true, R, "rotation", 'x'), "rx", 1),
        controlled(row("cry", "CRY", 2, 1, "", "cry_matrix", "CRY", "cry", true, R, "rotation", 'y'), "ry", 1),
        controlled(row("crz", "CRZ", 2, 1, "", "crz_matrix", "CRZ", "crz", true, R, "rotation", 'z'), "rz", 1),
        controlled(row("cr", "CR", 2, 1, "", "cu1_matrix", "CR", "cr", true, P), "phaseshift", 1),
        row("rxx", "RXX", 2, 1, "dense", "rxx_matrix", "RXX", "rxx", true, R),
        row("ryy", "RYY", 2, 1, "dense", "ryy_matrix", "RYY", "ryy", true, R),
        row("rzz", "RZZ", 2, 1, "diagonal", "rzz_matrix", "RZZ", "rzz", true, R),
        row("rzx", "RZX", 2, 1, "dense", "rzx_matrix", "RZX", "rzx", true, R),
        row("isingxx", "IsingXX", 2, 1, "dense", "isingxx_matrix", "ISINGXX", "isingxx", true, R),
        row("isingyy", "IsingYY", 2, 1, "dense", "isingyy_matrix", "ISINGYY", "isingyy", true, R),
        row("isingzz", "IsingZZ", 2, 1, "diagonal", "isingzz_matrix", "ISINGZZ", "isingzz", true, R),
        row("isingxy", "IsingXY", 2, 1, "dense", "isingxy_matrix", "ISINGXY", "isingxy", true, R),
        row("singleexcitation", "SingleExcitation", 2, 1, "dense", "single_excitation_matrix", "SINGLEEXCITATION",
            "singleexcitation", true, R),
        controlled(row("ch", "CH", 2, 0, "", "ch_matrix", "CH", "ch", false, N), "hadamard", 1),
        controlled(row("crot", "CRot", 2, 3, "", "crot_matrix", "CROT", "", false, T), "rot", 1),
        controlled(row("toffoli", "Toffoli", 3, 0, "", "toffoli_matrix", "TOFFOLI", "toffoli", false, N), "paulix", 2),
        controlled(row("cswap", "CSWAP", 3, 0, "", "cswap_matrix", "CSWAP", "cswap", false, N), "swap", 1),
        controlled(row("ccz", "CCZ", 3, 0, "", "ccz_matrix", "CCZ", "ccz", false, N), "pauliz", 2),
        row("doubleexcitation", "DoubleExcitation", 4, 1, "dense", "double_excitation_matrix", "DOUBLEEXCITATION",
            "doubleexcitation", true, R),
        any_wires(row("multirz", "MultiRZ", -1, 1, "diagonal", "", "MULTIRZ", "multirz", true, R), 1),
        any_wires(row("controlledphaseshift", "ControlledPhaseShift", -1, 1, "diagonal", "", "CONTROLLEDPHASESHIFT",
                      "controlledphaseshift", true, P), 2),
        any_wires(row("multicontrolledx", "MultiControlledX", -1, 0, "permutation", "", "X", "multicontrolledx", false,
                      N), 2),
        any_wires(row("ring_cnot", "RING_CNOT", -1, 0, "permutation", "", "RING_CNOT", "", false, N, "ring_cnot"), 2),
        any_wires(row("multi_control_rz", "MultiControlRZ", -1, 1, "diagonal", "", "MULTI_CONTROL_RZ",
                      "multi_control_rz", true, R), 2),
        any_wires(row("unitary", "Unitary", -1, 0, "dense", "", "", "", false, N), 1),
    };
}

// Several keys may lead to one kind ("x", "X" and "paulix" all give paulix), and keys are
// case-sensitive. The second string must be the name of a row in build_rows(). The reverse does
// not hold: ch, crot, multi_control_rz and unitary have rows but no key here.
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
    std::vector<GateKey> out;
    for (const auto& [key, kind] : keys) {
        // The copy to std::string makes the comparisons below compare text; on the const char*
        // itself, != would compare addresses.
        const std::string k = key;
        // The flag is false for just the three keys missing from the module table. It belongs to
        // the key, not the kind: "i" gets true and "I" false, though both lead to the row "i".
        out.push_back({key, kind, k != "ring_cnot" && k != "I" && k != "ccz"});
    }
    return out;
}

}  // namespace

// The table is built on the first call and kept until the program ends, so references into it stay
// valid. Initialisation of a local static is thread-safe, and it also lets other static
// initialisers call this without depending on the order of translation units.
const std::vector<GateRow>& gate_rows() {
    static const std::vector<GateRow> rows = build_rows();
    return rows;
}

// Built once on first use like gate_rows(), and it keeps the order in which build_keys() lists the
// keys.
const std::vector<GateKey>& gate_keys() {
    static const std::vector<GateKey> keys = build_keys();
    return keys;
}

}  // namespace tv
