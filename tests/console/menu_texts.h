// The two menus exactly as the console shows them, byte for byte, for the tests that compare
// what the program printed.
#pragma once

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

} // namespace anc::test
