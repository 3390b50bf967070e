// Four doubles side by side (v4), the helpers the block paths build their lanes from (load,
// store and the 4×4 transpose) and the one dispatch on lane width (run_on). Each lane is a plain
// IEEE 754 double operation, so a function compiled for AVX2 and one compiled for the portable
// lanes agree bit for bit.
#pragma once

#include <cstring>

namespace anc::lanes {

using v4 = double __attribute__((vector_size(4 * sizeof(double))));

// The helpers take and return v4 by value; they are always inlined, so no call ever crosses the
// calling convention the compiler warns about for the portable compilation (Clang heeds this
// pragma; GCC's note is silenced in dsp/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline v4 load(const double* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store(double* p, v4 v) {
    std::memcpy(p, &v, sizeof v);
}

// Rows (four taps of one sample each) become columns (one tap of the four samples each).
[[gnu::always_inline]] inline void transpose(v4 m[4]) {
    const v4 ab_even = __builtin_shufflevector(m[0], m[1], 0, 4, 2, 6);
    const v4 ab_odd = __builtin_shufflevector(m[0], m[1], 1, 5, 3, 7);
    const v4 cd_even = __builtin_shufflevector(m[2], m[3], 0, 4, 2, 6);
    const v4 cd_odd = __builtin_shufflevector(m[2], m[3], 1, 5, 3, 7);
    m[0] = __builtin_shufflevector(ab_even, cd_even, 0, 1, 4, 5);
    m[1] = __builtin_shufflevector(ab_odd, cd_odd, 0, 1, 4, 5);
    m[2] = __builtin_shufflevector(ab_even, cd_even, 2, 3, 6, 7);
    m[3] = __builtin_shufflevector(ab_odd, cd_odd, 2, 3, 6, 7);
}

// The one dispatch on lane width. A kernel is a record whose always-inlined
// `template <bool Wide> static void run(...)` does the work; it is compiled twice, portably
// (Wide false) and, on x86, once more for AVX2 (Wide true, where a kernel may take wider
// steps), and `wide` chooses which of the two runs. The processor's support for AVX2 is asked
// once, by whoever sets `wide` (cpu_has_avx2).
template <class Kernel, class... Args> void run_portable(Args... args) {
    Kernel::template run<false>(args...);
}

#if defined(__x86_64__) || defined(__i386__)
template <class Kernel, class... Args> [[gnu::target("avx2")]] void run_avx2(Args... args) {
    Kernel::template run<true>(args...);
}
#endif

template <class Kernel, class... Args> void run_on(bool wide, Args... args) {
#if defined(__x86_64__) || defined(__i386__)
    if (wide) {
        run_avx2<Kernel>(args...);
        return;
    }
#endif
    (void)wide;
    run_portable<Kernel>(args...);
}

} // namespace anc::lanes
