// The closed loop of a lab run: room, key schedule and block processor, one block at a time;
// and the levels and guard firings read off its result.
#include "lab/closed_loop.h"

#include "common/constants.h"
#include "console/key_commands.h"
#include "room/room_keeper.h"

namespace anc::lab {

namespace {

// Playback holds two samples per frame, the microphone stream one, so their offsets for the same
// block differ.
constexpr int PLAYBACK_BLOCK_SAMPLES = BLOCK_FRAMES * 2;

// Lines the frequencies up with the playback blocks. The first BLOCK_COUNT entries stay 0.0, since
// no processed block stands behind the primed silence; with 40 primed blocks, record 0 lands at
// index 40.
BlockFreqs loop_freqs(const LoopResult& loop) {
    BlockFreqs freqs(BLOCK_COUNT + loop.blocks.size(), 0.0);
    for (std::size_t j = 0; j < loop.blocks.size(); ++j) {
        freqs[BLOCK_COUNT + j] = loop.blocks[j].state.noise_freq;
    }
    return freqs;
}

} // namespace

// The result may come from an earlier run: its streams and records are rebuilt, while its room
// model and processor are reused. The block count must not be negative, because it is cast to an
// unsigned size.
void run_closed_loop(const room::RoomSetup& room, long block_count,
                     const std::vector<KeyPress>& keys, const ControlState& initial,
                     std::FILE* console, LoopResult& result, const Processing& processing) {
    const std::size_t blocks = static_cast<std::size_t>(block_count);
    // Full length from the start, so the loop can write through pointers into the streams without
    // reallocating them.
    result.playback.assign((BLOCK_COUNT + blocks) * PLAYBACK_BLOCK_SAMPLES, 0);
    result.mic.assign(blocks * BLOCK_FRAMES, 0);
    result.blocks.clear();
    result.blocks.reserve(blocks);
    result.keys_given.clear();

    if (!result.room) {
        result.room = std::make_unique<room::RoomModel>();
    }
    room::RoomModel* model = result.room.get();
    model->setup = room;
    model->reset();
    // The primed playback blocks: silence, sounded before the first capture block.
    model->sound(nullptr, RING_FRAMES);

    if (!result.processor) {
        result.processor = std::make_unique<LoopProcessor>();
    }
    LoopProcessor& processor = *result.processor;
    if (room::filtered_x(processing.algorithm)) {
        // Worked out anew on each run, since a reused processor may hold the estimate of another
        // room.
        const PathEstimate estimate =
            room::room_estimate(room::heard_right_path(room), processing.estimate);
        FxLmsProcessor* fx = std::get_if<FxLmsProcessor>(&processor);
        if (fx == nullptr) {
            fx = &processor.emplace<FxLmsProcessor>(estimate);
        }
        fx->set_estimate(estimate);
        fx->set_normalised(processing.algorithm == room::Algorithm::nfxlms);
    } else {
        BlockProcessor* lms = std::get_if<BlockProcessor>(&processor);
        // Null here means the variant holds the other kind of processor; emplace destroys that one
        // and builds this one in its place.
        if (lms == nullptr) {
            lms = &processor.emplace<BlockProcessor>();
        }
        lms->reset();
    }
    auto guard_firings = [&] {
        return std::visit([](const auto& p) { return p.guard_firings(); }, processor);
    };
    ControlState state = initial;
    // Lives outside the loop so that the equalizer carries its state across block boundaries.
    keeper::FilterState filter;

    std::size_t next_key = 0;
    bool stop = false;
    for (long j = 0; j < block_count; ++j) {
        // Keys are taken in list order, so one due at block 5 but listed after one due at block 9
        // waits until block 9. The record keeps the block where the key took effect.
        for (; next_key < keys.size() && keys[next_key].block <= j && !stop; ++next_key) {
            KeyCommands::handle_key(keys[next_key].key, state, console);
            result.keys_given.push_back({j, keys[next_key].key});
            stop = keys[next_key].key == KEY_ENTER;
        }
        // Leaves before block j is heard: an Enter at block 5 keeps blocks 0 to 4.
        if (stop) {
            break;
        }

        std::int16_t* capture = &result.mic[static_cast<std::size_t>(j) * BLOCK_FRAMES];
        std::int16_t* playback =
            &result.playback[(BLOCK_COUNT + static_cast<std::size_t>(j)) * PLAYBACK_BLOCK_SAMPLES];
        // Never refused: playback stays exactly 40 blocks ahead of the microphone.
        model->listen(capture, BLOCK_FRAMES);
        // The program hears the microphone through the keeper's equalizer, where there is one.
        std::int16_t equalized[BLOCK_FRAMES];
        const std::int16_t* heard = capture;
        // Only the processor gets the equalized samples; the result's microphone stream stays as
        // captured.
        if (room.equalizer) {
            keeper::run_filter(*room.equalizer, filter, capture, equalized, BLOCK_FRAMES);
            heard = equalized;
        }
        // The processor's count is cumulative, so each block records the difference: 7 before and
        // 9 after gives 2.
        const std::uint64_t fired_before = guard_firings();
        std::visit([&](auto& p) { p.process_block(heard, playback, state); }, processor);
        result.blocks.push_back({state, guard_firings() - fired_before});
        model->sound(playback, BLOCK_FRAMES);
    }
    // An Enter may have ended the run early: the streams hold only what was processed.
    result.playback.resize((BLOCK_COUNT + result.blocks.size()) * PLAYBACK_BLOCK_SAMPLES);
    // No primed blocks here, so this stream stays BLOCK_COUNT blocks shorter than playback.
    result.mic.resize(result.blocks.size() * BLOCK_FRAMES);
}

std::vector<double> loop_levels(const LoopResult& loop, const room::PathResponse& left) {
    return tone_levels(loop.playback, loop.mic, left, loop_freqs(loop));
}

std::vector<double> loop_levels(const LoopResult& loop, const room::PathResponse& left,
                                LevelReferences& kept) {
    return tone_levels(loop.playback, loop.mic, left, loop_freqs(loop), kept);
}

std::uint64_t guard_total(const LoopResult& loop) {
    std::uint64_t fired = 0;
    for (const BlockRecord& block : loop.blocks) {
        fired += block.guard_firings;
    }
    return fired;
}

// Searches backwards with j one above the index, so the unsigned counter never passes below zero.
// Firings of 0, 2, 0 give block 1; an empty run or one without firings gives -1.
long last_guard_block(const LoopResult& loop) {
    for (std::size_t j = loop.blocks.size(); j > 0; --j) {
        if (loop.blocks[j - 1].guard_firings > 0) {
            return static_cast<long>(j) - 1;
        }
    }
    return -1;
}

} // namespace anc::lab
