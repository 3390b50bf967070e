// The option texts of a room: whole and real numbers in a range, comma lists, the paths and the
// ambient noise.
#include "room/room_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace anc::room {

// Turns option texts into numbers and room settings, describing a bad text in one line. The number
// readers accept a text only when it is consumed to its end and in range, yet may store into value
// even when they return false. The paths and noise readers therefore convert the comma-separated
// parts into locals and fill the caller's record once every part has passed.
bool parse_whole(const std::string& text, long long low, long long high, long long& value) {
    // strtoll would skip leading blanks, so the first character is checked here.
    if (text.empty() ||
        !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+')) {
        return false;
    }
    // Past 64 bits strtoll returns the nearest limit and sets errno, which success does not clear.
    // Without the reset and the test below, an oversized seed would pass as 9223372036854775807.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool parse_real(const std::string& text, double low, double high, double& value) {
    // Decimal only, like the whole numbers: strtod would also take hexadecimal ("0x1p-2").
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
        text.find_first_of("xX") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // "1e999" overflows to infinity, which isfinite refuses along with "inf" and "nan", so errno
    // is not needed.
    return *end == '\0' && std::isfinite(value) && value >= low && value <= high;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For the last part comma is npos and substr cuts the count at the text's end. Empty parts
        // are kept: "1,,2" gives three and "" gives one, so parse_noise can read parts[0]
        // unchecked.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

std::string parse_paths(const std::string& text, RoomPaths& paths) {
    const std::vector<std::string> parts = split_list(text);
    if (parts.size() != 4) {
        return "--room wants gL,dL,gR,dR (four values), got '" + text + "'";
    }
    double gains[2];
    long long delays[2];
    for (int side = 0; side < 2; ++side) {
        const std::string& gain = parts[static_cast<std::size_t>(2 * side)];
        const std::string& delay = parts[static_cast<std::size_t>(2 * side + 1)];
        const char* name = side == 0 ? "left" : "right";
        if (!parse_real(gain, -MAX_GAIN, MAX_GAIN, gains[side])) {
            return std::string("--room: the ") + name +
                   " gain must be a number from -10 to 10, got '" + gain + "'";
        }
        if (!parse_whole(delay, MIN_DELAY, MAX_DELAY, delays[side])) {
            return std::string("--room: the ") + name +
                   " delay must be a whole number of samples from " + delay_range() + ", got '" +
                   delay + "'";
        }
    }
    paths = {gains[0], static_cast<int>(delays[0]), gains[1], static_cast<int>(delays[1])};
    return "";
}

std::string parse_noise(const std::string& text, Ambient& ambient) {
    const std::vector<std::string> parts = split_list(text);
    if (parts.size() > 2) {
        return "--noise wants RMS or RMS,SEED, got '" + text + "'";
    }
    double rms = 0.0;
    if (!parse_real(parts[0], 0.0, MAX_NOISE_RMS, rms)) {
        return "--noise: the RMS must be a number from 0 to " +
               std::to_string(static_cast<int>(MAX_NOISE_RMS)) + ", got '" + parts[0] + "'";
    }
    long long seed = 1;
    if (parts.size() == 2 && !parse_whole(parts[1], 0, 0x7FFFFFFFFFFFFFFFll, seed)) {
        return "--noise: the seed must be a whole number from 0, got '" + parts[1] + "'";
    }
    ambient.kind = AmbientKind::noise;
    // Samples left from an earlier file setting are dropped.
    ambient.loop.clear();
    ambient.noise_rms = rms;
    ambient.noise_seed = static_cast<std::uint64_t>(seed);
    return "";
}

} // namespace anc::room
