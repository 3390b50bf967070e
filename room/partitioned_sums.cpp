// The FFT sums of a long response's tail (FFTW3): the partitions' spectra, the speaker's past
// blocks' spectra in a ring, and one block's tail computed at a time.
#include "room/partitioned_sums.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include <fftw3.h>

#include "dsp/cpu_features.h"
#include "dsp/lanes.h"

namespace anc::room {

namespace {

// FFTW's planner is not thread-safe (anc-lab sets rooms up on several threads): plans are made
// and destroyed under this lock, never on the path that sums.
std::mutex planner;

struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};

template <class T> using fftw_buffer = std::unique_ptr<T[], FftwFree>;

// No block: before every block a stream asks for.
constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::min() / 2;

template <class T> fftw_buffer<T> fftw_array(std::size_t count) {
    void* p = fftw_malloc(sizeof(T) * count);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return fftw_buffer<T>(static_cast<T*>(p));
}

} // namespace

struct PartitionedSums::State {
    std::vector<double> taps; // the response prepared for
    int block = 0;            // B: partition length, block of the stream (the head: B + 1)
    int parts = 0;            // P: partitions of the tail
    int bins = 0;             // B + 1 spectrum bins of the 2B-point real FFT
    // Partition p (1 to P) as spectra, split in real and imaginary parts, scaled by 1 / 2B.
    std::vector<double> part_re, part_im;
    // The spectrum of x over blocks m - 1 and m, for the last P blocks m, slot m mod P.
    std::vector<double> past_re, past_im;
    std::int64_t newest = NONE;         // the newest block m whose spectrum is in the ring
    std::int64_t computed = NONE;       // the stream block whose tail is in `tail`
    std::vector<double> tail;           // that block's tail sums, B of them
    std::vector<double> acc_re, acc_im; // the block's tail as a spectrum
    std::vector<std::size_t> heard;     // for partition p, the ring slot of block b - p
    fftw_buffer<double> time;           // 2B samples, in and out of the plans
    fftw_buffer<fftw_complex> spectrum; // B + 1 bins
    fftw_plan forward = nullptr;        // time -> spectrum
    fftw_plan inverse = nullptr;        // spectrum -> time (unscaled)
    bool wide = cpu_has_avx2();         // multiply_add four bins at a time

    void multiply_add();

    ~State() {
        const std::lock_guard<std::mutex> lock(planner);
        if (forward != nullptr) {
            fftw_destroy_plan(forward);
        }
        if (inverse != nullptr) {
            fftw_destroy_plan(inverse);
        }
    }

    std::size_t slot(std::int64_t m) const {
        const std::int64_t p = parts;
        return static_cast<std::size_t>(((m % p) + p) % p) * static_cast<std::size_t>(bins);
    }

    // The spectrum of x over blocks m - 1 and m into the ring, the channel silent before
    // index `silent`.
    void transform(const std::int16_t* ring, int ring_size, int start, std::int64_t silent,
                   std::int64_t m) {
        // The tail starts one tap after B: its blocks hear x one sample later.
        const std::int64_t first = (m - 1) * block - start - 1; // channel index of x((m-1)B - 1)
        int j = 0;
        for (; j < 2 * block && first + j < silent; ++j) {
            time[static_cast<std::size_t>(j)] = 0.0;
        }
        // The ring's slots in order (one division, not one per sample).
        std::int64_t at = j < 2 * block ? (first + j) % ring_size : 0;
        for (; j < 2 * block; ++j) {
            time[static_cast<std::size_t>(j)] = ring[at];
            at = at + 1 == ring_size ? 0 : at + 1;
        }
        fftw_execute(forward);
        double* re = &past_re[slot(m)];
        double* im = &past_im[slot(m)];
        for (int k = 0; k < bins; ++k) {
            re[k] = spectrum[static_cast<std::size_t>(k)][0];
            im[k] = spectrum[static_cast<std::size_t>(k)][1];
        }
        newest = m;
    }

