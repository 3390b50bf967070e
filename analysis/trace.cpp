// Trace figures: tone fits per block, tone frequencies of a recording, summary figures.
#include "analysis/trace.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/constants.h"
#include "console/key_commands.h"
#include "dsp/block_processor.h"

namespace anc::lab {

namespace {

// Measures how strong the tone at the microphone is, block by block, against what the left path
// alone would give. The tone of each playback block is identified first; then the left path's
// output is computed from the playback, both signals are fitted at that tone, and the ratio of
// powers becomes a level in dB. Whole recordings go through tone_levels, while StreamLevels does
// the same for blocks as they arrive, with sound called before the hear that needs it. NaN stands
// for no level throughout, and summarize condenses the levels into a few figures.
constexpr double NOT_A_LEVEL = std::numeric_limits<double>::quiet_NaN();

// The squared amplitude of the least-squares fit a cos + b sin to the window's samples.
struct ToneFit {
    // Running sums of the normal equations: three products of the basis with itself, two of the
    // samples with the basis.
    double cc = 0, ss = 0, cs = 0, vc = 0, vs = 0;

    void add(double c, double s, double v) {
        cc += c * c;
        ss += s * s;
        cs += c * s;
        vc += v * c;
        vs += v * s;
    }
    // Solves the two equations by Cramer's rule. The cross term matters because a block need not
    // hold whole periods, so cosine and sine are not orthogonal over it. Samples of 3 cos + 4 sin
    // give 25. The tone must not make the two proportional, or det is 0.
    double power() const {
        const double det = cc * ss - cs * cs;
        const double a = (vc * ss - vs * cs) / det;
        const double b = (vs * cc - vc * cs) / det;
        return a * a + b * b;
    }
};

// Compares the left channel sample for sample with the generated tone, so one differing sample
// rules the tone out, usually at the start of the block.
bool block_is_tone(const std::int16_t* frames, double freq, int phase) {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        if (frames[2 * i] != to_pcm16(tone_sample(freq, (phase + i) % PHASE_PERIOD))) {
            return false;
        }
    }
    return true;
}

// A tone of 50 Hz or more crosses zero within a block but is never zero throughout one.
bool left_is_silent(const std::int16_t* frames) {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        if (frames[2 * i] != 0) {
            return false;
        }
    }
    return true;
}

double first_time_at_or_below(const std::vector<double>& levels, double db) {
    for (std::size_t j = 0; j < levels.size(); ++j) {
        // Comparison with NaN is false, so blocks without a level are passed over.
        if (levels[j] <= db) {
            return block_time(static_cast<long>(j));
        }
    }
    return NOT_A_LEVEL;
}

// The start of the block from which every level is at or below db to the end, none of them
// before or at last_fired; NaN if the last level is above db (or unknown).
double held_time_at_or_below(const std::vector<double>& levels, double db, long last_fired) {
    // Walks back from the end until a level is too high, unknown, or not after last_fired. For -5,
    // -25, NaN, -30, -31 and a limit of -20 it stops at block 3; with last_fired 3 it stops at
    // block 4. A negative last_fired excludes nothing.
    std::size_t from = levels.size();
    while (from > 0 && static_cast<long>(from) - 1 > last_fired && levels[from - 1] <= db) {
        --from;
    }
    return from < levels.size() ? block_time(static_cast<long>(from)) : NOT_A_LEVEL;
}

} // namespace

void ToneBasis::set(double f) {
    // Filling the tables takes a sine and a cosine for every sample of a second, so an unchanged
    // tone keeps them.
    if (f == freq) {
        return;
    }
    freq = f;
    cosine.resize(SAMPLE_RATE);
    sine.resize(SAMPLE_RATE);
    // One second is enough for a whole number of hertz, whose wave repeats exactly after it;
    // fit_power relies on that when it wraps its index.
    for (int t = 0; t < SAMPLE_RATE; ++t) {
        const double angle = TWO_PI * f * t / SAMPLE_RATE;
        cosine[static_cast<std::size_t>(t)] = std::cos(angle);
        sine[static_cast<std::size_t>(t)] = std::sin(angle);
    }
}

// The tone at `phase`: the one found last, else any other the keys reach; 0.0 for none.
double BlockToneFinder::match(const std::int16_t* frames, int at) const {
    if (block_is_tone(frames, last, at)) {
        return last;
    }
    for (double f = FREQ_MIN; f <= FREQ_MAX; f += FREQ_STEP) {
        if (f != last && block_is_tone(frames, f, at)) {
            return f;
        }
    }
    return 0.0;
}

