// The build targets a baseline x86-64; hot loops can also get an AVX2
// version, picked once at load time where the CPU has it (non-template,
// non-inline functions only). Kernels built from templates and shared inline
// code, such as the state-vector kernels over their group walk, are compiled
// once per instruction set instead (quantum/statevec/statevec_kernels.h).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define TV_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TV_AVX2_CLONES
#endif

// A loop body that a clone runs: inlined into each clone, since an out-of-line
// template is compiled for the baseline alone and the AVX2 clone would only
// jump to it.
#if defined(__GNUC__)
#define TV_CLONE_INLINE inline __attribute__((always_inline))
#else
#define TV_CLONE_INLINE inline
#endif

namespace tv {

// Whether this CPU runs AVX2 and FMA code: the test for kernels written for
// them alone (not clones), asked once.
inline bool cpu_has_avx2_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return ok;
#else
    return false;
#endif
}

// Whether this CPU runs AVX-512 (foundation) code, asked once.
inline bool cpu_has_avx512f() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f");
    }();
    return ok;
#else
    return false;
#endif
}

}  // namespace tv
