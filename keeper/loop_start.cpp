// The loop kept from a stream's start: the first part, what its recording says, the report.
#include "keeper/loop_start.h"

#include <algorithm>
#include <cstdio>

namespace anc::keeper {

namespace {

// The recording begins as the first part begins to play, so a sequence played at frame 800 and
// delayed by up to 3200 frames has its lag at 4000 at most. With its 1022 frames and the 40 lags
// kept after it, the window below is 5062 frames.
constexpr long MAX_LAG = SEQUENCE_AT + LATENCY_FRAMES;
// The sequence is looked for only where nothing but it and silence can be heard.
constexpr long SEQUENCE_WINDOW = MAX_LAG + SEQUENCE_FRAMES + SEQUENCE_LAGS_AFTER;

// The text is cut at 511 characters. The values go through C varargs, so a std::string has to be
// passed as its c_str(), and each type must match its conversion.
std::string format(const char* pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

} // namespace

// Without the equalizer the part is 800 + 1022 + 3200 = 5022 frames. With it the multisine starts
// at 5822, after the gap, and its 61 periods of 160 frames bring the part to 15582. As the
// multisine can't start at frame 0, multisine_at = 0 is free to mean that there is none.
FirstPart first_part(bool equalize) {
    FirstPart part;
    part.frames = SEQUENCE_AT + SEQUENCE_FRAMES + LATENCY_FRAMES;
    if (equalize) {
        part.multisine_at = part.frames + MULTISINE_GAP;
        part.frames = part.multisine_at + MULTISINE_FRAMES;
    }
    return part;
}

std::vector<std::int16_t> first_part_samples(const FirstPart& part, unsigned channels) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(part.frames) * channels, 0);
    // The last channel of a frame: in stereo, frame 0 gives index 1 and frame 1 index 3; in mono
    // it is the frame itself. `channels` must be at least 1.
    const auto right = [&](long frame) -> std::int16_t& {
        return samples[static_cast<std::size_t>(frame + 1) * channels - 1];
    };
    const std::vector<std::int16_t> sequence = probe::probe_samples(SEQUENCE);
    for (long i = 0; i < SEQUENCE_FRAMES; ++i) {
        right(SEQUENCE_AT + i) = sequence[static_cast<std::size_t>(i)];
    }
    if (part.multisine_at > 0) {
        const auto period = multisine_period(MULTISINE_RMS);
        for (long i = 0; i < MULTISINE_FRAMES; ++i) {
            // The multisine starts at sample 0 of its period, so a point any whole number of
            // periods later is sample 0 again. listen() counts on this when it skips
            // SETTLE_PERIODS, as measure_loop() takes phases from probe sample 0.
            right(part.multisine_at + i) = period[static_cast<std::size_t>(i % PERIOD)];
        }
    }
    return samples;
}

long recording_frames(const FirstPart& part) {
    return part.frames + LATENCY_FRAMES;
}

