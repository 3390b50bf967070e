// The virtual room: the left (noise) and right (anti-noise) speakers reach one microphone, each
// through a gain and a whole-sample delay, plus an optional ambient signal; the microphone
// rounds to 16 bits and saturates. Pure computation on two streams that share one index t:
// the playback stream the speakers sound (fed with sound()) and the microphone stream
// (computed with listen()). A clock that drives it (real time, lock-step, or a loop with no
// device at all) decides when each is stepped; the results depend only on the streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anc::room {

inline constexpr int MAX_DELAY = 8000;               // whole samples, one second
inline constexpr double MAX_GAIN = 10.0;             // |gain| of a path
inline constexpr double MAX_NOISE_RMS = 32767.0;     // in 16-bit steps
inline constexpr int HISTORY = 32768;                // playback frames kept
inline constexpr int MAX_LEAD = HISTORY - MAX_DELAY; // how far playback may run ahead

// The two acoustic paths: speaker to microphone, gain and delay in samples.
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

enum class AmbientKind { none, file, noise };

// What the microphone hears besides the speakers.
struct Ambient {
    AmbientKind kind = AmbientKind::none;
    std::vector<std::int16_t> loop; // file: mono 16-bit samples, repeated from the start
    double noise_rms = 0.0;         // noise: root mean square in 16-bit steps
    std::uint64_t noise_seed = 1;   // noise: the generator's seed
};

struct RoomSetup {
    RoomPaths paths = DEFAULT_PATHS;
    Ambient ambient;
};

// One microphone sample: clamp16(floor(gL * L + gR * R + 0.5) + A), the two products formed
// as doubles and added in this order, the floor taken of the double.
std::int16_t mic_sample(double gain_left, std::int16_t left, double gain_right, std::int16_t right,
                        std::int32_t ambient);

// The room running on its two streams. Sized once (the ambient loop is set up before the
// run); sound() and listen() never allocate.
struct RoomModel {
    RoomSetup setup;
    std::int64_t sounded;       // playback frames sounded: index of the next one
    std::int64_t heard;         // microphone samples computed: index of the next one
    std::uint64_t noise_state;  // the ambient noise generator
    std::int16_t left[HISTORY]; // playback stream, slot t % HISTORY holds frame t
    std::int16_t right[HISTORY];

    // Back to stream index 0: silence before the start, the noise generator seeded again.
    void reset();
    // Sounds the next count frames (left, right; nullptr for silence). False, and nothing
    // sounded, when playback would run more than MAX_LEAD frames ahead of the microphone.
    bool sound(const std::int16_t* frames, int count);
    // Computes the next count microphone samples. False, and nothing computed, when the
    // speakers have not sounded that far yet.
    bool listen(std::int16_t* mic, int count);
};

// The pieces of option texts, for these and for other options of the programs.
// A whole decimal number in [low, high], the whole text.
bool parse_whole(const std::string& text, long long low, long long high, long long& value);
// A finite decimal number in [low, high], the whole text.
bool parse_real(const std::string& text, double low, double high, double& value);
// The parts of a text between its commas (the whole text when it has none).
std::vector<std::string> split_list(const std::string& text);

// Option texts shared by the programs that run a room. Each returns an empty string when the
// text is valid (and fills the record), else one line saying what is wrong.
// "gL,dL,gR,dR": gains from -10 to 10, delays whole samples from 0 to 8000.
std::string parse_paths(const std::string& text, RoomPaths& paths);
// "RMS" or "RMS,SEED": RMS in 16-bit steps from 0 to 32767, SEED a whole number >= 0.
std::string parse_noise(const std::string& text, Ambient& ambient);
// Loads a mono 16-bit 8000 Hz WAV file with at least one sample as the ambient loop.
std::string load_ambient(const std::string& path, Ambient& ambient);

} // namespace anc::room
