// LmsCanceller: a 128-tap LMS adaptive FIR filter over the noise tone, adapted from the
// microphone's error sample, with a divergence guard that clears the weights when the
// output reaches magnitude 1.0 and an anti-noise switch that silences the output. The update is
// the LMS rule of B. Widrow and M. E. Hoff, "Adaptive switching circuits", IRE WESCON
// Convention Record, part 4, 96-104 (1960).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/control_state.h"

namespace anc {

inline constexpr int TAP_COUNT = 128;
inline constexpr double GUARD_LIMIT = 0.99;

// One sample n, with the current slot holding the error e(n) and the reference x(n), the step
// mu = step_size, and x(n - k) the reference k samples old (slot (n - k + 128) mod 128):
//   update   w[k] := w[k] - (mu * x(n - k)) * e(n)      k = 0..127, unless adapt_fixed
//   output   y := 0.0;  y := y + x(n - k) * w[k]        k = 0, 1, ..., 127 in this order
//   guard    |trunc32(y)| > 0.99 (|y| >= 1.0): w := 0, y := 0.0
//   out(n)   := anc_off == 0 ? y : 0.0
// Plain LMS: the update has no model of the path from the anti-noise output to the microphone.
// It converges while that path's phase at the tone lies within about +-90 degrees of 0 (of 180
// with r, a negative step, which flips the sign); with the one-second loop, only near 0 or 180.
// The canceller's state between samples: weights and histories, as the equations above read
// them.
struct LmsState {
    // Tap k multiplies the reference sample k samples old; the array starts a cache line.
    alignas(64) double weights[TAP_COUNT];
    double ref_hist[TAP_COUNT];  // circular; slot hist_pos holds the current reference
    double err_hist[TAP_COUNT];  // circular, same slots; only the current slot is read
    double out_hist[TAP_COUNT];  // circular, same slots; the anti-noise as sent out
    int hist_pos;                // slot of the current sample, 0..127
    std::uint64_t guard_firings; // samples on which the divergence guard fired since clear()
};

// The canceller sample by sample: per sample, store_error and store_reference fill the current
// slot, process_sample updates, filters and guards, advance moves to the next slot. The state is
// its own; it is read through state() and set only as a whole, by making a canceller that goes on
// from a given one (as the tests and BlockProcessor do).
class LmsCanceller {
public:
    LmsCanceller() noexcept; // cleared, as clear() leaves it
    explicit LmsCanceller(const LmsState& from) noexcept;

    void clear() noexcept;
    void store_error(double e) noexcept;
    void store_reference(double x) noexcept;
    double process_sample(const ControlState& state) noexcept;
    void advance() noexcept;

    const LmsState& state() const noexcept { return s_; }
    std::uint64_t guard_firings() const noexcept { return s_.guard_firings; }

private:
    LmsState s_;
};

// The divergence guard on a filter output y: y truncated toward zero to a 32-bit integer,
// whose absolute value, as a double, is compared with GUARD_LIMIT; so it fires exactly when
// |y| >= 1.0. A y that has no 32-bit truncation (not a number, infinite, magnitude 2^31 or
// more) fires too, and is never converted.
inline bool guard_fires(double y) noexcept {
    if (!(std::fabs(y) < 2147483648.0)) {
        return true;
    }
    const std::int32_t whole = static_cast<std::int32_t>(y);
    return std::abs(whole) > GUARD_LIMIT;
}

} // namespace anc
