// WAV files in a build without libsndfile (the Windows build): every operation refuses with
// one line naming the file or directory, so anc-room turns down --ambient and --record before
// any device opens, and nothing is ever written.
#include "room/wav_file.h"

namespace anc::room {

namespace {

std::string unavailable(const std::string& name) {
    return name + ": WAV files are not available in this build (it has no libsndfile)";
}

} // namespace

std::string read_wav(const std::string& path, int, std::vector<std::int16_t>&) {
    return unavailable(path);
}

std::string WavWriter::open(const std::string& final_path, int channel_count) {
    path = final_path;
    channels = channel_count;
    error = unavailable(final_path);
    return error;
}

void WavWriter::write(const std::int16_t*, std::int64_t) {}

std::string WavWriter::finish() {
    return unavailable(path);
}

void WavWriter::discard() {}

std::string write_wav(const std::string& path, int, const std::int16_t*, std::int64_t) {
    return unavailable(path);
}

std::string check_writable_dir(const std::string& dir) {
    return unavailable(dir);
}

} // namespace anc::room
