// The block path against the per-sample reference: BlockProcessor::process_block must leave
// the playback block, the weights, the three histories and both counters bit for bit as the
// four LmsCanceller operations run frame by frame leave them, whatever the settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "dsp/block_processor.h"
#include "dsp/per_sample_block.h"

namespace anc {
namespace {

// The parameter: the lanes four wide (true) or two wide (false).
struct BlockPath : ::testing::TestWithParam<bool> {};

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The same state twice: `fast` runs process_block, `ref_canceller` and `ref_phase` the
// per-sample loop. wide: the lanes four doubles wide where the processor can, else two.
struct Pair {
    std::unique_ptr<BlockProcessor> fast;
    LmsCanceller ref_canceller;
    int ref_phase = 0;
    bool wide;
    std::int16_t out_fast[BLOCK_FRAMES][2];
    std::int16_t out_ref[BLOCK_FRAMES][2];

    explicit Pair(bool wide_lanes) : wide(wide_lanes) { start(); }
    // A fast processor going on from the reference's state.
    void start() {
        fast = std::make_unique<BlockProcessor>(ref_canceller, ref_phase);
        if (!wide) {
            fast->use_portable_lanes();
        }
    }
    // Both start from the same arbitrary state instead of a reset one.
    void scramble(std::mt19937& gen, double weight_scale) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        LmsState c = ref_canceller.state();
        for (int k = 0; k < TAP_COUNT; ++k) {
            c.weights[k] = u(gen) * weight_scale;
            c.ref_hist[k] = u(gen) * 0.8;
            c.err_hist[k] = u(gen);
            c.out_hist[k] = u(gen);
        }
        c.hist_pos = static_cast<int>(gen() % TAP_COUNT);
        ref_canceller = LmsCanceller(c);
        ref_phase = static_cast<int>(gen() % PHASE_PERIOD);
        start();
    }
    // One block through both; false with a message at the first difference.
    ::testing::AssertionResult block(const std::int16_t* capture, const ControlState& state) {
        fast->process_block(capture, &out_fast[0][0], state);
        process_block_per_sample(ref_canceller, ref_phase, capture, &out_ref[0][0], state);
        const LmsState& f = fast->lms();
        const LmsState& r = ref_canceller.state();
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            if (out_fast[i][0] != out_ref[i][0] || out_fast[i][1] != out_ref[i][1]) {
                return ::testing::AssertionFailure() << "frame " << i << " differs";
            }
        }
        if (std::memcmp(f.weights, r.weights, sizeof f.weights) != 0) {
            return ::testing::AssertionFailure() << "weights differ";
        }
        if (std::memcmp(f.ref_hist, r.ref_hist, sizeof f.ref_hist) != 0 ||
            std::memcmp(f.err_hist, r.err_hist, sizeof f.err_hist) != 0 ||
            std::memcmp(f.out_hist, r.out_hist, sizeof f.out_hist) != 0) {
            return ::testing::AssertionFailure() << "histories differ";
        }
        if (f.hist_pos != r.hist_pos || fast->phase_count() != ref_phase ||
            f.guard_firings != r.guard_firings) {
            return ::testing::AssertionFailure() << "counters differ";
        }
        return ::testing::AssertionSuccess();
    }
};

enum class Capture { silence, small, full_scale, extremes, closed_loop };

void fill_capture(std::int16_t* capture, Capture kind, const std::int16_t (*last)[2],
                  std::mt19937& gen) {
    std::uniform_int_distribution<int> full(-32768, 32767);
    std::uniform_int_distribution<int> small(-300, 300);
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        int v = 0;
        switch (kind) {
        case Capture::silence:
            break;
        case Capture::small:
            v = small(gen);
            break;
        case Capture::full_scale:
            v = full(gen);
            break;
        case Capture::extremes:
            v = (gen() & 1) != 0 ? 32767 : -32768;
            break;
        case Capture::closed_loop:
            v = (last[i][0] + last[i][1]) / 2 + small(gen);
            break;
        }
        capture[i] = static_cast<std::int16_t>(v);
    }
}

// Settings a key could make, and the values past them that only arithmetic can reach.
const double STEPS[] = {0.00001, -0.00001, 0.0001, 0.001,  -0.001, 0.01,   -0.05, 0.3,  8.0,
                        -8.0,    0.0,      -0.0,   1e-310, 1e308,  -1e308, INF,   -INF, NaN};

