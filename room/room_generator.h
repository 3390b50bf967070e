// The room generator: the two speaker paths of a desk in a room (or of a headphone-like cup) to
// one microphone, as impulse responses at 8000 Hz computed from physical parameters. It follows
//  - the image method of J. B. Allen and D. A. Berkley, "Image method for efficiently simulating
//    small-room acoustics", J. Acoust. Soc. Am. 65(4), 943-950 (1979): the walls of a shoebox
//    room replaced by mirror images of the source, each heard with 1/r spreading and beta^k for
//    its k reflections at its own fractional delay (here a Hann-windowed sinc of a few taps);
//  - Sabine's reverberation formula, T60 = 24 ln(10) V / (c S a) (W. C. Sabine, "Collected
//    Papers on Acoustics", 1922), which turns the reverberation time asked for into one
//    reflection coefficient for every wall;
//  - the biquads of R. Bristow-Johnson's "Cookbook formulae for audio EQ biquad filter
//    coefficients" (the RBJ cookbook): a 2nd-order high-pass for each small speaker, and a
//    low-pass for what leaks into the cup.
// Pure computation: no files and no randomness; the same settings give the same bits.
#pragma once

#include <string>
#include <vector>

#include "room/room_model.h"

namespace anc::room {

inline constexpr double SPEED_OF_SOUND = 343.0; // metres per second
inline constexpr int SINC_TAPS = 8;             // taps of one image's windowed sinc

// The settings' ranges, as the options take them.
inline constexpr double MIN_ROOM_SIDE = 1.5, MAX_ROOM_SIDE = 30.0; // metres
inline constexpr double MIN_RT60 = 0.1, MAX_RT60 = 1.0;            // seconds
inline constexpr double MIN_DISTANCE = 0.02, MAX_DISTANCE = 3.0;   // metres
inline constexpr double MIN_CUTOFF = 20.0, MAX_CUTOFF = 1000.0;    // hertz
inline constexpr double MIN_Q = 0.5, MAX_Q = 4.0;
inline constexpr int MIN_LENGTH = 64, MAX_LENGTH = MAX_DELAY + 1; // taps from delay 0
inline constexpr double MAX_PATH_GAIN = 1.0;                      // --gain, above 0

// Where things stand: the desk's top DESK_HEIGHT above the floor, the microphone and both
// speakers MIC_ABOVE_DESK above it, the microphone at the fractions MIC_AT of the room's sides.
inline constexpr double DESK_HEIGHT = 0.75;
inline constexpr double MIC_ABOVE_DESK = 0.25;
inline constexpr double MIC_AT_X = 0.47, MIC_AT_Y = 0.35;
inline constexpr double NOISE_ANGLE_DEG = 20.0; // from the +y axis towards +x, level
inline constexpr double ANTI_ANGLE_DEG = -35.0;
inline constexpr double WALL_CLEARANCE = 0.05; // metres a speaker keeps from every wall

// The cup: a closed box of CUP_SIZE around the microphone, the anti-noise speaker CUP_DISTANCE
// from it, walls of foam that reflect CUP_REFLECTION; its response is CUP_LENGTH taps long. The
// noise outside reaches the microphone as it would without the cup, scaled to --gain in the
// passband, times CUP_LEAK and through an RBJ low-pass at CUP_LEAK_CUTOFF (Q CUP_LEAK_Q).
inline constexpr double CUP_SIZE_X = 0.06, CUP_SIZE_Y = 0.06, CUP_SIZE_Z = 0.04;
inline constexpr double CUP_DISTANCE = 0.02;
inline constexpr double CUP_REFLECTION = 0.4;
inline constexpr int CUP_LENGTH = 256;
inline constexpr double CUP_LEAK = 0.5;
inline constexpr double CUP_LEAK_CUTOFF = 400.0;
inline constexpr double CUP_LEAK_Q = 0.7071;

// The passband whose gain --gain sets: the root mean square of the path's gain at the tones
// from PASSBAND_LOW to PASSBAND_HIGH in steps of 50 Hz (the steps of the program's keys).
inline constexpr double PASSBAND_LOW = 500.0, PASSBAND_HIGH = 2000.0;

struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};

