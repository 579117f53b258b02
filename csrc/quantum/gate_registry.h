// The gate registry: one row per gate kind of the circuit runtime, from which
// the runtime derives its gate classes' declarations, the gate-name tables of
// both flavours, the VeltorIR statement names, the route each gate takes
// through the state-vector kernels, its inverse and its angle derivative.
#pragma once

#include <cstdint>
#include <vector>

namespace tv {

// Rows are written with their fields named; a field left out takes its default.
struct GateRow {
    const char* name = "";   // canonical lower-case name (what records carry)
    const char* class_name = "";  // the gate class of the runtime
    int wires = 1;           // fixed wire count, or -1: any number >= min_wires
    int min_wires = 1;
    int num_params = 0;      // angle columns
    // What the matrix is: "diagonal", "permutation", "dense", or "controlled"
    // (the kind `base` on the last wires under `n_controls` leading controls).
    const char* family = "dense";
    const char* base = "";
    int n_controls = 0;
    bool observable = false;  // also measured as an observable
    const char* builder = "";  // the gate-matrix library's builder ("" : the class builds its matrix)
    const char* ir_name = "";  // VeltorIR statement name ("" : the gate has no statement)
    // The kind whose matrix is this gate's inverse ("" : take the conjugate
    // transpose); with `inverse_negates` the inverse takes the negated angles.
    const char* inverse = "";
    bool inverse_negates = false;
    // How the angle derivative is formed: "none" (no angle), "rotation"
    // (exp(-i theta/2 G), G^2 = 1: period 4 pi), "phase" (period 2 pi),
    // "table" (several angles: from the gate's term table).
    const char* derivative = "none";
    // The kernel that applies the gate: "rotation" (about `axis`, the
    // controlled forms with their control), "cnot", "ring_cnot" (a run of
    // CNOTs), or "matrix" (the matrix by its family's path).
    const char* kernel = "matrix";
    char axis = 0;
};

struct GateKey {
    const char* key;    // a key of the gate-name table
    const char* kind;   // the canonical name it maps to
    bool torch_module;  // also a key of the torch flavour module's own table
};

// The registry: one row per gate kind, in declaration order.
const std::vector<GateRow>& gate_rows();
// The gate-name table's keys in their fixed order.
const std::vector<GateKey>& gate_keys();

}  // namespace tv