// Follows the tone from block to block, so blocks must come in stream order. A negative phase
// means it is not known yet.
double BlockToneFinder::next(const std::int16_t* frames) {
    // Silence leaves the phase untouched: the next sounding block is first tried at the phase
    // where the tone stopped.
    if (left_is_silent(frames)) {
        return 0.0;
    }
    double freq = phase >= 0 ? match(frames, phase) : 0.0;
    // The costly search over every block phase and tone runs only while the phase is unknown, or
    // on a mismatch if rejoin is set.
    if (freq == 0.0 && (phase < 0 || rejoin)) {
        phase = -1;
        for (int at = 0; at < PHASE_PERIOD && phase < 0; at += BLOCK_FRAMES) {
            freq = match(frames, at);
            if (freq != 0.0) {
                phase = at;
            }
        }
        // The phase stays negative, so the next sounding block searches again.
        if (phase < 0) {
            return 0.0;
        }
    }
    if (freq != 0.0) {
        last = freq;
    }
    // Moves on even if this block matched no tone at a known phase, so later blocks are still
    // tested in step.
    phase = (phase + BLOCK_FRAMES) % PHASE_PERIOD;
    return freq;
}

BlockFreqs find_block_freqs(const std::vector<std::int16_t>& playback) {
    // Playback is interleaved stereo, hence the 2; an incomplete block at the end is dropped.
    const std::size_t count = playback.size() / (2 * BLOCK_FRAMES);
    BlockFreqs freqs(count, 0.0);
    BlockToneFinder finder;
    for (std::size_t p = 0; p < count; ++p) {
        freqs[p] = finder.next(&playback[p * 2 * BLOCK_FRAMES]);
    }
    return freqs;
}

namespace {

// The power of the tone's fit to the block's samples v[0 .. BLOCK_FRAMES - 1] from stream
// index first.
template <class Sample> double fit_power(const Sample* v, long first, const ToneBasis& basis) {
    ToneFit fit;
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        // Indexing by stream position lets a block anywhere in the stream use the one-second
        // table; first must not be negative.
        const std::size_t phase = static_cast<std::size_t>((first + i) % SAMPLE_RATE);
        fit.add(basis.cosine[phase], basis.sine[phase], v[i]);
    }
    return fit.power();
}

double level_of(double at_mic, double reference) {
    // A power ratio of 1/100 is -20 dB. A microphone power of zero gives -inf, and a reference of
    // zero or NaN gives no level.
    return reference > 0.0 ? 10.0 * std::log10(at_mic / reference) : NOT_A_LEVEL;
}

// The tone of the playback block that the middle of microphone block j hears through the left
// path (at its main delay); 0.0 where there is none.
double heard_tone(long j, long main_delay, const BlockFreqs& freqs) {
    const long middle = j * BLOCK_FRAMES + BLOCK_FRAMES / 2 - main_delay;
    const long p = middle / BLOCK_FRAMES;
    // The sign is tested on middle because division rounds towards zero: -1 / BLOCK_FRAMES would
    // pass as block 0.
    if (middle < 0 || p >= static_cast<long>(freqs.size())) {
        return 0.0;
    }
    return freqs[static_cast<std::size_t>(p)];
}

// The references of tone_levels for `blocks` microphone blocks (see LevelReferences).
std::vector<double> tone_references(const std::vector<std::int16_t>& playback, long blocks,
                                    const room::PathResponse& left, const BlockFreqs& freqs) {
    const long frames = static_cast<long>(playback.size() / 2);
    // Blocks that hear no tone keep NaN, which levels_of takes as the sign to skip them.
    std::vector<double> power(static_cast<std::size_t>(blocks), NOT_A_LEVEL);
    // The playback stream silent outside its frames.
    const auto sounded = [&](long i) {
        return i >= 0 && i < frames ? playback[static_cast<std::size_t>(2 * i)] : 0;
    };
    ToneBasis basis;
    double left_alone[BLOCK_FRAMES];
    std::vector<double> speaker(BLOCK_FRAMES + left.taps.size());
    const long main_delay = left.main_delay();
    for (long j = 0; j < blocks; ++j) {
        const double tone = heard_tone(j, main_delay, freqs);
        if (tone == 0.0) {
            continue;
        }
        basis.set(tone);
        left_path_block(left, j * BLOCK_FRAMES, sounded, speaker.data(), left_alone);
        power[static_cast<std::size_t>(j)] = fit_power(left_alone, j * BLOCK_FRAMES, basis);
    }
    return power;
}

