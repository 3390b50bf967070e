// The room model: the microphone formula, the stream histories, the ambient sources and the
// option texts that describe a room.
#include "room/room_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tests/room/wav_fixture.h"

namespace anc::room {
namespace {

struct FormulaCase {
    double gain_left;
    std::int16_t left;
    double gain_right;
    std::int16_t right;
    std::int32_t ambient;
    std::int16_t expected;
};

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
    for (const FormulaCase& c : cases)
        EXPECT_EQ(mic_sample(c.gain_left, c.left, c.gain_right, c.right, c.ambient), c.expected)
            << c.gain_left << " * " << c.left << " + " << c.gain_right << " * " << c.right << " + "
            << c.ambient;
}

std::unique_ptr<RoomModel> make_room(RoomPaths paths, Ambient ambient = {}) {
    auto room = std::make_unique<RoomModel>();
    room->setup.paths = paths;
    room->setup.ambient = std::move(ambient);
    room->reset();
    return room;
}

// A playback stream whose samples tell their own index: left t + 1, right -(2t + 1) (mod 2^16
// kept small enough here).
std::vector<std::int16_t> counting_stream(int frames) {
    std::vector<std::int16_t> stream(static_cast<std::size_t>(2 * frames));
    for (int t = 0; t < frames; ++t) {
        stream[static_cast<std::size_t>(2 * t)] = static_cast<std::int16_t>(t % 10000 + 1);
        stream[static_cast<std::size_t>(2 * t + 1)] =
            static_cast<std::int16_t>(-(2 * (t % 10000) + 1));
    }
    return stream;
}

TEST(RoomModel, DelaysReadTheStreamWithSilenceBeforeTheStart) {
    const RoomPaths rooms[] = {{1.0, 0, 0.0, 0},  {1.0, 3, 0.0, 0},    {0.0, 0, 1.0, 5},
                               {0.5, 2, 0.25, 7}, {1.0, 8000, 1.0, 0}, {1.0, 199, 1.0, 201},
                               {0.3, 0, 0.6, 0}};
    const int frames = 40000; // past HISTORY, so the history wraps
    const std::vector<std::int16_t> stream = counting_stream(frames);
    for (const RoomPaths& p : rooms) {
        auto room = make_room(p);
        std::vector<std::int16_t> mic(frames);
        // Sound one block ahead of the microphone, in blocks of 200 as a device does.
        for (int b = 0; b < frames / 200; ++b) {
            ASSERT_TRUE(room->sound(&stream[static_cast<std::size_t>(400 * b)], 200));
            ASSERT_TRUE(room->listen(&mic[static_cast<std::size_t>(200 * b)], 200));
        }
        for (int t = 0; t < frames; ++t) {
            const int l = t - p.delay_left, r = t - p.delay_right;
            const std::int16_t left = l < 0 ? 0 : stream[static_cast<std::size_t>(2 * l)];
            const std::int16_t right = r < 0 ? 0 : stream[static_cast<std::size_t>(2 * r + 1)];
            ASSERT_EQ(mic[static_cast<std::size_t>(t)],
                      mic_sample(p.gain_left, left, p.gain_right, right, 0))
                << "t " << t << " delays " << p.delay_left << ", " << p.delay_right;
        }
    }
}

TEST(RoomModel, ListensOnlyAsFarAsTheSpeakersHaveSounded) {
    auto room = make_room({1.0, 0, 1.0, 0});
    std::int16_t mic[200];
    EXPECT_FALSE(room->listen(mic, 1));
    ASSERT_TRUE(room->sound(nullptr, 100));
    EXPECT_FALSE(room->listen(mic, 101));
    EXPECT_TRUE(room->listen(mic, 100));
    EXPECT_EQ(room->heard, 100);
    EXPECT_FALSE(room->listen(mic, 1));
}

TEST(RoomModel, PlaybackRunsAtMostMaxLeadAheadAndKeepsWhatTheLongestDelayNeeds) {
    auto room = make_room({1.0, MAX_DELAY, 0.0, 0});
    const std::int16_t frame[2] = {1111, 0};
    ASSERT_TRUE(room->sound(frame, 1));
    ASSERT_TRUE(room->sound(nullptr, MAX_LEAD - 1));
    EXPECT_FALSE(room->sound(nullptr, 1));
    std::int16_t mic[MAX_DELAY + 1];
    ASSERT_TRUE(room->listen(mic, MAX_DELAY + 1));
    EXPECT_EQ(mic[0], 0);
    EXPECT_EQ(mic[MAX_DELAY - 1], 0);
    EXPECT_EQ(mic[MAX_DELAY], 1111); // frame 0, heard MAX_DELAY samples later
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
    const std::int16_t expected[7] = {6, -6, 32767, 6, -6, 32767, 6};
    for (int t = 0; t < 7; ++t)
        EXPECT_EQ(mic[t], expected[t]) << t;
}

std::vector<std::int16_t> noise_run(double rms, std::uint64_t seed, int samples) {
    Ambient ambient;
    ambient.kind = AmbientKind::noise;
    ambient.noise_rms = rms;
    ambient.noise_seed = seed;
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
        for (int t = 1; t < samples; ++t)
            lag1 += double(mic[static_cast<std::size_t>(t)]) * mic[static_cast<std::size_t>(t - 1)];
        EXPECT_LT(std::abs(lag1 / squares), 0.02) << rms;
    }
    EXPECT_EQ(noise_run(300.0, 7, 1000), noise_run(300.0, 7, 1000));
    EXPECT_NE(noise_run(300.0, 7, 1000), noise_run(300.0, 8, 1000));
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
    room->reset();
    EXPECT_EQ(room->sounded, 0);
    EXPECT_EQ(room->heard, 0);
    ASSERT_TRUE(room->sound(stream.data(), 400));
    ASSERT_TRUE(room->listen(second, 400));
    EXPECT_TRUE(std::equal(first, first + 400, second));
}

