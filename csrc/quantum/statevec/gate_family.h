// What a gate's matrix is, so that the state-vector kernels take the path its
// structure allows without reading it: Dense, Diagonal (multiply by the
// diagonal), Permutation (move amplitudes). Auto is only ever asked for: the
// kernel inspects the matrix's values and picks one of the other three.
#pragma once

namespace tv {

enum class GateFamily { Auto, Dense, Diagonal, Permutation };

}  // namespace tv
