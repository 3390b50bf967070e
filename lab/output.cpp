// Output files by way of a temporary name and a rename.
#include "lab/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace anc::lab {

// Bytes go to a ".part" file beside the target, which is renamed over it only after a complete
// write and close. Being in the same directory keeps the rename within one file system.
std::string write_file(const std::string& path, const std::string& bytes) {
    const std::string temp = path + ".part";
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    if (file == nullptr)
        return "cannot write " + temp + ": " + std::strerror(errno);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose can change errno, so the write's own error is kept. Closing also flushes buffered
    // bytes, so a full disk may show only there.
    const int saved = errno;
    if (std::fclose(file) != 0 || !written) {
        std::remove(temp.c_str());
        return "cannot write " + temp + ": " + std::strerror(written ? errno : saved);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string error = std::strerror(errno);
        std::remove(temp.c_str());
        return "cannot rename " + temp + " to " + path + ": " + error;
    }
    return "";
}

std::string path_in(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}

} // namespace anc::lab