    // The tail of stream block b: partition p times the spectrum of block b - p, summed over
    // p in ascending order, back in time; its last B samples are the tail's sums.
    void tail_of(const std::int16_t* ring, int ring_size, int start, std::int64_t silent,
                 std::int64_t b) {
        for (std::int64_t m = std::max(newest + 1, b - parts); m < b; ++m) {
            transform(ring, ring_size, start, silent, m);
        }
        // The slots of blocks b - 1, b - 2, ... run down the ring: one division, not one per
        // partition.
        std::size_t at = slot(b - 1);
        const std::size_t last = slot(parts - 1);
        for (int p = 1; p <= parts; ++p) {
            heard[static_cast<std::size_t>(p - 1)] = at;
            at = at == 0 ? last : at - static_cast<std::size_t>(bins);
        }
        multiply_add();
        const double* ar = acc_re.data();
        const double* ai = acc_im.data();
        for (int k = 0; k < bins; ++k) {
            spectrum[static_cast<std::size_t>(k)][0] = ar[k];
            spectrum[static_cast<std::size_t>(k)][1] = ai[k];
        }
        fftw_execute(inverse);
        std::memcpy(tail.data(), &time[static_cast<std::size_t>(block)],
                    sizeof(double) * static_cast<std::size_t>(block));
        computed = b;
    }
};

