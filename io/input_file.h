// Files the programs read (room.txt, response and ambient WAV files, key files, recordings): only
// regular files, so that a FIFO, a device or a folder given where a file belongs is refused at
// once instead of blocking the open or being read without end.
#pragma once

#include <string>

namespace anc::room {

// Empty when path names a regular file (links followed) or nothing at all (the open that follows
// says it is missing); otherwise "PATH: not a regular file".
std::string not_regular_file(const std::string& path);

} // namespace anc::room
