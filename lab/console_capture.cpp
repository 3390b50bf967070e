// Standard output captured in a temporary file by redirecting descriptor 1.
#include "lab/console_capture.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace anc::lab {

// Capture works on descriptor 1 itself, so code that writes through printf needs no change, while
// a duplicate keeps the original for restoring. begin must succeed before end is called, since end
// uses the open file and the saved descriptor without checking them.
std::string StdoutCapture::begin(bool keep) {
    std::fflush(stdout);
    file = keep ? std::tmpfile() : std::fopen("/dev/null", "w+");
    if (file == nullptr)
        return std::string("cannot make a temporary file for the console texts: ") +
               std::strerror(errno);
    saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(fileno(file), STDOUT_FILENO) < 0) {
        const std::string error = std::strerror(errno);
        if (saved >= 0)
            close(saved);
        std::fclose(file);
        file = nullptr;
        saved = -1;
        return "cannot capture the console texts: " + error;
    }
    return "";
}

std::string StdoutCapture::end() {
    // Text still in stdio's buffer has to reach the file before descriptor 1 moves back, or it
    // would appear on the real output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    saved = -1;
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    file = nullptr;
    return text;
}

} // namespace anc::lab
