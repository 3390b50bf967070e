// Fuzz target for the signal path and the key table: arbitrary key codes (single presses and
// storms of thousands), capture blocks (raw samples, constant patterns, and a closed loop in
// which the microphone hears the playback ring through two gains) and block counts, fed to
// KeyCommands::handle_key and BlockProcessor::process_block as the program's loop feeds them.
// After every block it checks what the rest of the program relies on, and aborts otherwise:
// every anti-noise sample strictly inside (-1, 1), both 16-bit conversions in range and equal
// to the truncated sample, phase_count and hist_pos in range and where 200 samples per block
// put them, the anti-noise switch and the frozen weights honoured, the settings in range.
//
// Input: a stream of operations, one byte each (its value modulo 5) followed by its
// arguments; a read past the end gives 0. Built with -fsanitize=fuzzer this is a libFuzzer
// target; otherwise corpus_replay.cpp runs it over the corpus files as an ordinary test.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/constants.h"
#include "common/control_state.h"
#include "console/key_commands.h"
#include "dsp/block_processor.h"

namespace {

using anc::BLOCK_COUNT;
using anc::BLOCK_FRAMES;
using anc::TAP_COUNT;

constexpr int LEFT_LIMIT = 26214;  // 0.8 x 32768, truncated
constexpr int RIGHT_LIMIT = 32767; // |a| < 1, so -32768 never occurs
constexpr int MAX_KEY_STORM = 4096;

// The fuzz input, read from the front; past its end every byte reads 0.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;

