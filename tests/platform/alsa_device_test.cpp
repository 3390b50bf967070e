// The ALSA device. AlsaNoDevice runs where ALSA's default PCM cannot be opened (CTest points
// ALSA at a configuration without one): every call answers an error and a whole WaveStream run
// still goes through. AlsaServer runs against a private sound server whose default source is
// the monitor of its default sink (tests/platform/with-sound-server), so whatever is played
// comes back on the capture side, bit for bit: it checks blocks coming back in order with
// their samples, playback that starts again after running dry, and a bounded shutdown.
// AlsaServer checks the transport, with the equalizer off (ANC_ALSA_EQ=0: CTest sets it).
// AlsaLoop runs against PulseAudio or PipeWire (tests/platform/with-pipewire-server), whose path
// need not be bit-exact: the program's loop as the probe finds it, a whole multiple of 160
// frames unless ANC_ALSA_ALIGN=0, and, with the equalizer, the same gain at phase 0 at every
// tone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/wave_stream.h"
#include "keeper/loop_keeper.h"
#include "keeper/loop_start.h"
#include "platform/wave/wave_api.h"
#include "probe/loop_probe.h"
#include "tests/support/pcm_format.h"

namespace anc::wave {
namespace {

using anc::test::pcm_format;

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);
using Clock = std::chrono::steady_clock;

bool switched_on(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || std::string(value) != "0";
}

bool aligning() {
    return switched_on("ANC_ALSA_ALIGN");
}

// How far a loop delay is from the nearest whole multiple of 160 frames.
double off_the_grid(double delay) {
    return std::fabs(delay - 160.0 * std::round(delay / 160.0));
}

// A pseudo-random 16-bit value for stream position t: a played sample that cannot come back
// by chance at another position.
std::int16_t pattern(std::uint32_t t) {
    std::uint32_t x = t * 2654435761u + 0x9E3779B9u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<std::int16_t>(x & 0xFFFF);
}

// What run_stream() did: the blocks taken, and how long the shutdown took.
struct StreamRun {
    int blocks = 0;
    Clock::duration shutdown{};
};

// The program's loop over the real devices, as the program runs it (WaveStream), for `count`
// blocks within 30 s: each capture block's samples go into `captured` (sized for them), and the
// playback block written for it carries answer(c) on both channels for each capture frame c
// (left = right, so the monitor's downmix is the value itself), or on the right one alone.
// Then the stream is shut down.
template <class Answer>
void run_stream(int count, std::vector<std::int16_t>& captured, Answer answer, StreamRun& run,
                bool right_only = false) {
    auto stream = std::make_unique<WaveStream>();
    stream->open();
    ASSERT_NE(stream->capture_handle, nullptr);
    ASSERT_NE(stream->playback_handle, nullptr);
    stream->prime();
    stream->start();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (run.blocks < count && Clock::now() < deadline) {
        if (!stream->block_ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int b = stream->block_pos;
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            const long c = static_cast<long>(run.blocks) * BLOCK_FRAMES + i;
            captured[static_cast<std::size_t>(c)] = stream->capture_pcm[b][i];
            const std::int16_t v = answer(c);
            stream->playback_pcm[b][i][0] = right_only ? std::int16_t{0} : v;
            stream->playback_pcm[b][i][1] = v;
        }
        stream->recycle();
        ++run.blocks;
    }
    const auto shutdown_start = Clock::now();
    stream->shutdown();
    run.shutdown = Clock::now() - shutdown_start;
}

TEST(AlsaNoDevice, EveryCallFailsHarmlesslyAndTheStreamStillRuns) {
    const WAVEFORMATEX mono = pcm_format(1);
    const WAVEFORMATEX stereo = pcm_format(2);
    HWAVEIN in = reinterpret_cast<HWAVEIN>(0x1);
    HWAVEOUT out = reinterpret_cast<HWAVEOUT>(0x1);
    EXPECT_NE(wave::waveInOpen(&in, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL),
              MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveOutOpen(&out, WAVE_MAPPER, &stereo, 0, 0, CALLBACK_NULL),
              MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
    WAVEHDR header{};
    EXPECT_NE(wave::waveInPrepareHeader(in, &header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveInAddBuffer(in, &header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveInStart(in), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveInStop(in), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveInUnprepareHeader(in, &header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveInClose(in), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveOutPrepareHeader(out, &header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveOutWrite(out, &header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveOutPause(out), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveOutUnprepareHeader(out, &header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(wave::waveOutClose(out), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(header.dwFlags, 0u);

    auto stream = std::make_unique<WaveStream>();
    stream->open();
    stream->prime();
    stream->start();
    for (int poll = 0; poll < 1000; ++poll) {
        ASSERT_FALSE(stream->block_ready());
    }
    stream->shutdown();
}

TEST(AlsaDevice, RejectsWhatItCannotPlay) {
    WAVEFORMATEX eight_bit = pcm_format(2);
    eight_bit.wBitsPerSample = 8;
    WAVEFORMATEX six_channels = pcm_format(2);
    six_channels.nChannels = 6;
    six_channels.nBlockAlign = 12;
    const WAVEFORMATEX stereo = pcm_format(2);
    HWAVEOUT out = nullptr;
    EXPECT_EQ(wave::waveOutOpen(&out, WAVE_MAPPER, &eight_bit, 0, 0, CALLBACK_NULL),
              MMRESULT{WAVERR_BADFORMAT});
    EXPECT_EQ(wave::waveOutOpen(&out, WAVE_MAPPER, &six_channels, 0, 0, CALLBACK_NULL),
              MMRESULT{WAVERR_BADFORMAT});
    EXPECT_EQ(wave::waveOutOpen(&out, 7, &stereo, 0, 0, CALLBACK_NULL),
              MMRESULT{MMSYSERR_BADDEVICEID});
    EXPECT_EQ(wave::waveOutOpen(&out, WAVE_MAPPER, &stereo, 0, 0, 0x30000),
              MMRESULT{MMSYSERR_INVALPARAM});
    EXPECT_EQ(wave::waveOutOpen(nullptr, WAVE_MAPPER, &stereo, 0, 0, CALLBACK_NULL),
              MMRESULT{MMSYSERR_INVALPARAM});
    EXPECT_EQ(out, nullptr);
}

class AlsaServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ANC_SOUND_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the private sound server (tests/platform/with-sound-server)";
        }
    }

    // Opens the capture and the playback device and queues `ring` capture blocks (capture
    // not started yet).
    static void open_both(HWAVEIN& in, HWAVEOUT& out, std::int16_t (*capture)[BLOCK_FRAMES],
                          WAVEHDR* in_headers, int ring) {
        const WAVEFORMATEX mono = pcm_format(1);
        const WAVEFORMATEX stereo = pcm_format(2);
        ASSERT_EQ(wave::waveInOpen(&in, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL),
                  MMRESULT{MMSYSERR_NOERROR});
        ASSERT_EQ(wave::waveOutOpen(&out, WAVE_MAPPER, &stereo, 0, 0, CALLBACK_NULL),
                  MMRESULT{MMSYSERR_NOERROR});
        for (int b = 0; b < ring; ++b) {
            in_headers[b].lpData = reinterpret_cast<char*>(capture[b]);
            in_headers[b].dwBufferLength = sizeof capture[b];
            wave::waveInPrepareHeader(in, &in_headers[b], HEADER_SIZE);
            wave::waveInAddBuffer(in, &in_headers[b], HEADER_SIZE);
        }
    }
};

// The program's own loop over the real device: each capture block b is answered by a playback
// block of pattern values. Every played block must come back whole, in order, at one fixed
// delay.
TEST_F(AlsaServer, PlayedBlocksComeBackInOrderBitForBit) {
    constexpr int BLOCKS = 200; // 5 s
    std::vector<std::int16_t> captured(static_cast<std::size_t>(BLOCKS) * BLOCK_FRAMES);
    StreamRun run;
    ASSERT_NO_FATAL_FAILURE(run_stream(
        BLOCKS, captured, [](long c) { return pattern(static_cast<std::uint32_t>(c)); }, run));
    EXPECT_LT(run.shutdown, std::chrono::seconds(5));
    ASSERT_EQ(run.blocks, BLOCKS);

    // Where the latest block of the last three seconds that came back whole was played
    // (pattern value k sits at stream index k): the last one, unless the keeper's sequence
    // (below) was mixed into it.
    const std::size_t checked_from = captured.size() - 3 * 8000;
    long delay = -1;
    for (std::size_t block = captured.size() - BLOCK_FRAMES; block >= checked_from && delay < 0;
         block -= BLOCK_FRAMES) {
        for (std::uint32_t k = 0; k + BLOCK_FRAMES <= block && delay < 0; ++k) {
            bool match = true;
            for (int i = 0; i < BLOCK_FRAMES && match; ++i) {
                match = captured[block + static_cast<std::size_t>(i)] == pattern(k + i);
            }
            if (match) {
                delay = static_cast<long>(block) - static_cast<long>(k);
            }
        }
    }
    ASSERT_GE(delay, 0) << "the played pattern never came back";
    // Computed from capture sample c, a sample is played 8000 samples later (the primed ring)
    // and the server adds its own path.
    EXPECT_GT(delay, 8000 - 2000);
    EXPECT_LT(delay, 8000 + 4000);
    std::printf("loop delay: %ld frames\n", delay);
    if (aligning()) {
        EXPECT_EQ(delay % 160, 0) << "the loop is not kept whole: " << delay;
    }
    // The last three seconds came back whole at that one delay, but where the keeper measured
    // the loop again (a busy machine held the server or the capture up): its sequence, mixed into
    // the right channel, is heard at half its amplitude in the monitor's downmix, over at most
    // the sequence's length each time. A measurement whose sequence was not heard (under this
    // loud pattern it may not be) is tried again a second later, so the times are at least half
    // a second apart.
    long measured_at = -1;
    long last_mixed = -1;
    for (std::size_t t = checked_from; t < captured.size(); ++t) {
        const int mixed = captured[t] - pattern(static_cast<std::uint32_t>(t - delay));
        if (mixed == 0) {
            continue;
        }
        ASSERT_TRUE(aligning()) << "at " << t;
        ASSERT_LE(std::abs(mixed), keeper::SEQUENCE.amplitude / 2) << "at " << t;
        const long at = static_cast<long>(t);
        if (measured_at < 0 || at - last_mixed >= 8000 / 2) {
            measured_at = at;
            std::printf("the keeper measured the loop again at frame %ld\n", at);
        }
        ASSERT_LT(at - measured_at, keeper::SEQUENCE_FRAMES)
            << "at " << t << ", mixed since frame " << measured_at;
        last_mixed = at;
    }
}

// Playback that has run dry plays the next block as soon as it is written.
TEST_F(AlsaServer, PlaybackStartsAgainAfterRunningDry) {
    constexpr int RING = 8;
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    std::int16_t capture[RING][BLOCK_FRAMES] = {};
    WAVEHDR in_headers[RING] = {};
    ASSERT_NO_FATAL_FAILURE(open_both(in, out, capture, in_headers, RING));
    constexpr int BURSTS = 11;
    std::int16_t burst[BURSTS][BLOCK_FRAMES][2];
    WAVEHDR out_headers[BURSTS] = {};
    for (int k = 0; k < BURSTS; ++k) {
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            burst[k][i][0] = burst[k][i][1] = pattern(static_cast<std::uint32_t>(1000 * k + i));
        }
        out_headers[k].lpData = reinterpret_cast<char*>(burst[k]);
        out_headers[k].dwBufferLength = sizeof burst[k];
        wave::waveOutPrepareHeader(out, &out_headers[k], HEADER_SIZE);
    }
    wave::waveInStart(in);

    // Reads capture blocks in ring order until `burst` k has come back whole.
    int pos = 0;
    std::vector<std::int16_t> heard;
    auto hear = [&](int k) {
        heard.clear();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (load_flags(in_headers[pos]) != (WHDR_DONE | WHDR_PREPARED)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            heard.insert(heard.end(), capture[pos], capture[pos] + BLOCK_FRAMES);
            publish_flags(in_headers[pos], 0);
            wave::waveInPrepareHeader(in, &in_headers[pos], HEADER_SIZE);
            wave::waveInAddBuffer(in, &in_headers[pos], HEADER_SIZE);
            pos = (pos + 1) % RING;
            for (std::size_t at = 0; at + BLOCK_FRAMES <= heard.size(); ++at) {
                bool match = true;
                for (int i = 0; i < BLOCK_FRAMES && match; ++i) {
                    match = heard[at + i] == burst[k][i][0];
                }
                if (match) {
                    return true;
                }
            }
        }
        return false;
    };
    // The monitor misses the start of a new stream into a running sink (the sink has already
    // rendered that time without it; tens of milliseconds): the first write is ten blocks, and
    // the last of them must come back whole.
    for (int k = 0; k < BURSTS - 1; ++k) {
        EXPECT_EQ(wave::waveOutWrite(out, &out_headers[k], HEADER_SIZE),
                  MMRESULT{MMSYSERR_NOERROR});
    }
    EXPECT_TRUE(hear(BURSTS - 2)) << "the first blocks written never sounded";
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // playback runs dry
    EXPECT_EQ(load_flags(out_headers[BURSTS - 2]), DWORD{WHDR_DONE | WHDR_PREPARED});
    EXPECT_EQ(wave::waveOutWrite(out, &out_headers[BURSTS - 1], HEADER_SIZE),
              MMRESULT{MMSYSERR_NOERROR});
    EXPECT_TRUE(hear(BURSTS - 1)) << "a block written after playback ran dry never sounded";

    wave::waveInStop(in);
    wave::waveOutPause(out);
    for (int b = 0; b < RING; ++b) {
        wave::waveInUnprepareHeader(in, &in_headers[b], HEADER_SIZE);
    }
    EXPECT_EQ(wave::waveInClose(in), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(wave::waveOutClose(out), MMRESULT{MMSYSERR_NOERROR});
}

// Capture begins at waveInStart: what the server had to give between the open and the start
// (here a burst played then, long over) reaches no block.
TEST_F(AlsaServer, CaptureHoldsNothingFromBeforeTheStart) {
    constexpr int RING = 20;
    constexpr int BURSTS = 10;
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    std::int16_t capture[RING][BLOCK_FRAMES] = {};
    WAVEHDR in_headers[RING] = {};
    ASSERT_NO_FATAL_FAILURE(open_both(in, out, capture, in_headers, RING));
    std::int16_t burst[BURSTS][BLOCK_FRAMES][2];
    WAVEHDR out_headers[BURSTS] = {};
    for (int k = 0; k < BURSTS; ++k) {
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            burst[k][i][0] = burst[k][i][1] = static_cast<std::int16_t>(1000 + i);
        }
        out_headers[k].lpData = reinterpret_cast<char*>(burst[k]);
        out_headers[k].dwBufferLength = sizeof burst[k];
        wave::waveOutPrepareHeader(out, &out_headers[k], HEADER_SIZE);
        wave::waveOutWrite(out, &out_headers[k], HEADER_SIZE);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (load_flags(out_headers[BURSTS - 1]) != (WHDR_DONE | WHDR_PREPARED) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(load_flags(out_headers[BURSTS - 1]), DWORD{WHDR_DONE | WHDR_PREPARED});
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the burst has sounded, silence now

    wave::waveInStart(in);
    while (load_flags(in_headers[RING - 1]) != (WHDR_DONE | WHDR_PREPARED) &&
           Clock::now() < deadline + std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wave::waveInStop(in);
    for (int b = 0; b < RING; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        ASSERT_EQ(load_flags(in_headers[b]), DWORD{WHDR_DONE | WHDR_PREPARED});
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            ASSERT_EQ(capture[b][i], 0) << "frame " << i;
        }
    }
    wave::waveOutPause(out);
    EXPECT_EQ(wave::waveInClose(in), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(wave::waveOutClose(out), MMRESULT{MMSYSERR_NOERROR});
}

// Capture started with a playback device open that never plays: the blocks still come (the
// device stops waiting for the probe that would have come with the first block).
TEST_F(AlsaServer, CaptureRunsWhenPlaybackNeverPlays) {
    constexpr int RING = 4;
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    std::int16_t capture[RING][BLOCK_FRAMES] = {};
    WAVEHDR in_headers[RING] = {};
    ASSERT_NO_FATAL_FAILURE(open_both(in, out, capture, in_headers, RING));
    wave::waveInStart(in);
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    while (load_flags(in_headers[0]) != (WHDR_DONE | WHDR_PREPARED) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(load_flags(in_headers[0]), DWORD{WHDR_DONE | WHDR_PREPARED});
    wave::waveInStop(in);
    wave::waveOutPause(out);
    EXPECT_EQ(wave::waveInClose(in), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(wave::waveOutClose(out), MMRESULT{MMSYSERR_NOERROR});
}

// Stop, pause and close return promptly whatever is still queued.
TEST_F(AlsaServer, StopPauseAndCloseWithBlocksQueued) {
    auto stream = std::make_unique<WaveStream>();
    stream->open();
    stream->prime();
    stream->start();
    // Until the first block is in (the device may begin capture a little after the start).
    const auto first = Clock::now() + std::chrono::seconds(5);
    while (load_flags(stream->capture_headers[0]) != (WHDR_DONE | WHDR_PREPARED) &&
           Clock::now() < first) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    stream->shutdown();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // Blocks filled before the stop are handed back in order: no gaps behind block 0.
    int filled = 0;
    while (filled < BLOCK_COUNT && stream->capture_headers[filled].dwBytesRecorded == 400) {
        ++filled;
    }
    for (int b = filled; b < BLOCK_COUNT; ++b) {
        EXPECT_EQ(stream->capture_headers[b].dwBytesRecorded, 0u) << "block " << b;
    }
    EXPECT_GT(filled, 0);
}

// The program's loop through any server: from capture frame 16000 on (the stream settled), the
// program's ring plays the probe on both channels, each sample computed from capture frame c
// (sounding at playback frame 8000 + c); the probe heard back at c + D gives D.
TEST(AlsaLoop, TheProbeFindsTheLoopAndAlignmentMakesItWhole) {
    if (std::getenv("ANC_SOUND_SERVER") == nullptr) {
        GTEST_SKIP() << "needs a private sound server (tests/platform/with-sound-server or "
                        "with-pipewire-server)";
    }
    const probe::ProbeSignal signal{10, 2, 1000};
    const std::vector<std::int16_t> probe = probe::probe_samples(signal);
    constexpr long FROM = 16000;
    constexpr long MAX_LAG = 12000;
    const long total = FROM + MAX_LAG + probe::probe_frames(signal) + 1200;
    const int blocks_needed = static_cast<int>((total + BLOCK_FRAMES - 1) / BLOCK_FRAMES);
    std::vector<std::int16_t> captured(static_cast<std::size_t>(blocks_needed) * BLOCK_FRAMES);
    StreamRun run;
    ASSERT_NO_FATAL_FAILURE(run_stream(
        blocks_needed, captured,
        [&probe](long c) {
            const long n = c - FROM;
            return n >= 0 && n < static_cast<long>(probe.size())
                       ? probe[static_cast<std::size_t>(n)]
                       : std::int16_t{0};
        },
        run));
    ASSERT_EQ(run.blocks, blocks_needed);
    const probe::PathMeasurement path = probe::measure_path(
        signal, captured.data() + FROM, static_cast<long>(captured.size()) - FROM, MAX_LAG, 16, 48);
    ASSERT_TRUE(path.heard) << "level " << path.level << ", " << path.snr_db << " dB";
    std::printf("loop delay: %.2f frames (largest tap %ld, gain %.4f, %.1f dB above the noise)\n",
                path.delay, path.lag, path.gain, path.snr_db);
    EXPECT_GT(path.delay, 8000 - 2000);
    EXPECT_LT(path.delay, 8000 + 4000);
    if (aligning()) {
        EXPECT_LE(off_the_grid(path.delay), 1.0) << "the loop is not kept whole: " << path.delay;
    }
}

// The loop as the program sees it, tone by tone: from capture frame 16000 on, the program plays
// the multisine of every tone on the right channel; heard back a ring later (the loop kept whole),
// each tone comes back at the keeper's loop gain and phase 0, whatever the server's latency and
// fraction of a sample. Without the equalizer the tones come back as the server has them, and
// nothing is checked. With ANC_LOOP_TONES set to a file name, the tones as they came back are
// written there (freq_hz,gain,phase_deg), for the picture of the loop before and after.
TEST(AlsaLoop, EveryToneComesBackAtOneGainAndPhaseZero) {
    if (std::getenv("ANC_SOUND_SERVER") == nullptr) {
        GTEST_SKIP() << "needs a private sound server";
    }
    const bool equalized = aligning() && switched_on("ANC_ALSA_EQ");
    const char* tones_file = std::getenv("ANC_LOOP_TONES");
    if (!equalized && tones_file == nullptr) {
        GTEST_SKIP() << "the equalizer is off";
    }
    const auto period = keeper::multisine_period(1036.0);
    constexpr long FROM = 16000;
    constexpr long SETTLE = 20 * keeper::PERIOD;
    constexpr long PERIODS = 40;
    const long total = FROM + BLOCK_COUNT * BLOCK_FRAMES + SETTLE + PERIODS * keeper::PERIOD;
    const int blocks_needed = static_cast<int>((total + BLOCK_FRAMES - 1) / BLOCK_FRAMES);
    std::vector<std::int16_t> captured(static_cast<std::size_t>(blocks_needed) * BLOCK_FRAMES);
    StreamRun run;
    ASSERT_NO_FATAL_FAILURE(run_stream(
        blocks_needed, captured,
        [&period](long c) {
            return c >= FROM ? period[static_cast<std::size_t>((c - FROM) % keeper::PERIOD)]
                             : std::int16_t{0};
        },
        run, true));
    ASSERT_EQ(run.blocks, blocks_needed);
    // Played from output frame FROM + 8000, heard a whole number of periods later.
    const keeper::LoopResponse loop = keeper::measure_loop(
        period, captured.data() + FROM + BLOCK_COUNT * BLOCK_FRAMES + SETTLE, PERIODS);
    ASSERT_EQ(loop.heard, keeper::Heard::YES) << loop.snr_db << " dB";
    if (tones_file != nullptr) {
        std::FILE* f = std::fopen(tones_file, "w");
        ASSERT_NE(f, nullptr) << tones_file;
        std::fprintf(f, "freq_hz,gain,phase_deg\n");
        for (int i = 0; i < TONE_COUNT; ++i) {
            std::fprintf(f, "%d,%.6f,%.3f\n", (i + 1) * 50, std::abs(loop.loop[i]),
                         std::arg(loop.loop[i]) * 180.0 / 3.141592653589793);
        }
        std::fclose(f);
    }
    if (!equalized) {
        return;
    }
    // Up to 3 kHz every server passes the tones; above, a resampling one (PipeWire's graph at
    // 48 kHz) may all but stop them: the equalizer then bounds its gain, and the tone comes
    // back weaker, still at phase 0.
    double worst_gain_db = 0.0;
    double worst_phase = 0.0;
    int weaker = 0;
    for (int i = 0; i < TONE_COUNT; ++i) {
        const double freq = (i + 1) * 50.0;
        const double gain_db = 20.0 * std::log10(std::abs(loop.loop[i]) / keeper::LOOP_GAIN);
        const double phase = std::arg(loop.loop[i]) * 180.0 / 3.141592653589793;
        if (freq <= 3000.0) {
            worst_gain_db = std::max(worst_gain_db, std::fabs(gain_db));
            EXPECT_LT(std::fabs(gain_db), 1.0) << freq << " Hz";
        } else {
            EXPECT_LT(gain_db, 1.0) << freq << " Hz";
            weaker += gain_db < -1.0;
        }
        // A resampling server's fraction of a frame wavers by a few hundredths in a run: tens
        // of degrees near 4 kHz.
        if (loop.tone_snr_db[i] >= 30.0) {
            worst_phase = std::max(worst_phase, std::fabs(phase));
            EXPECT_LT(std::fabs(phase), freq <= 3000.0 ? 10.0 : 30.0) << freq << " Hz";
        }
    }
    std::printf("every tone to 3 kHz within %.2f dB of loop gain %.2f, every tone heard within "
                "%.2f degrees of phase 0 (%.1f dB above the noise); %d tones above 3 kHz weaker\n",
                worst_gain_db, keeper::LOOP_GAIN, worst_phase, loop.snr_db, weaker);
}

} // namespace
} // namespace anc::wave
