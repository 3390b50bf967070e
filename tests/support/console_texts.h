// The console's texts exactly as the program writes them, byte for byte, for the tests that
// compare what was printed. tests/support/console_texts.sh holds the same texts for the shell
// harnesses.
//
// Both are intended as they stand: the short menu has no line for r (which keeps working),
// and the message of x says "Ferquency" where that of z says "Frequency".
#pragma once

#include <cstdio>
#include <string>

namespace anc::test {

const std::string START_MENU = "\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                               "[n] Step-Size  Down, [m] Step-Size  Up\n"
                               "[j] ANC Update <=> Fix\n"
                               "[r] Update Direction normal/reverse\n"
                               "[space] ANC on/off\n"
                               "[Enter] Stop\n\n";

// Printed first for every key.
const std::string SHORT_MENU = "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                               "[n] Step-Size  Down, [m] Step-Size  Up\n"
                               "[j] ANC Update <=> Fix\n"
                               "[space] ANC on/off\n"
                               "[Enter] Stop\n\n";

// The message of z, and that of x, at a whole number of hertz (right-aligned in five places).
inline std::string freq_down_message(int hertz) {
    char text[64];
    std::snprintf(text, sizeof text, "Frequency = %5d[Hz]\n", hertz);
    return text;
}
inline std::string freq_up_message(int hertz) {
    char text[64];
    std::snprintf(text, sizeof text, "Ferquency = %5d[Hz]\n", hertz);
    return text;
}

// x pressed once from the initial 200 Hz.
const std::string FREQ_UP_250 = freq_up_message(250);

} // namespace anc::test
