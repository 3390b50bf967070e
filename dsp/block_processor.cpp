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
#include "dsp/cpu_features.h"
#include "dsp/fir_lanes.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>

namespace anc {
namespace {

static_assert(BLOCK_FRAMES >= TAP_COUNT, "a block rewrites every history slot");

constexpr int LINE_LENGTH = TAP_COUNT + BLOCK_FRAMES + BLOCK_LANES;
constexpr int LINE_END = LINE_LENGTH - 1; // last index of a line

// The n doubles from a circular array of `size`, starting at `from`, in order, to `to`.
void copy_circular(const double* ring, int size, int from, int n, double* to) noexcept {
    const int first = std::min(n, size - from);
    std::copy_n(ring + from, first, to);
    std::copy_n(ring, n - first, to + first);
}

// n doubles into a circular array of `size`, from slot `at` on.
void store_circular(const double* from, int n, double* ring, int size, int at) noexcept {
    const int first = std::min(n, size - at);
    std::copy_n(from, first, ring + at);
    std::copy_n(from + first, n - first, ring);
}

} // namespace

BlockProcessor::BlockProcessor() : BlockProcessor(LmsCanceller(), 0) {}

BlockProcessor::BlockProcessor(const LmsCanceller& canceller, int phase_count)
    : phase_count_(phase_count), lms_(canceller.state()), wide_lanes_(cpu_has_avx2()) {}

void BlockProcessor::reset() noexcept {
    lms_ = LmsCanceller().state();
    phase_count_ = 0;
}

// The tone over one period at the frequency f, from the same expression as frame by frame.
void BlockProcessor::fill_tone(double f) noexcept {
    for (int p = 0; p < PHASE_PERIOD; ++p) {
        tone_[p] = tone_sample(f, p);
    }
    tone_freq_ = f;
    tone_ready_ = true;
}

// The lines: history then block, oldest first; zeros past the block's end.
void BlockProcessor::fill_lines(const std::int16_t* capture, const ControlState& state) noexcept {
    copy_circular(lms_.ref_hist, TAP_COUNT, lms_.hist_pos, TAP_COUNT, ref_line_);
    copy_circular(tone_, PHASE_PERIOD, phase_count_, BLOCK_FRAMES, ref_line_ + TAP_COUNT);
    std::fill(ref_line_ + TAP_COUNT + BLOCK_FRAMES, std::end(ref_line_), 0.0);
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        err_line_[i] = capture[i] / FULL_SCALE;
    }
    std::fill(err_line_ + BLOCK_FRAMES, std::end(err_line_), 0.0);
    for (int j = 0; j <= LINE_END; ++j) {
        step_ref_rev_[LINE_END - j] = state.step_size * ref_line_[j];
    }
}

void BlockProcessor::process_block(const std::int16_t* capture, std::int16_t* playback,
                                   const ControlState& state) noexcept {
    LmsState& c = lms_;

    // Compared bit for bit: the table holds exactly the values of this frequency.
    if (!tone_ready_ || std::bit_cast<std::uint64_t>(tone_freq_) !=
                            std::bit_cast<std::uint64_t>(state.noise_freq)) {
        fill_tone(state.noise_freq);
    }
    fill_lines(capture, state);

    // Groups of lanes, each cut short at a firing guard; the outputs y go to out_line_.
    const bool adapt = state.adapt_fixed == 0;
    int s = 0;
    while (s < BLOCK_FRAMES) {
        const int count = std::min(BLOCK_LANES, BLOCK_FRAMES - s);
        const LmsGroup g{c.weights, ref_line_ + TAP_COUNT + s,
                         step_ref_rev_ + (LINE_END - TAP_COUNT - s), err_line_ + s, out_line_ + s};
        lms_lanes<BLOCK_LANES>(g, count, adapt, wide_lanes_);
        int done = count;
        for (int l = 0; l < count; ++l) {
            if (guard_fires(out_line_[s + l])) {
                std::fill(std::begin(c.weights), std::end(c.weights), 0.0);
                out_line_[s + l] = 0.0;
                ++c.guard_firings;
                done = l + 1;
                break;
            }
        }
        s += done;
    }
    if (state.anc_off != 0) {
        std::fill(out_line_, out_line_ + BLOCK_FRAMES, 0.0);
    }

    // The frames go out.
    const double* x = ref_line_ + TAP_COUNT;
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        playback[2 * i] = to_pcm16(x[i]);
        playback[2 * i + 1] = to_pcm16(out_line_[i]);
    }

    // The histories end as 200 per-sample steps leave them: the last 128 samples fill every
    // slot, the first of them at the slot where hist_pos ends.
    constexpr int kept = BLOCK_FRAMES - TAP_COUNT;
    const int end_slot = (c.hist_pos + BLOCK_FRAMES) % TAP_COUNT;
    store_circular(x + kept, TAP_COUNT, c.ref_hist, TAP_COUNT, end_slot);
    store_circular(err_line_ + kept, TAP_COUNT, c.err_hist, TAP_COUNT, end_slot);
    store_circular(out_line_ + kept, TAP_COUNT, c.out_hist, TAP_COUNT, end_slot);
    c.hist_pos = end_slot;
    phase_count_ = (phase_count_ + BLOCK_FRAMES) % PHASE_PERIOD;
}

} // namespace anc
