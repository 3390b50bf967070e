// The FIR kernels in lanes: the fixed-tap sums and the adaptive filter's groups of samples, each
// compiled portably and for AVX2 through the one dispatch on lane width (lanes::run_on).
#include "dsp/fir_lanes.h"

#include <algorithm>

#include "dsp/lanes.h"
#include "dsp/lms_canceller.h"

namespace anc {
namespace {

using lanes::load;
using lanes::store;
using lanes::transpose;
using lanes::v4;

// The fixed-tap sums. The loop over the taps is the outer one, so each sample's sum still adds
// its taps in ascending order while the inner loops run over independent samples (which become
// vector lanes): eight taps at a time over eight samples (wide: two lanes of four, which the
// portable compilation would split up slowly) or four samples at a time, written out.
struct FirSums {
    template <bool Wide>
    [[gnu::always_inline]] static void run(const double* taps, int n, const double* input,
                                           int count, double* sum, SumStart start) {
        const double* __restrict heard = input + (n - 1);
        double* __restrict out = sum;
        const double tap0 = taps[0];
        if (start == SumStart::zero) {
            for (int i = 0; i < count; ++i) {
                out[i] = 0.0 + tap0 * heard[i];
            }
        } else {
            for (int i = 0; i < count; ++i) {
                out[i] = tap0 * heard[i];
            }
        }
        int k = 1;
        for (; k + 8 <= n; k += 8) {
            const double* t = taps + k;
            const double* __restrict x = heard - k;
            int i = 0;
            for (; Wide && i + 8 <= count; i += 8) {
                v4 a = load(out + i), b = load(out + i + 4);
                for (int g = 0; g < 8; ++g) {
                    const v4 tap = {t[g], t[g], t[g], t[g]};
                    a = a + tap * load(x + i - g);
                    b = b + tap * load(x + i - g + 4);
                }
                store(out + i, a);
                store(out + i + 4, b);
            }
            for (; i + 4 <= count; i += 4) {
                double s0 = out[i], s1 = out[i + 1], s2 = out[i + 2], s3 = out[i + 3];
                for (int g = 0; g < 8; ++g) {
                    const double tap = t[g];
                    const double* xg = x + i - g;
                    s0 += tap * xg[0];
                    s1 += tap * xg[1];
                    s2 += tap * xg[2];
                    s3 += tap * xg[3];
                }
                out[i] = s0;
                out[i + 1] = s1;
                out[i + 2] = s2;
                out[i + 3] = s3;
            }
            for (; i < count; ++i) {
                double sum_i = out[i];
                for (int g = 0; g < 8; ++g) {
                    sum_i += t[g] * x[i - g];
                }
                out[i] = sum_i;
            }
        }
        for (; k < n; ++k) {
            const double tap = taps[k];
            const double* __restrict x = heard - k;
            for (int i = 0; i < count; ++i) {
                out[i] += tap * x[i];
            }
        }
    }
};

// A group of Lanes samples: four taps at a time, each sample's weight version is formed from
// the previous sample's by its own update, then each quad's four versions are turned into lanes
// and added to those samples' sums, each from 0.0, tap 0 to 127 in order. When adapting, each
// four taps of the weights are replaced, once read, by their version after sample s + last; the
// lanes past it neither update nor read their error. The error factors stay in registers over
// all the taps.
template <int Lanes> struct LmsLanes {
    static_assert(Lanes % 4 == 0 && TAP_COUNT % 4 == 0, "quads of lanes, taps by fours");

    template <bool Adapt> [[gnu::always_inline]] static void group(const LmsGroup& g, int last) {
        constexpr int quads = Lanes / 4;
        double* __restrict weights = g.weights;
        const double* __restrict ref = g.ref;           // moves back four taps at a time
        const double* __restrict step_ref = g.step_ref; // moves on four taps at a time
        v4 e[Lanes];
#pragma GCC unroll 16
        for (int lane = 0; lane < Lanes; ++lane) {
            const double x = Adapt && lane <= last ? g.err[lane] : 0.0;
            e[lane] = v4{x, x, x, x};
        }
        v4 sum[quads] = {};
        for (int k0 = 0; k0 < TAP_COUNT; k0 += 4) {
            v4 w = load(weights); // taps k0 .. k0 + 3, sample by sample
#pragma GCC unroll 4
            for (int q = 0; q < quads; ++q) {
                v4 m[4];
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    const int lane = 4 * q + j;
                    if (Adapt && lane <= last) {
                        w = w - load(step_ref - lane) * e[lane];
                        if (lane == last) {
                            store(weights, w);
                        }
                    }
                    m[j] = w;
                }
                transpose(m); // m[j]: tap k0 + j of samples s + 4q .. s + 4q + 3
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    sum[q] = sum[q] + load(ref + 4 * q - j) * m[j];
                }
            }
            weights += 4;
            ref -= 4;
            step_ref += 4;
        }
#pragma GCC unroll 4
        for (int q = 0; q < quads; ++q) {
            store(g.y + 4 * q, sum[q]);
        }
    }

    // Frozen weights, a whole group (its last lane known here, so the tests on it fold away),
    // or a group cut short.
    template <bool Wide>
    [[gnu::always_inline]] static void run(const LmsGroup* g, int count, bool adapt) {
        if (!adapt) {
            group<false>(*g, Lanes - 1);
        } else if (count == Lanes) {
            group<true>(*g, Lanes - 1);
        } else {
            group<true>(*g, count - 1);
        }
    }
};

} // namespace

void fir_sums(const double* taps, int n, const double* input, int count, double* sum,
              SumStart start, bool wide) noexcept {
    if (n == 0) {
        std::fill(sum, sum + count, 0.0);
        return;
    }
    // One tap is one product a sample: the wide compilation gains nothing there.
    lanes::run_on<FirSums>(wide && n > 1, taps, n, input, count, sum, start);
}

template <int Lanes> void lms_lanes(const LmsGroup& g, int count, bool adapt, bool wide) noexcept {
    // The record by address: copied at every call, it cost the block path some 8 %.
    lanes::run_on<LmsLanes<Lanes>>(wide, &g, count, adapt);
}

template void lms_lanes<4>(const LmsGroup&, int, bool, bool) noexcept;
template void lms_lanes<8>(const LmsGroup&, int, bool, bool) noexcept;

} // namespace anc
