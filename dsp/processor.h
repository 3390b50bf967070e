// The processor contract: what every block processor of the signal path keeps (BlockProcessor,
// FxLmsProcessor, and PerSampleProcessor, the per-sample operations they are held to), so that a
// loop, a test or a benchmark drives any of them alike.
//   reset()         back to the state as made: weights and histories cleared, the tone's count
//                   and the guard's firings 0; what the processor was set up with (an estimate,
//                   the normalised update, the width of its lanes) is kept.
//   process_block(capture, playback, state)
//                   BLOCK_FRAMES captured samples (the error signal) in, BLOCK_FRAMES frames of
//                   left (the noise tone) and right (the anti-noise) out, the settings constant
//                   over the block. The block path: noexcept, and it never allocates, locks or
//                   blocks; setting a processor up (making it, giving it an estimate) may.
//   guard_firings() the samples on which the divergence guard fired since reset (noexcept, so a
//                   loop reads it between blocks at no risk).
//   phase_count()   the tone's sample count, 0..7999.
// The processors are plain records of their own state, each picked by its caller (no common
// base): the contract is checked where each is declared.
#pragma once

#include <concepts>
#include <cstdint>

#include "common/control_state.h"

namespace anc {

template <typename P>
concept BlockProcessing = requires(P& p, const P& c, const std::int16_t* capture,
                                   std::int16_t* playback, const ControlState& state) {
    p.reset();
    { p.process_block(capture, playback, state) }
    noexcept;
    { c.guard_firings() }
    noexcept->std::same_as<std::uint64_t>;
    { c.phase_count() } -> std::same_as<int>;
};

} // namespace anc