// Called again as the recording grows, always with the recording from its index 0. It works in two
// stages: the sequence gives the lag, then the multisine, placed by that lag, gives the equalizer.
// state.path.heard carries the first stage over between calls, so a lag once accepted is not
// searched for again.
bool listen(const FirstPart& part, const std::int16_t* recording, long recorded, bool complete,
            StartState& state) {
    if (state.hearing != Hearing::LISTENING) {
        return true;
    }
    const long period = probe::period_frames(SEQUENCE);
    // Two periods of the sequence, one more and the lags kept after: 1022 + 511 + 40 = 1573 frames
    // before a first search is worth making.
    const long needed = SEQUENCE_FRAMES + period + SEQUENCE_LAGS_AFTER;
    if (!state.path.heard) {
        if (recorded < needed) {
            if (complete) {
                state.hearing = Hearing::TOO_LITTLE;
            }
            return complete;
        }
        const long window = std::min(recorded, SEQUENCE_WINDOW);
        state.path = probe::measure_path(SEQUENCE, recording, window, MAX_LAG, SEQUENCE_LAGS_BEFORE,
                                         SEQUENCE_LAGS_AFTER);
        // A lag found before the whole window is in must leave room for a later, larger peak
        // (a period further on) to have been searched.
        const bool whole = window == SEQUENCE_WINDOW;
        // With a lag of 1200 found early, the search stands only once 1200 + 1573 + 511 = 3284
        // frames are in. Until then the lag is dropped and looked for again on the next call. With
        // the whole window in, there is no more to wait for and the lag is taken as it is.
        if (!state.path.heard || (!whole && state.path.lag + needed + period > window)) {
            if (whole || complete) {
                // Cleared even where a lag was found, since the recording ended too early to
                // confirm it. The other figures in `path` stay for start_report().
                state.path.heard = false;
                state.hearing = Hearing::NOT_HEARD;
                return true;
            }
            state.path.heard = false; // not sure yet
            return false;
        }
    }
    if (part.multisine_at == 0) {
        state.hearing = Hearing::HEARD;
        return true;
    }
    // The multisine, settled: whole periods from the first measured one on.
    const long first = state.path.lag + part.multisine_at - SEQUENCE_AT + SETTLE_PERIODS * PERIOD;
    // For a lag of 1200, first = 1200 + 5822 - 800 + 3200 = 9422 and end = 15822. At the largest
    // lag, 4000, end is 18622, still within the 18782 frames that recording_frames() asks for.
    const long end = first + MEASURE_PERIODS * PERIOD;
    if (recorded < end && !complete) {
        return false;
    }
    // A recording that ended early gives fewer periods, or none if it stops before `first`; the
    // clamp keeps the count from going negative, and std::min keeps the pointer within the
    // recording.
    const long periods = std::clamp<long>((recorded - first) / PERIOD, 0, MEASURE_PERIODS);
    state.loop = measure_loop(multisine_period(MULTISINE_RMS),
                              recording + std::min(first, recorded), periods);
    state.equalize = state.loop.heard == Heard::YES;
    if (state.equalize) {
        state.equalizer = design_equalizer(state.loop);
    }
    // HEARD even if the multisine was not: the offset alone is enough to align the streams, and
    // state.equalize says whether the filter is used.
    state.hearing = Hearing::HEARD;
    return true;
}

// With the equalizer and a lag of 1200: 1200 + 15582 - 800 = 15982. Meaningful only after the
// sequence was heard, as for stream_offset().
long first_block_heard(const FirstPart& part, const StartState& state) {
    return state.path.lag + part.frames - SEQUENCE_AT;
}

long long stream_offset(long long record_from, const StartState& state) {
    return record_from + state.path.lag - SEQUENCE_AT;
}

long long whole_loop_pad(long long loop) {
    // % keeps the sign of its left side in C++, so the period is added before the second %. For a
    // loop of 1000 frames, -1000 % 160 is -40, which gives 120, and 1120 is 7 periods; a loop of
    // 960 gives 0, not 160.
    return ((-loop) % PERIOD + PERIOD) % PERIOD;
}

