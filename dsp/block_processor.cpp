// BlockProcessor: one capture block in, one playback block out. The results are bit for bit
// those of the per-sample LmsCanceller operations run frame by frame; the work is arranged so
// that BLOCK_LANES samples' filter outputs are summed side by side.
//
// Why the lanes are exact. A block's inputs are all known before it is processed: the 200
// error samples are captured, the 200 references depend only on phase_count and noise_freq.
// The weights that sample n + 1 sees are those of sample n minus its own update; sample n's
// output enters them only through the guard. So a group of samples can be run at once:
// - each sample's weight version is formed from the previous one by the very same
//   element-wise subtraction, with the very same (step_size × ref) product, which is formed
//   once per reference since step_size is constant over the block;
// - each sample's output sum runs in its own vector lane, from 0.0, tap 0 to 127 in order,
//   with the very same products; lanes never mix;
// - the guard is then checked in sample order; where it fires, the samples after it were run
//   from weights it would have cleared, so they are discarded and run again from zero weights.
// Every lane is an IEEE 754 double operation without contraction, as in the per-sample code,
// so the AVX2 and the portable compilations of the lanes agree too.
#include "dsp/block_processor.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace anc {
namespace {

static_assert(BLOCK_LANES % 4 == 0 && TAP_COUNT % 4 == 0);
static_assert(BLOCK_FRAMES >= TAP_COUNT, "a block rewrites every history slot");

constexpr int LINE_END = TAP_COUNT + BLOCK_FRAMES + BLOCK_LANES - 1; // last index of a line

using v4 = double __attribute__((vector_size(32)));

// The helpers below take and return v4 by value; they are always inlined, so no call ever
// crosses the calling convention the compiler warns about for the portable compilation.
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

// The group of BLOCK_LANES samples from sample s of the block: y[l] receives the filter
// output of sample s + l. Four taps at a time, each sample's weight version is formed from
// the previous sample's, then the four versions of four samples are turned into lanes and
// added to those samples' sums. When adapting, each four taps of the weights are replaced,
// once read, by their version after sample s + last.
template <bool Adapt>
[[gnu::always_inline]] inline void run_lanes(BlockProcessor& bp, int s, int last, double* y) {
    constexpr int quads = BLOCK_LANES / 4;
    double* weights = bp.canceller.weights;
    const double* ref = bp.ref_line + TAP_COUNT + s;                       // [l - k]
    const double* step_ref = bp.step_ref_rev + (LINE_END - TAP_COUNT - s); // [k - l]
    const double* err = bp.err_line + s;                                   // [l]

    v4 sum[quads] = {};
    for (int k0 = 0; k0 < TAP_COUNT; k0 += 4) {
        v4 w = load(weights + k0); // taps k0 .. k0 + 3, sample by sample
#pragma GCC unroll 4
        for (int q = 0; q < quads; ++q) {
            v4 m[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const int lane = 4 * q + j;
                if (Adapt) {
                    const double e = err[lane];
                    w = w - load(step_ref + k0 - lane) * v4{e, e, e, e};
                    if (lane == last) {
                        store(weights + k0, w);
                    }
                }
                m[j] = w;
            }
            transpose(m); // m[j]: tap k0 + j of samples s + 4q .. s + 4q + 3
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                sum[q] = sum[q] + load(ref + 4 * q - (k0 + j)) * m[j];
            }
        }
    }
    for (int q = 0; q < quads; ++q) {
        store(y + 4 * q, sum[q]);
    }
}

// One group: frozen weights, a whole group (its last lane known here, so the version test
// folds away), or a group cut short by the block's end (count samples).
[[gnu::always_inline]] inline void run_group(BlockProcessor& bp, int s, int count, bool adapt,
                                             double* y) {
    if (!adapt) {
        run_lanes<false>(bp, s, BLOCK_LANES - 1, y);
    } else if (count == BLOCK_LANES) {
        run_lanes<true>(bp, s, BLOCK_LANES - 1, y);
    } else {
        run_lanes<true>(bp, s, count - 1, y);
    }
}

