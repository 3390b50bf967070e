// LmsCanceller: the per-sample operations of the adaptive filter, written as plainly as the
// arithmetic they implement (one slot computation per tap). The block path in
// block_processor.cpp must give bit for bit the same results as these.
#include "dsp/lms_canceller.h"

#include <algorithm>
#include <iterator>

namespace anc {

LmsCanceller::LmsCanceller() {
    clear();
}

void LmsCanceller::clear() {
    std::fill(std::begin(weights), std::end(weights), 0.0);
    std::fill(std::begin(ref_hist), std::end(ref_hist), 0.0);
    std::fill(std::begin(err_hist), std::end(err_hist), 0.0);
    std::fill(std::begin(out_hist), std::end(out_hist), 0.0);
    hist_pos = 0;
    guard_firings = 0;
}

void LmsCanceller::store_error(double e) {
    err_hist[hist_pos] = e;
}

void LmsCanceller::store_reference(double x) {
    ref_hist[hist_pos] = x;
}

double LmsCanceller::process_sample(const ControlState& state) {
    const int n = hist_pos;

    // Weight update: every tap with this sample's error; (step × ref) first, then × err.
    if (state.adapt_fixed == 0) {
        for (int k = 0; k < TAP_COUNT; ++k) {
            const int slot = (n - k + TAP_COUNT) % TAP_COUNT;
            weights[k] = weights[k] - (state.step_size * ref_hist[slot]) * err_hist[n];
        }
    }

    // Filter output with the weights just updated, summed tap by tap in ascending order.
    double y = 0.0;
    for (int k = 0; k < TAP_COUNT; ++k) {
        const int slot = (n - k + TAP_COUNT) % TAP_COUNT;
        y = y + ref_hist[slot] * weights[k];
    }

    if (guard_fires(y)) {
        std::fill(std::begin(weights), std::end(weights), 0.0);
        y = 0.0;
        ++guard_firings;
    }

    out_hist[n] = state.anc_off == 0 ? y : 0.0;
    return out_hist[n];
}

void LmsCanceller::advance() {
    hist_pos = (hist_pos + 1) % TAP_COUNT;
}

} // namespace anc
