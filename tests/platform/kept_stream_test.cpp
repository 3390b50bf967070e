// The loop keeper's part in a device's two streams (kept_stream), run against a simulated sound
// system in real time: a playback thread's and a capture thread's calls as the ALSA device makes
// them, a loop of a few taps between the right channel and the microphone, and the program's
// ring of blocks on top. A first part whose sequence is heard spoilt (a dropout, an echo as loud
// as the sound) is played again, and the loop the program then has must be the one the keeper
// promises: every tone back at the loop gain, at phase 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "keeper/loop_keeper.h"
#include "platform/wave/header_queue.h"
#include "platform/wave/kept_stream.h"
#include "probe/loop_probe.h"

namespace anc::wave {
namespace {

constexpr long TICK = 40; // frames each side moves at a time, 5 ms
constexpr auto TICK_TIME = std::chrono::microseconds(1'000'000 * TICK / SAMPLE_RATE);
constexpr long WRITE_AHEAD = 800; // playback frames given to the sound system ahead of the speaker
constexpr std::size_t SEQUENCE_MATCH = 64; // samples that make out the sequence's beginning

// A loop between the right channel and the microphone: taps of `gain` at `lag` frames past the
// playback buffer's, and the microphone's noise. The first `spoilt` playings of the first part
// are heard without the second period of their sequence (zeros), as a capture stalled on a busy
// machine gave it.
struct Tap {
    long lag;
    double gain;
};
struct LoopCase {
    const char* name;
    std::vector<Tap> taps;
    unsigned spoilt;
    bool equalize;
    bool aligned;        // the loop is kept (else the stream runs unaligned)
    unsigned plays;      // times the first part is played
    const char* outcome; // in the report
    // The sound system held up for 0.3 s once the program's blocks run, what plays from then on
    // sounding this many frames later (no xrun tells of it): measured again and mended.
    long stall_move = 0;
};

// The program's side: a ring of capture blocks and one of playback blocks, primed with silence;
// each capture block answered with a playback block of the multisine's next frames on the right
// channel, and kept.
struct Program {
    std::int16_t in_pcm[BLOCK_COUNT][BLOCK_FRAMES] = {};
    std::int16_t out_pcm[BLOCK_COUNT][BLOCK_FRAMES][2] = {};
    WAVEHDR in_headers[BLOCK_COUNT] = {};
    WAVEHDR out_headers[BLOCK_COUNT] = {};
    int pos = 0;
    std::vector<std::int16_t> captured;
    std::array<std::int16_t, keeper::PERIOD> multisine = keeper::multisine_period(1036.0);

    void prime(HeaderQueue& capture, HeaderQueue& playback) {
        for (int b = 0; b < BLOCK_COUNT; ++b) {
            in_headers[b].lpData = reinterpret_cast<char*>(in_pcm[b]);
            in_headers[b].dwBufferLength = sizeof in_pcm[b];
            out_headers[b].lpData = reinterpret_cast<char*>(out_pcm[b]);
            out_headers[b].dwBufferLength = sizeof out_pcm[b];
            prepare_header(&in_headers[b], sizeof(WAVEHDR));
            prepare_header(&out_headers[b], sizeof(WAVEHDR));
            queue_header(capture, &in_headers[b], sizeof(WAVEHDR));
            queue_header(playback, &out_headers[b], sizeof(WAVEHDR), true);
        }
    }

    void answer(HeaderQueue& capture, HeaderQueue& playback) {
        while (load_flags(in_headers[pos]) == (WHDR_DONE | WHDR_PREPARED)) {
            for (int i = 0; i < BLOCK_FRAMES; ++i) {
                const std::size_t c = captured.size();
                captured.push_back(in_pcm[pos][i]);
                out_pcm[pos][i][0] = 0;
                out_pcm[pos][i][1] = multisine[c % keeper::PERIOD];
            }
            queue_header(playback, &out_headers[pos], sizeof(WAVEHDR), true);
            queue_header(capture, &in_headers[pos], sizeof(WAVEHDR));
            pos = (pos + 1) % BLOCK_COUNT;
        }
    }
};

// The two device threads' calls, one tick at a time, with the loop between them.
struct SoundSystem {
    const LoopCase& loop;
    std::shared_ptr<CaptureTimeline> timeline;
    CaptureKeeping capture;
    PlaybackKeeping playback;
    PlaybackCursor cursor;
    HeaderQueue capture_queue;
    HeaderQueue playback_queue;
    std::vector<double> right; // what the speaker got, by playback position
    long long heard = 0;       // capture position
    // Where the sequence began to play, each time: found in what the speaker got.
    std::vector<std::int16_t> sequence = probe::probe_samples(keeper::SEQUENCE);
    std::vector<long long> sequence_at;
    std::size_t matched = 0;

