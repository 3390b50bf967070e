// The block loop written frame by frame: for every frame, the four per-sample operations of
// LmsCanceller (one % 128 slot per tap), the tone computed afresh and the 16-bit conversions;
// and the same loop as a processor (PerSampleProcessor). BlockProcessor::process_block gives bit
// for bit the same results; the tests hold it to this loop and the benchmarks measure it
// against it.
#pragma once

#include <cstdint>

#include "dsp/block_processor.h"

namespace anc {

// One block through `canceller` with the tone count `phase_count` (0..7999), both moved on
// as BlockProcessor::process_block moves its own.
inline void process_block_per_sample(LmsCanceller& canceller, int& phase_count,
                                     const std::int16_t* capture, std::int16_t* playback,
                                     const ControlState& state) noexcept {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        canceller.store_error(capture[i] / FULL_SCALE);
        const double x = tone_sample(state.noise_freq, phase_count);
        canceller.store_reference(x);
        const double a = canceller.process_sample(state);
        playback[2 * i] = to_pcm16(x);
        playback[2 * i + 1] = to_pcm16(a);
        canceller.advance();
        phase_count = (phase_count + 1) % PHASE_PERIOD;
    }
}

// The same loop behind the processor contract (dsp/processor.h): the reference a block
// processor is held to, driven alike.
class PerSampleProcessor {
public:
    void reset() noexcept {
        canceller_.clear();
        phase_count_ = 0;
    }
    void process_block(const std::int16_t* capture, std::int16_t* playback,
                       const ControlState& state) noexcept {
        process_block_per_sample(canceller_, phase_count_, capture, playback, state);
    }
    const LmsState& lms() const noexcept { return canceller_.state(); }
    std::uint64_t guard_firings() const noexcept { return canceller_.guard_firings(); }
    int phase_count() const noexcept { return phase_count_; }

private:
    LmsCanceller canceller_;
    int phase_count_ = 0;
};

static_assert(BlockProcessing<PerSampleProcessor>);

} // namespace anc