std::string start_report(const char* device, Alignment alignment, const StartState& state,
                         long long offset, long long pad, long long loop_delay,
                         const std::string& extra, bool equalizing, const char* eq_switch,
                         unsigned long long held_frames) {
    const probe::PathMeasurement& path = state.path;
    std::string text;
    switch (alignment) {
    case Alignment::OFF:
        // Returns at once: with the alignment off there is no equalizer line to add.
        return format("%s alignment: off%s\n", device, extra.c_str());
    case Alignment::NO_CAPTURE:
        text = format("%s alignment: not aligned: no capture device to hear the probe\n", device);
        break;
    case Alignment::LISTENING:
        text = format("%s alignment: not aligned: closed before the probe was heard\n", device);
        break;
    case Alignment::CAPTURE_IDLE:
        text = format("%s alignment: not aligned: too little was recorded of the probe (no block "
                      "played, or capture not running)\n",
                      device);
        break;
    case Alignment::NOT_HEARD:
        switch (path.doubt) {
        case probe::Doubt::CLIPPED:
            text = format("%s alignment: not aligned: the probe's echo clipped the capture "
                          "(largest sample %d)\n",
                          device, path.peak);
            break;
        case probe::Doubt::PERIODS:
            text = format("%s alignment: not aligned: the probe's periods, each heard alone, "
                          "disagreed by %.0f %%\n",
                          device, 100.0 * path.period_spread);
            break;
        case probe::Doubt::RIVAL:
            text =
                format("%s alignment: not aligned: a second copy of the probe was heard %ld "
                       "frames from the first, %.0f %% as strong (another program playing it?)\n",
                       device, path.rival_lag - path.lag, 100.0 * path.rival_ratio);
            break;
        // Whatever doubt has no case of its own ends here. The limits quoted are the probe's for
        // the sequence, not the keeper's HEARD_MIN_SNR_DB, which is the multisine's and appears
        // further down.
        default:
            text = format("%s alignment: not aligned: the probe was not heard clearly (largest "
                          "tap %.1f steps, %.1f dB above the noise; %.0f steps and %.0f dB "
                          "needed)\n",
                          device, path.level, path.snr_db, probe::HEARD_MIN_LEVEL,
                          probe::HEARD_MIN_SNR_DB);
        }
        break;
    case Alignment::HEARD_LATE:
        text = format("%s alignment: not aligned: the probe was heard (at offset %lld frames) "
                      "after the first ring of blocks had been played\n",
                      device, offset);
        break;
    case Alignment::ALIGNED:
        if (pad < 0) {
            text = format("%s alignment: not aligned: closed before capture began (probe heard "
                          "at offset %lld frames)\n",
                          device, offset);
            break;
        }
        text = format("%s alignment: probe heard at offset %lld frames, gain %.4f, %.1f dB above "
                      "the noise%s; %lld frames of silence first: loop delay %lld frames\n",
                      device, offset, path.gain, path.snr_db, extra.c_str(), pad, loop_delay);
        break;
    }
    // The order of these checks picks the reason given: a switched-off equalizer is reported as
    // such even when the alignment failed too, and a failed alignment comes before anything the
    // multisine said.
    if (!equalizing) {
        return text + format("%s keeper: equalizer off (%s)\n", device, eq_switch);
    }
    if (alignment != Alignment::ALIGNED || pad < 0) {
        return text + format("%s keeper: equalizer off: the loop was not aligned\n", device);
    }
    const LoopResponse& loop = state.loop;
    if (!state.equalize) {
        return text + format("%s keeper: equalizer off: %s (multisine %.1f dB above the noise "
                             "over %ld periods, %.0f dB needed; largest sample %d)\n",
                             device, why_not_heard(loop.heard), loop.snr_db, loop.periods,
                             HEARD_MIN_SNR_DB, loop.peak);
    }
    const Equalizer& eq = state.equalizer;
    std::string bounded;
    for (int i = 0; i < TONE_COUNT; ++i) {
        if (eq.fix[static_cast<std::size_t>(i)] == ToneFix::BOUNDED) {
            // Tone 0 is FREQ_MIN, so index 3 is 200 Hz.
            bounded += format(" %.0f", FREQ_MIN + double{FREQ_STEP} * i);
        }
    }
    text += format("%s keeper: equalizer on: multisine %.1f dB above the noise over %ld periods; "
                   "loop gain %.2f at phase 0, %d tones bounded at %.0f times%s%s, %d not heard; "
                   "%llu frames held at full scale\n",
                   device, loop.snr_db, loop.periods, LOOP_GAIN, eq.bounded, MAX_GAIN,
                   eq.bounded > 0 ? " (Hz):" : "", bounded.c_str(), eq.unheard, held_frames);
    for (const auto& edges : BAND_EDGES) {
        const BandReport b = band_report(loop, eq, edges[0], edges[1]);
        text += format("%s keeper: %4.0f-%4.0f Hz: before gain %.3f..%.3f, phase %+.1f..%+.1f "
                       "deg; after gain %.3f..%.3f, phase %+.1f..%+.1f deg\n",
                       device, b.lo_hz, b.hi_hz, b.gain_min, b.gain_max, b.phase_min, b.phase_max,
                       b.after_gain_min, b.after_gain_max, b.after_phase_min, b.after_phase_max);
    }
    return text;
}

} // namespace anc::keeper
