// WAV files and output folders in a build without libsndfile (the Windows build): every
// operation refuses with one line naming the file or folder, so anc-room turns down --ambient
// and --record before any device opens, and nothing is ever written.
#include "io/output_folder.h"
#include "io/wav_file.h"

namespace anc::room {

namespace {

std::string unavailable(const std::string& name) {
    return name + ": WAV files are not available in this build (it has no libsndfile)";
}

} // namespace

std::string read_wav(const std::string& path, int, std::vector<std::int16_t>&) {
    return unavailable(path);
}

std::string read_real_wav(const std::string& path, std::int64_t, std::vector<double>&) {
    return unavailable(path);
}

std::string write_real_wav(OutputFolder& folder, const std::string& name, const double*,
                           std::int64_t) {
    return unavailable(folder.shown(name));
}

std::string make_output_dir(const std::string& dir) {
    return unavailable(dir);
}

std::string OutputFolder::begin(const std::string& output_dir, bool) {
    dir = output_dir;
    return unavailable(output_dir);
}

std::string OutputFolder::staged(const std::string& name) const {
    return dir + "/" + name;
}

int OutputFolder::create(const std::string& name, std::string& error) {
    error = unavailable(shown(name));
    return -1;
}

std::string OutputFolder::write(const std::string& name, const std::string&) {
    return unavailable(shown(name));
}

std::string OutputFolder::commit() {
    return unavailable(dir);
}

void OutputFolder::discard() {}

std::string WavWriter::open(OutputFolder& folder, const std::string& name, int channel_count) {
    path = folder.shown(name);
    channels = channel_count;
    error = unavailable(path);
    return error;
}

void WavWriter::write(const std::int16_t*, std::int64_t) {}

std::string WavWriter::finish() {
    return unavailable(path);
}

std::string write_wav(OutputFolder& folder, const std::string& name, int, const std::int16_t*,
                      std::int64_t) {
    return unavailable(folder.shown(name));
}

} // namespace anc::room
