// KeyCommands: the operator console. The start menu, and for every key the short menu,
// the key's command applied to ControlState and its status line.
#pragma once

#include <cstdio>

#include "common/control_state.h"

namespace anc {

inline constexpr float STEP_NUM = 11.0f; // m multiplies the step size by it, n divides
inline constexpr float STEP_DEN = 10.0f; // m divides the step size by it, n multiplies

// Every text goes to `console`, flushed at once; a null console writes nothing (the keys act
// all the same). The program gives standard output.
struct KeyCommands {
    // Writes the six lines of the start menu.
    static void show_menu(std::FILE* console);
    // Writes the short menu, then applies the key's command, if it has one, with its
    // message. key is the low 8 bits of the key read, so codes 128-255 are negative and
    // match nothing. Enter (13) gets the short menu alone; the caller stops on it.
    static void handle_key(signed char key, ControlState& state, std::FILE* console);
};

} // namespace anc
