// The key schedule: parsing of --key options and keys files, and key labels for plots.
#include "lab/key_schedule.h"

#include <algorithm>
#include <fstream>

#include "io/input_file.h"
#include "room/room_options.h"

namespace anc::lab {

namespace {

// Turns key texts into KeyPress entries appended to the caller's vector. The option parser and the
// file parser each split off a block number and hand the rest to parse_keys, which expands literal
// characters and braced names. An empty string means success; after an error, the entries appended
// before it stay in the vector. Entries arrive in text order, so sort_schedule has to follow once
// all sources are read if block order matters.
constexpr long long MAX_BLOCK = 999999999;
constexpr std::size_t MAX_LINE = 65536;    // characters of a keys file line
constexpr std::size_t MAX_KEYS = 10000000; // keys of a whole schedule: 160 MB

// A block number: a whole number from 0, the whole text.
bool parse_block(const std::string& text, long& block) {
    long long value = 0;
    if (!room::parse_whole(text, 0, MAX_BLOCK, value)) {
        return false;
    }
    // MAX_BLOCK fits a 32-bit long, so the cast loses nothing.
    block = static_cast<long>(value);
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

std::string parse_keys(const std::string& keys, long block, std::vector<KeyPress>& out) {
    if (keys.empty()) {
        return "no keys given for block " + std::to_string(block);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != '{') {
            out.push_back({block, static_cast<signed char>(keys[i])});
            continue;
        }
        // The first '}' closes the name, so a literal '{' has to be given by its code, {123},
        // while a '}' outside braces is an ordinary key.
        const std::size_t close = keys.find('}', i);
        if (close == std::string::npos) {
            return "unclosed '{' in keys '" + keys + "'";
        }
        const std::string name = keys.substr(i + 1, close - i - 1);
        long long code = 0;
        if (name == "space") {
            code = 32;
        } else if (name == "enter") {
            code = KEY_ENTER;
        } else if (!room::parse_whole(name, 0, 255, code)) {
            return "unknown key '{" + name + "}' in keys '" + keys +
                   "' (use {space}, {enter} or a code {0} to {255})";
        }
        // The key code is the low 8 bits, a signed character: 128 to 255 arrive negative.
        out.push_back({block, static_cast<signed char>(static_cast<unsigned char>(code))});
        // The loop's own increment then steps past the brace: in "a{space}b" i goes from 1 to 7,
        // and the next key read is the 'b' at 8.
        i = close;
    }
    return "";
}

std::string parse_key_option(const std::string& text, std::vector<KeyPress>& out) {
    // Only the first colon separates, so "40:a:b" gives the keys 'a', ':' and 'b' at block 40.
    const std::size_t colon = text.find(':');
    long block = 0;
    if (colon == std::string::npos || !parse_block(text.substr(0, colon), block)) {
        return "--key wants B:KEYS with B a block number, got '" + text + "'";
    }
    const std::string error = parse_keys(text.substr(colon + 1), block, out);
    return error.empty() ? "" : "--key: " + error;
}

std::string parse_keys_file(const std::string& path, std::vector<KeyPress>& out) {
    if (const std::string error = room::not_regular_file(path); !error.empty()) {
        return "--keys-file: " + error;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "--keys-file: cannot read " + path;
    }
    std::string line;
    for (long number = 1;; ++number) {
        // One line, at most MAX_LINE characters: a file without line ends (/dev/zero, say)
        // is refused at once instead of read into memory whole.
        line.clear();
        // An int, so that a byte of value 255 stays distinct from the end of the file.
        int c = 0;
        while ((c = in.get()) != std::char_traits<char>::eof() && c != '\n') {
            if (line.size() == MAX_LINE) {
                return "--keys-file: " + path + " line " + std::to_string(number) +
                       " is longer than " + std::to_string(MAX_LINE) + " characters";
            }
            line.push_back(static_cast<char>(c));
        }
        // A last line without a line end still holds text here and is parsed; the next pass then
        // finds nothing and stops.
        if (c == std::char_traits<char>::eof() && line.empty()) {
            break;
        }
        // A '#' at the start of the line or after a blank starts a comment.
        for (std::size_t i = 0; i < line.size(); ++i) {
            // "40 a#b" keeps the '#' as a key, while "40 a #b" is cut to "40 a ".
            if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) {
                line.resize(i);
                break;
            }
        }
        while (!line.empty() && is_blank(line.back())) {
            line.pop_back();
        }
        std::size_t start = 0;
        while (start < line.size() && is_blank(line[start])) {
            ++start;
        }
        if (start == line.size()) {
            continue;
        }
        std::size_t end = start;
        while (end < line.size() && !is_blank(line[end])) {
            ++end;
        }
        std::size_t keys = end;
        while (keys < line.size() && is_blank(line[keys])) {
            ++keys;
        }
        const std::string where = "--keys-file: " + path + " line " + std::to_string(number);
        long block = 0;
        if (!parse_block(line.substr(start, end - start), block) || keys == line.size()) {
            return where + ": want 'B KEYS' with B a block number, got '" + line + "'";
        }
        const std::string error = parse_keys(line.substr(keys), block, out);
        if (!error.empty()) {
            return where + ": " + error;
        }
        // Checked after each line against the whole vector, including keys it held before this
        // file, so it overshoots the limit by at most one line's keys.
        if (out.size() > MAX_KEYS) {
            return "--keys-file: " + path + " gives more than " + std::to_string(MAX_KEYS) +
                   " keys";
        }
    }
    // get reports a read error the same way as the end of the file; only the stream's state tells
    // them apart.
    if (in.bad()) {
        return "--keys-file: cannot read " + path;
    }
    return "";
}

void sort_schedule(std::vector<KeyPress>& keys) {
    std::stable_sort(keys.begin(), keys.end(),
                     [](const KeyPress& a, const KeyPress& b) { return a.block < b.block; });
}

} // namespace anc::lab
