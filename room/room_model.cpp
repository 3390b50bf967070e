// The room model: the microphone formula, the two stream histories and the ambient sources,
// and the option texts that describe a room.
#include "room/room_model.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "room/wav_file.h"

namespace anc::room {

std::int16_t mic_sample(double gain_left, std::int16_t left, double gain_right, std::int16_t right,
                        std::int32_t ambient) {
    const double sum = gain_left * left + gain_right * right;
    const double rounded = std::floor(sum + 0.5);
    // |sum| stays below 10 * 2 * 32768, so the rounded value is a whole number that fits.
    const std::int64_t level = static_cast<std::int64_t>(rounded) + ambient;
    if (level > 32767)
        return 32767;
    if (level < -32768)
        return -32768;
    return static_cast<std::int16_t>(level);
}

namespace {

// splitmix64: a small generator that gives the same sequence on every platform.
std::uint64_t next_random(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Gaussian white noise of the given RMS, rounded to 16-bit steps: the sum of twelve uniform
// numbers in [0, 1) less 6 has mean 0 and variance 1 (and stays within +-6). Only additions
// and one multiplication, so every platform gives the same samples.
std::int32_t noise_sample(std::uint64_t& state, double rms) {
    double sum = 0.0;
    for (int i = 0; i < 12; ++i)
        sum += static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
    return static_cast<std::int32_t>(std::floor(rms * (sum - 6.0) + 0.5));
}

std::int32_t ambient_sample(RoomModel& room, std::int64_t t) {
    const Ambient& ambient = room.setup.ambient;
    switch (ambient.kind) {
    case AmbientKind::file:
        return ambient
            .loop[static_cast<std::size_t>(t % static_cast<std::int64_t>(ambient.loop.size()))];
    case AmbientKind::noise:
        return noise_sample(room.noise_state, ambient.noise_rms);
    case AmbientKind::none:
        break;
    }
    return 0;
}

// The playback sample of stream index t (t may be negative: silence before the start).
std::int16_t history(const std::int16_t* channel, std::int64_t t) {
    return t < 0 ? 0 : channel[t % HISTORY];
}

} // namespace

void RoomModel::reset() {
    sounded = 0;
    heard = 0;
    noise_state = setup.ambient.noise_seed;
    std::memset(left, 0, sizeof left);
    std::memset(right, 0, sizeof right);
}

bool RoomModel::sound(const std::int16_t* frames, int count) {
    if (sounded + count - heard > MAX_LEAD)
        return false;
    for (int i = 0; i < count; ++i) {
        const std::size_t slot = static_cast<std::size_t>((sounded + i) % HISTORY);
        left[slot] = frames ? frames[2 * i] : 0;
        right[slot] = frames ? frames[2 * i + 1] : 0;
    }
    sounded += count;
    return true;
}

bool RoomModel::listen(std::int16_t* mic, int count) {
    if (heard + count > sounded)
        return false;
    const RoomPaths& p = setup.paths;
    for (int i = 0; i < count; ++i) {
        const std::int64_t t = heard + i;
        mic[i] = mic_sample(p.gain_left, history(left, t - p.delay_left), p.gain_right,
                            history(right, t - p.delay_right), ambient_sample(*this, t));
    }
    heard += count;
    return true;
}

bool parse_whole(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty() ||
        !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+'))
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool parse_real(const std::string& text, double low, double high, double& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value) && value >= low && value <= high;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

std::string parse_paths(const std::string& text, RoomPaths& paths) {
    const std::vector<std::string> parts = split_list(text);
    if (parts.size() != 4)
        return "--room wants gL,dL,gR,dR (four values), got '" + text + "'";
    double gains[2];
    long long delays[2];
    for (int side = 0; side < 2; ++side) {
        const std::string& gain = parts[static_cast<std::size_t>(2 * side)];
        const std::string& delay = parts[static_cast<std::size_t>(2 * side + 1)];
        const char* name = side == 0 ? "left" : "right";
        if (!parse_real(gain, -MAX_GAIN, MAX_GAIN, gains[side]))
            return std::string("--room: the ") + name +
                   " gain must be a number from -10 to 10, got '" + gain + "'";
        if (!parse_whole(delay, 0, MAX_DELAY, delays[side]))
            return std::string("--room: the ") + name +
                   " delay must be a whole number of samples from 0 to 8000, got '" + delay + "'";
    }
    paths = {gains[0], static_cast<int>(delays[0]), gains[1], static_cast<int>(delays[1])};
    return "";
}

std::string parse_noise(const std::string& text, Ambient& ambient) {
    const std::vector<std::string> parts = split_list(text);
    if (parts.size() > 2)
        return "--noise wants RMS or RMS,SEED, got '" + text + "'";
    double rms = 0.0;
    if (!parse_real(parts[0], 0.0, MAX_NOISE_RMS, rms))
        return "--noise: the RMS must be a number from 0 to 32767, got '" + parts[0] + "'";
    long long seed = 1;
    if (parts.size() == 2 && !parse_whole(parts[1], 0, 0x7FFFFFFFFFFFFFFFll, seed))
        return "--noise: the seed must be a whole number from 0, got '" + parts[1] + "'";
    ambient.kind = AmbientKind::noise;
    ambient.loop.clear();
    ambient.noise_rms = rms;
    ambient.noise_seed = static_cast<std::uint64_t>(seed);
    return "";
}

std::string load_ambient(const std::string& path, Ambient& ambient) {
    std::vector<std::int16_t> samples;
    std::string error = read_mono_wav(path, samples);
    if (!error.empty())
        return "--ambient: " + error;
    if (samples.empty())
        return "--ambient: " + path + ": the file holds no samples";
    ambient.kind = AmbientKind::file;
    ambient.loop = std::move(samples);
    return "";
}

} // namespace anc::room
