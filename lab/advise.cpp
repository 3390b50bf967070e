// Choosing the advice from sweep runs, and the refinement around the fastest grid points.
#include "lab/advise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <numbers>
#include <tuple>

#include "dsp/block_processor.h"
#include "dsp/lms_canceller.h"
#include "room/room_generator.h"

namespace anc::lab {

namespace {

// The sign of step_keys only says which key is pressed, so -9 with reverse counts as 10 presses.
// The presses that set the tone are left out, as rivals for one tone share them.
int presses(const SweepPoint& point) {
    return std::abs(point.step_keys) + (point.reverse ? 1 : 0);
}

// The time from which a converging run stays at or below -40 dB; infinity for any other.
double time_to_converge(const PointResult& result) {
    // Infinity puts every run that fails converged() behind every run that passes, and keeps NaN
    // out of the comparisons in better().
    return converged(result.summary) ? result.summary.held_40_db
                                     : std::numeric_limits<double>::infinity();
}

// Whether a is better advice than b: faster, or as fast with fewer presses.
bool better(const SweepPoint& a, const PointResult& ra, const SweepPoint& b,
            const PointResult& rb) {
    const double ta = time_to_converge(ra), tb = time_to_converge(rb);
    // Two runs that do not converge are both at infinity, so they compare equal here and the
    // presses decide. Full ties give false both ways, as a sort's ordering needs.
    if (ta != tb) {
        return ta < tb;
    }
    return presses(a) < presses(b);
}

// The later of two held times, NaN (never) if either is.
double latest(double a, double b) {
    // std::max alone would depend on the order of its arguments: max(NaN, 3) gives NaN but max(3,
    // NaN) gives 3.
    return std::isnan(a) || std::isnan(b) ? std::numeric_limits<double>::quiet_NaN()
                                          : std::max(a, b);
}

} // namespace

bool converged(const Summary& summary) {
    return !std::isnan(summary.held_40_db) && summary.final_db <= CONVERGED_DB;
}

std::vector<SweepPoint> refinement_points(const std::vector<SweepPoint>& points,
                                          const std::vector<PointResult>& results,
                                          const std::vector<int>& step_keys) {
    // The fastest grid point of each tone and direction, in the grid's order.
    std::vector<std::size_t> order;
    // The map sorts by its key, so `order` separately keeps the sequence in which tone and
    // direction pairs first appear.
    std::map<std::pair<double, bool>, std::size_t> fastest;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto key = std::make_pair(points[i].freq, points[i].reverse);
        const auto found = fastest.find(key);
        if (found == fastest.end()) {
            fastest.emplace(key, i);
            order.push_back(i);
        } else if (better(points[i], results[i], points[found->second], results[found->second])) {
            // Only the map's entry moves to the better point. `order` still holds the pair's first
            // index, which serves below just to rebuild the key.
            found->second = i;
        }
    }
    // Sorted in a copy, since lower_bound needs ascending values and the caller's list may come in
    // another order.
    std::vector<int> grid = step_keys;
    std::sort(grid.begin(), grid.end());
    std::vector<SweepPoint> extra;
    for (const std::size_t first : order) {
        const std::size_t best = fastest[{points[first].freq, points[first].reverse}];
        if (!converged(results[best].summary)) {
            continue;
        }
        const int at = points[best].step_keys;
        // The point's presses must be among step_keys, so that `place` is its own entry and the
        // entries beside it are its neighbours.
        const auto place = std::lower_bound(grid.begin(), grid.end(), at);
        // At either end of the grid the missing neighbour is replaced by the point itself, which
        // leaves that side of the loop empty: nothing is tried outside the grid.
        const int below = place == grid.begin() ? at : *(place - 1);
        const int above = place + 1 == grid.end() ? at : *(place + 1);
        // With a grid of -30 to 30 by 3 and the fastest at 9, the neighbours are 6 and 12, so 7,
        // 8, 10 and 11 are added. With a grid by 10 and the fastest at 10, REFINE_PRESSES narrows
        // 1 to 19 down to 7 to 13.
        for (int s = std::max(below + 1, at - REFINE_PRESSES);
             s <= std::min(above - 1, at + REFINE_PRESSES); ++s) {
            if (s != at) {
                SweepPoint point = points[best];
                point.step_keys = s;
                extra.push_back(point);
            }
        }
    }
    return extra;
}

