// Trace figures of a run: the tone's level at the microphone, block by block, in dB relative
// to the level the left (noise) path alone gives it, and the run's summary figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/constants.h"
#include "room/room_model.h"

namespace anc::lab {

// The tone frequency of every playback block: for block p >= 40 the noise_freq it was
// computed with, 0.0 for the primed blocks of silence (and for blocks of no known tone).
using BlockFreqs = std::vector<double>;

// A cosine and a sine at one frequency over one period of the sample clock: every tone the
// keys reach is a whole number of hertz, so the pair repeats every SAMPLE_RATE samples.
struct ToneBasis {
    double freq = 0.0;
    std::vector<double> cosine, sine;

    void set(double f);
};

// Finds the tone of the playback blocks of a recording one after another, from their left
// channel (see find_block_freqs). With phase -1 (a stream joined in the middle) the first
// block of a tone is tried at every sample count a block can start with, and the count runs
// on from the one that matched. Some tones repeat within a block's count (200 Hz does every
// 40 samples), so a count found that way may be one of several; with rejoin set, a block that
// matches nothing at its count is tried at every count again, as are the blocks after missed
// ones.
struct BlockToneFinder {
    double last = NOISE_FREQ_INITIAL; // the tone found last
    int phase = 0;                    // the sample count of the next computed block, or -1
    bool rejoin = false;

    // The frequency of the next block; 0.0 for silence or a block that matches nothing.
    double next(const std::int16_t* frames);

private:
    double match(const std::int16_t* frames, int at) const;
};

// Finds each playback block's tone frequency from its left channel, for a recording of the
// program. Every block the program computed holds exactly the tone at one of the 79
// frequencies the keys reach, its sample count running on by 200 from block to block; a block
// of silence on the left (the primed blocks, or silence sounded while the playback queue ran
// dry) holds no tone and moves no count. A block that matches nothing gets 0.0.
BlockFreqs find_block_freqs(const std::vector<std::int16_t>& playback);

// The level of microphone block j, in dB: the tone's amplitude in the block (a least-squares
// fit of a sine and a cosine at the block's frequency, the frequency of the playback block
// that the block's middle hears at the left path's main delay) over its amplitude in the
// microphone signal the left path alone would give. NaN where no tone reaches the microphone
// through the left path; -inf for a block that holds none of it.
std::vector<double> tone_levels(const std::vector<std::int16_t>& playback,
                                const std::vector<std::int16_t>& mic,
                                const room::PathResponse& left, const BlockFreqs& freqs);

// What the microphone hears through the left path alone at the BLOCK_FRAMES stream indices from
// first, into out: the path's sums as the room forms them (room::response_sums); sounded(i)
// gives the left channel at stream index i, speaker is room for BLOCK_FRAMES + taps - 1 samples.
template <class Sounded>
void left_path_block(const room::PathResponse& left, long first, const Sounded& sounded,
                     double* speaker, double* out) {
    const long taps = static_cast<long>(left.taps.size());
    const long oldest = first - left.start - taps + 1;
    for (long j = 0; j < BLOCK_FRAMES + taps - 1; ++j) {
        speaker[j] = sounded(oldest + j);
    }
    room::response_sums(left, speaker, BLOCK_FRAMES, out);
}

// The level of one microphone block in dB, as tone_levels gives it: mic holds its
// BLOCK_FRAMES samples from stream index first, left_alone what the left path alone gives
// the microphone at the same indices, basis the tone's frequency. NaN when left_alone holds
// none of the tone.
double block_level(const std::int16_t* mic, long first, const double* left_alone,
                   const ToneBasis& basis);

// The levels of tone_levels (with find_block_freqs' tones), measured while the two streams
// come in, as anc-room's status line does: playback blocks and microphone blocks each in
// stream order, every playback block a microphone block hears handed over before it. Blocks
// may be missed on either side: the tones are found afresh after a gap in the playback, and a
// microphone block that hears missed or unknown playback gets NaN. Sized once; never
// allocates but for the tone basis.
struct StreamLevels {
    static constexpr int KEPT_FRAMES = 32768; // the left channel kept: more than a path spans
    static constexpr int KEPT_BLOCKS = 128;   // the playback blocks' tones kept

    explicit StreamLevels(const room::PathResponse& left_path);
    // The playback block of BLOCK_FRAMES stereo frames from stream index first.
    void sound(std::int64_t first, const std::int16_t* frames);
    // The level of the microphone block of BLOCK_FRAMES samples from stream index first.
    double hear(std::int64_t first, const std::int16_t* mic);
    // What the left path alone gives the microphone at the BLOCK_FRAMES stream indices from
    // first, into out; false (out untouched) when the playback it hears was missed or is not
    // yet known.
    bool left_alone(std::int64_t first, double* out) const;

private:
    room::PathResponse path;
    int main_delay;
    BlockToneFinder finder;
    ToneBasis basis;
    std::int64_t next_sound = 0; // the playback block expected next
    std::int64_t sound_from = 0; // the left channel is known from here (after a gap)
    std::int64_t sounded = 0;    // up to here
    std::int16_t left[KEPT_FRAMES] = {};
    mutable std::vector<double> speaker;  // left_alone's scratch: BLOCK_FRAMES + taps - 1 samples
    std::int64_t tone_block[KEPT_BLOCKS]; // which playback block each slot holds
    double tone[KEPT_BLOCKS] = {};
};

// What tone_levels measures of the left path alone, for one left channel and its tones: per
// microphone block the power of the tone's fit to what the left path alone gives (NaN for a
// block with no level). It depends on nothing else, and a sweep's points at one tone all sound
// the same noise: kept from point to point, it is measured once per tone.
struct LevelReferences {
    room::PathResponse left;           // the path it was measured through
    std::vector<std::int16_t> channel; // the left channel it was measured from
    BlockFreqs freqs;                  // and the playback blocks' tones
    std::vector<double> power;         // per microphone block
};

// tone_levels, the same bits, with the references taken from `kept` where it holds this left
// channel, tones and path, and otherwise measured and kept there.
std::vector<double> tone_levels(const std::vector<std::int16_t>& playback,
                                const std::vector<std::int16_t>& mic,
                                const room::PathResponse& left, const BlockFreqs& freqs,
                                LevelReferences& kept);

struct Summary {
    double final_db;   // power mean of the last second's levels; NaN without any
    double time_10_db; // first block start at or below -10 dB, in seconds; NaN if never
    double time_20_db; // the same for -20 dB
    double time_40_db; // the same for -40 dB
    std::uint64_t guard_firings;
    // The start of the block from which every level to the end of the run is at or below
    // -20 dB (-30, -40), with no guard firing from there on, in seconds; NaN if the run does not
    // end so. A single block that dips below says nothing of where a setting stays.
    double held_20_db;
    double held_30_db;
    double held_40_db;
};

// The run's summary from its levels, the guard firings of the whole run and the last block in
// which the guard fired (-1: none).
Summary summarize(const std::vector<double>& levels, std::uint64_t guard_firings,
                  long last_fired = -1);

// The start of block j in seconds.
double block_time(long j);

// "-12.34", "-inf", or "" for NaN: a level as it is written in the CSV files.
std::string format_db(double db);

// value as printf's %.<precision>f and %.<precision>g write it (in the C locale).
std::string format_fixed(double value, int precision);
std::string format_general(double value, int precision);

// The one summary line of a run (with its line feed).
std::string summary_line(const Summary& summary);

} // namespace anc::lab
