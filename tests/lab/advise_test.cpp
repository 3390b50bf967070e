// The advice: the fastest converging point of a tone, the fewest presses among equally fast
// ones, tones where nothing converges, the refinement between grid presses, the counted keys;
// the stability map's panels.
#include "lab/advise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "lab/commands.h"

namespace anc::lab {
namespace {

constexpr double NEVER = std::numeric_limits<double>::quiet_NaN();

// A run held at or below -40 dB from held_40 on, whose first block there was first_40.
PointResult result(double held_40, double final_db, double first_40) {
    PointResult r{};
    r.summary = {final_db, NEVER, NEVER, first_40, 0, NEVER, NEVER, held_40};
    return r;
}

PointResult result(double held_40, double final_db) {
    return result(held_40, final_db, held_40);
}

TEST(Advise, ConvergingMeansReachingAndEndingAtMinusForty) {
    EXPECT_TRUE(converged(result(3.0, -40.0).summary));
    EXPECT_TRUE(converged(result(3.0, -std::numeric_limits<double>::infinity()).summary));
    EXPECT_FALSE(converged(result(3.0, -39.99).summary)); // reached, then lost again
    EXPECT_FALSE(converged(result(NEVER, -45.0).summary));
    EXPECT_FALSE(converged(result(3.0, NEVER).summary));
}

TEST(Advise, ConvergingMeansHeldToTheEndNotOneBlockBelow) {
    // Once at -40 dB early, then back above it: not converging at all.
    EXPECT_FALSE(converged(result(NEVER, -45.0, 2.9).summary));
    // Of two settings, the one that stays down sooner is advised, not the one that dips first.
    const std::vector<SweepPoint> points = {{250, 15, false, 1}, {250, 9, false, 1}};
    const std::vector<PointResult> results = {result(9.0, -50, 2.9), result(6.0, -50, 5.5)};
    const std::vector<ToneAdvice> advice = choose_advice({250}, points, results);
    ASSERT_EQ(advice.size(), 1u);
    EXPECT_EQ(advice[0].point.step_keys, 9);
}

TEST(Advise, FastestConvergingPointWithTheFewestPressesAmongEquals) {
    const std::vector<SweepPoint> points = {
        {200, 0, false, 1}, {200, 4, false, 1},  {200, -3, false, 1}, {200, -3, true, 1},
        {200, 2, true, 1},  {300, 0, false, 1},  {300, -6, true, 1},  {400, 3, false, 1},
        {400, 6, true, 1},  {200, -6, false, 1},
    };
    const std::vector<PointResult> results = {
        result(9.0, -60),   result(7.5, -50),  result(2.0, -20), // fast, but not staying down
        result(7.5, -45),   result(7.5, -80),                    // as fast as n*4, fewer presses
        result(NEVER, -30), result(12.0, -41),                   // only reverse converges at 300
        result(NEVER, -10), result(NEVER, 5),                    // nothing at 400
        result(7.5, -70),                                        // as fast, more presses
    };
    const std::vector<ToneAdvice> advice = choose_advice({200, 300, 400}, points, results);
    ASSERT_EQ(advice.size(), 3u);
    EXPECT_TRUE(advice[0].converges);
    EXPECT_EQ(advice[0].point.step_keys, 2); // n*2 r: three presses, against four and six
    EXPECT_TRUE(advice[0].point.reverse);
    EXPECT_EQ(advice[0].result.summary.held_40_db, 7.5);
    EXPECT_TRUE(advice[1].converges);
    EXPECT_EQ(advice[1].point.step_keys, -6);
    EXPECT_TRUE(advice[1].point.reverse);
    EXPECT_FALSE(advice[2].converges);
}

TEST(Advise, RefinementRunsThePressesBetweenTheFastestGridPointsNeighbours) {
    const std::vector<int> grid = {-6, 0, 6, 30};
    std::vector<SweepPoint> points;
    std::vector<PointResult> results;
    for (const bool reverse : {false, true}) {
        for (const int s : grid) {
            points.push_back({500, s, reverse, 1});
            // Normal is fastest at 0; reverse at 30, the end of the grid; nothing else.
            const bool fast = (!reverse && s == 0) || (reverse && s == 30);
            results.push_back(fast ? result(5.0, -50) : result(NEVER, 0));
        }
    }
    points.push_back({550, 6, false, 1}); // a tone that never converges gets no refinement
    results.push_back(result(NEVER, -3));
    const std::vector<SweepPoint> extra = refinement_points(points, results, grid);
    std::vector<int> normal, reverse;
    for (const SweepPoint& p : extra) {
        EXPECT_EQ(p.freq, 500);
        (p.reverse ? reverse : normal).push_back(p.step_keys);
    }
    EXPECT_EQ(normal, (std::vector<int>{-3, -2, -1, 1, 2, 3})); // at most three on each side
    EXPECT_EQ(reverse, (std::vector<int>{27, 28, 29}));         // nothing beyond the grid's end
}

// A room of one tone where a setting converges from `held` (a press count to time) and
// nowhere else; the long runs and the runs at the ends of the probe's error take theirs from
// `long_held` and `bounded_held` (those with the phase lagging more from `lagging_held` where
// one is given), and every run the checks ask for is counted.
struct MarginRoom {
    std::map<int, double> held, long_held, bounded_held, lagging_held;
    std::vector<std::string> asked;

