// LmsCanceller: a 128-tap LMS adaptive FIR filter over the noise tone, adapted from the
// microphone's error sample, with a divergence guard that clears the weights when the
// output reaches magnitude 1.0 and an anti-noise switch that silences the output.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/control_state.h"

namespace anc {

inline constexpr int TAP_COUNT = 128;
inline constexpr double GUARD_LIMIT = 0.99;

struct LmsCanceller {
    double weights[TAP_COUNT];   // tap k multiplies the reference sample k samples old
    double ref_hist[TAP_COUNT];  // circular; slot hist_pos holds the current reference
    double err_hist[TAP_COUNT];  // circular, same slots; only the current slot is read
    double out_hist[TAP_COUNT];  // circular, same slots; the anti-noise as sent out
    int hist_pos;                // slot of the current sample, 0..127
    std::uint64_t guard_firings; // samples on which the divergence guard fired since clear()

    void clear();
    void store_error(double e);
    void store_reference(double x);
    double process_sample(const ControlState& state);
    void advance();
};

// The divergence guard on a filter output y: y truncated toward zero to a 32-bit integer,
// whose absolute value, as a double, is compared with GUARD_LIMIT; so it fires exactly when
// |y| >= 1.0. A y that has no 32-bit truncation (not a number, infinite, magnitude 2^31 or
// more) fires too, and is never converted.
inline bool guard_fires(double y) {
    if (!(std::fabs(y) < 2147483648.0)) {
        return true;
    }
    const std::int32_t whole = static_cast<std::int32_t>(y);
    return std::abs(whole) > GUARD_LIMIT;
}

} // namespace anc