    explicit SoundSystem(const LoopCase& c) : loop(c), timeline(make_capture_timeline(c.equalize)) {
        capture.timeline = timeline;
    }

    void play(long frames) {
        std::int16_t out[TICK * 2];
        while (frames > 0) {
            const long most = std::min(frames, TICK);
            std::size_t n = next_frames(playback, cursor, playback_queue, 2, out,
                                        static_cast<std::size_t>(most));
            if (n == 0) {
                std::fill(out, out + 2 * most, std::int16_t{0});
                n = static_cast<std::size_t>(most);
                played_silence(playback, cursor, most);
            }
            for (std::size_t i = 0; i < n; ++i) {
                right.push_back(out[2 * i + 1]);
                matched = out[2 * i + 1] == sequence[matched] ? matched + 1
                          : out[2 * i + 1] == sequence[0]     ? 1
                                                              : 0;
                const auto at = static_cast<long long>(right.size()) - SEQUENCE_MATCH;
                if (matched == SEQUENCE_MATCH && at > 0 &&
                    right[static_cast<std::size_t>(at - 1)] == 0.0) { // not its second period
                    sequence_at.push_back(at);
                }
                matched %= SEQUENCE_MATCH;
            }
            frames -= static_cast<long>(n);
        }
    }

    std::int16_t mic(long long c) const {
        const long period = (1L << keeper::SEQUENCE.order) - 1;
        for (std::size_t k = 0; k < std::min<std::size_t>(loop.spoilt, sequence_at.size()); ++k) {
            const long long from = sequence_at[k] + period + WRITE_AHEAD + loop.taps[0].lag - 10;
            if (c >= from && c < from + period + 20) {
                return 0;
            }
        }
        // The microphone's own noise, uniform over +-3 steps (about 1.7 steps RMS).
        std::uint32_t x = static_cast<std::uint32_t>(c) * 2654435761u;
        x ^= x >> 15;
        double v = static_cast<double>(x % 7) - 3.0;
        for (const Tap& tap : loop.taps) {
            const long long p = c - WRITE_AHEAD - tap.lag;
            if (p >= 0) {
                v += tap.gain * right[static_cast<std::size_t>(p)];
            }
        }
        return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }

