// Test helpers for files: a temporary directory removed at the end, the files a run is still
// writing, a folder's names, a file's bytes, and WAV files of any format written straight
// through libsndfile.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace anc::room {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "anc-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code code;
        std::filesystem::remove_all(path, code);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// The file `name` that a run is still writing into the folder dir (in its private folder
// there), or an empty string while there is none.
inline std::string file_in_progress(const std::string& dir, const std::string& name) {
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(dir, code)) {
        if (entry.path().filename().string().rfind(".anc-output-", 0) == 0 &&
            std::filesystem::exists(entry.path() / name, code)) {
            return (entry.path() / name).string();
        }
    }
    return "";
}

inline std::string write_test_wav(const std::string& path, int format, int channels, int rate,
                                  const std::vector<std::int16_t>& samples) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        return sf_strerror(nullptr);
    }
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return "";
}

// A mono 8000 Hz file of 32-bit float samples.
inline std::string write_test_real_wav(const std::string& path, const double* samples,
                                       std::int64_t count) {
    SF_INFO info{};
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    info.channels = 1;
    info.samplerate = 8000;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        return sf_strerror(nullptr);
    }
    sf_writef_double(file, samples, count);
    sf_close(file);
    return "";
}

inline std::vector<std::int16_t> read_test_wav(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        return {};
    }
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return samples;
}

// The names in a folder; none when it is missing.
inline std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(dir, code)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A whole file's bytes.
inline std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace anc::room
