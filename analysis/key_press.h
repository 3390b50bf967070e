// A key given to the program before a block (the lab's key schedules are lists of them, the
// convergence curve marks them), and the label a figure writes for it.
#pragma once

#include <string>

namespace anc::lab {

inline constexpr signed char KEY_ENTER = 13;

// One key given just before block `block` is processed.
struct KeyPress {
    long block;
    signed char key;
};

// A key as a readable label: the character itself, or "space", "enter", "{N}".
std::string key_label(signed char key);

} // namespace anc::lab
