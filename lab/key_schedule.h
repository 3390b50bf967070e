// The key schedule of a lab run: which key codes are given to KeyCommands::handle_key, in
// which order, just before which block. Read from --key B:KEYS options and --keys-file lines.
#pragma once

#include <string>
#include <vector>

#include "analysis/key_press.h"

namespace anc::lab {

// Appends the keys of one KEYS text: literal characters, "{space}", "{enter}" and "{N}" for
// the decimal code N (0 to 255, taken as the low 8 bits). Returns an empty string or one line
// saying what is wrong.
std::string parse_keys(const std::string& keys, long block, std::vector<KeyPress>& out);

// Appends the keys of one --key option, "B:KEYS" with B a whole block number >= 0.
std::string parse_key_option(const std::string& text, std::vector<KeyPress>& out);

// Appends the keys of a keys file: lines "B KEYS" (B, blanks, then the rest of the line with
// trailing blanks dropped). A '#' at the start of a line or after a blank starts a comment
// (the key '#' itself is {35}); blank lines are skipped. Lines of more than 65536 characters
// and schedules of more than 10,000,000 keys are refused.
std::string parse_keys_file(const std::string& path, std::vector<KeyPress>& out);

// Orders the schedule by block, keeping the given order among keys of the same block.
void sort_schedule(std::vector<KeyPress>& keys);

} // namespace anc::lab
