// The virtual room: the left (noise) and right (anti-noise) speakers reach one microphone, each
// through an impulse response (a gain and a whole-sample delay is the one-tap case), plus an
// optional ambient signal; the microphone rounds to 16 bits and saturates. Pure computation on two
// streams that share one index t: the playback stream the speakers sound (fed with sound()) and the
// microphone stream (computed with listen()). A clock that drives it (real time, lock-step, or a
// loop with no device at all) decides when each is stepped; the results depend only on the streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dsp/cpu_features.h"
#include "keeper/loop_keeper.h"
#include "room/partitioned_sums.h"

namespace anc::room {

// Delays count from the ring. The playback block that the program computes from capture
// block j is queued behind the 40 blocks before it, so on devices that start together the
// answer to capture sample t sounds at t + 8000; through a path of delay d the microphone
// hears it at t + 8000 + d. A delay below zero is a loop shorter than the ring: a device whose
// playback started before its capture (by up to 39 blocks, which leaves a loop of one block).
inline constexpr int MIN_DELAY = -7800;
inline constexpr int MAX_DELAY = 8000;                     // whole samples, one second
inline constexpr int MAX_TAPS = MAX_DELAY - MIN_DELAY + 1; // taps of an impulse response
// The most a path may amplify a tone the keys reach: a tone a tenth of full scale then still
// fits the microphone's 16-bit range. A one-tap path's gain is its tap.
inline constexpr double MAX_GAIN = 10.0;
// The most a path's taps may weigh in magnitude together: far beyond any room, it keeps every
// microphone sum a whole number that a 64-bit integer holds.
inline constexpr double MAX_TAP_WEIGHT = 1.0e6;
inline constexpr double MAX_NOISE_RMS = 32767.0;     // in 16-bit steps
inline constexpr int HISTORY = 32768;                // playback frames kept
inline constexpr int MAX_LEAD = HISTORY - MAX_DELAY; // how far playback may run ahead

// The delays' range as the messages and option texts give it: "-7800 to 8000".
inline std::string delay_range() {
    return std::to_string(MIN_DELAY) + " to " + std::to_string(MAX_DELAY);
}

// The two acoustic paths as gains and delays in samples (what --room gives).
struct RoomPaths {
    double gain_left;
    int delay_left;
    double gain_right;
    int delay_right;
};

// The default desk: the noise speaker 30 cm from the microphone (7 samples at 343 m/s) and
// heard at 0.3, the anti-noise speaker 4 cm from it (1 sample) and heard at 0.4. The anti-noise
// path turns a 200 Hz tone by only 9 degrees, so the initial settings converge (the tone at the
// microphone falls by 20 dB in about 6 s and by 40 dB in about 10 s), and the anti-noise needed,
// 0.8 * 0.3 / 0.4 = 0.6 of full scale, stays clear of the divergence guard.
inline constexpr RoomPaths DEFAULT_PATHS = {0.3, 7, 0.4, 1};

// One speaker's path to the microphone as an impulse response: at stream index t the
// microphone hears taps[k] * speaker[t - start - k] for every k, summed in ascending k. Tap k
// has the delay start + k, counted from the ring as above (so a file's first sample is at
// delay `start`).
struct PathResponse {
    int start = 0;
    std::vector<double> taps;

