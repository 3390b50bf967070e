// Response files and probe folders read into the room's paths, and ambient files into its
// ambient loop.
#include "io/path_files.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "io/input_file.h"
#include "io/wav_file.h"
#include "room/room_options.h"

namespace anc::room {

namespace {

// room.txt is a few dozen short lines: anything much longer is some other file.
constexpr std::uintmax_t MAX_ROOM_TXT = 65536;
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";

// The line after the start lines that holds the digest of the lines describing the
// measurement (which are not read): a hand edit of one of them is found, not silently ignored.
constexpr char DIGEST_KEY[] = "description_digest";

// The value of a "KEY VALUE" line of room.txt, as a whole delay; empty error when present
// once and valid.
struct StartLine {
    const char* key;
    long long value = 0;
    int seen = 0;
};

// One line of room.txt split into its key and value (both empty for a blank line or a
// comment). Returns an empty string, or what is wrong with the line, after `where`.
std::string split_line(std::string line, const std::string& where, std::string& key,
                       std::string& value) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) {
        line.erase(hash);
    }
    std::istringstream words(line);
    std::string extra;
    key.clear();
    value.clear();
    if (!(words >> key)) {
        return "";
    }
    if (!(words >> value) || (words >> extra)) {
        return where + ": wants KEY VALUE ('#' starts a comment), got '" + line + "'";
    }
    return "";
}

// The 64-bit FNV-1a digest of the "KEY VALUE" lines of text, in hexadecimal: the lines as keys
// and values, so that blanks and comments do not count.
std::string digest_of(const std::string& text) {
    std::istringstream lines(text);
    std::uint64_t hash = 0xcbf29ce484222325u;
    std::string line, key, value;
    while (std::getline(lines, line)) {
        if (split_line(line, "", key, value).empty() && !key.empty()) {
            for (const char c : key + " " + value + "\n") {
                hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
            }
        }
    }
    char text_hash[17];
    std::snprintf(text_hash, sizeof text_hash, "%016llx", static_cast<unsigned long long>(hash));
    return text_hash;
}

// Reads the lines of `starts` from room.txt at path; the other keys are not read, but when the
// file holds a digest of them, they must still be the lines it was made of.
std::string read_starts(const std::string& path, std::initializer_list<StartLine*> starts) {
    std::string error = not_regular_file(path);
    if (!error.empty()) {
        return error;
    }
    std::ifstream file(path);
    std::error_code code;
    if (!file || std::filesystem::file_size(path, code) > MAX_ROOM_TXT || code) {
        return file ? path + ": longer than " + std::to_string(MAX_ROOM_TXT) +
                          " bytes, not a probe folder's room.txt"
                    : path + ": cannot be read";
    }
    std::string line, key, value, described, digest;
    for (int number = 1; std::getline(file, line); ++number) {
        // A byte order mark, which some editors put first, is not part of the first key.
        if (number == 1 && line.rfind(UTF8_BOM, 0) == 0) {
            line.erase(0, sizeof UTF8_BOM - 1);
        }
        const std::string where = path + " line " + std::to_string(number);
        error = split_line(line, where, key, value);
        if (!error.empty()) {
            return error;
        }
        const bool start_key = key == "left_start" || key == "right_start";
        for (StartLine* start : starts) {
            if (key != start->key) {
                continue;
            }
            if (++start->seen > 1) {
                return where + ": " + key + " given twice";
            }
            if (!parse_whole(value, MIN_DELAY, MAX_DELAY, start->value)) {
                return where + ": " + key + " must be a whole number from " + delay_range() +
                       ", got '" + value + "'";
            }
        }
        if (key == DIGEST_KEY) {
            digest = value;
        } else if (!key.empty() && !start_key) {
            described += key + " " + value + "\n";
        }
    }
    for (const StartLine* start : starts) {
        if (start->seen == 0) {
            return path + ": no " + start->key + " line";
        }
    }
    if (!digest.empty() && digest != digest_of(described)) {
        return path + ": a line describing the measurement was edited; those lines are not " +
               "read (the paths are left.wav and right.wav from left_start and right_start): " +
               "undo the edit, or delete the " + DIGEST_KEY + " line to keep it as a note";
    }
    return "";
}

} // namespace

std::string load_path_file(const std::string& path, int start, PathResponse& response) {
    std::vector<double> samples;
    std::string error = read_real_wav(path, MAX_TAPS, samples);
    if (!error.empty()) {
        return error;
    }
    if (samples.empty()) {
        return path + ": the file holds no samples";
    }
    std::size_t first = 0, end = samples.size();
    while (first + 1 < end && samples[first] == 0.0) {
        ++first;
    }
    while (end - 1 > first && samples[end - 1] == 0.0) {
        --end;
    }
    PathResponse loaded;
    loaded.start = start + static_cast<int>(first);
    loaded.taps.assign(samples.begin() + static_cast<std::ptrdiff_t>(first),
                       samples.begin() + static_cast<std::ptrdiff_t>(end));
    error = check_path(loaded, path);
    if (!error.empty()) {
        return error;
    }
    response = std::move(loaded);
    return "";
}

