// Output files of anc-lab. Each is written under a temporary name in its own directory and
// renamed once complete, so an interrupted run never leaves a half-written file under the
// final name.
#pragma once

#include <string>

namespace anc::lab {

// Writes the bytes to path by way of a temporary name. Returns an empty string or one line
// saying what failed (the temporary file is then removed).
std::string write_file(const std::string& path, const std::string& bytes);

// dir + "/" + name.
std::string path_in(const std::string& dir, const std::string& name);

} // namespace anc::lab
