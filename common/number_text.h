// Numbers as the programs' messages, reports and files write them: printf's formats, without
// the minus sign of a value that rounds to zero ("-0.00" is written "0.00", "  -0.0" "   0.0").
#pragma once

#include <cstdio>
#include <string>

namespace anc {

inline std::string printed(const char* pattern, double value) {
    char text[512]; // room for "%f" of the largest double: 309 digits
    std::snprintf(text, sizeof text, pattern, value);
    std::string result = text;
    // A number of zeros only after its minus sign ("-0", "-0.00"; not "-inf", not "-0.5").
    const std::size_t minus = result.find('-');
    if (minus != std::string::npos && minus + 1 < result.size() && result[minus + 1] == '0') {
        const std::size_t end = result.find_first_not_of("0123456789.", minus + 1);
        const std::string digits = result.substr(minus + 1, end - minus - 1);
        if (digits.find_first_not_of("0.") == std::string::npos) {
            if (minus > 0 && result[minus - 1] == ' ') {
                result[minus] = ' '; // a padded field keeps its width
            } else {
                result.erase(minus, 1);
            }
        }
    }
    return result;
}

} // namespace anc
