// Shared constants of the signal path and the sound rings: rate, block size, ring length,
// the 16-bit full scale, the operator settings' initial values, the noise tones' range and
// count, and the figure a noiseless measurement is given as.
#pragma once

namespace anc {

inline constexpr int SAMPLE_RATE = 8000;      // samples per second, both directions
inline constexpr int BLOCK_FRAMES = 200;      // frames per block (25 ms)
inline constexpr int BLOCK_COUNT = 40;        // blocks per ring (one second)
inline constexpr double FULL_SCALE = 32768.0; // 16-bit sample <-> real value
// Frames per ring: the anti-noise computed from a capture block sounds this much later.
inline constexpr int RING_FRAMES = BLOCK_COUNT * BLOCK_FRAMES;

inline constexpr double STEP_SIZE_INITIAL = 0.00001;
inline constexpr double NOISE_FREQ_INITIAL = 200.0;

// The noise tones: z and x move the frequency by FREQ_STEP, from FREQ_MIN to FREQ_MAX.
inline constexpr float FREQ_STEP = 50.0f;  // hertz taken off or added by z and x
inline constexpr double FREQ_MIN = 50.0;   // lowest noise frequency
inline constexpr double FREQ_MAX = 3950.0; // highest noise frequency
// The tones the program can play: FREQ_MIN to FREQ_MAX in steps of FREQ_STEP (79 tones).
inline constexpr int TONE_COUNT = static_cast<int>((FREQ_MAX - FREQ_MIN) / FREQ_STEP) + 1;

// The signal-to-noise ratio a measurement reports when it finds no noise at all (a digital
// loop), and the most it reports otherwise.
inline constexpr double SNR_CEILING_DB = 200.0;

} // namespace anc
