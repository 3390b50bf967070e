// The command-line parse that the room and probe tools share: --help and --version print on
// standard output, and a wrong line or an option given an empty value comes back as the one line
// that says what is wrong.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "room/room_options.h"

namespace anc {

struct ParsedLine {
    bool done = false; // the help or the version was printed: exit with status 0
    std::string error; // not empty: the line saying what is wrong
};

inline ParsedLine parse_command_line(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return {true, {}};
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return {true, {}};
    } catch (const CLI::ParseError& e) {
        return {false, e.what()};
    }
    return {false, room::empty_option_value(app)};
}

} // namespace anc
