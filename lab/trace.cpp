// Trace figures: tone fits per block, tone frequencies of a recording, summary figures.
#include "lab/trace.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "common/constants.h"
#include "dsp/block_processor.h"

namespace anc::lab {

namespace {

// Stands for "no level" or "never reached". It compares false with everything, so threshold
// searches pass over it and averages must test for it with isnan.
constexpr double NOT_A_LEVEL = std::numeric_limits<double>::quiet_NaN();
// The candidate tones find_block_freqs tries: 50, 100, 150 and so on up to 3950 Hz, both ends
// included. Multiples of 50 are exact in a double, so the loop's <= reaches the last one.
constexpr double FREQ_LOW = 50.0;
constexpr double FREQ_HIGH = 3950.0;
constexpr double FREQ_STEP = 50.0;

// A cosine and a sine at one frequency over one period of the sample clock: every tone the
// keys reach is a whole number of hertz, so the pair repeats every SAMPLE_RATE samples.
struct ToneBasis {
    // Zero means nothing is filled in yet, so set(0.0) on a new object would leave the tables
    // empty. tone_levels skips blocks of frequency 0.0 before it gets here.
    double freq = 0.0;
    std::vector<double> cosine, sine;

    void set(double f) {
        if (f == freq)
            return;
        freq = f;
        cosine.resize(SAMPLE_RATE);
        sine.resize(SAMPLE_RATE);
        for (int t = 0; t < SAMPLE_RATE; ++t) {
            const double angle = TWO_PI * f * t / SAMPLE_RATE;
            cosine[static_cast<std::size_t>(t)] = std::cos(angle);
            sine[static_cast<std::size_t>(t)] = std::sin(angle);
        }
    }
};

// The squared amplitude of the least-squares fit a cos + b sin to the window's samples.
struct ToneFit {
    // Running sums of products (c cosine, s sine, v sample), which are all the fit needs, so no
    // samples are stored.
    double cc = 0, ss = 0, cs = 0, vc = 0, vs = 0;