namespace {

// acc = the sum over p of partition p's spectrum times that of block b - p, bin by bin, p
// ascending; compiled twice, portably and for AVX2 with four bins at a time (each lane a plain
// double operation, so both give the same bits).
[[gnu::always_inline]] inline void multiply_add_of(PartitionedSums::State& s) {
    const std::size_t bins = static_cast<std::size_t>(s.bins);
    const std::size_t parts = static_cast<std::size_t>(s.parts);
    const double* hr = s.part_re.data();
    const double* hi = s.part_im.data();
    const double* xr = s.past_re.data();
    const double* xi = s.past_im.data();
    const std::size_t* heard = s.heard.data();
    double* ar = s.acc_re.data();
    double* ai = s.acc_im.data();
    std::size_t k = 0;
    // Eight bins at a time in two independent lanes of four, so that each addition need not
    // wait for the one before.
    for (; k + 8 <= bins; k += 8) {
        lanes::v4 re0 = {0.0, 0.0, 0.0, 0.0}, im0 = re0, re1 = re0, im1 = re0;
        for (std::size_t p = 0; p < parts; ++p) {
            const double* h_re = hr + p * bins + k;
            const double* h_im = hi + p * bins + k;
            const double* x_re = xr + heard[p] + k;
            const double* x_im = xi + heard[p] + k;
            const lanes::v4 a0 = lanes::load(h_re), a1 = lanes::load(h_re + 4);
            const lanes::v4 b0 = lanes::load(h_im), b1 = lanes::load(h_im + 4);
            const lanes::v4 c0 = lanes::load(x_re), c1 = lanes::load(x_re + 4);
            const lanes::v4 d0 = lanes::load(x_im), d1 = lanes::load(x_im + 4);
            re0 = re0 + (a0 * c0 - b0 * d0);
            im0 = im0 + (a0 * d0 + b0 * c0);
            re1 = re1 + (a1 * c1 - b1 * d1);
            im1 = im1 + (a1 * d1 + b1 * c1);
        }
        lanes::store(ar + k, re0);
        lanes::store(ai + k, im0);
        lanes::store(ar + k + 4, re1);
        lanes::store(ai + k + 4, im1);
    }
    for (; k + 4 <= bins; k += 4) {
        lanes::v4 re = {0.0, 0.0, 0.0, 0.0}, im = re;
        for (std::size_t p = 0; p < parts; ++p) {
            const lanes::v4 a = lanes::load(hr + p * bins + k);
            const lanes::v4 b = lanes::load(hi + p * bins + k);
            const lanes::v4 c = lanes::load(xr + heard[p] + k);
            const lanes::v4 d = lanes::load(xi + heard[p] + k);
            re = re + (a * c - b * d);
            im = im + (a * d + b * c);
        }
        lanes::store(ar + k, re);
        lanes::store(ai + k, im);
    }
    for (; k < bins; ++k) {
        double re = 0.0, im = 0.0;
        for (std::size_t p = 0; p < parts; ++p) {
            const double a = hr[p * bins + k], b = hi[p * bins + k];
            const double c = xr[heard[p] + k], d = xi[heard[p] + k];
            re = re + (a * c - b * d);
            im = im + (a * d + b * c);
        }
        ar[k] = re;
        ai[k] = im;
    }
}

void multiply_add_portable(PartitionedSums::State& s) {
    multiply_add_of(s);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void multiply_add_avx2(PartitionedSums::State& s) {
    multiply_add_of(s);
}
#endif

} // namespace

void PartitionedSums::State::multiply_add() {
#if defined(__x86_64__) || defined(__i386__)
    if (wide) {
        multiply_add_avx2(*this);
        return;
    }
#endif
    multiply_add_portable(*this);
}

PartitionedSums::PartitionedSums() = default;
PartitionedSums::~PartitionedSums() = default;

bool PartitionedSums::available() {
    return true;
}

int PartitionedSums::block_for(int taps) {
    // The head costs about B per sample, the tail about 4 T / B (and its FFTs about log B): the
    // least near B = 2 sqrt(T), as anc-bench's BM_room_listen finds (32 for 256 taps, 64 for
    // 1024, 128 for 4096).
    int block = 16;
    while (block * 2 * block * 2 <= 4 * taps && block * 2 * 4 <= taps) {
        block *= 2;
    }
    return block;
}

bool PartitionedSums::prepare(const std::vector<double>& taps) {
    if (state && state->taps == taps) {
        return true;
    }
    auto s = std::make_unique<State>();
    const int count = static_cast<int>(taps.size());
    const int b = block_for(count);
    s->taps = taps;
    s->block = b;
    s->parts = (count - 2) / b; // partitions 1 to P cover taps B + 1 to T - 1
    s->bins = b + 1;
    const std::size_t n = static_cast<std::size_t>(2 * b);
    const std::size_t bins = static_cast<std::size_t>(s->bins);
    const std::size_t all = bins * static_cast<std::size_t>(s->parts);
    s->part_re.assign(all, 0.0);
    s->part_im.assign(all, 0.0);
    s->past_re.assign(all, 0.0);
    s->past_im.assign(all, 0.0);
    s->acc_re.assign(bins, 0.0);
    s->acc_im.assign(bins, 0.0);
    s->heard.assign(static_cast<std::size_t>(s->parts), 0);
    s->tail.assign(static_cast<std::size_t>(b), 0.0);
    s->time = fftw_array<double>(n);
    s->spectrum = fftw_array<fftw_complex>(bins);
    {
        const std::lock_guard<std::mutex> lock(planner);
        s->forward = fftw_plan_dft_r2c_1d(2 * b, s->time.get(), s->spectrum.get(),
                                          FFTW_ESTIMATE | FFTW_NO_SIMD);
        s->inverse = fftw_plan_dft_c2r_1d(2 * b, s->spectrum.get(), s->time.get(),
                                          FFTW_ESTIMATE | FFTW_NO_SIMD);
    }
    if (s->forward == nullptr || s->inverse == nullptr) {
        throw std::bad_alloc();
    }
    // Partition p: taps pB to pB + B - 1, then B zeros, scaled for the unscaled inverse.
    const double scale = 1.0 / static_cast<double>(n);
    for (int p = 1; p <= s->parts; ++p) {
        for (int j = 0; j < 2 * b; ++j) {
            const int k = p * b + 1 + j;
            s->time[static_cast<std::size_t>(j)] =
                j < b && k < count ? taps[static_cast<std::size_t>(k)] * scale : 0.0;
        }
        fftw_execute(s->forward);
        for (std::size_t k = 0; k < bins; ++k) {
            s->part_re[static_cast<std::size_t>(p - 1) * bins + k] = s->spectrum[k][0];
            s->part_im[static_cast<std::size_t>(p - 1) * bins + k] = s->spectrum[k][1];
        }
    }
    state = std::move(s);
    return true;
}

void PartitionedSums::release() {
    state.reset();
}

bool PartitionedSums::prepared() const {
    return state != nullptr;
}

int PartitionedSums::head() const {
    return state->block + 1;
}

void PartitionedSums::restart() {
    // No block's spectrum in the ring and no block's tail computed: the first block asked for
    // computes the spectra of all the blocks its partitions hear.
    state->newest = NONE;
    state->computed = NONE;
}

void PartitionedSums::add_tail(const std::int16_t* ring, int ring_size, int start,
                               std::int64_t silent, std::int64_t first, int count, double* sum) {
    State& s = *state;
    const std::int64_t b = s.block;
    for (int i = 0; i < count;) {
        const std::int64_t t = first + i;
        // Floor division: indices below zero belong to blocks below zero.
        const std::int64_t block = (t >= 0 ? t : t - (b - 1)) / b;
        if (block != s.computed) {
            s.tail_of(ring, ring_size, start, silent, block);
        }
        const int from = static_cast<int>(t - block * b);
        const int n = std::min(count - i, static_cast<int>(b) - from);
        for (int j = 0; j < n; ++j) {
            sum[i + j] += s.tail[static_cast<std::size_t>(from + j)];
        }
        i += n;
    }
}

} // namespace anc::room
