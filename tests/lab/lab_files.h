// Test helpers for anc-lab and the files it writes: a run of the program, the names in a
// folder, whole files as text, their lines, CSV columns.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace anc::lab {

#ifdef ANC_LAB
// Runs anc-lab with the arguments (separated by blanks), bounded in time.
inline reliability::ChildResult lab(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return reliability::run_child(ANC_LAB, words, "", std::chrono::seconds(120));
}
#endif

// The names of the entries of a folder.
inline std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Column `column` (from 0) of every line of a CSV text after its header.
inline std::vector<std::string> csv_column(const std::string& text, int column) {
    std::vector<std::string> values;
    const std::vector<std::string> rows = lines(text);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::string cell;
        std::istringstream row(rows[i]);
        for (int c = 0; c <= column; ++c) {
            std::getline(row, cell, ',');
        }
        values.push_back(cell);
    }
    return values;
}

} // namespace anc::lab
