// A long impulse response's sums by FFT: uniformly partitioned overlap-save over the stream's
// aligned blocks of B samples. The response's first B + 1 taps (its head) are left to the direct
// sums; its tail, the taps from B + 1 on, is cut into partitions of B taps whose spectra are
// multiplied with those of the speaker's past blocks. A block's tail hears only speaker samples
// older than the block, so its sums are ready as soon as the block's first sample is asked for,
// however the stream is stepped. The plans and buffers are made once, by prepare(); the sums
// themselves never allocate. Without FFTW3 in the build there is no FFT: available() is false
// and the room sums every response directly.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace anc::room {

struct PartitionedSums {
    PartitionedSums();
    ~PartitionedSums();
    PartitionedSums(const PartitionedSums&) = delete;
    PartitionedSums& operator=(const PartitionedSums&) = delete;

    static constexpr int MIN_TAPS = 64; // the shortest response it takes

    // Whether this build sums by FFT at all.
    static bool available();
    // The partition (and head) length for a response of `taps` taps: a power of two, at most a
    // quarter of the taps.
    static int block_for(int taps);

    // Sets up for these taps (MIN_TAPS or more): the partitions' spectra, the
    // buffers and the FFT plans. Nothing to do when it holds these taps already. False where
    // there is no FFT. Then restart() before the first sums.
    bool prepare(const std::vector<double>& taps);
    // Holds no response any more (its memory freed).
    void release();
    // Whether it holds a response (prepare succeeded and no release since).
    bool prepared() const;
    // The head's length: the taps the caller sums directly, B + 1 (the direct sums take the taps
    // after the first eight at a time, so none is left over).
    int head() const;
    // Back to the stream's start: no block computed yet.
    void restart();
    // Adds the tail's sums at the count stream indices from first to sum[0 .. count - 1]. The
    // tail at index t sums taps[k] * x(t - k) for k from head() on, where x(j) is
    // ring[(j - start) % ring_size], or silence where j - start is below `silent` (0 or more:
    // the channel's known silence at its start, never read from the ring). Indices come in order
    // after restart(), from 0 or from any later index whose tail hears only that silence; x must
    // be known up to the last index asked for, and the ring must still hold x from two blocks
    // before it, back to `silent`.
    void add_tail(const std::int16_t* ring, int ring_size, int start, std::int64_t silent,
                  std::int64_t first, int count, double* sum);

    struct State; // the partitions, the ring of past spectra and the plans

private:
    std::unique_ptr<State> state;
};

} // namespace anc::room