TEST(ParsePaths, AcceptsFourValuesInRange) {
    struct Case {
        const char* text;
        RoomPaths expected;
    };
    const Case cases[] = {{"0.3,0,0.6,0", {0.3, 0, 0.6, 0}},
                          {"-1,8000,10,12", {-1.0, 8000, 10.0, 12}},
                          {"-10,1,1e-1,0", {-10.0, 1, 0.1, 0}}};
    for (const Case& c : cases) {
        RoomPaths p{};
        EXPECT_EQ(parse_paths(c.text, p), "") << c.text;
        EXPECT_EQ(p.gain_left, c.expected.gain_left) << c.text;
        EXPECT_EQ(p.delay_left, c.expected.delay_left) << c.text;
        EXPECT_EQ(p.gain_right, c.expected.gain_right) << c.text;
        EXPECT_EQ(p.delay_right, c.expected.delay_right) << c.text;
    }
}

TEST(ParsePaths, RejectsWithOneLineNamingTheValue) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"0.3,0,0.6", "--room wants gL,dL,gR,dR (four values), got '0.3,0,0.6'"},
        {"0.3,0,0.6,0,1", "--room wants gL,dL,gR,dR (four values), got '0.3,0,0.6,0,1'"},
        {"", "--room wants gL,dL,gR,dR (four values), got ''"},
        {"x,0,0.6,0", "--room: the left gain must be a number from -10 to 10, got 'x'"},
        {"10.5,0,0.6,0", "--room: the left gain must be a number from -10 to 10, got '10.5'"},
        {"nan,0,0.6,0", "--room: the left gain must be a number from -10 to 10, got 'nan'"},
        {"0.3,0,inf,0", "--room: the right gain must be a number from -10 to 10, got 'inf'"},
        {"0.3,,0.6,0", "--room: the left delay must be a whole number of samples from 0 to "
                       "8000, got ''"},
        {"0.3,-1,0.6,0", "--room: the left delay must be a whole number of samples from 0 to "
                         "8000, got '-1'"},
        {"0.3,0,0.6,8001", "--room: the right delay must be a whole number of samples from 0 "
                           "to 8000, got '8001'"},
        {"0.3,0,0.6,1.5", "--room: the right delay must be a whole number of samples from 0 "
                          "to 8000, got '1.5'"},
        {"0.3,0,0.6, 2", "--room: the right delay must be a whole number of samples from 0 "
                         "to 8000, got ' 2'"},
    };
    for (const Case& c : cases) {
        RoomPaths p = DEFAULT_PATHS;
        EXPECT_EQ(parse_paths(c.text, p), c.error) << c.text;
        EXPECT_EQ(p.gain_left, DEFAULT_PATHS.gain_left) << "untouched on error: " << c.text;
    }
}

TEST(ParseNoise, RmsAndOptionalSeed) {
    Ambient a;
    EXPECT_EQ(parse_noise("300", a), "");
    EXPECT_EQ(a.kind, AmbientKind::noise);
    EXPECT_EQ(a.noise_rms, 300.0);
    EXPECT_EQ(a.noise_seed, 1u);
    EXPECT_EQ(parse_noise("12.5,42", a), "");
    EXPECT_EQ(a.noise_rms, 12.5);
    EXPECT_EQ(a.noise_seed, 42u);
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "--noise: the RMS must be a number from 0 to 32767, got ''"},
        {"-1", "--noise: the RMS must be a number from 0 to 32767, got '-1'"},
        {"40000", "--noise: the RMS must be a number from 0 to 32767, got '40000'"},
        {"300,x", "--noise: the seed must be a whole number from 0, got 'x'"},
        {"300,-2", "--noise: the seed must be a whole number from 0, got '-2'"},
        {"300,1,2", "--noise wants RMS or RMS,SEED, got '300,1,2'"},
    };
    for (const Case& c : cases) {
        Ambient b;
        EXPECT_EQ(parse_noise(c.text, b), c.error) << c.text;
        EXPECT_EQ(b.kind, AmbientKind::none) << c.text;
    }
}

TEST(LoadAmbient, TakesAMonoFileAndRejectsAnEmptyOne) {
    TempDir dir;
    const std::vector<std::int16_t> samples = {1, -2, 3};
    ASSERT_EQ(write_test_wav(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, samples),
              "");
    Ambient a;
    EXPECT_EQ(load_ambient(dir.file("a.wav"), a), "");
    EXPECT_EQ(a.kind, AmbientKind::file);
    EXPECT_EQ(a.loop, samples);
    ASSERT_EQ(write_test_wav(dir.file("e.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {}), "");
    Ambient b;
    EXPECT_EQ(load_ambient(dir.file("e.wav"), b),
              "--ambient: " + dir.file("e.wav") + ": the file holds no samples");
    EXPECT_EQ(b.kind, AmbientKind::none);
}

} // namespace
} // namespace anc::room
