// The room generator: each image's fractional delay and 1/r gain, the RBJ high-pass against its
// analytic response, Sabine's reverberation time measured back by Schroeder's backward
// integration, the cup's short response, and the refusals of rooms the room model cannot run.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "room/room_generator.h"

namespace anc::room {
namespace {

constexpr double PI = std::numbers::pi;

// The delay (in samples) and gain of a lone impulse, from the phase slope and the gain of its
// response at a low frequency (50 Hz), where the windowed sinc is flat.
struct Arrival {
    double delay;
    double gain;
};

Arrival arrival(const std::vector<double>& taps) {
    const double w = 2.0 * PI * 50.0 / 8000.0;
    std::complex<double> h = 0.0, dh = 0.0; // H(w) and dH/dw
    for (std::size_t k = 0; k < taps.size(); ++k) {
        const std::complex<double> e = taps[k] * std::polar(1.0, -w * static_cast<double>(k));
        h += e;
        dh += std::complex<double>(0.0, -static_cast<double>(k)) * e;
    }
    // Group delay -d(arg H)/dw = -Im(dH / H).
    return {-(dh / h).imag(), std::abs(h)};
}

TEST(RoomGenerator, DirectPathArrivesAtDistanceOverSoundSpeedWithOneOverRGain) {
    // A box whose walls reflect nothing: only the source itself is heard.
    const Vec3 size{4.0, 5.0, 2.7};
    const Vec3 mic{1.9, 1.7, 1.0};
    const struct { double metres; } rows[] = {{0.3}, {0.5}, {0.6}, {1.1}, {2.0}, {3.0}};
    for (const auto& row : rows) {
        const Vec3 source{mic.x, mic.y + row.metres, mic.z};
        const std::vector<double> taps = image_response(size, 0.0, source, mic, 512);
        const Arrival a = arrival(taps);
        EXPECT_NEAR(a.delay, row.metres / 343.0 * 8000.0, 0.01) << row.metres;
        EXPECT_NEAR(a.gain, 1.0 / row.metres, 0.005 / row.metres) << row.metres;
    }
}

TEST(RoomGenerator, FractionalImpulseIsAWindowedSincCentredOnItsDelay) {
    for (const double delay : {10.0, 10.25, 10.5, 10.9}) {
        std::vector<double> taps(32, 0.0);
        add_fractional_impulse(taps, delay, 2.0);
        const Arrival a = arrival(taps);
        EXPECT_NEAR(a.delay, delay, 0.01) << delay;
        EXPECT_NEAR(a.gain, 2.0, 0.01) << delay;
        int nonzero = 0;
        for (const double t : taps) {
            nonzero += t != 0.0 ? 1 : 0;
        }
        EXPECT_LE(nonzero, SINC_TAPS) << delay;
    }
    std::vector<double> whole(16, 0.0);
    add_fractional_impulse(whole, 5.0, 0.5);
    EXPECT_EQ(whole[5], 0.5);
    EXPECT_NEAR(whole[4], 0.0, 1e-15);
    EXPECT_NEAR(whole[6], 0.0, 1e-15);
}

TEST(RoomGenerator, FirstImageIsTheWallsMirror) {
    // One wall near: the source 0.5 m from the wall x = 0, the microphone beside it. The first
    // image behind that wall is at 2 * 0.5 m further along x, with the wall's coefficient.
    const Vec3 size{10.0, 10.0, 10.0};
    const Vec3 mic{1.5, 5.0, 5.0}, source{0.5, 5.0, 5.0};
    std::vector<double> direct(400, 0.0), both = image_response(size, 0.5, source, mic, 400);
    const std::vector<double> lone = image_response(size, 0.0, source, mic, 400);
    // The image at x = -0.5: 2 m from the microphone.
    add_fractional_impulse(direct, 2.0 / 343.0 * 8000.0, 0.5 / 2.0);
    for (std::size_t k = 0; k < 60; ++k) {
        EXPECT_NEAR(both[k], lone[k] + direct[k], 1e-12) << k;
    }
}

// The high-pass's gain from the cookbook's formulas written out again, at z = e^jw.
double cookbook_highpass_gain(double cutoff, double q, double hertz) {
    const double w0 = 2.0 * PI * cutoff / 8000.0, alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0);
    const std::complex<double> z = std::polar(1.0, -2.0 * PI * hertz / 8000.0);
    const std::complex<double> b = (1.0 + c) / 2.0 * (1.0 - 2.0 * z + z * z);
    const std::complex<double> a = (1.0 + alpha) - 2.0 * c * z + (1.0 - alpha) * z * z;
    return std::abs(b / a);
}

TEST(RoomGenerator, HighPassFilteredImpulseHasTheBiquadsAnalyticGain) {
    const struct {
        double cutoff, q;
    } rows[] = {{100.0, 0.7}, {120.0, 1.0}, {150.0, 2.0}, {120.0, 0.5}};
    for (const auto& row : rows) {
        std::vector<double> impulse(4096, 0.0);
        impulse[0] = 1.0;
        apply_biquad(highpass(row.cutoff, row.q), impulse);
        for (const double f : {50.0, row.cutoff, 1000.0}) {
            const double expected = cookbook_highpass_gain(row.cutoff, row.q, f);
            EXPECT_NEAR(response_gain(impulse, f), expected, 1e-6 * expected)
                << row.cutoff << " Hz, Q " << row.q << " at " << f;
            EXPECT_NEAR(biquad_gain(highpass(row.cutoff, row.q), f), expected, 1e-12);
        }
        // The cookbook's high-pass has the gain Q at its cutoff, and a 2nd order's slope below.
        EXPECT_NEAR(response_gain(impulse, row.cutoff), row.q, 1e-6 * row.q);
        EXPECT_NEAR(response_gain(impulse, 1000.0), 1.0, 0.06);
        const double octave_down =
            response_gain(impulse, row.cutoff / 8.0) / response_gain(impulse, row.cutoff / 16.0);
        EXPECT_NEAR(20.0 * std::log10(octave_down), 12.0, 0.3) << row.cutoff;
    }
}

// The reverberation time of a response by Schroeder's backward integration: the energy still
// to come from each tap, in dB, fitted by a line from -5 to -25 dB (T20), extrapolated to -60.
double schroeder_rt60(const std::vector<double>& taps) {
    std::vector<double> remaining(taps.size());
    double sum = 0.0;
    for (std::size_t k = taps.size(); k-- > 0;) {
        sum += taps[k] * taps[k];
        remaining[k] = sum;
    }
    double n = 0, st = 0, sd = 0, stt = 0, std_ = 0;
    for (std::size_t k = 0; k < taps.size(); ++k) {
        const double db = 10.0 * std::log10(remaining[k] / sum);
        if (db <= -5.0 && db >= -25.0) {
            const double t = static_cast<double>(k) / 8000.0;
            n += 1;
            st += t;
            sd += db;
            stt += t * t;
            std_ += t * db;
        }
    }
    const double slope = (n * std_ - st * sd) / (n * stt - st * st); // dB per second
    return -60.0 / slope;
}

TEST(RoomGenerator, EnergyDecayFitsTheReverberationTimeAsked) {
    const struct {
        double rt60;
        int length;
        Vec3 size;
    } rows[] = {
        {0.15, 4096, {4.0, 5.0, 2.7}}, {0.3, 4096, {4.0, 5.0, 2.7}}, {0.5, 4096, {4.0, 5.0, 2.7}},
        {0.3, 4096, {6.0, 8.0, 3.0}},  {0.8, 8001, {6.0, 8.0, 3.0}},
    };
    for (const auto& row : rows) {
        RoomRecipe recipe;
        recipe.rt60 = row.rt60;
        recipe.length = row.length;
        recipe.size = row.size;
        recipe.gain = 0.2;
        GeneratedRoom room;
        ASSERT_EQ(generate_room(recipe, room), "") << row.rt60;
        for (const PathResponse* path : {&room.left, &room.right}) {
            // A shoebox's images with one coefficient decay a little slower than Sabine's diffuse
            // field (the images along an axis or a pair of them keep their energy longer), the
            // more so the longer the time: 0.35 s measured for 0.3 s, 1.0 for 0.8.
            const double measured = schroeder_rt60(path->taps);
            EXPECT_GT(measured, 0.85 * row.rt60)
                << "asked " << row.rt60 << " s in " << row.size.x << " x " << row.size.y;
            EXPECT_LT(measured, 1.35 * row.rt60)
                << "asked " << row.rt60 << " s in " << row.size.x << " x " << row.size.y;
        }
    }
}

TEST(RoomGenerator, GeneratedPathsHaveTheirDirectDelaysAndTheGainAsked) {
    const struct {
        double noise, anti, gain;
    } rows[] = {{0.6, 0.3, 0.4}, {1.1, 0.3, 0.3}, {0.3, 0.1, 0.5}, {2.0, 0.5, 0.35}};
    for (const auto& row : rows) {
        RoomRecipe recipe;
        recipe.noise_distance = row.noise;
        recipe.anti_distance = row.anti;
        recipe.gain = row.gain;
        GeneratedRoom room;
        ASSERT_EQ(generate_room(recipe, room), "") << row.noise;
        EXPECT_EQ(room.left.start, 0);
        EXPECT_EQ(room.right.start, 0);
        EXPECT_EQ(room.left.taps.size(), 4096u);
        EXPECT_NEAR(room.right_passband, row.gain, 1e-9);
        EXPECT_NEAR(passband_gain(room.right.taps), row.gain, 1e-9);
        EXPECT_DOUBLE_EQ(room.left_delay, row.noise / 343.0 * 8000.0);
        EXPECT_DOUBLE_EQ(room.right_delay, row.anti / 343.0 * 8000.0);
        // Nothing arrives before the direct sound's window.
        for (const auto& [path, delay] :
             {std::pair{&room.left, room.left_delay}, std::pair{&room.right, room.right_delay}}) {
            for (int k = 0; k <= static_cast<int>(delay) - SINC_TAPS / 2; ++k) {
                EXPECT_EQ(path->taps[static_cast<std::size_t>(k)], 0.0) << k;
            }
            EXPECT_NE(path->taps[static_cast<std::size_t>(std::lround(delay))], 0.0);
        }
        EXPECT_EQ(check_path(room.left, "left"), "");
        EXPECT_EQ(check_path(room.right, "right"), "");
        // The noise speaker further away is heard the quieter (the same speakers and microphone).
        EXPECT_LT(room.left_passband, room.right_passband) << row.noise;
        EXPECT_LE(room.left_peak * 0.8, 1.0);
    }
}

TEST(RoomGenerator, TheDeskAddsItsReflectionUnderTheDeskPlane) {
    RoomRecipe with, without;
    without.desk = 0.0;
    GeneratedRoom a, b;
    ASSERT_EQ(generate_room(with, a), "");
    ASSERT_EQ(generate_room(without, b), "");
    // The image under the desk: the speaker and the microphone 0.25 m above it, 0.6 m apart.
    const double path = std::hypot(0.6, 0.5);
    const int at = static_cast<int>(std::lround(path / 343.0 * 8000.0));
    EXPECT_GT(std::abs(a.left.taps[at] - b.left.taps[at]), 0.2 * std::abs(a.left.taps[14]));
    // Before it, the two are the same response at two scales (the desk adds to both paths).
    const double scale = a.left.taps[14] / b.left.taps[14];
    for (int k = 0; k < at - SINC_TAPS / 2; ++k) {
        EXPECT_NEAR(a.left.taps[k], scale * b.left.taps[k], 1e-12) << k;
    }
}

TEST(RoomGenerator, TheCupIsShortAndLetsTheNoiseInLowPassed) {
    RoomRecipe recipe;
    recipe.cup = true;
    GeneratedRoom cup, open;
    ASSERT_EQ(generate_room(recipe, cup), "");
    recipe.cup = false;
    ASSERT_EQ(generate_room(recipe, open), "");
    ASSERT_EQ(cup.right.taps.size(), static_cast<std::size_t>(CUP_LENGTH));
    EXPECT_NEAR(cup.right_delay, 0.02 / 343.0 * 8000.0, 1e-12);
    // Nearly all of its energy within 8 ms (64 taps), against the open room's right path.
    const auto early_share = [](const std::vector<double>& taps, std::size_t first) {
        double early = 0.0, all = 0.0;
        for (std::size_t k = 0; k < taps.size(); ++k) {
            all += taps[k] * taps[k];
            early += k < first ? taps[k] * taps[k] : 0.0;
        }
        return early / all;
    };
    EXPECT_GT(early_share(cup.right.taps, 64), 0.999);
    EXPECT_LT(early_share(open.right.taps, 64), 0.95);
    // The noise through the cup: attenuated, and the more the higher the tone.
    const auto through = [&](double f) {
        return response_gain(cup.left.taps, f) / response_gain(open.left.taps, f) *
               open.right_passband / cup.right_passband;
    };
    EXPECT_LT(through(1500.0), through(200.0) / 10.0);
    EXPECT_LT(cup.left_passband, 0.25 * cup.right_passband);
    EXPECT_EQ(check_path(cup.right, "right"), "");
}

TEST(RoomGenerator, RefusesWhatTheRoomModelCannotRunOrASpeakerOutsideTheRoom) {
    const struct {
        double rt60, noise, anti, gain;
        int length;
        Vec3 size;
        const char* begins;
    } rows[] = {
        {0.3, 3.0, 0.3, 0.4, 4096, {3.0, 3.0, 2.7}, "--noise-distance 3: "},
        {0.3, 0.6, 2.5, 0.4, 4096, {3.0, 3.0, 2.7}, "--anti-distance 2.5: "},

        {0.3, 0.3, 3.0, 1.0, 4096, {4.0, 5.0, 2.7}, "the noise tone would clip at the microphone"},
    };
    for (const auto& row : rows) {
        RoomRecipe recipe;
        recipe.rt60 = row.rt60;
        recipe.noise_distance = row.noise;
        recipe.anti_distance = row.anti;
        recipe.gain = row.gain;
        recipe.length = row.length;
        recipe.size = row.size;
        GeneratedRoom room;
        const std::string error = generate_room(recipe, room);
        EXPECT_EQ(error.rfind(row.begins, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(room.left.taps.empty() && room.right.taps.empty()) << error;
    }
}

TEST(RoomGenerator, AReverberantRoomWhoseTapsWeighMoreThanTenIsNoLongerRefused) {
    // A noise speaker 1.44 m away at RT60 0.5 s: its long tail weighs 12.6 in magnitude, but
    // no tone comes through louder than the microphone can hear.
    RoomRecipe recipe;
    recipe.rt60 = 0.5;
    recipe.noise_distance = 1.44;
    recipe.gain = 1.0;
    recipe.length = 8001;
    GeneratedRoom room;
    ASSERT_EQ(generate_room(recipe, room), "");
    double weight = 0.0;
    for (const double tap : room.left.taps) {
        weight += std::fabs(tap);
    }
    EXPECT_GT(weight, 10.0);
    EXPECT_LE(peak_tone_gain(room.left.taps).gain, 1.25);
    EXPECT_EQ(check_path(room.left, "left"), "");
}

TEST(RoomGenerator, SabineReflectionFollowsTheFormula) {
    // 4 x 5 x 2.7 m: V = 54 m^3, S = 88.6 m^2; a = 24 ln 10 V / (c S T).
    const double a = 24.0 * std::log(10.0) * 54.0 / (343.0 * 88.6 * 0.5);
    EXPECT_NEAR(wall_reflection({4.0, 5.0, 2.7}, 0.5), std::exp(-a / 2.0), 1e-12);
    EXPECT_LT(wall_reflection({4.0, 5.0, 2.7}, 0.2), wall_reflection({4.0, 5.0, 2.7}, 0.5));
}

} // namespace
} // namespace anc::room