    bool done() const { return pos >= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::int16_t sample() {
        const unsigned low = byte();
        const unsigned high = byte();
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
};

// The program's stores as the loop sees them: one capture block at a time, the playback ring
// of 40 blocks, the settings and the processor.
struct Run {
    anc::ControlState state;
    anc::BlockProcessor processor;
    std::int16_t capture[BLOCK_FRAMES];
    std::int16_t playback[BLOCK_COUNT][BLOCK_FRAMES][2];
    int block_pos;
    long long blocks;
};

void fail(const char* what, long long block, int frame, double value) {
    std::fprintf(stderr, "signal path fuzz: %s (block %lld, frame %d, value %.17g)\n", what, block,
                 frame, value);
    std::abort();
}

void check_state(const anc::ControlState& s, long long block) {
    if (s.anc_off != 0 && s.anc_off != 1) {
        fail("anc_off is neither 0 nor 1", block, -1, s.anc_off);
    }
    if (s.adapt_fixed != 0 && s.adapt_fixed != 1) {
        fail("adapt_fixed is neither 0 nor 1", block, -1, s.adapt_fixed);
    }
    if (!(s.noise_freq >= 50.0 && s.noise_freq <= 3950.0) || std::fmod(s.noise_freq, 50.0) != 0.0) {
        fail("noise_freq is not a multiple of 50 Hz from 50 to 3950", block, -1, s.noise_freq);
    }
    if (std::isnan(s.step_size)) {
        fail("step_size is not a number", block, -1, s.step_size);
    }
}

// One pass of the loop with a block ready: process capture into playback block block_pos and
// check the result, then move on as recycle does.
void process(Run& run) {
    anc::BlockProcessor& p = run.processor;
    const anc::ControlState& s = run.state;
    double weights_before[TAP_COUNT];
    std::copy(std::begin(p.lms().weights), std::end(p.lms().weights), weights_before);

    std::int16_t(*out)[2] = run.playback[run.block_pos];
    p.process_block(run.capture, &out[0][0], s);
    ++run.blocks;
    const long long b = run.blocks;

    const long long samples = run.blocks * BLOCK_FRAMES;
    if (p.phase_count() < 0 || p.phase_count() >= anc::PHASE_PERIOD ||
        p.phase_count() != samples % anc::PHASE_PERIOD) {
        fail("phase_count out of step", b, -1, p.phase_count());
    }
    const int hist_pos = p.lms().hist_pos;
    if (hist_pos < 0 || hist_pos >= TAP_COUNT || hist_pos != samples % TAP_COUNT) {
        fail("hist_pos out of step", b, -1, hist_pos);
    }

    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        if (out[i][0] < -LEFT_LIMIT || out[i][0] > LEFT_LIMIT) {
            fail("left sample out of range", b, i, out[i][0]);
        }
        if (out[i][1] < -RIGHT_LIMIT || out[i][1] > RIGHT_LIMIT) {
            fail("right sample out of range", b, i, out[i][1]);
        }
        if (s.anc_off == 1 && out[i][1] != 0) {
            fail("anti-noise sent while switched off", b, i, out[i][1]);
        }
    }
    // The histories still hold the last 128 frames of the block: the samples as computed.
    for (int i = BLOCK_FRAMES - TAP_COUNT; i < BLOCK_FRAMES; ++i) {
        const int slot = (hist_pos - BLOCK_FRAMES + i + 2 * TAP_COUNT) % TAP_COUNT;
        const double a = p.lms().out_hist[slot];
        const double x = p.lms().ref_hist[slot];
        if (!(a > -1.0 && a < 1.0)) {
            fail("anti-noise sample not strictly inside (-1, 1)", b, i, a);
        }
        if (out[i][1] != static_cast<int>(a * anc::FULL_SCALE)) {
            fail("right channel is not the truncated anti-noise sample", b, i, a);
        }
        if (out[i][0] != static_cast<int>(x * anc::FULL_SCALE)) {
            fail("left channel is not the truncated tone sample", b, i, x);
        }
    }
    if (s.adapt_fixed == 1) {
        // Frozen weights stay as they were, unless the guard cleared them all.
        const bool unchanged =
            std::memcmp(weights_before, p.lms().weights, sizeof weights_before) == 0;
        const bool cleared = std::all_of(std::begin(p.lms().weights), std::end(p.lms().weights),
                                         [](double w) { return w == 0.0; });
        if (!unchanged && !cleared) {
            fail("frozen weights changed", b, -1, 0.0);
        }
    }
    run.block_pos = (run.block_pos + 1) % BLOCK_COUNT;
}

void press(Run& run, std::uint8_t code, int times) {
    for (int t = 0; t < times; ++t) {
        // No console: the menus stay out of the fuzzer's log, and out of the kernel (a write
        // per text was most of the time a key storm took).
        anc::KeyCommands::handle_key(static_cast<signed char>(code), run.state, nullptr);
        check_state(run.state, run.blocks);
    }
}

// The microphone hearing playback block block_pos (the one the ring sounds now) through two
// gains, rounded and saturated to 16 bits.
void listen(Run& run, double gain_left, double gain_right) {
    const std::int16_t(*heard)[2] = run.playback[run.block_pos];
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        const double v = std::floor(gain_left * heard[i][0] + gain_right * heard[i][1] + 0.5);
        run.capture[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
}

void fill_pattern(Run& run, std::int16_t value, int pattern) {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        switch (pattern) {
        case 0: // constant
            run.capture[i] = value;
            break;
        case 1: // alternating sign, the loudest the microphone can deliver at value -32768
            run.capture[i] = (i % 2 == 0) ? value : static_cast<std::int16_t>(-1 - value);
            break;
        default: // a square wave of period 2 * (1 + |value| % 64) samples
            run.capture[i] = ((i / (1 + std::abs(value % 64))) % 2 == 0) ? 32767 : -32768;
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Run run; // large: kept out of the stack, set afresh for every input
    run.state = anc::ControlState{};
    run.processor.reset();
    std::memset(run.capture, 0, sizeof run.capture);
    std::memset(run.playback, 0, sizeof run.playback);
    run.block_pos = 0;
    run.blocks = 0;

    Input in{data, size, 0};
    while (!in.done()) {
        switch (in.byte() % 5) {
        case 0: // one key
            press(run, in.byte(), 1);
            break;
        case 1: { // a storm of one key: 1 to 4096 presses
            const std::uint8_t code = in.byte();
            const int low = in.byte();
            const int high = in.byte() % (MAX_KEY_STORM / 256);
            press(run, code, 1 + low + 256 * high);
            break;
        }
        case 2: // one block of raw samples
            for (std::int16_t& v : run.capture) {
                v = in.sample();
            }
            process(run);
            break;
        case 3: { // 1 to 8 blocks of a pattern
            const std::int16_t value = in.sample();
            const int pattern = in.byte() % 3;
            const int count = 1 + in.byte() % 8;
            for (int k = 0; k < count; ++k) {
                fill_pattern(run, value, pattern);
                process(run);
            }
            break;
        }
        default: { // 1 to 32 blocks of the closed loop, gains from -8 to 8 in sixteenths
            const double gain_left = static_cast<std::int8_t>(in.byte()) / 16.0;
            const double gain_right = static_cast<std::int8_t>(in.byte()) / 16.0;
            const int count = 1 + in.byte() % 32;
            for (int k = 0; k < count; ++k) {
                listen(run, gain_left, gain_right);
                process(run);
            }
            break;
        }
        }
    }
    return 0;
}
