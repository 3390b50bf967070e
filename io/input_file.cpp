// Files the programs read: the check that one is a regular file.
#include "io/input_file.h"

#include <filesystem>
#include <system_error>

namespace anc::room {

std::string not_regular_file(const std::string& path) {
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return path + ": not a regular file";
    }
    return "";
}

} // namespace anc::room
