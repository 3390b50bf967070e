// The option texts that describe a room (its paths, its ambient noise; an ambient file is read
// by io/path_files.h), and the pieces they are read with, which the programs use for other
// options too.
#pragma once

#include <string>
#include <vector>

#include "room/room_model.h"

namespace anc::room {

// The pieces of option texts, for these and for other options of the programs.
// A whole decimal number in [low, high], the whole text.
bool parse_whole(const std::string& text, long long low, long long high, long long& value);
// A finite decimal number in [low, high], the whole text.
bool parse_real(const std::string& text, double low, double high, double& value);
// The parts of a text between its commas (the whole text when it has none).
std::vector<std::string> split_list(const std::string& text);
// The first option of a parsed command line (CLI11's App, with its subcommands) that was given
// an empty value, as "--record: an empty value", or an empty string. An empty name or list
// is never what a user meant, and an empty text would otherwise read as "not given".
template <class App> std::string empty_option_value(const App& app) {
    for (const auto* option : app.get_options()) {
        if (option->get_expected_min() > 0) {
            for (const std::string& value : option->results()) {
                if (value.empty()) {
                    return option->get_name() + ": an empty value";
                }
            }
        }
    }
    for (const auto* command : app.get_subcommands()) {
        const std::string error = empty_option_value(*command);
        if (!error.empty()) {
            return error;
        }
    }
    return "";
}

// Option texts shared by the programs that run a room. Each returns an empty string when the
// text is valid (and fills the record), else one line saying what is wrong.
// "gL,dL,gR,dR": gains from -10 to 10, delays whole samples from -7800 to 8000.
std::string parse_paths(const std::string& text, RoomPaths& paths);
// "RMS" or "RMS,SEED": RMS in 16-bit steps from 0 to 32767, SEED a whole number >= 0.
std::string parse_noise(const std::string& text, Ambient& ambient);

} // namespace anc::room
