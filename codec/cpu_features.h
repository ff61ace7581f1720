// Loops compiled twice: on x86-64 with GCC or Clang a function can be
// compiled for AVX2 beside its baseline (SSE2) form, and which one runs is
// chosen once, when the module is loaded.  Each file with such loops keeps
// the choice in a constant of its own, set from avx2_loops_usable() while
// the module loads and only read afterwards, so every thread may read it.
#pragma once

#include <cstdlib>

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define QUELT_AVX2_LOOPS 1
#include <immintrin.h>
#else
#define QUELT_AVX2_LOOPS 0
#endif

// Whether the AVX2 loops may run: the processor has AVX2 and the operating
// system keeps its registers (__builtin_cpu_supports tells both), and
// QUELT_ESCAPE_BASELINE is not set in the environment, which the tests use
// to run the baseline loops on the same machine.
inline bool avx2_loops_usable() noexcept {
#if QUELT_AVX2_LOOPS
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return false;
    const char* const baselineOnly = std::getenv("QUELT_ESCAPE_BASELINE");
    return !(baselineOnly && *baselineOnly);
#else
    return false;
#endif
}
