// The state-vector kernel loops for the baseline instruction set.
#define TV_SV_ISA base
#define TV_SV_TABLE baseline_kernels
#define TV_SV_NAME "baseline"
#include "quantum/statevec/statevec_kernels.inc"
