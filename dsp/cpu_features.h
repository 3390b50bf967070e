// What the processor running the program offers the block paths: whether their lanes can run
// four doubles wide (AVX2). Either way the results are the same bits.
#pragma once

namespace anc {

#if defined(__x86_64__) || defined(__i386__)
inline bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#else
inline bool cpu_has_avx2() {
    return false;
}
#endif

} // namespace anc
