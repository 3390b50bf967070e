// The status line's text: "mic  -23.4 dB [history] guard 0 | 200 Hz, step 0.00001000,
// normal, updating, ANC on", with "fxlms, " before the frequency under filtered-x LMS. The settings
// are written in the words of the key commands' messages.
#include "console/status_line.h"

#include <cmath>
#include <cstdio>

#include "common/number_text.h"

namespace anc {

namespace {

// Eight marks from the floor up to 0 dB and above; a blank for a stretch without a level.
const char* const BLOCKS[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                               "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr char ASCII_MARKS[] = "_.-:=+*#";

int mark_of(double db) {
    if (db >= 0.0) {
        return 7;
    }
    if (db <= STATUS_FLOOR_DB) {
        return 0;
    }
    return static_cast<int>(std::lround(7.0 * (db - STATUS_FLOOR_DB) / -STATUS_FLOOR_DB));
}

std::string level_text(double db) {
    if (std::isnan(db)) {
        return "   --.- dB";
    }
    if (std::isinf(db)) {
        return db < 0 ? "   -inf dB" : "    inf dB";
    }
    return printed("%7.1f dB", db);
}

// Cuts text after `columns` columns: every byte that does not continue a UTF-8 character
// starts one.
std::string cut(const std::string& text, int columns) {
    int used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            continue;
        }
        if (used == columns) {
            return text.substr(0, i);
        }
        ++used;
    }
    return text;
}

} // namespace

std::string status_line(const StatusView& view, int columns, bool utf8) {
    std::string line = "mic" + level_text(view.level_db) + " [";
    for (double db : view.history_db) {
        if (std::isnan(db)) {
            line += ' ';
        } else if (utf8) {
            line += BLOCKS[mark_of(db)];
        } else {
            line += ASCII_MARKS[mark_of(db)];
        }
    }
    const ControlState& s = view.settings;
    char rest[160];
    std::snprintf(rest, sizeof rest, "] guard %llu | %s%.0f Hz, step %.8f, %s, %s, %s",
                  static_cast<unsigned long long>(view.guard_firings), view.fxlms ? "fxlms, " : "",
                  s.noise_freq, s.step_size, s.step_size < 0 ? "reverse" : "normal",
                  s.adapt_fixed == 1 ? "fixed" : "updating", s.anc_off == 1 ? "ANC off" : "ANC on");
    line += rest;
    return cut(line, columns - 1);
}

} // namespace anc
