// The probe played through the program's stream, and the paths measured from its capture.
#include "app/probe_run.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "audio/wave_stream.h"
#include "common/constants.h"

namespace anc {

namespace {

constexpr long LAG_SPAN = room::MAX_DELAY - room::MIN_DELAY; // the delays a path may have

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", s);
    return text;
}

} // namespace

ProbePlan plan_probe(const probe::ProbeSignal& signal) {
    ProbePlan plan{signal, {}, 0};
    const long length = probe::probe_frames(signal);
    // A speaker's recording runs from its first sample's capture at the lowest delay to its
    // last sample's at the highest, plus the window after the main tap; the next speaker
    // starts only once that recording is over.
    const long recording = LAG_SPAN + length + PROBE_LAGS_AFTER + 1;
    plan.at[0] = RING_FRAMES;
    plan.at[1] = plan.at[0] + recording;
    plan.capture_total = plan.at[1] + room::MIN_DELAY + recording;
    return plan;
}

void probe_frame(const ProbePlan& plan, const std::vector<std::int16_t>& probe, long p,
                 std::int16_t frame[2]) {
    for (int speaker = 0; speaker < 2; ++speaker) {
        const long n = p - plan.at[speaker];
        frame[speaker] =
            n >= 0 && n < static_cast<long>(probe.size()) ? probe[static_cast<std::size_t>(n)] : 0;
    }
}

std::string run_probe(const ProbePlan& plan, double timeout_seconds,
                      std::vector<std::int16_t>& capture) {
    const std::vector<std::int16_t> probe = probe::probe_samples(plan.signal);
    capture.clear();
    capture.reserve(static_cast<std::size_t>(plan.capture_total + BLOCK_FRAMES));
    auto stream = std::make_unique<WaveStream>();
    stream->open();
    if (stream->capture_handle == nullptr || stream->playback_handle == nullptr) {
        const std::string missing = stream->capture_handle == nullptr ? "capture" : "playback";
        stream->shutdown();
        return "the " + missing + " device did not open (8000 Hz, 16-bit, mono capture and " +
               "stereo playback)";
    }
    stream->prime();
    stream->start();

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    // The longest wait between two capture blocks once they flow.
    clock::duration longest_wait{};
    clock::time_point last_block{};
    while (static_cast<long>(capture.size()) < plan.capture_total && clock::now() < deadline) {
        if (!stream->block_ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const clock::time_point now = clock::now();
        if (!capture.empty()) {
            longest_wait = std::max(longest_wait, now - last_block);
        }
        last_block = now;
        const std::int16_t* in = stream->capture_pcm[stream->block_pos];
        // The answer to this capture block sounds one ring later.
        const long position = static_cast<long>(capture.size()) + RING_FRAMES;
        capture.insert(capture.end(), in, in + BLOCK_FRAMES);
        std::int16_t(*out)[2] = stream->playback_pcm[stream->block_pos];
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            probe_frame(plan, probe, position + i, out[i]);
        }
        stream->recycle();
    }
    stream->shutdown();
    if (static_cast<long>(capture.size()) < plan.capture_total) {
        return "the capture device delivered " + std::to_string(capture.size()) + " of the " +
               std::to_string(plan.capture_total) + " samples the probe needs within " +
               std::to_string(static_cast<int>(timeout_seconds)) + " s";
    }
    const double waited = std::chrono::duration<double>(longest_wait).count();
    if (waited > STALL_LIMIT_S) {
        return "the capture stalled for " + seconds(waited) +
               " s during the measurement (frames lost, or the stream reopened: the paths " +
               "would come from two loops); probe again";
    }
    return "";
}

SpeakerPath measure_speaker(const ProbePlan& plan, const std::vector<std::int16_t>& capture,
                            int speaker) {
    SpeakerPath path;
    // The recording from the capture of the first probe sample at the lowest delay: lag k is
    // the room delay k - 7800.
    const long first = plan.at[speaker] + room::MIN_DELAY;
    const long available = static_cast<long>(capture.size()) - first;
    if (first < 0 || available <= 0) {
        return path;
    }
    path.measured = probe::measure_path(plan.signal, &capture[static_cast<std::size_t>(first)],
                                        available, LAG_SPAN, PROBE_LAGS_BEFORE, PROBE_LAGS_AFTER);
    const probe::PathMeasurement& e = path.measured;
    path.heard = e.heard;
    path.delay = static_cast<int>(e.lag) + room::MIN_DELAY;
    path.fine_delay = e.delay + room::MIN_DELAY;
    path.gain = probe::passband_gain(e);
    path.response.start = static_cast<int>(e.first_lag) + room::MIN_DELAY;
    path.tail = probe::response_tail(e, plan.signal);
    path.response.taps.assign(e.ir.begin(), e.ir.begin() + path.tail.taps);
    // Only the taps the room can have.
    while (!path.response.taps.empty() && path.response.start < room::MIN_DELAY) {
        path.response.taps.erase(path.response.taps.begin());
        ++path.response.start;
    }
    const long last = room::MAX_DELAY - path.response.start + 1;
    if (static_cast<long>(path.response.taps.size()) > last) {
        path.response.taps.resize(static_cast<std::size_t>(std::max(0L, last)));
    }
    // The phase the loop turns a tone by: the room delay's (the ring adds whole turns at every
    // tone the keys reach).
    probe::PathMeasurement in_room = e;
    in_room.first_lag = path.response.start;
    in_room.ir = path.response.taps;
    path.tones = probe::tone_responses(in_room);
    return path;
}

} // namespace anc
