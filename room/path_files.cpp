// Response files and probe folders read into the room's paths.
#include "room/path_files.h"

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "room/room_options.h"
#include "room/wav_file.h"

namespace anc::room {

namespace {

// The value of a "KEY VALUE" line of room.txt, as a whole delay; empty error when present
// once and valid.
struct StartLine {
    const char* key;
    long long value = 0;
    // Counts the lines carrying this key: a second one is refused as it is read, and a count still
    // at zero after the last line is reported as missing.
    int seen = 0;
};

// Reads the lines of `starts` from room.txt at path; other keys are not read.
std::string read_starts(const std::string& path, std::initializer_list<StartLine*> starts) {
    std::ifstream file(path);
    if (!file) {
        return path + ": cannot be read";
    }
    std::string line;
    // Blank and comment lines are counted too, so the number in an error is the line's place in
    // the file.
    for (int number = 1; std::getline(file, line); ++number) {
        // The comment goes before the words are split: "left_start 12 # measured" leaves just two
        // words and passes.
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string key, value, extra;
        if (!(words >> key)) {
            continue;
        }
        const std::string where = path + " line " + std::to_string(number);
        // This holds for keys nobody asked for as well: a line with one word or three stops the
        // read, whatever its key.
        if (!(words >> value) || (words >> extra)) {
            return where + ": wants KEY VALUE, got '" + line + "'";
        }
        for (StartLine* start : starts) {
            if (key != start->key) {
                continue;
            }
            // An error from here on can leave earlier entries of `starts` already filled, so their
            // values count only when the returned text is empty.
            if (++start->seen > 1) {
                return where + ": " + key + " given twice";
            }
            if (!parse_whole(value, MIN_DELAY, MAX_DELAY, start->value)) {
                return where + ": " + key + " must be a whole number from " + delay_range() +
                       ", got '" + value + "'";
            }
        }
    }
    for (const StartLine* start : starts) {
        if (start->seen == 0) {
            return path + ": no " + start->key + " line";
        }
    }
    return "";
}

} // namespace

// Exact zeros at both ends are cut off, and the leading ones are added to the start so that the
// remaining taps keep their delay. With start 10 and samples 0, 0, 0.5, 0, 0.25, 0, first is 2 and
// end is 5: start 12, taps 0.5, 0, 0.25. On an error `response` is left as it was.
std::string load_path_file(const std::string& path, int start, PathResponse& response) {
    std::vector<double> samples;
    std::string error = read_real_wav(path, samples);
    if (!error.empty()) {
        return error;
    }
    if (samples.empty()) {
        return path + ": the file holds no samples";
    }
    std::size_t first = 0, end = samples.size();
    // Stopping one short of the end keeps at least one tap: four zeros give first 3 and end 4, a
    // single zero tap.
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
    // Checked after the trimming, so check_path judges the shifted start and the shortened taps,
    // not the file as stored.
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
    // Both sides are read into locals first, so a bad right file does not leave `setup` with a new
    // left path and an old right one.
    PathResponse left, right;
    std::string error = load_path_file(files[0], 0, left);
    // No room.txt goes with these files: the start is 0 and any delay has to come from the zeros
    // leading each file.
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

// Each step runs only if the ones before it succeeded, so the first error is the one reported and
// `setup` changes only when all three files were accepted.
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
    // Only right_start is required here; a folder without a left_start line still loads.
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
    // Only the first line can mark the folder as probed. The do-while below then searches that
    // same line for the key before reading on.
    noise.probed = line.rfind("# anc-probe", 0) == 0;
    do {
        std::istringstream words(line);
        std::string key;
        double value = 0.0;
        // Lines that do not fit are skipped without an error, and of several finite values the
        // last one stays.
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
    // The files are loaded over whatever `room` set, and room_ir wins over room_dir when both are
    // given. With all three empty, `setup` is left alone.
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
        // The description is put in unchanged, so it must end in a newline, or left_start would
        // join its last line. Its lines must be comments or KEY VALUE pairs for read_starts to
        // accept the folder again.
        error = folder.write(ROOM_TXT, description + "left_start " + std::to_string(left.start) +
                                           "\nright_start " + std::to_string(right.start) + "\n");
    }
    return error;
}

} // namespace anc::room