    void add(double c, double s, double v) {
        cc += c * c;
        ss += s * s;
        cs += c * s;
        vc += v * c;
        vs += v * s;
    }
    // Solves the 2x2 normal equations by Cramer's rule. For samples v = 3c + 4s this gives a = 3,
    // b = 4 and a power of 25, whatever the tone's phase. Samples must have been added first, as
    // det is 0 for empty sums.
    double power() const {
        const double det = cc * ss - cs * cs;
        const double a = (vc * ss - vs * cs) / det;
        const double b = (vs * cc - vc * cs) / det;
        return a * a + b * b;
    }
};

// Compares the left channel (even indices) exactly with the tone as it would be synthesized from
// this phase, so one differing sample rejects the block.
bool block_is_tone(const std::int16_t* frames, double freq, int phase) {
    for (int i = 0; i < BLOCK_FRAMES; ++i)
        if (frames[2 * i] != to_pcm16(tone_sample(freq, (phase + i) % PHASE_PERIOD)))
            return false;
    return true;
}

// A tone of 50 Hz or more crosses zero within a block but is never zero throughout one.
bool left_is_silent(const std::int16_t* frames) {
    for (int i = 0; i < BLOCK_FRAMES; ++i)
        if (frames[2 * i] != 0)
            return false;
    return true;
}

double first_time_at_or_below(const std::vector<double>& levels, double db) {
    for (std::size_t j = 0; j < levels.size(); ++j)
        if (levels[j] <= db)
            return block_time(static_cast<long>(j));
    return NOT_A_LEVEL;
}

} // namespace

BlockFreqs find_block_freqs(const std::vector<std::int16_t>& playback) {
    const std::size_t count = playback.size() / (2 * BLOCK_FRAMES);
    BlockFreqs freqs(count, 0.0);
    // The last tone found is tried first, since a tone usually lasts many blocks; the full scan
    // runs only when it no longer matches.
    double last = NOISE_FREQ_INITIAL;
    int phase = 0; // the sample count of the next computed block
    for (std::size_t p = 0; p < count; ++p) {
        const std::int16_t* frames = &playback[p * 2 * BLOCK_FRAMES];
        if (left_is_silent(frames))
            continue;
        if (block_is_tone(frames, last, phase)) {
            freqs[p] = last;
        } else {
            for (double f = FREQ_LOW; f <= FREQ_HIGH; f += FREQ_STEP) {
                if (f != last && block_is_tone(frames, f, phase)) {
                    freqs[p] = last = f;
                    break;
                }
            }
        }
        // Silent blocks skip this step, so the phase counts sounding blocks only. A block that
        // matches no candidate keeps 0.0 but still advances it, which keeps later blocks in step.
        phase = (phase + BLOCK_FRAMES) % PHASE_PERIOD;
    }
    return freqs;
}

std::vector<double> tone_levels(const std::vector<std::int16_t>& playback,
                                const std::vector<std::int16_t>& mic, const room::RoomPaths& paths,
                                const BlockFreqs& freqs) {
    const long frames = static_cast<long>(playback.size() / 2);
    const long blocks = static_cast<long>(mic.size() / BLOCK_FRAMES);
    std::vector<double> levels(static_cast<std::size_t>(blocks), NOT_A_LEVEL);
    ToneBasis basis;
    for (long j = 0; j < blocks; ++j) {
        // The playback block the middle of the window hears through the left path.
        const long middle = j * BLOCK_FRAMES + BLOCK_FRAMES / 2 - paths.delay_left;
        const long p = middle / BLOCK_FRAMES;
        // The sign of middle is tested as well because integer division rounds toward zero: a
        // slightly negative middle would otherwise give block 0.
        if (middle < 0 || p >= static_cast<long>(freqs.size()) || freqs[p] == 0.0)
            continue;
        basis.set(freqs[static_cast<std::size_t>(p)]);
        ToneFit at_mic, left_alone;
        for (long t = j * BLOCK_FRAMES; t < (j + 1) * BLOCK_FRAMES; ++t) {
            const std::size_t phase = static_cast<std::size_t>(t % SAMPLE_RATE);
            const double c = basis.cosine[phase];
            const double s = basis.sine[phase];
            // The left speaker's frame that arrives at microphone sample t; outside the recording
            // it counts as silence.
            const long heard = t - paths.delay_left;
            const double left =
                heard >= 0 && heard < frames
                    ? paths.gain_left * playback[static_cast<std::size_t>(2 * heard)]
                    : 0.0;
            left_alone.add(c, s, left);
            at_mic.add(c, s, mic[static_cast<std::size_t>(t)]);
        }
        const double reference = left_alone.power();
        // Both powers come from the same window and basis, so their ratio is the attenuation: a
        // tenth of the left path's amplitude gives 0.01, or -20 dB. With no reference the level
        // stays NaN.
        if (reference > 0.0)
            levels[static_cast<std::size_t>(j)] = 10.0 * std::log10(at_mic.power() / reference);
    }
    return levels;
}

std::vector<double> loop_levels(const LoopResult& loop, const room::RoomPaths& paths) {
    // Playback begins BLOCK_COUNT blocks ahead of the first computed one, so block j's tone sits
    // at BLOCK_COUNT + j. The leading zeros mark blocks without a tone.
    BlockFreqs freqs(BLOCK_COUNT + loop.blocks.size(), 0.0);
    for (std::size_t j = 0; j < loop.blocks.size(); ++j)
        freqs[BLOCK_COUNT + j] = loop.blocks[j].state.noise_freq;
    return tone_levels(loop.playback, loop.mic, paths, freqs);
}

std::uint64_t guard_total(const LoopResult& loop) {
    std::uint64_t fired = 0;
    for (const BlockRecord& block : loop.blocks)
        fired += block.guard_firings;
    return fired;
}

// The final figure averages power, not decibels, over the last BLOCK_COUNT blocks or all of them
// in a shorter run. Levels of 0 and -20 dB average to 0.505, about -3 dB. The times are first
// crossings; the level may rise again afterwards.
Summary summarize(const std::vector<double>& levels, std::uint64_t guard_firings) {
    double sum = 0.0;
    int count = 0;
    const std::size_t last_second = levels.size() > BLOCK_COUNT ? levels.size() - BLOCK_COUNT : 0;
    for (std::size_t j = last_second; j < levels.size(); ++j) {
        if (std::isnan(levels[j]))
            continue;
        sum += std::pow(10.0, levels[j] / 10.0);
        ++count;
    }
    return {count > 0 ? 10.0 * std::log10(sum / count) : NOT_A_LEVEL,
            first_time_at_or_below(levels, -10.0), first_time_at_or_below(levels, -20.0),
            first_time_at_or_below(levels, -40.0), guard_firings};
}

double block_time(long j) {
    return static_cast<double>(j) * BLOCK_FRAMES / SAMPLE_RATE;
}

std::string format_db(double db) {
    if (std::isnan(db))
        return "";
    if (std::isinf(db))
        return db < 0 ? "-inf" : "inf";
    char text[32];
    // Levels that round to zero are written "0.00", whichever side of zero they fell.
    std::snprintf(text, sizeof text, "%.2f", std::fabs(db) < 0.005 ? 0.0 : db);
    return text;
}

std::string summary_line(const Summary& summary) {
    auto when = [](double seconds) {
        if (std::isnan(seconds))
            return std::string("never");
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", seconds);
        return std::string(text);
    };
    const std::string final_db =
        std::isnan(summary.final_db) ? "none" : format_db(summary.final_db) + " dB";
    return "final attenuation " + final_db + ", -10 dB at " + when(summary.time_10_db) +
           ", -20 dB at " + when(summary.time_20_db) + ", -40 dB at " + when(summary.time_40_db) +
           ", guard firings " + std::to_string(summary.guard_firings) + "\n";
}

} // namespace anc::lab
