// The command-line conventions of anc-room, anc-lab, anc-probe and anc-probe-room, over CLI11:
// --help and --version print on standard output; a command line that is refused gets one line
// on standard error, in the programs' own words, naming the option and what is wrong and
// pointing to --help, and exit status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "room/room_options.h"

namespace anc::cli {

// The text after `head` in `text`, or an empty string when text does not hold head.
inline std::string after(const std::string& text, const std::string& head) {
    const std::size_t at = text.find(head);
    return at == std::string::npos ? std::string() : text.substr(at + head.size());
}

// CLI11 names a flag without its dashes in some messages.
inline std::string dashed(const std::string& name) {
    return name.empty() || name[0] == '-' ? name : "--" + name;
}

// One number syntax for every option, as the options that the programs read themselves have it
// (room/room_options.h): whole numbers in decimal digits with an optional sign ("12", "-3"),
// real numbers in decimal with an optional fraction and exponent ("0.5", "2e2"). No
// hexadecimal, no blanks, no inf or nan: CLI11's own conversions would take "0x10", "0x1p4"
// and " 5".
inline bool decimal_whole(const std::string& text) {
    const std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.size() > digits &&
           text.find_first_not_of("0123456789", digits) == std::string::npos;
}

inline bool decimal_real(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// What is wrong with a value that CLI11 could not convert to the option's number.
inline std::string unreadable_number(const std::string& value) {
    char* end = nullptr;
    errno = 0;
    std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size()) {
        return "'" + value + "' is not a number";
    }
    const bool digits = value.find_first_not_of("+-0123456789") == std::string::npos;
    if (errno == ERANGE || digits) {
        return "'" + value + "' is out of range";
    }
    return "'" + value + "' is not a whole number";
}

// The validators of the options that CLI11 converts to numbers: whole ones (counts, steps)
// and real ones. Their refusals read like the conversions' ("--jobs: '0x10' is not a whole
// number").
inline CLI::Validator whole_number() {
    return CLI::Validator(
        [](std::string& text) { return decimal_whole(text) ? "" : unreadable_number(text); }, "");
}

inline CLI::Validator real_number() {
    return CLI::Validator(
        [](std::string& text) {
            return decimal_real(text) ? std::string() : "'" + text + "' is not a number";
        },
        "");
}

// CLI11's refusal of a command line, as the line the programs print (without the pointer to
// --help). Each kind of refusal names the option or the word it is about.
inline std::string refusal(const CLI::ParseError& e) {
    const std::string text = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // CLI11 lists the words in reverse order: the last is the first that was not expected.
        const std::string words = after(text, "expected: ");
        std::string word = words.substr(words.rfind(' ') + 1);
        if (!word.empty() && word[0] == '-') {
            word = word.substr(0, word.find('='));
            return "unknown option '" + word + "'";
        }
        return "unexpected argument '" + word + "'";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr ||
        dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
        const std::string name = dashed(text.substr(0, text.find_first_of(": ")));
        if (text.find("disallowed flag override") != std::string::npos ||
            text.find("for a flag") != std::string::npos ||
            text.find("Should be true/false") != std::string::npos) {
            return name + " takes no value";
        }
        if (text.find(" required ") != std::string::npos &&
            text.find(" missing") != std::string::npos) {
            return name + " needs a value";
        }
        if (text.find("At Most 1") != std::string::npos) {
            return name + " is given more than once";
        }
        const std::string conversion = after(text, "Could not convert: ");
        if (!conversion.empty()) {
            const std::size_t equals = conversion.find(" = ");
            return conversion.substr(0, equals) + ": " +
                   unreadable_number(conversion.substr(equals + 3));
        }
        return text;
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
        const std::size_t at = text.find(" excludes ");
        return text.substr(0, at) + " cannot be used with " + text.substr(at + 10);
    }
    if (dynamic_cast<const CLI::RequiresError*>(&e) != nullptr) {
        const std::size_t at = text.find(" requires ");
        return text.substr(0, at) + " needs " + text.substr(at + 10);
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        const std::size_t at = text.find(" is required");
        if (at != std::string::npos) {
            return text.substr(0, at) + " is missing";
        }
    }
    return text;
}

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
        return {false, refusal(e)};
    }
    return {false, room::empty_option_value(app)};
}

// The refusal of a command line: "PROGRAM: LINE (see PROGRAM --help)" on standard error, with
// the command in the pointer once one was chosen ("see anc-lab run --help"); returns 2.
inline int refuse(const std::string& program, const CLI::App& app, std::string line) {
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    std::string help = program;
    for (const CLI::App* command : app.get_subcommands()) {
        help += " " + command->get_name();
    }
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program.c_str(), line.c_str(), help.c_str());
    return 2;
}

} // namespace anc::cli
