// A path's response at one tone, as the tests compare it: the sum of its taps, each turned by
// its delay from the path's start (at 8000 Hz).
#pragma once

#include <complex>
#include <cstddef>
#include <numbers>

#include "room/room_model.h"

namespace anc::test {

inline std::complex<double> at_tone(const room::PathResponse& path, double hz) {
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k < path.taps.size(); ++k) {
        sum += path.taps[k] * std::polar(1.0, -2.0 * std::numbers::pi * hz / 8000.0 *
                                                  (path.start + static_cast<double>(k)));
    }
    return sum;
}

} // namespace anc::test