// tone_levels from its references.
std::vector<double> levels_of(const std::vector<std::int16_t>& mic,
                              const std::vector<double>& references, const room::PathResponse& left,
                              const BlockFreqs& freqs) {
    // Expects the same path and tones that made the references, so both fits use the same tone,
    // and at least as many microphone blocks as references.
    std::vector<double> levels(references.size(), NOT_A_LEVEL);
    ToneBasis basis;
    const long main_delay = left.main_delay();
    for (std::size_t j = 0; j < references.size(); ++j) {
        if (std::isnan(references[j])) {
            continue;
        }
        const long first = static_cast<long>(j) * BLOCK_FRAMES;
        basis.set(heard_tone(static_cast<long>(j), main_delay, freqs));
        levels[j] =
            level_of(fit_power(&mic[static_cast<std::size_t>(first)], first, basis), references[j]);
    }
    return levels;
}

} // namespace

// The basis must already be set to the block's tone; both fits share it.
double block_level(const std::int16_t* mic, long first, const double* left_alone,
                   const ToneBasis& basis) {
    return level_of(fit_power(mic, first, basis), fit_power(left_alone, first, basis));
}

std::vector<double> tone_levels(const std::vector<std::int16_t>& playback,
                                const std::vector<std::int16_t>& mic,
                                const room::PathResponse& left, const BlockFreqs& freqs) {
    const long blocks = static_cast<long>(mic.size() / BLOCK_FRAMES);
    return levels_of(mic, tone_references(playback, blocks, left, freqs), left, freqs);
}

StreamLevels::StreamLevels(const room::PathResponse& left_path)
    : path(left_path), main_delay(left_path.main_delay()),
      speaker(BLOCK_FRAMES + left_path.taps.size()) {
    // A tone that no longer matches at the expected phase is then searched for at every block
    // phase instead of being reported as none.
    finder.rejoin = true;
    // No block has the number -1, so a slot that was never filled is not taken for a sounded
    // block.
    for (std::int64_t& b : tone_block) {
        b = -1;
    }
}

void StreamLevels::sound(std::int64_t first, const std::int16_t* frames) {
    // A jump in the stream makes the old phase useless and marks where the unbroken stretch
    // begins, which left_alone checks.
    if (first != next_sound) {
        finder.phase = -1;
        sound_from = first;
    }
    next_sound = sounded = first + BLOCK_FRAMES;
    const std::int64_t block = first / BLOCK_FRAMES;
    // The slots are reused in a ring, so each stores its block's number; hear compares it to
    // detect one that is overwritten or not yet filled.
    tone_block[block % KEPT_BLOCKS] = block;
    tone[block % KEPT_BLOCKS] = finder.next(frames);
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        left[(first + i) % KEPT_FRAMES] = frames[2 * i];
    }
}

double StreamLevels::hear(std::int64_t first, const std::int16_t* mic) {
    // As tone_levels: the tone of the playback block that the middle of the microphone block
    // hears at the main delay.
    const std::int64_t middle = first + BLOCK_FRAMES / 2 - main_delay;
    const std::int64_t p = middle / BLOCK_FRAMES;
    // A negative middle is ruled out first, as it would give a bad index.
    if (middle < 0 || tone_block[p % KEPT_BLOCKS] != p || tone[p % KEPT_BLOCKS] == 0.0) {
        return NOT_A_LEVEL;
    }
    double alone[BLOCK_FRAMES];
    if (!left_alone(first, alone)) {
        return NOT_A_LEVEL;
    }
    basis.set(tone[p % KEPT_BLOCKS]);
    return block_level(mic, static_cast<long>(first), alone, basis);
}

bool StreamLevels::left_alone(std::int64_t first, double* out) const {
    // Every frame the block hears must be known: none missed, none not yet sounded.
    const std::int64_t earliest = first - path.start - static_cast<long>(path.taps.size()) + 1;
    // Together with earliest this spans the frames reached by all taps: with start 10, 3 taps and
    // first 100, the oldest is 88 and the newest 89 + BLOCK_FRAMES.
    const std::int64_t latest = first + BLOCK_FRAMES - 1 - path.start;
    // A stretch that began at frame 0 may reach back further, since that counts as silence. After
    // a gap the earlier frames are unknown, and frames more than KEPT_FRAMES old are overwritten.
    if ((earliest < sound_from && sound_from > 0) || latest >= sounded ||
        sounded - earliest > KEPT_FRAMES) {
        return false;
    }
    const auto sounded_at = [this](long i) {
        return i >= 0 ? left[i % KEPT_FRAMES] : std::int16_t{0};
    };
    left_path_block(path, static_cast<long>(first), sounded_at, speaker.data(), out);
    return true;
}