std::vector<ToneAdvice> choose_advice(const std::vector<double>& freqs,
                                      const std::vector<SweepPoint>& points,
                                      const std::vector<PointResult>& results) {
    std::vector<ToneAdvice> advice;
    for (const double freq : freqs) {
        ToneAdvice tone{freq, false, {}, {}};
        // Until a first point is taken, tone.point and tone.result are only defaults and must not
        // be compared with.
        bool any = false;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (points[i].freq != freq) {
                continue;
            }
            // Where no run of the tone converges, this still leaves the point with the fewest
            // presses, and `converges` below is false. Among equals the earliest stays.
            if (!any || better(points[i], results[i], tone.point, tone.result)) {
                tone.point = points[i];
                tone.result = results[i];
                any = true;
            }
        }
        tone.converges = any && converged(tone.result.summary);
        advice.push_back(tone);
    }
    return advice;
}

const char* margin_name(Margin margin) {
    switch (margin) {
    case Margin::none:
        return "no";
    case Margin::held:
        return "yes";
    case Margin::unbounded:
        return "unbounded";
    }
    return "";
}

std::array<SweepPoint, 2> step_neighbours(const SweepPoint& point) {
    // Fewer and more are by signed value: from -9 the two are -10, which is one more press of m,
    // and -8.
    SweepPoint fewer = point, more = point;
    fewer.step_keys -= 1;
    more.step_keys += 1;
    return {fewer, more};
}

std::vector<double> probe_errors(const room::PathResponse& right, const std::vector<double>& freqs,
                                 double tap_error) {
    // Written as a negation so that NaN takes this branch too and is passed on for every tone.
    if (!(tap_error > 0.0)) {
        return std::vector<double>(freqs.size(), tap_error);
    }
    double largest = 0.0;
    for (const double tap : right.taps) {
        largest = std::max(largest, std::fabs(tap));
    }
    // Each tap's noise adds to the response at a tone with its own phase: a component's RMS
    // is the taps' noise times sqrt(taps / 2).
    const double component =
        tap_error * largest * std::sqrt(static_cast<double>(right.taps.size()) / 2.0);
    std::vector<double> errors;
    // For example, 4096 taps with tap_error 0.001 and a largest tap of 0.1 give a component of
    // about 0.0045. At a gain of 0.1 the error is three times that over the gain, 0.136, which the
    // steps 0.05, 0.071, 0.1, 0.141 round up to 0.141.
    for (const double freq : freqs) {
        const double gain = room::response_gain(right.taps, freq);
        const double error = gain > 0.0 ? PROBE_ERROR_SIGMAS * component / gain
                                        : std::numeric_limits<double>::infinity();
        double step = PROBE_GAIN_ERROR_MIN;
        // The second condition ends the loop for an infinite error: the steps stop at about 0.566,
        // the first above PROBE_ERROR_MAX, which choose_with_margin takes as too uncertain. An
        // error of 0.45 lands there as well, since the step before is 0.4.
        while (step < error && step <= PROBE_ERROR_MAX) {
            // Every tone climbs by the same multiplications from the same start, so tones on one
            // step hold identical doubles. choose_with_margin groups them with ==.
            step *= std::numbers::sqrt2;
        }
        errors.push_back(step);
    }
    return errors;
}

std::array<LoopError, 4> error_corners(double error) {
    // An error of size e in any direction turns a response of 1 by at most asin(e): 0.5 gives 30
    // degrees, with gains of 0.5 and 1.5. The cap at 1 keeps asin from returning NaN.
    const double deg = std::asin(std::min(error, 1.0)) * 180.0 / std::numbers::pi;
    return {LoopError{1.0 - error, deg}, LoopError{1.0 - error, -deg}, LoopError{1.0 + error, deg},
            LoopError{1.0 + error, -deg}};
}

