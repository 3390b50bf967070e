// Test helpers for the files anc-lab writes: whole files as text, their lines, CSV columns.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace anc::lab {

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