// The same lanes compiled twice: portably, and on x86 once more for AVX2.
void run_group_portable(BlockProcessor& bp, int s, int count, bool adapt, double* y) {
    run_group(bp, s, count, adapt, y);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void run_group_avx2(BlockProcessor& bp, int s, int count, bool adapt,
                                            double* y) {
    run_group(bp, s, count, adapt, y);
}

bool have_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#else
bool have_avx2() {
    return false;
}
#endif

void run_group_on(bool wide, BlockProcessor& bp, int s, int count, bool adapt, double* y) {
#if defined(__x86_64__) || defined(__i386__)
    if (wide) {
        run_group_avx2(bp, s, count, adapt, y);
        return;
    }
#endif
    (void)wide;
    run_group_portable(bp, s, count, adapt, y);
}

// The tone over one period at the frequency f, from the same expression as frame by frame.
void fill_tone(BlockProcessor& bp, double f) {
    for (int p = 0; p < PHASE_PERIOD; ++p) {
        bp.tone[p] = tone_sample(f, p);
    }
    bp.tone_freq = f;
    bp.tone_ready = true;
}

} // namespace

void BlockProcessor::reset() {
    canceller.clear();
    phase_count = 0;
    wide_lanes = have_avx2();
}

void BlockProcessor::process_block(const std::int16_t* capture, std::int16_t* playback,
                                   const ControlState& state) {
    LmsCanceller& c = canceller;
    const int first_slot = c.hist_pos;

    // Compared bit for bit: the table holds exactly the values of this frequency.
    if (!tone_ready ||
        std::bit_cast<std::uint64_t>(tone_freq) != std::bit_cast<std::uint64_t>(state.noise_freq)) {
        fill_tone(*this, state.noise_freq);
    }

    // The lines: history then block, oldest first; zeros past the block's end.
    for (int j = 0; j < TAP_COUNT; ++j) {
        ref_line[j] = c.ref_hist[(first_slot + j) % TAP_COUNT];
    }
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        ref_line[TAP_COUNT + i] = tone[(phase_count + i) % PHASE_PERIOD];
        err_line[i] = capture[i] / FULL_SCALE;
    }
    std::fill(ref_line + TAP_COUNT + BLOCK_FRAMES, std::end(ref_line), 0.0);
    std::fill(err_line + BLOCK_FRAMES, std::end(err_line), 0.0);
    for (int j = 0; j <= LINE_END; ++j) {
        step_ref_rev[LINE_END - j] = state.step_size * ref_line[j];
    }

    // Groups of lanes, each cut short at a firing guard.
    const bool adapt = state.adapt_fixed == 0;
    int s = 0;
    while (s < BLOCK_FRAMES) {
        const int count = std::min(BLOCK_LANES, BLOCK_FRAMES - s);
        double y[BLOCK_LANES];
        run_group_on(wide_lanes, *this, s, count, adapt, y);
        int done = count;
        for (int l = 0; l < count; ++l) {
            if (guard_fires(y[l])) {
                std::fill(std::begin(c.weights), std::end(c.weights), 0.0);
                y[l] = 0.0;
                ++c.guard_firings;
                done = l + 1;
                break;
            }
        }
        for (int l = 0; l < done; ++l) {
            out_line[s + l] = state.anc_off == 0 ? y[l] : 0.0;
        }
        s += done;
    }

    // The histories end as 200 per-sample steps leave them; the frames go out.
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        const int slot = (first_slot + i) % TAP_COUNT;
        const double x = ref_line[TAP_COUNT + i];
        c.ref_hist[slot] = x;
        c.err_hist[slot] = err_line[i];
        c.out_hist[slot] = out_line[i];
        playback[2 * i] = to_pcm16(x);
        playback[2 * i + 1] = to_pcm16(out_line[i]);
    }
    c.hist_pos = (first_slot + BLOCK_FRAMES) % TAP_COUNT;
    phase_count = (phase_count + BLOCK_FRAMES) % PHASE_PERIOD;
}

} // namespace anc