namespace {

bool same_channel(const std::vector<std::int16_t>& playback,
                  const std::vector<std::int16_t>& channel) {
    // Sizes are compared first, which also keeps the loop within both vectors.
    if (playback.size() != 2 * channel.size()) {
        return false;
    }
    for (std::size_t i = 0; i < channel.size(); ++i) {
        if (playback[2 * i] != channel[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

// Recomputes the references only if something they depend on has changed: number of blocks, tones,
// path or left channel. New microphone samples alone reuse them, which saves computing the left
// path again.
std::vector<double> tone_levels(const std::vector<std::int16_t>& playback,
                                const std::vector<std::int16_t>& mic,
                                const room::PathResponse& left, const BlockFreqs& freqs,
                                LevelReferences& kept) {
    const std::size_t blocks = mic.size() / BLOCK_FRAMES;
    // The sample-by-sample comparison comes last, so it runs only if the cheaper tests find no
    // difference.
    if (kept.power.size() != blocks || kept.freqs != freqs || kept.left.start != left.start ||
        kept.left.taps != left.taps || !same_channel(playback, kept.channel)) {
        kept.left = left;
        kept.freqs = freqs;
        kept.channel.resize(playback.size() / 2);
        for (std::size_t i = 0; i < kept.channel.size(); ++i) {
            kept.channel[i] = playback[2 * i];
        }
        kept.power = tone_references(playback, static_cast<long>(blocks), left, freqs);
    }
    return levels_of(mic, kept.power, left, freqs);
}

Summary summarize(const std::vector<double>& levels, std::uint64_t guard_firings, long last_fired) {
    double sum = 0.0;
    int count = 0;
    // A run of BLOCK_COUNT blocks or fewer is used whole; the test also keeps the unsigned
    // subtraction from wrapping.
    const std::size_t last_second = levels.size() > BLOCK_COUNT ? levels.size() - BLOCK_COUNT : 0;
    for (std::size_t j = last_second; j < levels.size(); ++j) {
        if (std::isnan(levels[j])) {
            continue;
        }
        // Averages powers, not decibels: -10 and -30 dB give a mean of 0.0505, about -13 dB.
        sum += std::pow(10.0, levels[j] / 10.0);
        ++count;
    }
    // Values are matched to the members of Summary by position, so the order here must follow its
    // declaration.
    return {count > 0 ? 10.0 * std::log10(sum / count) : NOT_A_LEVEL,
            first_time_at_or_below(levels, -10.0),
            first_time_at_or_below(levels, -20.0),
            first_time_at_or_below(levels, -40.0),
            guard_firings,
            held_time_at_or_below(levels, -20.0, last_fired),
            held_time_at_or_below(levels, -30.0, last_fired),
            held_time_at_or_below(levels, -40.0, last_fired)};
}

double block_time(long j) {
    // The cast makes the division floating, so the fraction of a second is kept.
    return static_cast<double>(j) * BLOCK_FRAMES / SAMPLE_RATE;
}

std::string format_db(double db) {
    // No level becomes an empty text, not a number.
    if (std::isnan(db)) {
        return "";
    }
    if (std::isinf(db)) {
        return db < 0 ? "-inf" : "inf";
    }
    // Levels that round to zero are written "0.00", whichever side of zero they fell.
    return format_fixed(std::fabs(db) < 0.005 ? 0.0 : db, 2);
}

// Without printf's parsing of its format, and as exact: std::to_chars with a precision
// writes what printf writes.
std::string format_fixed(double value, int precision) {
    char text[400]; // room for the 309 digits of the largest double and the precision
    char* end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision).ptr;
    return std::string(text, end);
}

std::string format_general(double value, int precision) {
    // The general format switches to an exponent for large values, so the text stays short as long
    // as the precision is moderate.
    char text[64];
    char* end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, precision).ptr;
    return std::string(text, end);
}

std::string summary_line(const Summary& summary) {
    // A NaN time means the level was not reached or not held, and is written as never.
    auto when = [](double seconds) {
        if (std::isnan(seconds)) {
            return std::string("never");
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", seconds);
        return std::string(text);
    };
    const std::string final_db =
        std::isnan(summary.final_db) ? "none" : format_db(summary.final_db) + " dB";
    return "final attenuation " + final_db + ", -10 dB at " + when(summary.time_10_db) +
           ", -20 dB at " + when(summary.time_20_db) + ", -40 dB at " + when(summary.time_40_db) +
           ", held at -20 dB from " + when(summary.held_20_db) + ", -30 dB from " +
           when(summary.held_30_db) + ", -40 dB from " + when(summary.held_40_db) +
           ", guard firings " + std::to_string(summary.guard_firings) + "\n";
}

} // namespace anc::lab