    PointResult at(const std::map<int, double>& times, int steps) const {
        const auto found = times.find(steps);
        return found == times.end() ? result(NEVER, -10) : result(found->second, -60);
    }
    CheckRuns runs() {
        return
            [this](const std::vector<SweepPoint>& points, bool long_run, const LoopError& error) {
                std::vector<PointResult> out;
                const bool off = error.gain != 1.0 || error.phase_deg != 0.0;
                for (const SweepPoint& p : points) {
                    char text[64];
                    std::snprintf(text, sizeof text, " gain %.2f phase %+.1f", error.gain,
                                  error.phase_deg);
                    asked.push_back(std::to_string(p.step_keys) + (long_run ? " long" : "") +
                                    (off ? text : ""));
                    const bool lagging = error.phase_deg > 0.0 && !lagging_held.empty();
                    out.push_back(at(long_run  ? long_held
                                     : lagging ? lagging_held
                                     : off     ? bounded_held
                                               : held,
                                     p.step_keys));
                }
                return out;
            };
    }
};

TEST(Advise, ARecommendedSettingHasConvergingNeighboursAndHoldsALongerRun) {
    const struct {
        const char* what;
        std::map<int, double> held, long_held, bounded_held, lagging_held;
        double probe_error;
        int advised;
        Margin margin;
    } cases[] = {
        // 9 is fastest, but 10 does not converge: 6, whose neighbours do, is advised.
        {"edge of stability",
         {{9, 2.0}, {8, 3.0}, {6, 4.0}, {5, 5.0}, {7, 5.0}},
         {{6, 4.0}},
         {},
         {},
         0.0,
         6,
         Margin::held},
        // 6 and its neighbours converge but 6 comes back up in the long run; 7 holds.
        {"not held longer",
         {{6, 2.0}, {7, 3.0}, {5, 4.0}, {8, 4.0}},
         {{7, 3.0}},
         {},
         {},
         0.0,
         7,
         Margin::held},
        // In the probe's bounds only 8 converges.
        {"probe's error",
         {{6, 2.0}, {7, 3.0}, {8, 4.0}, {5, 4.0}, {9, 4.0}},
         {{6, 2.0}, {7, 3.0}, {8, 4.0}},
         {{8, 5.0}},
         {},
         0.1,
         8,
         Margin::held},
        // 7 converges at both ends of the gain, but not with the phase lagging more: 8.
        {"probe's phase error",
         {{6, 2.0}, {7, 3.0}, {8, 4.0}, {5, 4.0}, {9, 4.0}},
         {{6, 2.0}, {7, 3.0}, {8, 4.0}},
         {{7, 3.5}, {8, 5.0}},
         {{8, 5.5}},
         0.1,
         8,
         Margin::held},
        // A probe whose error is unknown.
        {"unbounded",
         {{6, 2.0}, {5, 4.0}, {7, 4.0}},
         {{6, 2.0}},
         {},
         {},
         NEVER,
         6,
         Margin::unbounded},
        // Nothing has a margin: the fastest, uncertain.
        {"none", {{6, 2.0}, {3, 4.0}}, {}, {}, {}, 0.0, 6, Margin::none},
        // A probe that knows the tone too little to bound it: the fastest, uncertain, untried.
        {"probe's error too large",
         {{6, 2.0}, {5, 4.0}, {7, 4.0}},
         {{6, 2.0}},
         {{6, 2.0}},
         {},
         0.6,
         6,
         Margin::none},
    };
    for (const auto& c : cases) {
        MarginRoom room{c.held, c.long_held, c.bounded_held, c.lagging_held, {}};
        std::vector<SweepPoint> points;
        std::vector<PointResult> results;
        for (const int s : {0, 3, 6, 9}) { // the grid; the rest the refinement ran
            points.push_back({300, s, false, 1});
            results.push_back(room.at(c.held, s));
        }
        for (const int s : {5, 7, 8}) {
            points.push_back({300, s, false, 1});
            results.push_back(room.at(c.held, s));
        }
        const std::vector<ToneAdvice> advice =
            choose_with_margin({300}, points, results, {c.probe_error}, room.runs());
        ASSERT_EQ(advice.size(), 1u);
        EXPECT_TRUE(advice[0].converges) << c.what;
        EXPECT_EQ(advice[0].point.step_keys, c.advised) << c.what;
        EXPECT_EQ(advice[0].margin, c.margin) << c.what;
        if (c.probe_error > PROBE_ERROR_MAX) {
            EXPECT_TRUE(room.asked.empty()) << c.what;
            continue;
        }
        // The time advised is the latest of the checks' (its neighbours' runs among them).
        double latest = c.held.at(c.advised);
        for (const auto* times : {&c.long_held, &c.bounded_held, &c.lagging_held}) {
            if (times->count(c.advised) != 0) {
                latest = std::max(latest, times->at(c.advised));
            }
        }
        for (const int n : {c.advised - 1, c.advised + 1}) {
            if (c.margin != Margin::none && c.held.count(n) != 0) {
                latest = std::max(latest, c.held.at(n));
            }
        }
        EXPECT_EQ(advice[0].result.summary.held_40_db, latest) << c.what;
        // A neighbour already run is not run again; every candidate tried has its long run.
        EXPECT_EQ(std::count(room.asked.begin(), room.asked.end(), "5"), 0) << c.what;
        EXPECT_NE(
            std::find(room.asked.begin(), room.asked.end(), std::to_string(c.advised) + " long"),
            room.asked.end())
            << c.what;
    }
    // The loops at the ends of an error of 0.25: the gain 0.75 and 1.25, the phase asin 0.25
    // (14.5 degrees) either way.
    MarginRoom bounds{{{6, 2.0}, {5, 2.0}, {7, 2.0}}, {{6, 2.0}}, {{6, 2.0}}, {}, {}};
    const std::vector<SweepPoint> points = {{300, 6, false, 1}};
    choose_with_margin({300}, points, {bounds.at(bounds.held, 6)}, {0.25}, bounds.runs());
    EXPECT_EQ(bounds.asked,
              (std::vector<std::string>{"5", "7", "6 long", "6 gain 0.75 phase +14.5",
                                        "6 gain 0.75 phase -14.5", "6 gain 1.25 phase +14.5",
                                        "6 gain 1.25 phase -14.5"}));
}

// The probe's error at a tone: three times a component of the noise its taps bring there over
// the response's gain, at least 0.05, in steps of sqrt(2): a response of two taps 0.4, each
// tap's noise 0.01 of the largest, is strong at 50 and 2000 Hz, weaker at 3500 Hz (gain 0.156:
// 0.077, the step 0.1) and all but silent at 3950 Hz (0.0157: 0.76, beyond the largest error).
TEST(Advise, TheProbesErrorAtAToneGrowsWhereItsResponseIsWeak) {
    const room::PathResponse right{7, {0.4, 0.4}};
    const std::vector<double> freqs = {50, 2000, 3500, 3950};
    const std::vector<double> errors = probe_errors(right, freqs, 0.01);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_DOUBLE_EQ(errors[0], 0.05);
    EXPECT_DOUBLE_EQ(errors[1], 0.05);
    EXPECT_NEAR(errors[2], 0.1, 1e-12);
    EXPECT_GT(errors[3], PROBE_ERROR_MAX);
    EXPECT_EQ(probe_errors(right, freqs, 0.0), std::vector<double>(4, 0.0));
    EXPECT_TRUE(std::isnan(probe_errors(right, freqs, NEVER)[2]));
}

TEST(Advise, ATheToneThatNeedsMoreThanFullScaleIsSaidToBeAndWhy) {
    const struct {
        std::vector<double> left, right;
        double freq;
        std::string reason;
    } cases[] = {
        {{0.3}, {0.4}, 200, ""}, // the default desk: 0.6 of full scale
        {{0.9},
         {0.3},
         200,
         "the anti-noise would need 2.40 times full scale: the right path's gain 0.300 is too "
         "small against the left's 0.900"},
        // Two taps two samples apart cancel each other at 2000 Hz: a notch around it.
        {{0.3},
         {0.5, 0.0, 0.5},
         1950,
         "the anti-noise would need 6.11 times full scale: the right path has a notch here "
         "(gain 0.039, 0.594 in its passband)"},
        {{0.3}, {0.5, 0.0, 0.5}, 1000, ""},
    };
    for (const auto& c : cases) {
        room::RoomSetup room;
        room.left.taps = c.left;
        room.right.taps = c.right;
        EXPECT_EQ(infeasible_reason(room, c.freq), c.reason) << c.freq;
        EXPECT_EQ(c.reason.empty(), anti_noise_needed(room, c.freq) <= GUARD_LIMIT) << c.freq;
    }
}

TEST(Advise, KeysAreCountedByRuns) {
    EXPECT_EQ(counted_keys({200, 0, false, 1}), "");
    EXPECT_EQ(counted_keys({250, 1, false, 1}), "x n");
    EXPECT_EQ(counted_keys({50, -9, true, 1}), "z*3 m*9 r");
    EXPECT_EQ(counted_keys({3950, 2, false, 1}), "x*75 n*2");
}

TEST(Advise, TheMapHasAPanelPerAlgorithmAndDirectionAndItsCaptionCountsThemAll) {
    SweepOptions options;
    options.grid.algorithms = {room::Algorithm::lms, room::Algorithm::fxlms};
    std::vector<SweepPoint> points;
    std::vector<PointResult> results;
    for (const room::Algorithm algorithm : options.grid.algorithms) {
        for (const bool reverse : {false, true}) {
            for (const double freq : {200.0, 250.0}) {
                points.push_back({freq, 0, reverse, 1, algorithm});
                // Each cell's value tells its point: algorithm, direction, tone.
                results.push_back(result(NEVER, (algorithm == room::Algorithm::fxlms ? -100 : 0) -
                                                    (reverse ? 10 : 0) - freq / 50));
            }
        }
    }
    const std::vector<HeatMap> maps = advice_maps(options, points, results);
    ASSERT_EQ(maps.size(), 4u);
    const char* const titles[] = {"lms, normal", "lms, reverse (r pressed)", "fxlms, normal",
                                  "fxlms, reverse (r pressed)"};
    for (std::size_t m = 0; m < maps.size(); ++m) {
        EXPECT_EQ(maps[m].title, titles[m]);
        EXPECT_EQ(maps[m].x_labels, (std::vector<std::string>{"200", "250"}));
        EXPECT_EQ(maps[m].y_labels, (std::vector<std::string>{"0"}));
        EXPECT_EQ(maps[m].values, (std::vector<double>{results[2 * m].summary.final_db,
                                                       results[2 * m + 1].summary.final_db}));
    }
    // The figure shows the caption of its first panel: the eight runs of both algorithms.
    EXPECT_EQ(maps[0].caption, "8 runs of 20 s from the keys given at the start");
}

} // namespace
} // namespace anc::lab
