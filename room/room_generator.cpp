// The room generator: Allen and Berkley's image method in a shoebox room, one reflection
// coefficient for every wall from Sabine's formula, a desk's reflection, and the RBJ cookbook's
// high-pass for each small speaker (see room_generator.h).
#include "room/room_generator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include "common/constants.h"
#include "common/number_text.h"
#include "dsp/block_processor.h"

namespace anc::room {

namespace {

// Turns a recipe of sizes, distances and speaker settings into two impulse responses, one per
// speaker, plus a text report. generate_room drives it all: it places the microphone and speakers,
// gets each path by summing mirror images, filters both for the speakers, scales them, and checks
// their levels before storing them. The images are found axis by axis, combined in three
// dimensions, and written into the taps as short windowed sincs. No state is kept between calls,
// but the order inside generate_room matters, since gains are measured on already filtered taps.
constexpr double PI = std::numbers::pi;
// Images whose beta^k falls below this add nothing the 16-bit microphone could hear.
constexpr double SMALLEST_IMAGE = 1e-12;

double distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

// The result stays fractional, as add_fractional_impulse needs it: 0.6 m gives 0.6 / 343 * 8000 =
// 13.99 samples.
double samples_of(double metres) {
    return metres / SPEED_OF_SOUND * SAMPLE_RATE;
}

// One axis of the images: the offset of each image from the microphone along it, and the
// reflections it took there. Allen and Berkley's image (p, n) of the source at s in a box of
// side L lies at (1 - 2p) s + 2 n L and reflects |n - p| + |n| times.
struct AxisImage {
    // Signed metres; image_response squares it, so the sign matters only for the reach test.
    double offset;
    // The counts of the three axes add up to the exponent of the image's reflection coefficient.
    int reflections;
};

// Drops images that are already too far or too faint on this axis alone. Other axes can only add
// distance and reflections, so nothing audible is lost and the triple loop in image_response stays
// short.
std::vector<AxisImage> axis_images(double side, double source, double mic, double reach,
                                   int most_reflections) {
    std::vector<AxisImage> images;
    // The extra 1 covers the source's and microphone's own positions: both lie within the box, so
    // an offset can be up to two sides shorter than 2 |n| side. For a 4 m side and a reach of
    // 175.7 m this gives ceil(21.97) + 1 = 23.
    const int n_most = static_cast<int>(std::ceil(reach / (2.0 * side))) + 1;
    for (int n = -n_most; n <= n_most; ++n) {
        for (int p = 0; p <= 1; ++p) {
            const double offset = (1 - 2 * p) * source + 2.0 * n * side - mic;
            // n = 0, p = 0 is the source itself with 0 reflections; n = 0, p = 1 is its mirror in
            // the wall at 0, with 1.
            const int reflections = std::abs(n - p) + std::abs(n);
            if (std::abs(offset) <= reach && reflections <= most_reflections) {
                images.push_back({offset, reflections});
            }
        }
    }
    return images;
}

double sum_of_magnitudes(const std::vector<double>& taps) {
    double sum = 0.0;
    for (const double t : taps) {
        sum += std::abs(t);
    }
    return sum;
}

// The angle is measured from +y, hence sine for x and cosine for y; a negative angle goes towards
// -x. The height stays the microphone's, so the distance is exactly `metres`.
Vec3 placed(const Vec3& mic, double metres, double angle_deg) {
    const double a = angle_deg * PI / 180.0;
    return {mic.x + metres * std::sin(a), mic.y + metres * std::cos(a), mic.z};
}

// Points exactly at the clearance count as inside. The height is tested too, although placed never
// changes it.
bool inside(const Vec3& point, const Vec3& size) {
    const double c = WALL_CLEARANCE;
    return point.x >= c && point.x <= size.x - c && point.y >= c && point.y <= size.y - c &&
           point.z >= c && point.z <= size.z - c;
}

// The sound of a source in the room with the desk's reflection: the image of the source under
// the desk's plane, heard with its own coefficient (the desk is not among the walls' images).
std::vector<double> desk_room_response(const RoomRecipe& recipe, double reflection,
                                       const Vec3& source, const Vec3& mic) {
    std::vector<double> taps = image_response(recipe.size, reflection, source, mic, recipe.length);
    if (recipe.desk > 0.0) {
        // Mirroring in the plane z = DESK_HEIGHT: a speaker at 1.0 m lands at 0.5 m. For the noise
        // speaker 0.6 m away the path becomes sqrt(0.36 + 0.25) = 0.78 m, about 18.2 samples
        // against 14.0 for the direct sound.
        const Vec3 mirrored{source.x, source.y, 2.0 * DESK_HEIGHT - source.z};
        const double r = distance(mirrored, mic);
        add_fractional_impulse(taps, samples_of(r), recipe.desk / r);
    }
    return taps;
}

std::string size_text(const Vec3& size) {
    return printed("%g", size.x) + "," + printed("%g", size.y) + "," + printed("%g", size.z);
}

} // namespace

// The coefficients are divided by a0 here because apply_biquad and biquad_gain take a0 as 1. At 0
// Hz the numerator sums to zero, so a constant is blocked fully.
Biquad highpass(double cutoff_hz, double q) {
    const double w0 = 2.0 * PI * cutoff_hz / SAMPLE_RATE;
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    return {(1.0 + cosw) / 2.0 / a0, -(1.0 + cosw) / a0, (1.0 + cosw) / 2.0 / a0, -2.0 * cosw / a0,
            (1.0 - alpha) / a0};
}

// Same denominator as highpass; only the numerator differs. At 0 Hz the gain is exactly 1, so the
// low-pass leaves the lowest frequencies at their level.
Biquad lowpass(double cutoff_hz, double q) {
    const double w0 = 2.0 * PI * cutoff_hz / SAMPLE_RATE;
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    return {(1.0 - cosw) / 2.0 / a0, (1.0 - cosw) / a0, (1.0 - cosw) / 2.0 / a0, -2.0 * cosw / a0,
            (1.0 - alpha) / a0};
}

void apply_biquad(const Biquad& f, std::vector<double>& signal) {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (double& s : signal) {
        // The input is copied first, because the output overwrites it in place and x1 still needs
        // the unfiltered value.
        const double x = s;
        const double y = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        s = y;
    }
}

double biquad_gain(const Biquad& f, double hertz) {
    // z1 stands for z^-1 on the unit circle, one sample of delay at this frequency.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * PI * hertz / SAMPLE_RATE);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((f.b0 + f.b1 * z1 + f.b2 * z2) / (1.0 + f.a1 * z1 + f.a2 * z2));
}

// Sums taps[k] e^(-jwk) directly, so each call costs one pass over the taps; an empty response
// gives 0.
double response_gain(const std::vector<double>& taps, double hertz) {
    const double w = 2.0 * PI * hertz / SAMPLE_RATE;
    double re = 0.0, im = 0.0;
    for (std::size_t k = 0; k < taps.size(); ++k) {
        re += taps[k] * std::cos(w * static_cast<double>(k));
        im -= taps[k] * std::sin(w * static_cast<double>(k));
    }
    return std::hypot(re, im);
}

double passband_gain(const std::vector<double>& taps) {
    double power = 0.0;
    int tones = 0;
    // Both ends are included: 500 to 2000 Hz in steps of 50 Hz makes 31 tones, averaged as power.
    for (double f = PASSBAND_LOW; f <= PASSBAND_HIGH; f += FREQ_STEP) {
        const double g = response_gain(taps, f);
        power += g * g;
        ++tones;
    }
    return std::sqrt(power / tones);
}

void add_fractional_impulse(std::vector<double>& taps, double delay, double amplitude) {
    constexpr int HALF = SINC_TAPS / 2;
    const long whole = static_cast<long>(std::floor(delay));
    // Covers the SINC_TAPS whole samples around the delay. For a delay of 13.99 these are 10 to
    // 17, with most of the amplitude on tap 14.
    for (long k = whole - HALF + 1; k <= whole + HALF; ++k) {
        if (k < 0 || k >= static_cast<long>(taps.size())) {
            continue;
        }
        const double x = static_cast<double>(k) - delay;
        // Reached when the delay is a whole number: the last k is then exactly HALF away, where
        // the window is zero.
        if (std::abs(x) >= HALF) {
            continue;
        }
        const double window = 0.5 * (1.0 + std::cos(PI * x / HALF));
        // The limit at x = 0 is given by hand, as the quotient would be 0 / 0.
        const double sinc = x == 0.0 ? 1.0 : std::sin(PI * x) / (PI * x);
        taps[static_cast<std::size_t>(k)] += amplitude * window * sinc;
    }
}

double wall_reflection(const Vec3& size, double rt60) {
    const double volume = size.x * size.y * size.z;
    const double surface = 2.0 * (size.x * size.y + size.x * size.z + size.y * size.z);
    // For the default 4 x 5 x 2.7 m room with 0.3 s: V = 54, S = 88.6, so the exponent is about
    // 0.327 and the reflection exp(-0.164) = 0.849.
    const double absorption = 24.0 * std::log(10.0) * volume / (SPEED_OF_SOUND * surface * rt60);
    return std::exp(-absorption / 2.0);
}

std::vector<double> image_response(const Vec3& size, double reflection, const Vec3& source,
                                   const Vec3& mic, int length) {
    std::vector<double> taps(static_cast<std::size_t>(length), 0.0);
    // Every image whose window reaches a tap of the response.
    const double reach = (length - 1 + SINC_TAPS / 2) * SPEED_OF_SOUND / SAMPLE_RATE;
    // With walls that lose nothing, no count of reflections makes an image faint, so this huge
    // limit leaves the cutting to the reach. Otherwise the limit is the first k with beta^k at or
    // below SMALLEST_IMAGE: 169 for 0.849, 31 for the cup's 0.4, and 0 (direct sound only) for
    // walls that reflect nothing.
    int most = 1 << 20;
    if (reflection < 1.0) {
        most = reflection <= 0.0
                   ? 0
                   : static_cast<int>(std::ceil(std::log(SMALLEST_IMAGE) / std::log(reflection)));
    }
    const std::vector<AxisImage> xs = axis_images(size.x, source.x, mic.x, reach, most);
    const std::vector<AxisImage> ys = axis_images(size.y, source.y, mic.y, reach, most);
    const std::vector<AxisImage> zs = axis_images(size.z, source.z, mic.z, reach, most);
    int largest = 0;
    // Adding the largest count of each axis bounds any combination, so the table of powers below
    // can be indexed without a range check.
    for (const auto* axis : {&xs, &ys, &zs}) {
        int m = 0;
        for (const AxisImage& i : *axis) {
            m = std::max(m, i.reflections);
        }
        largest += m;
    }
    // Entry 0 stays 1, so the direct sound keeps its full level even when the reflection is 0.
    std::vector<double> power(static_cast<std::size_t>(largest) + 1, 1.0);
    for (std::size_t k = 1; k < power.size(); ++k) {
        power[k] = power[k - 1] * reflection;
    }
    const double reach2 = reach * reach;
    for (const AxisImage& x : xs) {
        for (const AxisImage& y : ys) {
            // Testing two axes first skips the whole inner loop for pairs that no z image could
            // bring back within the limits.
            const double xy2 = x.offset * x.offset + y.offset * y.offset;
            if (xy2 > reach2 || x.reflections + y.reflections > most) {
                continue;
            }
            for (const AxisImage& z : zs) {
                const double r2 = xy2 + z.offset * z.offset;
                const int k = x.reflections + y.reflections + z.reflections;
                if (r2 > reach2 || k > most) {
                    continue;
                }
                const double r = std::sqrt(r2);
                add_fractional_impulse(taps, samples_of(r), power[static_cast<std::size_t>(k)] / r);
            }
        }
    }
    return taps;
}

std::string generate_room(const RoomRecipe& recipe, GeneratedRoom& room) {
    // Clears results of an earlier call; the peak searches below also rely on starting from 0.
    // After a refusal the record may hold geometry and gains, but the paths are stored only once
    // every check has passed.
    room = GeneratedRoom{};
    const Vec3& size = recipe.size;
    room.mic = {MIC_AT_X * size.x, MIC_AT_Y * size.y, DESK_HEIGHT + MIC_ABOVE_DESK};
    room.noise_speaker = placed(room.mic, recipe.noise_distance, NOISE_ANGLE_DEG);
    room.anti_speaker =
        placed(room.mic, recipe.cup ? CUP_DISTANCE : recipe.anti_distance, ANTI_ANGLE_DEG);
    const std::string room_words = "the " + printed("%g", size.x) + " x " + printed("%g", size.y) +
                                   " x " + printed("%g", size.z) + " m room";
    if (!inside(room.noise_speaker, size)) {
        return "--noise-distance " + printed("%g", recipe.noise_distance) +
               ": the noise speaker would stand outside " + room_words +
               " (or within 5 cm of a wall): give a smaller distance or a larger --size";
    }
    // The cup's speaker is not tested, since its path is computed in the cup's own box rather than
    // in the room.
    if (!recipe.cup && !inside(room.anti_speaker, size)) {
        return "--anti-distance " + printed("%g", recipe.anti_distance) +
               ": the anti-noise speaker would stand outside " + room_words +
               " (or within 5 cm of a wall): give a smaller distance or a larger --size";
    }
    room.reflection = wall_reflection(size, recipe.rt60);
    // Taken from the geometry, not from the strongest tap.
    room.left_delay = samples_of(recipe.noise_distance);
    room.right_delay = samples_of(recipe.cup ? CUP_DISTANCE : recipe.anti_distance);

    const Biquad speaker = highpass(recipe.cutoff, recipe.q);
    std::vector<double> left =
        desk_room_response(recipe, room.reflection, room.noise_speaker, room.mic);
    std::vector<double> right;
    if (recipe.cup) {
        // The microphone 1 cm above the cup's bottom (the ear), the speaker 2 cm above it.
        const Vec3 cup_size{CUP_SIZE_X, CUP_SIZE_Y, CUP_SIZE_Z};
        const Vec3 cup_mic{CUP_SIZE_X / 2, CUP_SIZE_Y / 2, 0.01};
        const Vec3 cup_speaker{cup_mic.x, cup_mic.y, cup_mic.z + CUP_DISTANCE};
        // Walls this absorbent die out quickly, so the cup's path is cut at CUP_LENGTH, or earlier
        // if the recipe asks for fewer taps.
        right = image_response(cup_size, CUP_REFLECTION, cup_speaker, cup_mic,
                               std::min(recipe.length, CUP_LENGTH));
    } else {
        right = desk_room_response(recipe, room.reflection, room.anti_speaker, room.mic);
    }
    // Filtering comes before any gain is measured, so that the requested gain includes the
    // speaker's own roll-off.
    apply_biquad(speaker, left);
    apply_biquad(speaker, right);
    const double right_scale = recipe.gain / passband_gain(right);
    for (double& t : right) {
        t *= right_scale;
    }
    if (recipe.cup) {
        // The outside noise as loud before the cup as the anti-noise speaker, then let through.
        const double left_scale = recipe.gain / passband_gain(left) * CUP_LEAK;
        for (double& t : left) {
            t *= left_scale;
        }
        // Must follow the measurement of left_scale: otherwise the scaling would make up for what
        // the low-pass removes. The left passband gain thus ends below gain * CUP_LEAK, under 0.2
        // by default.
        apply_biquad(lowpass(CUP_LEAK_CUTOFF, CUP_LEAK_Q), left);
    } else {
        // The right path's factor is used on purpose: one common scale keeps the level ratio that
        // the distances and reflections gave the two paths.
        for (double& t : left) {
            t *= right_scale;
        }
    }
    room.left_passband = passband_gain(left);
    room.right_passband = passband_gain(right);
    for (double f = FREQ_MIN; f <= FREQ_MAX; f += FREQ_STEP) {
        const double gl = response_gain(left, f);
        const double gr = response_gain(right, f);
        // The strict comparison keeps the lowest frequency when several tones tie.
        if (gl > room.left_peak) {
            room.left_peak = gl;
            room.left_peak_hz = f;
        }
        // To cancel a tone the anti-noise must reach the microphone as loud as the noise, so the
        // speaker plays the noise amplitude times left gain over right gain. The peak is reported,
        // not used to refuse the room.
        const double anti = NOISE_AMPLITUDE * gl / gr;
        if (anti > room.anti_noise_peak) {
            room.anti_noise_peak = anti;
            room.anti_noise_peak_hz = f;
        }
    }
    if (room.left_peak * NOISE_AMPLITUDE > 1.0) {
        return "the noise tone would clip at the microphone: the left path's gain is " +
               printed("%.3f", room.left_peak) + " at " + printed("%g", room.left_peak_hz) +
               " Hz, more than " + printed("%g", 1.0 / NOISE_AMPLITUDE) +
               ": give a smaller --gain or a larger --noise-distance";
    }
    for (const auto& [name, taps] : {std::pair{"left", &left}, std::pair{"right", &right}}) {
        // The sum of magnitudes is at least the gain at any frequency, so this limit holds between
        // the tested tones too.
        const double sum = sum_of_magnitudes(*taps);
        if (sum > MAX_GAIN) {
            return std::string("the ") + name + " path's taps add up to " + printed("%.2f", sum) +
                   " in magnitude, more than the " + printed("%g", MAX_GAIN) +
                   " the room takes: give a smaller --gain, --rt60 or --length";
        }
    }
    // Tap k already lies at acoustic delay k, so both paths start at 0 and the travel time is in
    // the taps themselves.
    room.left.start = 0;
    room.left.taps = left;
    room.right.start = 0;
    room.right.taps = right;

    const double gl = room.left_passband, gr = room.right_passband;
    std::string& d = room.description;
    d = "# anc-lab room: an image-method room (Allen and Berkley 1979), walls from Sabine's "
        "formula, RBJ high-pass speakers; delays counted from the 8000-frame ring\n";
    // Sums each path up as one gain and one whole delay, rounded: 13.99 samples becomes 14. The
    // unrounded delays follow further down.
    d += "room " + printed("%.4g", gl) + "," + std::to_string(std::lround(room.left_delay)) + "," +
         printed("%.4g", gr) + "," + std::to_string(std::lround(room.right_delay)) + "\n";
    d += "size " + size_text(size) + "\n";
    d += "rt60 " + printed("%g", recipe.rt60) + "\n";
    d += "wall_reflection " + printed("%.6f", room.reflection) + "\n";
    d += "desk_reflection " + printed("%g", recipe.desk) + "\n";
    d += "highpass_hz " + printed("%g", recipe.cutoff) + "\nhighpass_q " + printed("%g", recipe.q) +
         "\n";
    d += "noise_distance " + printed("%g", recipe.noise_distance) + "\n";
    d += "anti_distance " + printed("%g", recipe.cup ? CUP_DISTANCE : recipe.anti_distance) + "\n";
    d += std::string("cup ") + (recipe.cup ? "yes" : "no") + "\n";
    d += "left_gain " + printed("%.6f", gl) + "\nleft_delay " + printed("%.3f", room.left_delay) +
         "\n";
    d += "right_gain " + printed("%.6f", gr) + "\nright_delay " +
         printed("%.3f", room.right_delay) + "\n";
    d += "left_peak_gain " + printed("%.6f", room.left_peak) + "\nleft_peak_hz " +
         printed("%g", room.left_peak_hz) + "\n";
    d += "anti_noise_peak " + printed("%.6f", room.anti_noise_peak) + "\nanti_noise_peak_hz " +
         printed("%g", room.anti_noise_peak_hz) + "\n";
    return "";
}

} // namespace anc::room
