// The closed loop of a lab run: a processor (the program's block processor, or filtered-x LMS)
// and the room, with no threads and no devices, in the order anc-room --lock-step gives them. The
// playback stream starts with the 40 primed blocks of silence; capture block j is computed by the
// room from the playback stream, and the playback block computed from capture block j is stream
// block j + 40. The run's levels (analysis/trace.h) and guard firings are read off its result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <variant>
#include <vector>

#include "analysis/trace.h"
#include "common/control_state.h"
#include "dsp/block_processor.h"
#include "dsp/fxlms_processor.h"
#include "lab/key_schedule.h"
#include "room/processor_choice.h"
#include "room/room_model.h"

namespace anc::lab {

// The processor a closed loop runs: the program's block processor or filtered-x LMS, one at a
// time, both keeping the processor contract (dsp/processor.h).
using LoopProcessor = std::variant<BlockProcessor, FxLmsProcessor>;

// What one processed block ran with.
struct BlockRecord {
    ControlState state;          // the settings in force while the block was processed
    std::uint64_t guard_firings; // firings of the divergence guard within the block
};

struct LoopResult {
    std::vector<std::int16_t> playback; // frames of left, right: the primed blocks first
    std::vector<std::int16_t> mic;      // the capture stream, one block per processed block
    std::vector<BlockRecord> blocks;    // one per processed block
    std::vector<KeyPress> keys_given;   // the keys handed to KeyCommands, in order
    // The room and the processor as the run left them (the final weights, say); a later run
    // into the same result starts them afresh in the same storage, the processor made anew
    // there only when the run's algorithm needs the other one.
    std::unique_ptr<room::RoomModel> room;
    std::unique_ptr<LoopProcessor> processor;
};

// The processor of a run: the program's own (lms), or filtered-x LMS with the estimate of the
// room's right path (or of a probed one), exact but for the deliberate error.
struct Processing {
    room::Algorithm algorithm = room::Algorithm::lms;
    room::EstimateChoice estimate;
};

// Runs up to block_count blocks from the initial settings. Before block B the keys scheduled
// for B (sorted by block) go to KeyCommands::handle_key in order; Enter ends the run there,
// with no later key given and no later block processed. KeyCommands writes the console texts
// to `console` (null: nowhere) as it writes them to standard output in the program.
void run_closed_loop(const room::RoomSetup& room, long block_count,
                     const std::vector<KeyPress>& keys, const ControlState& initial,
                     std::FILE* console, LoopResult& result, const Processing& processing = {});

// The levels of a closed-loop run (tone_levels), each block's frequency taken from its settings.
std::vector<double> loop_levels(const LoopResult& loop, const room::PathResponse& left);

// loop_levels, the same bits, with the references taken from `kept` where it holds this
// loop's left channel, tones and path, and otherwise measured and kept there.
std::vector<double> loop_levels(const LoopResult& loop, const room::PathResponse& left,
                                LevelReferences& kept);

// The guard firings of a whole run.
std::uint64_t guard_total(const LoopResult& loop);

// The last block of a run in which the guard fired; -1 if it never did.
long last_guard_block(const LoopResult& loop);

} // namespace anc::lab
