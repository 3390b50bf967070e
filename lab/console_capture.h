// Captures what the process writes to standard output (file descriptor 1) while a piece of
// code runs, without that code knowing: KeyCommands prints the console texts with printf, and
// anc-lab keeps them in console.txt instead of showing them.
#pragma once

#include <cstdio>
#include <string>

namespace anc::lab {

struct StdoutCapture {
    std::FILE* file = nullptr; // the file that descriptor 1 points to meanwhile
    int saved = -1;            // the original descriptor 1

    // Points standard output at a temporary file, or at /dev/null when the text is not kept.
    // Returns an empty string or the failure.
    std::string begin(bool keep = true);
    // Points standard output back and returns every byte written in between (none when the
    // text was not kept).
    std::string end();
};

} // namespace anc::lab
