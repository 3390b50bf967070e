// Trace figures of a run: the tone's level at the microphone, block by block, in dB relative
// to the level the left (noise) path alone gives it, and the run's summary figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lab/closed_loop.h"
#include "room/room_model.h"

namespace anc::lab {

// The tone frequency of every playback block: for block p >= 40 the noise_freq it was
// computed with, 0.0 for the primed blocks of silence (and for blocks of no known tone).
using BlockFreqs = std::vector<double>;

// Finds each playback block's tone frequency from its left channel, for a recording of the
// program. Every block the program computed holds exactly the tone at one of the 79
// frequencies the keys reach, its sample count running on by 200 from block to block; a block
// of silence on the left (the primed blocks, or silence sounded while the playback queue ran
// dry) holds no tone and moves no count. A block that matches nothing gets 0.0.
BlockFreqs find_block_freqs(const std::vector<std::int16_t>& playback);

// The level of microphone block j, in dB: the tone's amplitude in the block (a least-squares
// fit of a sine and a cosine at the block's frequency) over its amplitude in gL * L[t - dL],
// the microphone signal the left path alone would give. NaN where no tone reaches the
// microphone through the left path; -inf for a block that holds none of it.
std::vector<double> tone_levels(const std::vector<std::int16_t>& playback,
                                const std::vector<std::int16_t>& mic, const room::RoomPaths& paths,
                                const BlockFreqs& freqs);

// The levels of a closed-loop run, each block's frequency taken from its settings.
std::vector<double> loop_levels(const LoopResult& loop, const room::RoomPaths& paths);

// The guard firings of a whole run.
std::uint64_t guard_total(const LoopResult& loop);

struct Summary {
    double final_db;   // power mean of the last second's levels; NaN without any
    double time_10_db; // first block start at or below -10 dB, in seconds; NaN if never
    double time_20_db; // the same for -20 dB
    double time_40_db; // the same for -40 dB
    std::uint64_t guard_firings;
};

Summary summarize(const std::vector<double>& levels, std::uint64_t guard_firings);

// The start of block j in seconds.
double block_time(long j);

// "-12.34", "-inf", or "" for NaN: a level as it is written in the CSV files.
std::string format_db(double db);

// The one summary line of a run (with its line feed).
std::string summary_line(const Summary& summary);

} // namespace anc::lab
