// The label of a key.
#include "analysis/key_press.h"

namespace anc::lab {

// Names space and enter, keeps printable ASCII, and writes other codes as unsigned bytes in
// braces: -1 becomes {255}.
std::string key_label(signed char key) {
    if (key == ' ') {
        return "space";
    }
    if (key == KEY_ENTER) {
        return "enter";
    }
    if (key > ' ' && key < 127) {
        return std::string(1, static_cast<char>(key));
    }
    return "{" + std::to_string(static_cast<unsigned char>(key)) + "}";
}

} // namespace anc::lab
