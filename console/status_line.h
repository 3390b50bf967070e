// The live status line of anc-room: one line of text, drawn below the menus, that shows how the
// run is going: the tone's level at the microphone now and over the last seconds, the guard
// firings, the settings, and the algorithm when it is not the program's own LMS. Formatting only:
// what is measured and where the line goes belong to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "common/control_state.h"

namespace anc {

inline constexpr int STATUS_HISTORY = 16;             // cells of the level's history
inline constexpr double STATUS_HISTORY_SECONDS = 0.5; // each cell's stretch of the run
inline constexpr double STATUS_FLOOR_DB = -60.0;      // the history's lowest mark

struct StatusView {
    // The tone's level at the microphone in dB, relative to what the left path alone gives
    // it: now, and the history oldest first. NaN where nothing was measured.
    double level_db;
    double history_db[STATUS_HISTORY];
    std::uint64_t guard_firings;
    ControlState settings;
    bool fxlms = false; // the anti-noise from filtered-x LMS, which the line then names
};

// The line, without a line feed, cut to fit in `columns - 1` columns (a terminal's last
// column would wrap). utf8: the history drawn in block characters (one column each), else in
// ASCII.
std::string status_line(const StatusView& view, int columns, bool utf8);

} // namespace anc
