// The loop watched through a run (loop_watch.h says how).
#include "keeper/loop_watch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace anc::keeper {

// Readings go round a ring. Once nine are in, each new one brings a decision on the latest nine,
// until a suspicion or a verdict sets count to 0 and nine new ones are needed.
bool watch_loop(LoopWatch& watch, double offset, long long silence) {
    watch.readings[static_cast<std::size_t>(watch.next)] = offset;
    watch.next = (watch.next + 1) % WATCH_READINGS;
    watch.count = std::min(watch.count + 1, WATCH_READINGS);
    if (watch.count < WATCH_READINGS) {
        return false;
    }
    // A copy, because nth_element reorders what it is given and the ring must keep its order of
    // arrival.
    std::array<double, WATCH_READINGS> sorted = watch.readings;
    std::nth_element(sorted.begin(), sorted.begin() + WATCH_READINGS / 2, sorted.end());
    const double median = sorted[WATCH_READINGS / 2];
    int strays = 0;
    for (double r : watch.readings) {
        strays += std::fabs(r - median) > WATCH_SPREAD;
    }
    // Seven readings at 400 and two at 430 pass with median 400; a third at 430 makes it
    // undecided. A standing suspicion is left as it is.
    if (strays > WATCH_STRAYS) {
        return false; // moving now: wait until the readings settle
    }
    if (!watch.based) {
        watch.based = true;
        watch.base = median;
        watch.base_silence = silence;
        watch.base_mended = watch.mended;
        if (!watch.watched && watch.measured == 0) {
            watch.watched = true;
            watch.start_base = median;
        }
        return false;
    }
    // Only the distance to the nearest whole period counts, from -80 to 80: a shift of 190 frames
    // leaves 30, one of 130 leaves -30, and one of 160 leaves 0, since the loop is still whole.
    const double left =
        std::remainder(median - watch.base + static_cast<double>(silence - watch.base_silence) -
                           static_cast<double>(watch.mended - watch.base_mended),
                       PERIOD);
    if (std::fabs(left) < watch.believed) {
        watch.suspect = false;
        return false;
    }
    if (!watch.suspect || std::fabs(left - watch.suspected) > WATCH_SPREAD) {
        watch.suspect = true; // seen once: the next decision, on readings of its own, confirms it
        watch.suspected = left;
        watch.count = 0;
        return false;
    }
    watch.suspect = false;
    watch.count = 0;
    watch.told = left;
    return true;
}

// On false, `offset` is left untouched. Only the first REMEASURE_FRAMES (5573) samples are used,
// however many were recorded.
bool remeasured_offset(const std::int16_t* recording, long recorded, long long record_from,
                       long long played_at, long long& offset) {
    const long n = std::min(recorded, REMEASURE_FRAMES);
    if (n < REMEASURE_FRAMES) {
        return false;
    }
    // The mean of each phase of the period over the whole recording is what repeats in it.
    std::array<double, PERIOD> mean{};
    // 5573 is not a multiple of 160: phases 0 to 132 are met 35 times and the others 34, so each
    // mean needs its own count.
    std::array<int, PERIOD> count{};
    for (long i = 0; i < n; ++i) {
        mean[static_cast<std::size_t>(i % PERIOD)] += recording[i];
        count[static_cast<std::size_t>(i % PERIOD)] += 1;
    }
    for (int k = 0; k < PERIOD; ++k) {
        mean[static_cast<std::size_t>(k)] /= count[static_cast<std::size_t>(k)];
    }
    std::vector<std::int16_t> rest(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        const double v = recording[i] - mean[static_cast<std::size_t>(i % PERIOD)];
        // A sample minus its mean can reach nearly twice the 16-bit range, so it is clamped before
        // the cast.
        rest[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
    const probe::PathMeasurement path = probe::measure_path(
        SEQUENCE, rest.data(), n, REMEASURE_MAX_LAG, SEQUENCE_LAGS_BEFORE, SEQUENCE_LAGS_AFTER);
    if (!path.heard) {
        return false;
    }
    // `played_at` is the sequence's own first frame, so SEQUENCE_AT is not subtracted here as it
    // is in stream_offset().
    offset = record_from + path.lag - played_at;
    return true;
}

long long mend_measured(LoopWatch& watch, long long offset, long long start_offset,
                        long long silence) {
    watch.measured += 1;
    watch.moved = static_cast<double>(offset - start_offset + silence);
    watch.based = false; // the reports' offset taken afresh
    watch.count = 0;
    watch.suspect = false;
    // `moved` is counted from the start and does not include earlier mends, so they are
    // subtracted. A move of 190 gives a mend of 30; measured again at 190, 190 - 30 = 160 gives 0.
    // Without the subtraction the same move would be mended twice.
    const long long mend =
        std::llround(std::remainder(watch.moved - static_cast<double>(watch.mended), PERIOD));
    if (mend != 0) {
        watch.mended += mend;
        watch.moves += 1;
        watch.mend_total += mend < 0 ? -mend : mend;
    } else if (watch.told != 0) {
        // If the reports told of 30 frames and the loop is found whole, moves under 36 are ignored
        // from now on. A measurement made for another reason has told = 0 and changes nothing.
        watch.believed = std::max(watch.believed, std::fabs(watch.told) + WATCH_SPREAD);
    }
    watch.told = 0;
    return mend;
}

std::string watch_report(const char* device, const LoopWatch& watch, long long gap_frames,
                         long long loop_delay) {
    char line[400];
    if (!watch.watched && watch.measured == 0) {
        std::snprintf(line, sizeof line,
                      "%s keeper: loop not watched: the delay reports never settled\n", device);
        return line;
    }
    // With a loop of 1120 at the start, moved by 190 and mended by 30, this is 1280, or 8 periods:
    // "whole".
    const long long now = loop_delay + std::llround(watch.moved) - watch.mended;
    std::snprintf(line, sizeof line,
                  "%s keeper: loop as last verified %lld frames (%+lld since the start, %lld "
                  "frames of silence between blocks), %s; measured again %u times (%u not "
                  "heard), %u moves mended, %lld frames in all\n",
                  device, now, now - loop_delay, gap_frames,
                  std::remainder(static_cast<double>(now), PERIOD) == 0 ? "whole" : "off the grid",
                  watch.measured, watch.not_heard, watch.moves, watch.mend_total);
    return line;
}

} // namespace anc::keeper