    void record(long frames) {
        if (timeline->start.load() < 0) {
            begin_blocks(capture, capture_queue, 1, 0);
        }
        std::int16_t in[TICK];
        for (long i = 0; i < frames; ++i) {
            in[i] = mic(heard + i);
        }
        heard += frames;
        const long skip = frames_read(*timeline, in, frames, 1, true);
        hand_out(capture, capture_queue, 1, in + skip, static_cast<std::size_t>(frames - skip));
    }
};

class KeptStream : public ::testing::TestWithParam<LoopCase> {};

TEST_P(KeptStream, TheProgramGetsTheLoopThatWasPromised) {
    const LoopCase& c = GetParam();
    SoundSystem sound(c);
    Program program;
    begin_keeping(sound.playback, sound.timeline, c.equalize, 2);
    program.prime(sound.capture_queue, sound.playback_queue);
    sound.timeline->asked.store(true);
    // Played from the program's first block on, heard a ring and the loop later; measured once
    // it has settled, over 40 periods.
    constexpr long SETTLED = RING_FRAMES + keeper::PERIOD + 20 * keeper::PERIOD;
    constexpr long PERIODS = 40;
    // Held up 4000 frames into the blocks; measured again a second later, and mended; the loop
    // is measured from where what was played after the mend has settled.
    constexpr long STALL_AT = 4000;
    const long settled = c.stall_move != 0 ? 188 * keeper::PERIOD : SETTLED;
    bool stalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto next = std::chrono::steady_clock::now();
    sound.play(WRITE_AHEAD);
    while (static_cast<long>(program.captured.size()) < settled + PERIODS * keeper::PERIOD &&
           std::chrono::steady_clock::now() < deadline) {
        if (c.stall_move != 0 && !stalled &&
            static_cast<long>(program.captured.size()) >= STALL_AT) {
            stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sound.right.insert(sound.right.end(), static_cast<std::size_t>(c.stall_move), 0.0);
        }
        next += TICK_TIME;
        std::this_thread::sleep_until(next);
        sound.play(TICK);
        sound.record(TICK);
        program.answer(sound.capture_queue, sound.playback_queue);
    }
    end_keeping(sound.playback);
    const std::string report = keeping_report("sim", sound.playback, "ALIGN=0", "EQ=0");
    SCOPED_TRACE(report);
    ASSERT_GE(static_cast<long>(program.captured.size()), settled + PERIODS * keeper::PERIOD);
    if (c.stall_move != 0) {
        EXPECT_NE(report.find(", 1 moves mended"), std::string::npos);
    }
    EXPECT_EQ(sound.playback.plays, c.plays);
    EXPECT_NE(report.find(c.outcome), std::string::npos) << c.outcome;
    if (c.plays > 1) {
        EXPECT_NE(report.find("sim alignment: the probe was played " + std::to_string(c.plays) +
                              " times, heard spoilt before the last\n"),
                  std::string::npos);
    } else {
        EXPECT_EQ(report.find("played"), std::string::npos);
    }
    if (!c.aligned) {
        return;
    }
    const keeper::LoopResponse loop =
        keeper::measure_loop(program.multisine, program.captured.data() + settled, PERIODS);
    ASSERT_EQ(loop.heard, keeper::Heard::YES);
    // Every tone back at the loop gain at phase 0, with the equalizer; without it, as the taps
    // have it, the strongest at phase 0 (the loop a whole number of periods).
    for (int i = 0; i < TONE_COUNT; ++i) {
        const double freq = FREQ_MIN + double{FREQ_STEP} * i;
        std::complex<double> expected = keeper::LOOP_GAIN;
        if (!c.equalize) {
            expected = 0.0;
            for (const Tap& tap : c.taps) {
                expected +=
                    tap.gain *
                    std::polar(1.0, -2.0 * std::numbers::pi * freq *
                                        static_cast<double>(tap.lag - c.taps[0].lag) / SAMPLE_RATE);
            }
        }
        const std::complex<double> at = loop.loop[static_cast<std::size_t>(i)];
        EXPECT_LT(std::abs(at - expected), 0.05 * std::abs(expected))
            << freq << " Hz: " << at << " for " << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, KeptStream,
    ::testing::Values(
        LoopCase{"clear", {{30, 0.6}, {31, 0.3}}, 0, true, true, 1, "sim alignment: probe heard"},
        LoopCase{
            "held_up", {{30, 0.6}, {31, 0.3}}, 0, true, true, 1, "sim alignment: probe heard", 965},
        LoopCase{
            "spoilt_once", {{30, 0.6}, {31, 0.3}}, 1, true, true, 2, "sim alignment: probe heard"},
        // Without the multisine the first part is over before its sequence is judged: the
        // blocks have begun, and it is not played again.
        LoopCase{"spoilt_once_equalizer_off",
                 {{30, 0.6}, {31, 0.3}},
                 1,
                 false,
                 false,
                 1,
                 "sim alignment: not aligned: the probe's periods, each heard alone, disagreed"},
        LoopCase{"spoilt_every_time",
                 {{30, 0.6}, {31, 0.3}},
                 FIRST_PART_PLAYS,
                 true,
                 false,
                 FIRST_PART_PLAYS,
                 "sim alignment: not aligned: the probe's periods, each heard alone, disagreed"},
        // Heard so again: not played again.
        LoopCase{"echo_nearly_as_loud",
                 {{30, 0.5}, {430, 0.45}},
                 0,
                 true,
                 false,
                 1,
                 "sim alignment: not aligned: a second copy of the probe was heard 400 frames"},
        LoopCase{"faint",
                 {{30, 0.002}},
                 0,
                 true,
                 false,
                 1,
                 "sim alignment: not aligned: the probe was not heard clearly"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace anc::wave