std::vector<ToneAdvice> choose_with_margin(const std::vector<double>& freqs,
                                           const std::vector<SweepPoint>& points,
                                           const std::vector<PointResult>& results,
                                           const std::vector<double>& errors,
                                           const CheckRuns& run) {
    // Tones that never settle below keep this entry, with its default Margin::none.
    std::vector<ToneAdvice> advice = choose_advice(freqs, points, results);
    // The points run, by tone, presses and direction: neighbours already run are not run again.
    std::map<std::tuple<double, int, bool>, PointResult> known;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The key leaves out the algorithm and the other settings, so the points passed in must
        // differ in nothing else, or one's result would stand for another's.
        known.emplace(std::make_tuple(points[i].freq, points[i].step_keys, points[i].reverse),
                      results[i]);
    }
    auto key = [](const SweepPoint& p) { return std::make_tuple(p.freq, p.step_keys, p.reverse); };
    // Each tone's converging points, fastest first; none for a tone the probe knows too little.
    std::vector<std::vector<std::size_t>> ranked(freqs.size());
    for (std::size_t t = 0; t < freqs.size(); ++t) {
        // False for NaN, so a tone whose error is not known is still ranked and can reach
        // Margin::unbounded.
        if (errors[t] > PROBE_ERROR_MAX) {
            continue;
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (points[i].freq == freqs[t] && converged(results[i].summary)) {
                ranked[t].push_back(i);
            }
        }
        // Stable, so that among full ties the earliest point leads, the same one choose_advice
        // picks.
        std::stable_sort(ranked[t].begin(), ranked[t].end(), [&](std::size_t a, std::size_t b) {
            return better(points[a], results[a], points[b], results[b]);
        });
    }
    std::vector<bool> settled(freqs.size(), false);
    // Each round tries the next fastest point of every tone not yet settled, so that the runs of
    // many tones go out in one batch.
    for (std::size_t attempt = 0; attempt < static_cast<std::size_t>(MARGIN_TRIES); ++attempt) {
        std::vector<std::size_t> tones, tried; // a tone, and the point it tries
        std::vector<SweepPoint> neighbours;
        for (std::size_t t = 0; t < freqs.size(); ++t) {
            if (settled[t] || attempt >= ranked[t].size()) {
                continue;
            }
            tones.push_back(t);
            tried.push_back(ranked[t][attempt]);
            for (const SweepPoint& n : step_neighbours(points[tried.back()])) {
                if (known.count(key(n)) == 0 &&
                    std::find_if(neighbours.begin(), neighbours.end(), [&](const SweepPoint& o) {
                        return key(o) == key(n);
                    }) == neighbours.end()) {
                    neighbours.push_back(n);
                }
            }
        }
        if (tones.empty()) {
            break;
        }
        // The results must come back in the order of the points given, here and in the calls
        // below. The list may be empty, when all the neighbours were already run.
        const std::vector<PointResult> neighbour_results = run(neighbours, false, {});
        for (std::size_t k = 0; k < neighbours.size(); ++k) {
            known.emplace(key(neighbours[k]), neighbour_results[k]);
        }
        std::vector<SweepPoint> candidates;
        for (const std::size_t i : tried) {
            candidates.push_back(points[i]);
        }
        const std::vector<PointResult> long_runs = run(candidates, true, {});
        // The runs at the ends of the probe's error, together for the tones of one error.
        std::vector<std::vector<PointResult>> off(tones.size());
        std::vector<bool> done(tones.size(), false);
        for (std::size_t k = 0; k < tones.size(); ++k) {
            const double error = errors[tones[k]];
            // Errors of 0 and NaN need no corner runs: `off` stays empty for them and adds nothing
            // to the checks.
            if (done[k] || !(error > 0.0)) {
                continue;
            }
            std::vector<std::size_t> alike;
            std::vector<SweepPoint> alike_points;
            // Starting at k is enough, as an earlier tone with this error would already have
            // marked k done. Errors 0.1, 0.05 and 0.1 make two groups, hence eight calls of `run`
            // instead of twelve.
            for (std::size_t o = k; o < tones.size(); ++o) {
                if (errors[tones[o]] == error) {
                    alike.push_back(o);
                    alike_points.push_back(candidates[o]);
                    done[o] = true;
                }
            }
            for (const LoopError& corner : error_corners(error)) {
                const std::vector<PointResult> runs = run(alike_points, false, corner);
                for (std::size_t a = 0; a < alike.size(); ++a) {
                    off[alike[a]].push_back(runs[a]);
                }
            }
        }
        for (std::size_t k = 0; k < tones.size(); ++k) {
            std::vector<const Summary*> checks = {&long_runs[k].summary};
            for (const PointResult& r : off[k]) {
                checks.push_back(&r.summary);
            }
            for (const SweepPoint& n : step_neighbours(candidates[k])) {
                // The key is present for sure: each candidate's neighbours were either known
                // before this round or added from neighbour_results.
                checks.push_back(&known.at(key(n)).summary);
            }
            // One failed check leaves the tone unsettled, and the next round takes its next
            // fastest point, if it has one.
            if (!std::all_of(checks.begin(), checks.end(),
                             [](const Summary* c) { return converged(*c); })) {
                continue;
            }
            // The times it holds from are the latest of them all: a loop a press's worth (or
            // the probe's error) off the one run holds from there on too.
            PointResult advised = results[tried[k]];
            for (const Summary* c : checks) {
                // The 20 and 30 dB times go through latest() to carry a NaN through, while for 40
                // dB std::max will do: converged() has ruled NaN out for the point and all its
                // checks.
                advised.summary.held_20_db = latest(advised.summary.held_20_db, c->held_20_db);
                advised.summary.held_30_db = latest(advised.summary.held_30_db, c->held_30_db);
                advised.summary.held_40_db = std::max(advised.summary.held_40_db, c->held_40_db);
            }
            const std::size_t t = tones[k];
            // The first point to pass wins by its rank in the original runs, even if the times
            // merged here are later than another point's would be.
            advice[t] = {freqs[t], true, candidates[k], advised,
                         std::isnan(errors[t]) ? Margin::unbounded : Margin::held};
            settled[t] = true;
        }
    }
    return advice;
}

