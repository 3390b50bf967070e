// LmsCanceller: a 128-tap LMS adaptive FIR filter over the noise tone, adapted from the
// microphone's error sample, with a divergence guard that clears the weights when the
// output reaches magnitude 1.0 and an anti-noise switch that silences the output.
#pragma once

#include "common/control_state.h"

namespace anc {

inline constexpr int TAP_COUNT = 128;
inline constexpr double GUARD_LIMIT = 0.99;

struct LmsCanceller {
    double weights[TAP_COUNT];  // tap k multiplies the reference sample k samples old
    double ref_hist[TAP_COUNT]; // circular; slot hist_pos holds the current reference
    double err_hist[TAP_COUNT]; // circular, same slots; only the current slot is read
    double out_hist[TAP_COUNT]; // circular, same slots; the anti-noise as sent out
    int hist_pos;               // slot of the current sample, 0..127

    void clear();
    void store_error(double e);
    void store_reference(double x);
    double process_sample(const ControlState& state);
    void advance();
};

} // namespace anc