TEST_P(BlockPath, MatchesPerSampleOperationsOverLongRandomRuns) {
    std::mt19937 gen(20240601);
    Pair p(GetParam());
    ControlState state;
    std::int16_t capture[BLOCK_FRAMES];
    std::uniform_int_distribution<int> freq_step(1, 79);
    std::uniform_int_distribution<int> step_row(0, std::size(STEPS) - 1);
    std::uniform_int_distribution<int> capture_kind(0, 4);
    for (int b = 0; b < 3000; ++b) {
        // Key changes between blocks.
        switch (gen() % 8) {
        case 0:
            state.noise_freq = 50.0 * freq_step(gen);
            break;
        case 1:
            state.step_size = STEPS[step_row(gen)];
            break;
        case 2:
            state.step_size = state.step_size * 11.0 / 10.0;
            break;
        case 3:
            state.adapt_fixed = (state.adapt_fixed + 1) % 2;
            break;
        case 4:
            state.anc_off = (state.anc_off + 1) % 2;
            break;
        default:
            break;
        }
        fill_capture(capture, static_cast<Capture>(capture_kind(gen)), p.out_ref, gen);
        ASSERT_TRUE(p.block(capture, state)) << "block " << b;
    }
    EXPECT_GT(p.ref_canceller.guard_firings(), 10000u); // the guard fired often
}

TEST_P(BlockPath, MatchesInEverySettingFromArbitraryStates) {
    struct Row {
        const char* name;
        int adapt_fixed, anc_off;
        double step_size;
        double weight_scale; // of the scrambled start
        Capture capture;
    };
    const Row rows[] = {
        {"adapting", 0, 0, 0.001, 0.001, Capture::full_scale},
        {"reverse", 0, 0, -0.001, 0.001, Capture::full_scale},
        {"anc off", 0, 1, 0.001, 0.001, Capture::full_scale},
        {"frozen", 1, 0, 0.5, 0.01, Capture::full_scale},
        {"frozen past the guard", 1, 0, 0.5, 0.5, Capture::small},
        {"frozen, anc off, past the guard", 1, 1, 0.5, 0.5, Capture::small},
        {"guard every few samples", 0, 0, 0.3, 0.0, Capture::extremes},
        {"guard every sample", 0, 0, 8.0, 0.0, Capture::extremes},
        {"guard, anc off", 0, 1, 8.0, 0.0, Capture::full_scale},
        {"infinite step", 0, 0, INF, 0.0, Capture::full_scale},
        {"step not a number", 0, 0, NaN, 0.0, Capture::small},
        {"huge step", 0, 0, 1e308, 0.0, Capture::full_scale},
        {"subnormal products", 0, 0, 1e-310, 1e-300, Capture::small},
        {"silence", 0, 0, 0.01, 0.001, Capture::silence},
    };
    for (const Row& row : rows) {
        std::mt19937 gen(99);
        Pair p(GetParam());
        p.scramble(gen, row.weight_scale);
        ControlState state;
        state.adapt_fixed = row.adapt_fixed;
        state.anc_off = row.anc_off;
        state.step_size = row.step_size;
        std::int16_t capture[BLOCK_FRAMES];
        for (int b = 0; b < 60; ++b) {
            fill_capture(capture, row.capture, p.out_ref, gen);
            ASSERT_TRUE(p.block(capture, state)) << row.name << ", block " << b;
        }
    }
}

TEST_P(BlockPath, MatchesAtEveryFrequency) {
    std::mt19937 gen(5);
    Pair p(GetParam());
    ControlState state;
    state.step_size = 0.0001;
    std::int16_t capture[BLOCK_FRAMES];
    for (int f = 50; f <= 3950; f += 50) {
        state.noise_freq = f;
        for (int b = 0; b < 3; ++b) {
            fill_capture(capture, Capture::closed_loop, p.out_ref, gen);
            ASSERT_TRUE(p.block(capture, state)) << f << " Hz, block " << b;
        }
    }
}

// A guard that fires at one chosen sample of a block: the first, the last and first of a
// group's two quads, the last of a group of lanes, the first of the next group, the block's
// last. A full-scale error sample there
// throws the weights far past the guard; the small errors around it do not.
TEST_P(BlockPath, MatchesWithTheGuardFiringAtChosenSamples) {
    const int samples[] = {0,           1,   BLOCK_LANES / 2 - 1, BLOCK_LANES / 2, BLOCK_LANES - 1,
                           BLOCK_LANES, 100, BLOCK_FRAMES - 1};
    for (int at : samples) {
        std::mt19937 gen(at);
        Pair p(GetParam());
        ControlState state;
        std::int16_t capture[BLOCK_FRAMES];
        state.step_size = 0.0; // a block to fill the reference history
        fill_capture(capture, Capture::small, p.out_ref, gen);
        ASSERT_TRUE(p.block(capture, state)) << "sample " << at;

        state.step_size = 0.05;
        for (int b = 0; b < 2; ++b) {
            fill_capture(capture, Capture::small, p.out_ref, gen);
            capture[at] = -32768;
            ASSERT_TRUE(p.block(capture, state)) << "sample " << at << ", block " << b;
            EXPECT_EQ(p.ref_canceller.guard_firings(), b + 1u) << "sample " << at;
            EXPECT_EQ(p.out_ref[at][1], 0) << "sample " << at << ", block " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, BlockPath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "wide" : "narrow"; });

} // namespace
} // namespace anc