double anti_noise_needed(const room::RoomSetup& room, double freq) {
    // A right gain of 0 against a left gain above 0 gives infinity, which infeasible_reason
    // reports as beyond the limit.
    return NOISE_AMPLITUDE * room::response_gain(room.left.taps, freq) /
           room::response_gain(room.right.taps, freq);
}

std::string infeasible_reason(const room::RoomSetup& room, double freq) {
    const double needed = anti_noise_needed(room, freq);
    if (!(needed > GUARD_LIMIT)) {
        return "";
    }
    const double right = room::response_gain(room.right.taps, freq);
    const double passband = room::passband_gain(room.right.taps);
    char text[200];
    // With a passband gain of 0.4, a gain below 0.04 at the tone counts as a notch.
    if (right < NOTCH_FRACTION * passband) {
        std::snprintf(text, sizeof text,
                      "the anti-noise would need %.2f times full scale: the right path has a "
                      "notch here (gain %.3f, %.3f in its passband)",
                      needed, right, passband);
    } else {
        std::snprintf(text, sizeof text,
                      "the anti-noise would need %.2f times full scale: the right path's gain "
                      "%.3f is too small against the left's %.3f",
                      needed, right, room::response_gain(room.left.taps, freq));
    }
    return text;
}

std::string counted_keys(const SweepPoint& point) {
    const std::string keys = point_keys(point);
    std::string text;
    // The index moves on by whole runs at the end of the body. A run is at least 1 long, so the
    // loop ends: "mmmr" becomes "m*3 r".
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t run = 1;
        while (i + run < keys.size() && keys[i + run] == keys[i]) {
            ++run;
        }
        text += (text.empty() ? "" : " ") + std::string(1, keys[i]) +
                (run > 1 ? "*" + std::to_string(run) : "");
        i += run;
    }
    return text;
}

} // namespace anc::lab
