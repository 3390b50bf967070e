// Choosing the advice from sweep runs, and the refinement around the fastest grid points.
#include "lab/advise.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace anc::lab {

namespace {

int presses(const SweepPoint& point) {
    return std::abs(point.step_keys) + (point.reverse ? 1 : 0);
}

// The time from which a converging run stays at or below -40 dB; infinity for any other.
double time_to_converge(const PointResult& result) {
    return converged(result.summary) ? result.summary.held_40_db
                                     : std::numeric_limits<double>::infinity();
}

// Whether a is better advice than b: faster, or as fast with fewer presses.
bool better(const SweepPoint& a, const PointResult& ra, const SweepPoint& b,
            const PointResult& rb) {
    const double ta = time_to_converge(ra), tb = time_to_converge(rb);
    if (ta != tb) {
        return ta < tb;
    }
    return presses(a) < presses(b);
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
    std::map<std::pair<double, bool>, std::size_t> fastest;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto key = std::make_pair(points[i].freq, points[i].reverse);
        const auto found = fastest.find(key);
        if (found == fastest.end()) {
            fastest.emplace(key, i);
            order.push_back(i);
        } else if (better(points[i], results[i], points[found->second], results[found->second])) {
            found->second = i;
        }
    }
    std::vector<int> grid = step_keys;
    std::sort(grid.begin(), grid.end());
    std::vector<SweepPoint> extra;
    for (const std::size_t first : order) {
        const std::size_t best = fastest[{points[first].freq, points[first].reverse}];
        if (!converged(results[best].summary)) {
            continue;
        }
        const int at = points[best].step_keys;
        const auto place = std::lower_bound(grid.begin(), grid.end(), at);
        const int below = place == grid.begin() ? at : *(place - 1);
        const int above = place + 1 == grid.end() ? at : *(place + 1);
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
        bool any = false;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (points[i].freq != freq) {
                continue;
            }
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

std::string counted_keys(const SweepPoint& point) {
    const std::string keys = point_keys(point);
    std::string text;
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
