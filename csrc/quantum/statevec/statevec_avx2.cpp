// The state-vector kernel loops for AVX2 and FMA (used where the CPU has them).
#define TV_SV_ISA avx2
#define TV_SV_TABLE avx2_kernels
#define TV_SV_NAME "avx2"
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TV_SV_TARGET_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define TV_SV_TARGET_END _Pragma("GCC pop_options")
#define TV_SV_VEC_BYTES 32
#include "quantum/statevec/statevec_kernels.inc"
#else
// Without the target pragma only the baseline exists: handing it out here marks the set as not built
// (selecting "avx2" raises).
#include "quantum/statevec/statevec_kernels.h"
namespace tv::sv {
const KernelSet& avx2_kernels() { return baseline_kernels(); }
}  // namespace tv::sv
#endif
