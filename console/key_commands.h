// KeyCommands: the operator console. The start menu, and for every key the short menu,
// the key's command applied to ControlState and its status line.
#pragma once

#include "common/control_state.h"

namespace anc {

struct KeyCommands {
    static void show_menu();
    static void handle_key(signed char key, ControlState& state);
};

} // namespace anc
