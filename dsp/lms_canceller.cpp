// LmsCanceller: the per-sample operations of the adaptive filter, written as plainly as the
// arithmetic they implement (one slot computation per tap). The block path in
// block_processor.cpp must give bit for bit the same results as these.
#include "dsp/lms_canceller.h"

#include <algorithm>
#include <iterator>

namespace anc {

LmsCanceller::LmsCanceller() noexcept : s_() {
    clear();
}

LmsCanceller::LmsCanceller(const LmsState& from) noexcept : s_(from) {}

void LmsCanceller::clear() noexcept {
    std::fill(std::begin(s_.weights), std::end(s_.weights), 0.0);
    std::fill(std::begin(s_.ref_hist), std::end(s_.ref_hist), 0.0);
    std::fill(std::begin(s_.err_hist), std::end(s_.err_hist), 0.0);
    std::fill(std::begin(s_.out_hist), std::end(s_.out_hist), 0.0);
    s_.hist_pos = 0;
    s_.guard_firings = 0;
}

void LmsCanceller::store_error(double e) noexcept {
    s_.err_hist[s_.hist_pos] = e;
}

void LmsCanceller::store_reference(double x) noexcept {
    s_.ref_hist[s_.hist_pos] = x;
}

double LmsCanceller::process_sample(const ControlState& state) noexcept {
    const int n = s_.hist_pos;

    // Weight update: every tap with this sample's error; (step × ref) first, then × err.
    if (state.adapt_fixed == 0) {
        for (int k = 0; k < TAP_COUNT; ++k) {
            const int slot = (n - k + TAP_COUNT) % TAP_COUNT;
            s_.weights[k] = s_.weights[k] - (state.step_size * s_.ref_hist[slot]) * s_.err_hist[n];
        }
    }

    // Filter output with the weights just updated, summed tap by tap in ascending order.
    double y = 0.0;
    for (int k = 0; k < TAP_COUNT; ++k) {
        const int slot = (n - k + TAP_COUNT) % TAP_COUNT;
        y = y + s_.ref_hist[slot] * s_.weights[k];
    }

    if (guard_fires(y)) {
        std::fill(std::begin(s_.weights), std::end(s_.weights), 0.0);
        y = 0.0;
        ++s_.guard_firings;
    }

    s_.out_hist[n] = state.anc_off == 0 ? y : 0.0;
    return s_.out_hist[n];
}

void LmsCanceller::advance() noexcept {
    s_.hist_pos = (s_.hist_pos + 1) % TAP_COUNT;
}

} // namespace anc
