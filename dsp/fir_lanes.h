// FIR filters summed in vector lanes, bit for bit the plain sums written out sample by sample:
// a filter of fixed taps over a run of samples (fir_sums: the room's paths, the filtered-x
// reference), and a group of samples of the adaptive filter, each with its own weights
// (lms_lanes: the block paths of BlockProcessor and FxLmsProcessor). Each sum runs in its own
// lane, its taps added in ascending order, with the very products of the plain sums; lanes never
// mix. Every lane is an IEEE 754 double operation without contraction, so the wide (AVX2) and
// the portable compilations agree bit for bit: `wide` chooses only the speed.
#pragma once

namespace anc {

// Where each fixed-tap sum starts: from 0.0 with the first product added to it, or from the
// first product standing alone. The two differ only in the sign of a zero sum.
enum class SumStart { zero, first_product };

// sum[i] for the count samples i, the taps in ascending order:
//   sum[i] := start;  sum[i] := sum[i] + taps[k] * input[i + n - 1 - k]   k = 0, 1, ..., n - 1
// (with `first_product`, sum[i] := taps[0] * input[i + n - 1] and the others added). input holds
// the count + n - 1 samples the sums read, oldest first. No taps (n = 0): every sum 0.0.
void fir_sums(const double* taps, int n, const double* input, int count, double* sum,
              SumStart start, bool wide) noexcept;

// What a group of samples of the adaptive filter, from sample s on, reads and writes. The
// weights are those sample s - 1 left; the update of sample s + l is
//   w[k] := w[k] - step_ref[k - l] * err[l]          k = 0..127
// and its output y[l] := 0.0;  y[l] := y[l] + ref[l - k] * w[k]   k = 0, 1, ..., 127 in order.
struct LmsGroup {
    double* weights;        // replaced by the version the group's last sample leaves
    const double* ref;      // ref[l - k]: the reference of sample s + l, k samples back
    const double* step_ref; // step_ref[k - l]: the update's factor for that same reference
    const double* err;      // err[l]: the error factor of sample s + l
    double* y;              // y[l] receives the output of sample s + l, l < Lanes
};

// The first count samples (1..Lanes) of a group of Lanes (4 or 8) side by side; adapt false:
// the weights frozen, neither changed nor err read. The outputs of lanes past count are not
// meaningful. If the guard fires at a sample of the group, the caller clears the weights and
// runs the samples after it again.
template <int Lanes> void lms_lanes(const LmsGroup& g, int count, bool adapt, bool wide) noexcept;

extern template void lms_lanes<4>(const LmsGroup&, int, bool, bool) noexcept;
extern template void lms_lanes<8>(const LmsGroup&, int, bool, bool) noexcept;

} // namespace anc