// A biquad with a0 divided out: y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// The cookbook's high-pass and low-pass at the cutoff with the Q, at 8000 Hz.
Biquad highpass(double cutoff_hz, double q);
Biquad lowpass(double cutoff_hz, double q);
// Filters the signal in place, from rest.
void apply_biquad(const Biquad& filter, std::vector<double>& signal);
// The biquad's gain at the frequency: |H(e^jw)|.
double biquad_gain(const Biquad& filter, double hertz);

// The root mean square of the response's gain over the passband tones.
double passband_gain(const std::vector<double>& taps);

// Adds an impulse of the amplitude at the fractional delay (in samples) to the taps: a sinc
// under a Hann window SINC_TAPS wide, centred on the delay; taps outside the response are
// dropped (a delay below SINC_TAPS / 2 loses some of its window before tap 0).
void add_fractional_impulse(std::vector<double>& taps, double delay, double amplitude);

// Sabine's formula for the box: the absorption exponent a = 24 ln(10) V / (c S T60), the
// fraction of energy lost per reflection in Sabine's diffuse field. Every wall reflects
// beta = exp(-a / 2), so that each image loses energy at Sabine's rate (with beta = sqrt(1 - a)
// the image method would decay by Eyring's formula, faster, and a short T60 would need a > 1).
double wall_reflection(const Vec3& size, double rt60);

// The images' response from the source to the microphone in a box (walls at 0 and the size on
// each axis, every one reflecting `reflection`): every image heard within `length` taps, sample
// k at acoustic delay k (the source's sound leaves at delay 0), each with 1/r (r in metres).
std::vector<double> image_response(const Vec3& size, double reflection, const Vec3& source,
                                   const Vec3& mic, int length);

// What the generator is asked for.
struct RoomRecipe {
    Vec3 size{4.0, 5.0, 2.7};    // metres
    double rt60 = 0.3;           // seconds
    double noise_distance = 0.6; // metres from the microphone
    double anti_distance = 0.3;  // metres from the microphone (the cup's own with cup)
    double desk = 0.7;           // the desk's reflection coefficient; 0: no desk
    double cutoff = 120.0;       // the speakers' high-pass, hertz
    double q = 1.0;
    int length = 4096; // taps of each path (the cup's own path: CUP_LENGTH)
    double gain = 0.4; // the right path's passband gain
    bool cup = false;
};

// What it gives.
struct GeneratedRoom {
    PathResponse left;       // noise speaker to microphone, start 0
    PathResponse right;      // anti-noise speaker to microphone, start 0
    double reflection = 0.0; // of the room's walls
    Vec3 mic, noise_speaker, anti_speaker;
    double left_delay = 0.0, right_delay = 0.0; // direct sound, samples
    double left_passband = 0.0, right_passband = 0.0;
    double left_peak = 0.0;       // the left path's largest gain at the program's tones
    double left_peak_hz = 0.0;    // where
    double anti_noise_peak = 0.0; // the largest anti-noise the tones need, of full scale
    double anti_noise_peak_hz = 0.0;
    std::string description; // room.txt's lines before its start lines
};

// Checks the recipe's geometry and computes both paths, scaled so that the right path's
// passband gain is recipe.gain and the left path's in proportion (the same speakers and
// microphone; with the cup, the outside noise as loud as that before the cup lets it through).
// Refused when a speaker would stand outside the room, or when a path would be more than the
// room takes (check_path: a gain above MAX_GAIN at a tone) or would clip the
// microphone with the program's noise tone. Returns an empty string or one line saying what is
// wrong and what to change.
std::string generate_room(const RoomRecipe& recipe, GeneratedRoom& room);

} // namespace anc::room
