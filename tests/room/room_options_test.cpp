// The option texts that describe a room: accepted values, and one line naming what is wrong.
#include "room/room_options.h"

#include <gtest/gtest.h>

#include <vector>

#include "io/path_files.h"
#include "tests/support/wav_fixture.h"

namespace anc::room {
namespace {

// Checks how option texts become room paths and ambient sources. The functions under test share
// one convention: they fill in the object passed by reference and return an empty string, or
// return a single line that names the option, the value at fault and what was expected. The tests
// compare these lines word for word, so rewording a message means changing it here too. After an
// error they also look at the target, which must not have been switched to the refused setting.
TEST(ParsePaths, AcceptsFourValuesInRange) {
    struct Case {
        const char* text;
        RoomPaths expected;
    };
    const Case cases[] = {{"0.3,0,0.6,0", {0.3, 0, 0.6, 0}},
                          {"-1,8000,10,12", {-1.0, 8000, 10.0, 12}},
                          {"0.5,-7800,0.5,-200", {0.5, -7800, 0.5, -200}},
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
    // The number of values is settled before the values themselves, so an empty text is reported
    // as a wrong count. An empty field between commas still counts as a field and fails as the
    // left delay. Parsing is strict: 'nan' and 'inf' are refused although common number parsers
    // read them, a delay may not have a fraction, and the space before 2 is an error.
    const Case cases[] = {
        {"0.3,0,0.6", "--room wants gL,dL,gR,dR (four values), got '0.3,0,0.6'"},
        {"0.3,0,0.6,0,1", "--room wants gL,dL,gR,dR (four values), got '0.3,0,0.6,0,1'"},
        {"", "--room wants gL,dL,gR,dR (four values), got ''"},
        {"x,0,0.6,0", "--room: the left gain must be a number from -10 to 10, got 'x'"},
        {"10.5,0,0.6,0", "--room: the left gain must be a number from -10 to 10, got '10.5'"},
        {"nan,0,0.6,0", "--room: the left gain must be a number from -10 to 10, got 'nan'"},
        {"0.3,0,inf,0", "--room: the right gain must be a number from -10 to 10, got 'inf'"},
        {"0.3,,0.6,0", "--room: the left delay must be a whole number of samples from -7800 "
                       "to 8000, got ''"},
        {"0.3,-7801,0.6,0", "--room: the left delay must be a whole number of samples from "
                            "-7800 to 8000, got '-7801'"},
        {"0.3,0,0.6,8001", "--room: the right delay must be a whole number of samples from "
                           "-7800 to 8000, got '8001'"},
        {"0.3,0,0.6,1.5", "--room: the right delay must be a whole number of samples from "
                          "-7800 to 8000, got '1.5'"},
        {"0.3,0,0.6, 2", "--room: the right delay must be a whole number of samples from "
                         "-7800 to 8000, got ' 2'"},
    };
    for (const Case& c : cases) {
        // The target starts from the defaults, and its left gain must still be the default after
        // an error, also in the rows where the left gain is valid and a later value is the one
        // refused.
        RoomPaths p = DEFAULT_PATHS;
        EXPECT_EQ(parse_paths(c.text, p), c.error) << c.text;
        EXPECT_EQ(p.gain_left, DEFAULT_PATHS.gain_left) << "untouched on error: " << c.text;
    }
}

TEST(ParseNoise, RmsAndOptionalSeed) {
    Ambient a;
    // A text without a seed gives seed 1 on a fresh Ambient, so noise is repeatable even when no
    // seed was asked for.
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
    // The RMS may not pass 32767, the largest 16-bit sample. A seed of -2 has to be refused rather
    // than wrapped round to a huge unsigned number.
    const Case cases[] = {
        {"", "--noise: the RMS must be a number from 0 to 32767, got ''"},
        {"-1", "--noise: the RMS must be a number from 0 to 32767, got '-1'"},
        {"40000", "--noise: the RMS must be a number from 0 to 32767, got '40000'"},
        {"300,x", "--noise: the seed must be a whole number from 0, got 'x'"},
        {"300,-2", "--noise: the seed must be a whole number from 0, got '-2'"},
        {"300,1,2", "--noise wants RMS or RMS,SEED, got '300,1,2'"},
    };
    for (const Case& c : cases) {
        // Each text gets a new Ambient, whose kind must still be none afterwards. That matters
        // most for '300,x', where the RMS is fine and only the seed fails: the noise must not be
        // half switched on.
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
    // A valid WAV file with a header and no samples. The ambient is played as a loop, and a loop
    // of length 0 has no sample to repeat, so the file is refused at loading and the kind stays
    // none.
    ASSERT_EQ(write_test_wav(dir.file("e.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {}), "");
    Ambient b;
    // The message puts the option first, then the path, then the cause, so that a user who gave
    // several files can tell which one is meant.
    EXPECT_EQ(load_ambient(dir.file("e.wav"), b),
              "--ambient: " + dir.file("e.wav") + ": the file holds no samples");
    EXPECT_EQ(b.kind, AmbientKind::none);
}

} // namespace
} // namespace anc::room