    // The delay of the strongest tap (the first of equal ones): where the sound mainly
    // arrives. `start` for a path without taps.
    int main_delay() const;
    // The same response moved so that its main delay becomes `delay`.
    void move_to(int delay);
};

// The path's sums for count microphone samples: sum[i] is the sum over k, in ascending order,
// of taps[k] * speaker[i + taps - 1 - k], the first product standing alone (no 0.0 added to
// it). speaker holds the count + taps - 1 speaker samples the sums hear, oldest first: with
// speaker[0] the sample first - start - (taps - 1), sum[i] is what the path brings to stream
// index first + i. A path without taps sums to 0.0. wide: in lanes four doubles wide (AVX2),
// where the processor has them; the same bits either way.
void response_sums(const PathResponse& path, const double* speaker, int count, double* sum,
                   bool wide = cpu_has_avx2());

// Responses of this many taps or more are summed by FFT where the build has it (PartitionedSums):
// anc-bench's BM_room_listen finds both costing the same at 256 taps, the FFT 1.6 times faster
// at 512 and 7 times at 4096; below 512 the direct sums, exact, are kept.
inline constexpr int FFT_TAPS = 512;

// The one-tap response: the gain at the delay.
PathResponse gain_delay_path(double gain, int delay);

// A response's gain at the frequency: |sum over k of taps[k] e^(-j w k)|.
double response_gain(const std::vector<double>& taps, double hertz);

// A response with its gain at every tone the keys reach multiplied by `gain` and its phase
// lagging `phase_deg` degrees more: gain (cos t h + sin t H h), H the Hilbert transform (the
// taps 2 / (pi n) at odd n, Blackman-windowed over TURN_HALF taps each side), so the taps
// start TURN_HALF earlier (never before MIN_DELAY, nor end after MAX_DELAY). The loop the probe
// measured as the truth might be, its error at a tone a gain and a phase.
inline constexpr int TURN_HALF = 256;
PathResponse turned_path(const PathResponse& path, double gain, double phase_deg);

// A response's largest gain over the tones the keys reach (50 to 3950 Hz), and its tone.
struct ToneGain {
    double gain;
    double hertz;
};
ToneGain peak_tone_gain(const std::vector<double>& taps);

// Checks a response the room can run: 1 to MAX_TAPS finite taps weighing at most MAX_TAP_WEIGHT
// in magnitude together, a gain of at most MAX_GAIN at every tone the keys reach (what the
// microphone's 16-bit range can hear), all delays from MIN_DELAY to MAX_DELAY. Returns an empty
// string or one line saying what is wrong (with `what` naming the path in it).
std::string check_path(const PathResponse& path, const std::string& what);

enum class AmbientKind { none, file, noise };

// What the microphone hears besides the speakers.
struct Ambient {
    AmbientKind kind = AmbientKind::none;
    std::vector<std::int16_t> loop; // file: mono 16-bit samples, repeated from the start
    double noise_rms = 0.0;         // noise: root mean square in 16-bit steps
    std::uint64_t noise_seed = 1;   // noise: the generator's seed
};

struct RoomSetup {
    PathResponse left = gain_delay_path(DEFAULT_PATHS.gain_left, DEFAULT_PATHS.delay_left);
    PathResponse right = gain_delay_path(DEFAULT_PATHS.gain_right, DEFAULT_PATHS.delay_right);
    Ambient ambient;
    // The loop keeper's equalizer (room_keeper.h): what the microphone hears goes through it
    // on its way to the program. None: the bare room, the microphone's samples as they are.
    std::optional<keeper::Equalizer> equalizer;
};

// Both paths from gains and delays.
void set_paths(RoomSetup& setup, const RoomPaths& paths);

// One microphone sample from the two path sums: clamp16(floor(left + right + 0.5) + A), the
// sums added as doubles in this order, the floor taken of the double. With one tap each the
// sums are gL * L and gR * R.
std::int16_t mic_sample(double left_sum, double right_sum, std::int32_t ambient);

// The room running on its two streams. Sized once (the responses and the ambient loop are set
// up before the run, and reset() prepares the FFT sums of long ones); sound() and listen() never
// allocate. A response summed by FFT gives the direct sums but for their last bits, so the
// microphone's samples are the same but where a sum falls within rounding of a half step.
struct RoomModel {
    static constexpr int CHUNK = 200; // microphone samples computed at a time

    RoomSetup setup;
    std::int64_t sounded;       // playback frames sounded: index of the next one
    std::int64_t heard;         // microphone samples computed: index of the next one
    int lead;                   // how far past a microphone sample the speakers are heard
    std::uint64_t noise_state;  // the ambient noise generator
    std::int16_t left[HISTORY]; // playback stream, slot t % HISTORY holds frame t
    std::int16_t right[HISTORY];
    // Each channel is silence before this frame: its first frame that is not 0, or `sounded`
    // while there is none. A path hears only that silence in a microphone sample whose newest
    // frame is older: its sums there are 0.0, and are not computed.
    std::int64_t left_silent;
    std::int64_t right_silent;
    double speaker[CHUNK + MAX_TAPS - 1]; // one path's speaker samples for a chunk
    double left_sum[CHUNK];
    double right_sum[CHUNK];
    // Responses of at least fft_taps taps are summed by FFT where the build has it (set before
    // reset(); above MAX_TAPS, never).
    int fft_taps = FFT_TAPS;
    PartitionedSums left_fft; // each path's FFT sums, prepared by reset() where they are used
    PartitionedSums right_fft;
    // The left path's sums kept from run to run, for a caller that sounds the same left channel
    // through the same left path again (a sweep's points of one tone). Where left_sums_in is
    // set, listen takes the sum of stream index t from (*left_sums_in)[t] instead of summing
    // (it must reach every sample listened to), and reset() leaves the left path's FFT sums
    // as they are, unused. Otherwise, where left_sums_out is set, listen appends the left sums it
    // computes there (its capacity reserved by the caller, so that nothing is allocated).
    const std::vector<double>* left_sums_in = nullptr;
    std::vector<double>* left_sums_out = nullptr;

    // Back to stream index 0: silence before the start, the noise generator seeded again; the
    // FFT sums prepared for the responses of the setup (allocating only when they changed).
    void reset();
    // Sounds the next count frames (left, right; nullptr for silence). False, and nothing
    // sounded, when playback would run more than MAX_LEAD frames ahead of the microphone.
    bool sound(const std::int16_t* frames, int count);
    // Whether the next count microphone samples can be computed: the speakers have sounded
    // every frame they hear (count + lead past the last one heard).
    bool can_listen(int count) const;
    // Computes the next count microphone samples. False, and nothing computed, when the
    // speakers have not sounded that far yet.
    bool listen(std::int16_t* mic, int count);
};

} // namespace anc::room