std::string load_path_files(const std::string& text, RoomSetup& setup) {
    const std::vector<std::string> files = split_list(text);
    if (files.size() != 2 || files[0].empty() || files[1].empty()) {
        return "--room-ir wants LEFT.wav,RIGHT.wav (two files), got '" + text + "'";
    }
    PathResponse left, right;
    std::string error = load_path_file(files[0], 0, left);
    if (error.empty()) {
        error = load_path_file(files[1], 0, right);
    }
    if (!error.empty()) {
        return "--room-ir: " + error;
    }
    setup.left = std::move(left);
    setup.right = std::move(right);
    return "";
}

std::string load_room_dir(const std::string& dir, RoomSetup& setup) {
    StartLine left_start{"left_start"}, right_start{"right_start"};
    std::string error = read_starts(dir + "/" + ROOM_TXT, {&left_start, &right_start});
    PathResponse left, right;
    if (error.empty()) {
        error = load_path_file(dir + "/" + LEFT_WAV, static_cast<int>(left_start.value), left);
    }
    if (error.empty()) {
        error = load_path_file(dir + "/" + RIGHT_WAV, static_cast<int>(right_start.value), right);
    }
    if (!error.empty()) {
        return "--room-dir: " + error;
    }
    setup.left = std::move(left);
    setup.right = std::move(right);
    return "";
}

std::string load_right_path(const std::string& dir, PathResponse& right) {
    StartLine start{"right_start"};
    const std::string error = read_starts(dir + "/" + ROOM_TXT, {&start});
    if (!error.empty()) {
        return error;
    }
    return load_path_file(dir + "/" + RIGHT_WAV, static_cast<int>(start.value), right);
}

ProbeNoise read_probe_noise(const std::string& dir) {
    ProbeNoise noise;
    std::ifstream file(dir + "/" + ROOM_TXT);
    std::string line;
    if (!std::getline(file, line)) {
        return noise;
    }
    noise.probed = line.rfind("# anc-probe", 0) == 0;
    do {
        std::istringstream words(line);
        std::string key;
        double value = 0.0;
        if (words >> key && key == "right_snr_db" && words >> value && std::isfinite(value)) {
            noise.right_snr_db = value;
        }
    } while (std::getline(file, line));
    return noise;
}

std::string load_room(const std::string& room, const std::string& room_ir,
                      const std::string& room_dir, RoomSetup& setup) {
    if (!room.empty()) {
        RoomPaths paths;
        const std::string error = parse_paths(room, paths);
        if (!error.empty()) {
            return error;
        }
        set_paths(setup, paths);
    }
    if (!room_ir.empty()) {
        return load_path_files(room_ir, setup);
    }
    if (!room_dir.empty()) {
        return load_room_dir(room_dir, setup);
    }
    return "";
}

std::string write_room_dir(OutputFolder& folder, const PathResponse& left,
                           const PathResponse& right, const std::string& description) {
    std::string error = write_real_wav(folder, LEFT_WAV, left.taps.data(),
                                       static_cast<std::int64_t>(left.taps.size()));
    if (error.empty()) {
        error = write_real_wav(folder, RIGHT_WAV, right.taps.data(),
                               static_cast<std::int64_t>(right.taps.size()));
    }
    if (error.empty()) {
        error = folder.write(ROOM_TXT, description + "left_start " + std::to_string(left.start) +
                                           "\nright_start " + std::to_string(right.start) + "\n" +
                                           DIGEST_KEY + " " + digest_of(description) + "\n");
    }
    return error;
}

std::string load_ambient(const std::string& path, Ambient& ambient) {
    std::vector<std::int16_t> samples;
    std::string error = read_mono_wav(path, samples);
    if (!error.empty()) {
        return "--ambient: " + error;
    }
    if (samples.empty()) {
        return "--ambient: " + path + ": the file holds no samples";
    }
    ambient.kind = AmbientKind::file;
    ambient.loop = std::move(samples);
    return "";
}

std::string load_estimate_dir(const std::string& dir, EstimateChoice& choice) {
    PathResponse right;
    const std::string error = load_right_path(dir, right);
    if (!error.empty()) {
        return "--estimate-dir: " + error;
    }
    choice.probed = true;
    choice.probed_right = std::move(right);
    return "";
}

} // namespace anc::room
