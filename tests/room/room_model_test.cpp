// The room model: the microphone formula, the stream histories and the ambient sources.
#include "room/room_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "tests/support/path_tone.h"

namespace anc::room {
namespace {

using test::at_tone;

// Checks the microphone samples of the room model against values worked out in the tests
// themselves, mostly from plain sums over the playback stream. A room is driven in one order
// throughout: its setup is filled in, reset() makes it take effect, sound() plays frames, and
// listen() takes microphone samples once enough frames have sounded. Two helpers carry most of
// this: make_room builds a reset room from gains and delays, and listen_through runs a whole
// stream through a room in chosen steps. The later tests change how the sums are reached (lane
// width, FFT, skipped silence) and demand the same samples, then turn to limits, ambient sources
// and reset.
struct FormulaCase {
    double gain_left;
    std::int16_t left;
    double gain_right;
    std::int16_t right;
    std::int32_t ambient;
    std::int16_t expected;
};

// A sample is the sum of both paths rounded as floor(x + 0.5), plus the ambient, clamped to 16
// bits. Halves therefore go up on both sides of zero: 1.5 gives 2, while -1.5 gives floor(-1.0) =
// -1. Clamping must come last: 2.0 * 20000 - 10000 is 30000, whereas clamping 40000 to 32767
// before adding the ambient would give 22767.
TEST(MicSample, FollowsTheFormula) {
    const FormulaCase cases[] = {
        {0.0, 1000, 0.0, -1000, 0, 0},
        {1.0, 1234, 0.0, 0, 0, 1234},
        {0.3, 1000, 0.6, 1000, 0, 900},
        {0.5, 3, 0.0, 0, 0, 2},                // 1.5 rounds up
        {0.5, -3, 0.0, 0, 0, -1},              // -1.5 rounds up too: floor(-1.0)
        {0.5, -5, 0.0, 0, 0, -2},              // -2.5 -> -2
        {0.5, 1, 0.5, 2, 0, 2},                // 0.5 + 1.0 = 1.5 -> 2
        {0.5, 1, -0.5, 2, 0, 0},               // -0.5 -> 0
        {0.3, 1, 0.0, 0, 0, 0},                // 0.3 -> 0
        {0.7, 1, 0.0, 0, 0, 1},                // 0.7 -> 1
        {0.25, 2, 0.0, 0, 7, 8},               // 0.5 rounds to 1, then the ambient
        {0.5, -3, 0.0, 0, -4, -5},             // -1.5 -> -1, then the ambient
        {1.0, 32767, 1.0, 32767, 0, 32767},    // saturates high
        {1.0, -32768, 1.0, -32768, 0, -32768}, // saturates low
        {1.0, 32767, 0.0, 0, 1, 32767},        // the ambient can saturate
        {1.0, -32768, 0.0, 0, -1, -32768},
        {2.0, 20000, 0.0, 0, -10000, 30000}, // ambient added before saturation
        {-2.0, 20000, 0.0, 0, 10000, -30000},
        {10.0, -32768, 10.0, -32768, 0, -32768}, // the largest gains
        {0.0, 0, 0.0, 0, 40000, 32767},
        {0.0, 0, 0.0, 0, -40000, -32768},
    };
    for (const FormulaCase& c : cases) {
        // mic_sample takes the two products, not gains and samples, so the multiplication is done
        // here in double and halves such as 0.5 * 3 reach the rounding exactly.
        EXPECT_EQ(mic_sample(c.gain_left * c.left, c.gain_right * c.right, c.ambient), c.expected)
            << c.gain_left << " * " << c.left << " + " << c.gain_right << " * " << c.right << " + "
            << c.ambient;
    }
}

// reset() has to follow the setup: the tests read the lead and the FFT state that belong to these
// paths only after it. Without an ambient argument the room adds nothing to the speakers' sound.
std::unique_ptr<RoomModel> make_room(RoomPaths paths, Ambient ambient = {}) {
    auto room = std::make_unique<RoomModel>();
    set_paths(room->setup, paths);
    room->setup.ambient = std::move(ambient);
    room->reset();
    return room;
}

// A playback stream whose samples tell their own index: left t + 1, right -(2t + 1) (mod 2^16
// kept small enough here).
std::vector<std::int16_t> counting_stream(int frames) {
    // Frames are interleaved, left then right. The index wraps at 10000, so left runs from 1 to
    // 10000 and right from -1 down to -19999, both within 16 bits: frame 12345 holds 2346 and
    // -4691. As the longest delay is 8000, reading a frame that is off by less than 10000 gives
    // another value and shows up.
    std::vector<std::int16_t> stream(static_cast<std::size_t>(2 * frames));
    for (int t = 0; t < frames; ++t) {
        stream[static_cast<std::size_t>(2 * t)] = static_cast<std::int16_t>(t % 10000 + 1);
        stream[static_cast<std::size_t>(2 * t + 1)] =
            static_cast<std::int16_t>(-(2 * (t % 10000) + 1));
    }
    return stream;
}

// The microphone stream of a room over a playback stream, computed in blocks of `count` as a
// device does: the speakers sound blocks of 200 as long as the microphone needs more.
std::vector<std::int16_t> listen_through(RoomModel& room, const std::vector<std::int16_t>& stream,
                                         int mic_samples, int count = 200) {
    // The stream has to reach past mic_samples by the room's lead, rounded up to a whole block of
    // 200, because the loop below reads on without checking the stream's end. Failures are
    // reported with EXPECT, since ASSERT needs a function that returns void.
    std::vector<std::int16_t> mic(static_cast<std::size_t>(mic_samples));
    std::size_t next_frame = 0;
    for (int t = 0; t < mic_samples; t += count) {
        const int n = std::min(count, mic_samples - t);
        // Sounding goes first and stops as soon as n samples can be heard. With a lead of 7800 and
        // steps of 200, the first step needs 8000 frames, so 40 blocks; after that one block per
        // step is enough.
        while (!room.can_listen(n)) {
            EXPECT_TRUE(room.sound(&stream[2 * next_frame], 200));
            next_frame += 200;
        }
        EXPECT_TRUE(room.listen(&mic[static_cast<std::size_t>(t)], n));
    }
    return mic;
}

// A turned path has, at every tone from 50 to 3950 Hz, the gain times the path's own response
// and the phase lag added: a direct tap and a reverberant one alike.
TEST(RoomModel, ATurnedPathHasItsGainAndPhaseChangedAtEveryTone) {
    // The reverberant path is fixed noise under a decay that falls to about a third in 250 taps.
    // Its strong tap at index 32 lies at delay -25 + 32 = 7, the same delay as the single tap of
    // the direct path.
    std::mt19937 random(3);
    std::normal_distribution<double> tap(0.0, 0.02);
    PathResponse reverberant{-25, std::vector<double>(960)};
    for (std::size_t k = 0; k < reverberant.taps.size(); ++k) {
        reverberant.taps[k] = tap(random) * std::exp(-0.004 * static_cast<double>(k));
    }
    reverberant.taps[32] = 0.4;
    const PathResponse paths[] = {gain_delay_path(0.5, 7), reverberant};
    const double turns[][2] = {{1.0, 0.0}, {0.9, 10.0}, {1.2, -25.0}, {0.5, 60.0}};
    for (const PathResponse& path : paths) {
        for (const auto& [gain, deg] : turns) {
            const PathResponse turned = turned_path(path, gain, deg);
            // Turning convolves the path with a kernel reaching TURN_HALF taps to either side, so
            // the response starts that much earlier and grows by twice that amount. A caller near
            // the ends of the delay range must reckon with this.
            EXPECT_EQ(turned.start, path.start - TURN_HALF);
            EXPECT_EQ(turned.taps.size(), path.taps.size() + 2 * TURN_HALF);
            for (double f = 50.0; f <= 3950.0; f += 50.0) {
                // A positive angle is a lag, hence the minus sign: 10 degrees multiplies the
                // response by a unit phasor at -10 degrees, and -25 degrees moves the phase ahead.
                const std::complex<double> want =
                    gain * at_tone(path, f) * std::polar(1.0, -deg * std::numbers::pi / 180.0);
                // The tolerance is relative, 0.2 percent of the wanted response, so tones that the
                // reverberant path passes weakly are held as tightly as strong ones.
                EXPECT_LT(std::abs(at_tone(turned, f) - want), 2e-3 * std::abs(want))
                    << f << " Hz, gain " << gain << ", " << deg << " degrees";
            }
        }
    }
    // At the ends of the room's delays the kernel's far taps are left out.
    const PathResponse edge = turned_path({MIN_DELAY, {0.0, 0.5, 0.0}}, 1.0, 30.0);
    // An unclipped result would have 3 + 2 * TURN_HALF taps. Here the half before MIN_DELAY falls
    // away, and in the second case the three taps end exactly at MAX_DELAY and the half after it
    // falls away, so 3 + TURN_HALF remain each time.
    EXPECT_EQ(edge.start, MIN_DELAY);
    EXPECT_EQ(edge.taps.size(), 3u + TURN_HALF);
    EXPECT_EQ(turned_path({MAX_DELAY - 2, {0.0, 0.5, 0.0}}, 1.0, 30.0).taps.size(), 3u + TURN_HALF);
}

TEST(RoomModel, DelaysReadTheStreamWithSilenceBeforeTheStart) {
    // The values are left gain, left delay, right gain, right delay. The rooms take in both ends
    // of the delay range, -7800 and 8000, and the delays 199 and 201 on either side of the block
    // length of 200.
    const RoomPaths rooms[] = {{1.0, 0, 0.0, 0},  {1.0, 3, 0.0, 0},      {0.0, 0, 1.0, 5},
                               {0.5, 2, 0.25, 7}, {1.0, 8000, 1.0, 0},   {1.0, 199, 1.0, 201},
                               {0.3, 0, 0.6, 0},  {1.0, -7800, 0.5, -3}, {0.5, -200, 0.25, 7},
                               {0.0, 5, 1.0, -1}};
    const int frames = 40000; // past HISTORY, so the history wraps
    // The extra 8000 frames cover the largest lead here, 7800: the last microphone samples hear
    // frames that far beyond their own index.
    const std::vector<std::int16_t> stream = counting_stream(frames + 8000);
    for (const RoomPaths& p : rooms) {
        auto room = make_room(p);
        // A delay below zero is heard ahead of the microphone's index: the speakers must have
        // sounded that far past it.
        const int lead = std::max({0, -p.delay_left, -p.delay_right});
        EXPECT_EQ(room->lead, lead);
        const std::vector<std::int16_t> mic = listen_through(*room, stream, frames);
        // The room must not ask for more than it needs: playback may run past the last heard frame
        // by less than one block, which comes from sounding whole blocks only.
        EXPECT_LE(room->sounded, frames + lead + 200);
        for (int t = 0; t < frames; ++t) {
            // Microphone sample t hears frame t - delay. With a delay of 3, sample 2 would need
            // frame -1 and gets silence; with -7800, sample 0 hears frame 7800.
            const int l = t - p.delay_left, r = t - p.delay_right;
            const std::int16_t left = l < 0 ? 0 : stream[static_cast<std::size_t>(2 * l)];
            const std::int16_t right = r < 0 ? 0 : stream[static_cast<std::size_t>(2 * r + 1)];
            ASSERT_EQ(mic[static_cast<std::size_t>(t)],
                      mic_sample(p.gain_left * left, p.gain_right * right, 0))
                << "t " << t << " delays " << p.delay_left << ", " << p.delay_right;
        }
    }
}

TEST(RoomModel, ListensOnlyAsFarAsTheSpeakersHaveSounded) {
    auto room = make_room({1.0, 0, 1.0, 0});
    std::int16_t mic[200];
    EXPECT_FALSE(room->listen(mic, 1));
    ASSERT_TRUE(room->sound(nullptr, 100));
    // A request that cannot be met in full is refused as a whole and uses nothing up: after 101
    // samples are refused, the 100 that were sounded can still be heard, and heard then stands at
    // exactly 100.
    EXPECT_FALSE(room->listen(mic, 101));
    EXPECT_TRUE(room->listen(mic, 100));
    EXPECT_EQ(room->heard, 100);
    EXPECT_FALSE(room->listen(mic, 1));

    // With a delay of -300 the first sample needs 301 frames sounded.
    auto ahead = make_room({1.0, 5, 1.0, -300});
    // The earliest path alone sets the lead, so the left delay of 5 does not matter: sample 0
    // hears right frame 300, which exists only once 301 frames have sounded. The refused listen
    // leaves heard at 0.
    ASSERT_TRUE(ahead->sound(nullptr, 300));
    EXPECT_FALSE(ahead->can_listen(1));
    EXPECT_FALSE(ahead->listen(mic, 1));
    EXPECT_EQ(ahead->heard, 0);
    ASSERT_TRUE(ahead->sound(nullptr, 1));
    EXPECT_TRUE(ahead->listen(mic, 1));
}

// A response of its own: taps that differ at every index, some below zero.
PathResponse test_response(int start, int taps, double scale) {
    PathResponse path;
    path.start = start;
    for (int k = 0; k < taps; ++k) {
        // The sine gives neighbouring taps different values and the divisor shrinks them slowly,
        // so a tap that is skipped, swapped or shifted by one changes the sums.
        path.taps.push_back(scale * std::sin(0.37 * k + 0.1) / (1.0 + 0.05 * k));
    }
    return path;
}

// Floating-point addition depends on its order, so the expected sums add tap 0 first and go
// upwards, as the room is required to do. The left response reaches below zero and the right one
// does not, which gives the two channels different windows into the stream.
TEST(RoomModel, ImpulseResponsesSumTheirTapsInAscendingOrder) {
    RoomSetup setup;
    setup.left = test_response(-150, 300, 0.05); // reaches from -150 to 149
    setup.right = test_response(5, 37, 0.1);
    ASSERT_EQ(check_path(setup.left, "left"), "");
    ASSERT_EQ(check_path(setup.right, "right"), "");
    const int frames = 40000;
    const std::vector<std::int16_t> stream = counting_stream(frames + 8000);
    for (const int count : {200, 137, 1}) { // chunks that do and do not meet the blocks
        auto room = std::make_unique<RoomModel>();
        room->setup = setup;
        room->reset();
        EXPECT_EQ(room->lead, 150);
        // Steps of a single sample are run over 3000 samples only; the two larger steps go through
        // all 40000.
        const int samples = count == 1 ? 3000 : frames;
        const std::vector<std::int16_t> mic = listen_through(*room, stream, samples, count);
        auto sum = [&](const PathResponse& path, int channel, int t) {
            double total = 0.0;
            for (std::size_t k = 0; k < path.taps.size(); ++k) {
                // Tap k hears the frame its own delay ago. For the left path at t = 0, tap 0
                // (delay -150) hears frame 150, tap 150 hears frame 0, and tap 151 would hear
                // frame -1, which counts as silence.
                const int heard = t - path.start - static_cast<int>(k);
                const double x =
                    heard < 0 ? 0.0 : stream[static_cast<std::size_t>(2 * heard + channel)];
                total = k == 0 ? path.taps[0] * x : total + path.taps[k] * x;
            }
            return total;
        };
        for (int t = 0; t < samples; ++t) {
            ASSERT_EQ(mic[static_cast<std::size_t>(t)],
                      mic_sample(sum(setup.left, 0, t), sum(setup.right, 1, t), 0))
                << "t " << t << ", chunks of " << count;
        }
    }
}

// Beyond being close, the vector code must return the same bits as a scalar loop, so that a room
// sounds the same on CPUs with and without AVX2.
TEST(RoomModel, ResponseSumsAreThePlainSumsInBothLaneWidths) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    for (const int taps : {1, 2, 8, 9, 17, 256, 300}) {
        PathResponse path{0, std::vector<double>(static_cast<std::size_t>(taps))};
        for (double& tap : path.taps) {
            tap = real(gen) * 0.05;
        }
        // An AVX2 register holds four doubles. 200 samples divide evenly into fours, 137 leave one
        // over, 7 leave three, and 1 does not fill a register at all.
        for (const int count : {200, 137, 7, 1}) {
            // The speaker samples run oldest first, with taps - 1 frames of history before the
            // frame that tap 0 of the first sum hears. With 8 taps, sum 0 multiplies tap 0 by
            // speaker[7] and tap 7 by speaker[0], so count sums need count + taps - 1 samples.
            std::vector<double> speaker(static_cast<std::size_t>(count + taps - 1));
            for (double& s : speaker) {
                s = std::round(real(gen) * 32767.0);
            }
            std::vector<double> want(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                double total = 0.0;
                for (int k = 0; k < taps; ++k) {
                    const double product = path.taps[static_cast<std::size_t>(k)] *
                                           speaker[static_cast<std::size_t>(i + taps - 1 - k)];
                    // The total begins as the first product rather than as 0.0 plus it. A negative
                    // tap times 0 is -0.0, and adding that to 0.0 would lose the sign, which the
                    // bytewise comparison below would notice.
                    total = k == 0 ? product : total + product;
                }
                want[static_cast<std::size_t>(i)] = total;
            }
            // The wide path is asked for only where the CPU has AVX2, as its instructions cannot
            // run elsewhere. On other machines the narrow path simply runs twice.
            for (const bool wide : {false, cpu_has_avx2()}) {
                std::vector<double> got(static_cast<std::size_t>(count));
                response_sums(path, speaker.data(), count, got.data(), wide);
                // Comparing bytes is stricter than comparing values: a changed order of addition,
                // a fused multiply-add that skips a rounding, or a zero of the other sign can each
                // make it fail.
                EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
                    << taps << " taps, " << count << " samples, wide " << wide;
            }
        }
    }
}

// Long responses summed by FFT hear what the direct sums hear: the same microphone samples
// (the streams' sums never fall within rounding of a half step here), whatever the response's
// length and delays (below zero too, at the ends of the range), however the stream is stepped.
// Before the rounding the sums agree to within 1e-9 of a step.
TEST(RoomModel, LongResponsesByFftHearWhatTheDirectSumsHear) {
    if (!PartitionedSums::available()) {
        GTEST_SKIP() << "this build has no FFT";
    }
    struct Case {
        int taps;
        int left_start;
        int right_start;
    };
    // The lengths go from the shortest that uses the FFT to the longest allowed. In the third case
    // the right response ends exactly at MAX_DELAY, as 1500 taps from MAX_DELAY - 1499 do.
    // MAX_TAPS fills the whole range from -7800 to 8000, 15801 delays, so it can start only at
    // MIN_DELAY.
    const Case cases[] = {
        {FFT_TAPS, 0, 3},
        {1024, 12, -300},
        {1500, -7800, MAX_DELAY - 1499},
        {4096, 40, 0},
        {MAX_TAPS, MIN_DELAY, MIN_DELAY},
    };
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    const int frames = 40000;
    std::vector<std::int16_t> stream(2 * frames);
    for (std::int16_t& s : stream) {
        s = static_cast<std::int16_t>(std::lround(real(gen) * 10000.0));
    }
    for (const Case& c : cases) {
        RoomSetup setup;
        for (PathResponse* path : {&setup.left, &setup.right}) {
            path->taps.resize(static_cast<std::size_t>(c.taps));
            // A decaying response, its taps weighing 3 in all.
            double weight = 0.0;
            for (std::size_t k = 0; k < path->taps.size(); ++k) {
                path->taps[k] = real(gen) / (1.0 + 0.01 * static_cast<double>(k));
                weight += std::fabs(path->taps[k]);
            }
            for (double& tap : path->taps) {
                // With magnitudes adding up to 3, no tone can be amplified more than threefold,
                // which stays under the limit of 10 that check_path sets, and samples of up to
                // 10000 keep one channel's sum within 30000.
                tap *= 3.0 / weight;
            }
        }
        setup.left.start = c.left_start;
        setup.right.start = c.right_start;
        ASSERT_EQ(check_path(setup.left, "left"), "");
        ASSERT_EQ(check_path(setup.right, "right"), "");
        auto direct = std::make_unique<RoomModel>();
        direct->setup = setup;
        // Raising the FFT threshold above the longest allowed response forces direct sums. It must
        // be set before reset(), which is where the method is chosen.
        direct->fft_taps = MAX_TAPS + 1;
        direct->reset();
        // This leaves 24000 samples. Even with a lead of 7800 they need 31800 of the 40000 frames,
        // so listen_through does not run off the stream.
        const int mic_samples = frames - 8000 - MAX_DELAY;
        const std::vector<std::int16_t> want = listen_through(*direct, stream, mic_samples);
        for (const int count : {200, 1, 37}) {
            auto fft = std::make_unique<RoomModel>();
            fft->setup = setup;
            fft->reset();
            ASSERT_TRUE(fft->left_fft.prepared() && fft->right_fft.prepared());
            EXPECT_EQ(listen_through(*fft, stream, mic_samples, count), want)
                << c.taps << " taps, in steps of " << count;
        }
        // The sums before the rounding: the last chunk's of both.
        auto fft = std::make_unique<RoomModel>();
        // A fresh room is run in the default steps of 200, the same as the direct one, so that the
        // sum buffers of both end on the same chunk. The direct room has not listened since, so
        // its buffers still hold that chunk.
        fft->setup = setup;
        fft->reset();
        listen_through(*fft, stream, mic_samples);
        for (int i = 0; i < RoomModel::CHUNK; ++i) {
            EXPECT_NEAR(fft->left_sum[i], direct->left_sum[i], 1e-9) << c.taps << " taps, " << i;
            EXPECT_NEAR(fft->right_sum[i], direct->right_sum[i], 1e-9) << c.taps << " taps, " << i;
        }
    }
}

// A channel that opens in silence (the primed blocks, an anti-noise not yet adapted) is heard
// from its first sound on as the plain sums hear it, the sums of the silence left out: each
// channel's silence is followed frame by frame, whether sounded as frames or as nullptr.
TEST(RoomModel, AChannelOpeningInSilenceIsHeardFromItsFirstSound) {
    struct Case {
        int taps;
        int start;      // both paths'
        int primed;     // frames sounded as nullptr first
        int left_from;  // the channels' first frames that are not 0
        int right_from; // (a loud one, which the first sample hearing it hears)
    };
    // Some first sounds are heard first by the last sample of a step of 200 or of 37.
    const Case cases[] = {
        {1, 0, 0, 0, 0},
        {1, 0, 0, 199, 399},
        {1, 7, 400, 400, 401},
        {1, -3, 0, 199, 200},
        {300, 1, 8000, 8138, 15998},
        {300, -250, 600, 637, 600},
        {FFT_TAPS, 1, 8000, 8001, 8198},
        {1024, 5, 0, 3000, 16000},
        {1024, -40, 200, 200, 9999},
        {4096, 0, 8000, 8000, 12345},
    };
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> sample(-3000, 3000);
    const int frames = 24000, mic_samples = 20000;
    for (const Case& c : cases) {
        RoomSetup setup;
        std::vector<double> taps(static_cast<std::size_t>(c.taps));
        for (std::size_t k = 0; k < taps.size(); ++k) {
            // Tap 0 is 0.5 and hears a new frame first, so a first sound of 20000 adds 10000 to
            // its first sample, far too much to vanish in rounding.
            taps[k] = 0.5 / (1.0 + static_cast<double>(k)) * (k % 3 == 1 ? -1.0 : 1.0);
        }
        setup.left = {c.start, taps};
        setup.right = {c.start, taps};
        std::vector<std::int16_t> stream(2 * frames, 0);
        for (int t = 0; t < frames; ++t) {
            for (const auto& [channel, from] : {std::pair{0, c.left_from}, {1, c.right_from}}) {
                std::int16_t& s = stream[static_cast<std::size_t>(2 * t + channel)];
                // After the loud first sound the random samples may be 0 again. Silence means only
                // the unbroken run of zeros at the start, and such later zeros must not prolong
                // it.
                s = t < from ? 0 : t == from ? 20000 : static_cast<std::int16_t>(sample(gen));
            }
        }
        // The plain sums of each sample, from the whole stream.
        std::vector<std::int16_t> want(mic_samples);
        std::vector<double> speaker(static_cast<std::size_t>(c.taps));
        for (int t = 0; t < mic_samples; ++t) {
            double sums[2];
            for (int channel = 0; channel < 2; ++channel) {
                for (int j = 0; j < c.taps; ++j) {
                    // The window is laid out oldest first, as response_sums wants it, and its last
                    // entry is frame t - start. With a start of 1 and 300 taps, sample 8139 has
                    // frame 8138 last, at j = 299.
                    const int frame = t - c.start - (c.taps - 1) + j;
                    speaker[static_cast<std::size_t>(j)] =
                        frame < 0 ? 0 : stream[static_cast<std::size_t>(2 * frame + channel)];
                }
                response_sums(channel == 0 ? setup.left : setup.right, speaker.data(), 1,
                              &sums[channel]);
            }
            want[static_cast<std::size_t>(t)] = mic_sample(sums[0], sums[1], 0);
        }
        for (const int count : {200, 37}) {
            auto room = std::make_unique<RoomModel>();
            room->setup = setup;
            room->reset();
            // None of the cases has a sound before its primed count, so the nullptr frames stand
            // for zeros that are also in the stream. Reading then goes on at frame primed, which
            // keeps stream index and room index equal. A count of 0 must be accepted too.
            ASSERT_TRUE(room->sound(nullptr, c.primed));
            std::vector<std::int16_t> mic(mic_samples);
            std::size_t next = static_cast<std::size_t>(c.primed);
            for (int t = 0; t < mic_samples; t += count) {
                const int n = std::min(count, mic_samples - t);
                while (!room->can_listen(n)) {
                    ASSERT_TRUE(room->sound(&stream[2 * next], 200));
                    next += 200;
                }
                ASSERT_TRUE(room->listen(&mic[static_cast<std::size_t>(t)], n));
            }
            // The count of silent frames equals the index of the first nonzero frame and stays
            // there. Each channel has its own: one may sound from frame 3000 while the other is
            // silent up to 16000.
            EXPECT_EQ(room->left_silent, c.left_from) << c.taps << " taps, from " << c.left_from;
            EXPECT_EQ(room->right_silent, c.right_from) << c.taps << " taps, from " << c.right_from;
            for (int t = 0; t < mic_samples; ++t) {
                ASSERT_EQ(mic[static_cast<std::size_t>(t)], want[static_cast<std::size_t>(t)])
                    << c.taps << " taps from " << c.start << ", silent to " << c.left_from
                    << " and " << c.right_from << ", in steps of " << count << ": sample " << t;
            }
        }
    }
}

// Shorter responses, and every response of a room reset with others, are summed directly.
TEST(RoomModel, ShortResponsesStayDirect) {
    auto room = std::make_unique<RoomModel>();
    // One tap below the threshold against exactly at it: the two channels of one room choose their
    // method separately, by their own length.
    room->setup.left.taps.assign(FFT_TAPS - 1, 0.001);
    room->setup.right.taps.assign(FFT_TAPS, 0.001);
    room->reset();
    EXPECT_FALSE(room->left_fft.prepared());
    EXPECT_EQ(room->right_fft.prepared(), PartitionedSums::available());
    // Resetting with single-tap paths must also drop the FFT state prepared for the earlier right
    // response, or the room would go on using sums that belong to the old taps.
    set_paths(room->setup, DEFAULT_PATHS);
    room->reset();
    EXPECT_FALSE(room->left_fft.prepared() || room->right_fft.prepared());
}

TEST(PathResponse, MainDelayIsTheStrongestTapAndMovesTheWholeResponse) {
    // Strength is magnitude, so -0.5 at index 1 ties with 0.5 at index 2 and the earlier one wins:
    // -4 + 1 = -3. Moving it to delay 10 shifts the start by the same 13 samples, from -4 to 9,
    // and the taps keep their spacing.
    PathResponse path{-4, {0.1, -0.5, 0.5, 0.2}};
    EXPECT_EQ(path.main_delay(), -3); // the first of the two strongest
    path.move_to(10);
    EXPECT_EQ(path.start, 9);
    EXPECT_EQ(path.main_delay(), 10);
    const PathResponse one = gain_delay_path(0.3, 7);
    EXPECT_EQ(one.start, 7);
    EXPECT_EQ(one.taps, std::vector<double>{0.3});
    EXPECT_EQ(one.main_delay(), 7);
}

TEST(PathResponse, CheckRefusesWhatTheRoomCannotRun) {
    struct Case {
        PathResponse path;
        std::string error; // empty: accepted
    };
    const double nan = std::nan("");
    // Gain is judged by tone, not by the sum of magnitudes. Taps of 5.0 and 5.5 weigh 10.5 but
    // give 10.498 at 50 Hz, where they are slightly out of phase at 8000 samples a second. Two
    // hundred taps of 0.1 weigh 20, yet they span more than one 160-sample period of 50 Hz, partly
    // cancel and reach only about 3.6. A response of nothing but zeros is accepted.
    const Case cases[] = {
        {{0, {}}, "p: the impulse response has no taps"},
        {{-7800, {1.0}}, ""},
        {{8000, {1.0}}, ""},
        {{-7801, {1.0}},
         "p: the impulse response reaches from delay -7801 to -7801, beyond "
         "-7800 to 8000"},
        {{7999, {0.5, 0.5, 0.5}},
         "p: the impulse response reaches from delay 7999 to 8001, "
         "beyond -7800 to 8000"},
        {{0, {5.0, -5.0}}, ""},
        {{0, {5.0, 5.5}},
         "p: the impulse response's gain at 50 Hz is 10.498, more than 10: a tone a tenth of "
         "full scale would pass the microphone's 16-bit range"},
        {{0, {-10.5}},
         "p: the impulse response's gain at 50 Hz is 10.5, more than 10: a tone a tenth of "
         "full scale would pass the microphone's 16-bit range"},
        // Weighing more than 10 together but never amplifying a tone that much: a reverberant
        // room's long tail.
        {{0, std::vector<double>(200, 0.1)}, ""},
        {{0, {6.0e5, 6.0e5}},
         "p: the impulse response's taps weigh 1200000 in magnitude together, more than "
         "1000000"},
        // Readable however large, and told apart from the limit however close.
        {{0, {1e308}},
         "p: the impulse response's taps weigh 1e+308 in magnitude together, more than "
         "1000000"},
        {{0, {5e5, 500000.5}},
         "p: the impulse response's taps weigh 1000000.5 in magnitude together, more than "
         "1000000"},
        {{0, {0.5, nan}}, "p: the impulse response holds a sample that is not a finite number"},
        {{-7800, std::vector<double>(MAX_TAPS, 0.0)}, ""},
        {{-7800, std::vector<double>(MAX_TAPS + 1, 0.0)},
         "p: the impulse response has 15802 taps, more than 15801"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_path(c.path, "p"), c.error) << c.path.start << " " << c.path.taps.size();
    }
}

TEST(RoomModel, PlaybackRunsAtMostMaxLeadAheadAndKeepsWhatTheLongestDelayNeeds) {
    auto room = make_room({1.0, MAX_DELAY, 0.0, 0});
    const std::int16_t frame[2] = {1111, 0};
    ASSERT_TRUE(room->sound(frame, 1));
    ASSERT_TRUE(room->sound(nullptr, MAX_LEAD - 1));
    // One frame plus MAX_LEAD - 1 silent ones fill the lead exactly, so a single further frame is
    // refused until the microphone has caught up.
    EXPECT_FALSE(room->sound(nullptr, 1));
    std::int16_t mic[MAX_DELAY + 1];
    ASSERT_TRUE(room->listen(mic, MAX_DELAY + 1));
    EXPECT_EQ(mic[0], 0);
    EXPECT_EQ(mic[MAX_DELAY - 1], 0);
    EXPECT_EQ(mic[MAX_DELAY], 1111); // frame 0, heard MAX_DELAY samples later
    // The limit applies to sounded minus heard: hearing MAX_DELAY + 1 samples makes room for just
    // as many new frames and not one more.
    EXPECT_TRUE(room->sound(nullptr, MAX_DELAY + 1));
    EXPECT_FALSE(room->sound(nullptr, 1));
}

TEST(RoomModel, FileAmbientLoopsAndAddsAfterRounding) {
    Ambient ambient;
    ambient.kind = AmbientKind::file;
    ambient.loop = {5, -7, 32767};
    auto room = make_room({0.5, 0, 0.0, 0}, ambient);
    const std::int16_t frames[14] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
    ASSERT_TRUE(room->sound(frames, 7));
    std::int16_t mic[7];
    ASSERT_TRUE(room->listen(mic, 7));
    // The speaker's part is 0.5 * 1, rounded to 1, and the loop index is t modulo 3. This gives 1
    // + 5 = 6, 1 - 7 = -6 and 1 + 32767, which saturates; sample 6 is back at the first loop
    // entry.
    const std::int16_t expected[7] = {6, -6, 32767, 6, -6, 32767, 6};
    for (int t = 0; t < 7; ++t) {
        EXPECT_EQ(mic[t], expected[t]) << t;
    }
}

std::vector<std::int16_t> noise_run(double rms, std::uint64_t seed, int samples) {
    Ambient ambient;
    ambient.kind = AmbientKind::noise;
    ambient.noise_rms = rms;
    ambient.noise_seed = seed;
    // Both gains are 0, so the microphone hears the noise alone. Silent frames are still sounded
    // before each listen, because listening is bound to playback whatever the gains are.
    auto room = make_room({0.0, 0, 0.0, 0}, ambient);
    std::vector<std::int16_t> mic(static_cast<std::size_t>(samples));
    for (int t = 0; t < samples; t += 200) {
        const int count = std::min(200, samples - t);
        EXPECT_TRUE(room->sound(nullptr, count));
        EXPECT_TRUE(room->listen(&mic[static_cast<std::size_t>(t)], count));
    }
    return mic;
}

TEST(RoomModel, NoiseHasItsRmsInWholeStepsAndRepeatsForASeed) {
    // For white noise the mean of 80000 samples strays by about 1/283 of the RMS, or 0.35 percent,
    // and the lag-1 correlation by as much. The 2 percent bounds thus leave more than five
    // standard deviations.
    const int samples = 80000;
    for (double rms : {10.0, 300.0, 3000.0}) {
        const std::vector<std::int16_t> mic = noise_run(rms, 7, samples);
        double sum = 0.0, squares = 0.0;
        for (std::int16_t s : mic) {
            sum += s;
            squares += double(s) * s;
        }
        EXPECT_NEAR(std::sqrt(squares / samples), rms, 0.02 * rms) << rms;
        EXPECT_NEAR(sum / samples, 0.0, 0.02 * rms) << rms;
        // White: neighbouring samples are uncorrelated.
        double lag1 = 0.0;
        for (int t = 1; t < samples; ++t) {
            lag1 += double(mic[static_cast<std::size_t>(t)]) * mic[static_cast<std::size_t>(t - 1)];
        }
        // Dividing by the sum of squares makes this a correlation between -1 and 1, so one bound
        // serves all three levels.
        EXPECT_LT(std::abs(lag1 / squares), 0.02) << rms;
    }
    EXPECT_EQ(noise_run(300.0, 7, 1000), noise_run(300.0, 7, 1000));
    EXPECT_NE(noise_run(300.0, 7, 1000), noise_run(300.0, 8, 1000));
    // An RMS of 0 must give exact zeros, with no stray step left over from rounding.
    const std::vector<std::int16_t> silent = noise_run(0.0, 7, 1000);
    EXPECT_EQ(silent, std::vector<std::int16_t>(1000, 0));
}

TEST(RoomModel, ResetStartsTheStreamsAgain) {
    Ambient ambient;
    ambient.kind = AmbientKind::noise;
    ambient.noise_rms = 100.0;
    auto room = make_room({1.0, 2, 1.0, 0}, ambient);
    const std::vector<std::int16_t> stream = counting_stream(400);
    std::int16_t first[400], second[400];
    ASSERT_TRUE(room->sound(stream.data(), 400));
    ASSERT_TRUE(room->listen(first, 400));
    // Equal output needs both the noise and the histories to start afresh. With a left delay of 2,
    // samples 0 and 1 must hear silence again and not frames left from the first run, and the
    // noise must begin again from its seed.
    room->reset();
    EXPECT_EQ(room->sounded, 0);
    EXPECT_EQ(room->heard, 0);
    ASSERT_TRUE(room->sound(stream.data(), 400));
    ASSERT_TRUE(room->listen(second, 400));
    EXPECT_TRUE(std::equal(first, first + 400, second));
}

} // namespace
} // namespace anc::room
