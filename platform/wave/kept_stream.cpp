// The loop keeper's part in a device's two streams: the capture's recording and blocks, the
// playback's frames, the listener.
#include "platform/wave/kept_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/constants.h"

namespace anc::wave {

namespace {

constexpr auto PROBE_LIMIT = std::chrono::seconds(3);     // longest the first part is listened for
constexpr auto MULTISINE_LIMIT = std::chrono::seconds(4); // and its multisine after the sequence
constexpr auto PROBE_POLL = std::chrono::milliseconds(20);
constexpr auto WATCH_POLL = std::chrono::milliseconds(100); // about TIMING_EVERY_NS
constexpr auto SETTLE_TIME = std::chrono::seconds(1);       // after an xrun, before measuring again
constexpr unsigned MEASURE_TRIES = 3; // measurements not heard before the watch waits again

// The silence that makes the loop a whole number of periods, the first block having begun at
// playback position first_block: D = 8000 + first_block + pad + L - capture start.
long long alignment_pad(PlaybackKeeping& keeping, long long first_block, long long start) {
    const long long loop = RING_FRAMES + first_block + keeping.loop_offset - start;
    const long long pad = keeper::whole_loop_pad(loop);
    keeping.pad_frames.store(pad, std::memory_order_relaxed);
    keeping.loop_delay.store(loop + pad, std::memory_order_relaxed);
    return pad;
}

// The listener: waits while `still()` holds, until `limit` or the run's end; whether it still
// holds.
template <class Still>
bool still_after(const PlaybackKeeping& keeping, std::chrono::steady_clock::time_point limit,
                 Still still) {
    while (still() && !keeping.listener_quit.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(PROBE_POLL);
    }
    return still();
}

// The listener, measuring the loop again: the capture records from now, the playback thread
// mixes the sequence into the next blocks, and the recording gives the offset. False when it
// was not heard, or the run ended first.
bool measure_again(PlaybackKeeping& keeping, long long& offset) {
    CaptureTimeline& timeline = *keeping.timeline;
    timeline.recorded.store(0, std::memory_order_relaxed);
    timeline.record_from.store(-1, std::memory_order_relaxed);
    timeline.record.store(true, std::memory_order_release);
    keeping.remeasure.store(Remeasure::ASKED, std::memory_order_release);
    still_after(keeping, std::chrono::steady_clock::now() + PROBE_LIMIT, [&] {
        return timeline.recorded.load(std::memory_order_acquire) < keeper::REMEASURE_FRAMES;
    });
    timeline.record.store(false, std::memory_order_release);
    Remeasure state = Remeasure::ASKED;
    if (keeping.remeasure.compare_exchange_strong(state, Remeasure::IDLE)) {
        return false; // no block was played meanwhile
    }
    still_after(keeping, std::chrono::steady_clock::time_point::max(), [&] { // a block's time
        return keeping.remeasure.load(std::memory_order_acquire) != Remeasure::PLAYED;
    });
    keeping.remeasure.store(Remeasure::IDLE, std::memory_order_release);
    // The capture may still be writing the frame it was at when recording stopped: only what
    // it had counted is read.
    const long recorded = timeline.recorded.load(std::memory_order_acquire);
    return keeper::remeasured_offset(timeline.recording.data(), recorded,
                                     timeline.record_from.load(std::memory_order_acquire),
                                     keeping.remeasure_at.load(std::memory_order_relaxed), offset);
}

// The listener, the loop made whole: watches it through the run (keeper/loop_watch.h). When
// the two streams' delay reports say it has moved, or either stream had an xrun or was
// reopened, or silence was played between blocks, it is measured again (once things have
// settled for a second), and capture is told how far to move its hand-out.
void watch_through_run(PlaybackKeeping& keeping) {
    CaptureTimeline& timeline = *keeping.timeline;
    keeper::LoopWatch& watch = keeping.watch;
    long long last_capture = 0;
    long long last_playback = 0;
    unsigned troubles = 0;
    long long gap = 0;
    auto measure_at = std::chrono::steady_clock::time_point::max();
    while (!keeping.listener_quit.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(WATCH_POLL);
        if (keeping.loop_delay.load(std::memory_order_relaxed) < 0) {
            continue; // the blocks have not begun yet
        }
        const auto now = std::chrono::steady_clock::now();
        const unsigned troubles_now = timeline.troubles.load(std::memory_order_relaxed) +
                                      keeping.troubles.load(std::memory_order_relaxed);
        const long long gap_now = keeping.gap_frames.load(std::memory_order_relaxed);
        if (troubles_now != troubles || gap_now != gap) {
            troubles = troubles_now;
            gap = gap_now;
            measure_at = now + SETTLE_TIME;
        }
        // A pair of fresh reports, taken close together (a stream that no longer reports, lost
        // or stopped, leaves the loop as last verified).
        TimingReading in;
        TimingReading out;
        if (read_timing(timeline.timing, in) && read_timing(keeping.timing, out) &&
            in.ns != last_capture && out.ns != last_playback &&
            std::llabs(in.ns - out.ns) <= 2 * TIMING_EVERY_NS) {
            last_capture = in.ns;
            last_playback = out.ns;
            if (keeper::watch_loop(watch, reported_offset(in, out, SAMPLE_RATE), gap_now) &&
                measure_at == std::chrono::steady_clock::time_point::max()) {
                measure_at = now;
            }
        }
        // Nothing sounds where the sequence would be mixed (the anti-noise is off): the loop
        // does not matter until it sounds again, and the sequence would be heard alone.
        if (now < measure_at || keeping.probed_silent.load(std::memory_order_relaxed)) {
            continue;
        }
        long long offset = 0;
        if (measure_again(keeping, offset)) {
            const long long mend = keeper::mend_measured(watch, offset, keeping.loop_offset,
                                                         keeping.gap_frames.load());
            if (mend != 0) {
                timeline.shift.fetch_add(mend, std::memory_order_release);
            }
            measure_at = std::chrono::steady_clock::time_point::max();
        } else {
            watch.not_heard += 1;
            measure_at = watch.not_heard % MEASURE_TRIES == 0
                             ? std::chrono::steady_clock::time_point::max()
                             : std::chrono::steady_clock::now() + SETTLE_TIME;
        }
    }
}

// The listener: decides the start from the recording as it grows, until `limit` (and
// MULTISINE_LIMIT more for the multisine once the sequence is heard).
void hear_first_part(PlaybackKeeping& keeping, std::chrono::steady_clock::time_point limit) {
    const CaptureTimeline& timeline = *keeping.timeline;
    keeper::StartState& state = keeping.start;
    const long size = static_cast<long>(timeline.recording.size());
    bool sequence_heard = false;
    while (!keeping.listener_quit.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(PROBE_POLL);
        const long recorded = timeline.recorded.load(std::memory_order_acquire);
        const bool complete = recorded == size || std::chrono::steady_clock::now() >= limit;
        if (keeper::listen(keeping.first_part, timeline.recording.data(), recorded, complete,
                           state)) {
            return;
        }
        if (!sequence_heard && state.path.heard) {
            sequence_heard = true; // and now the multisine
            limit = std::chrono::steady_clock::now() + MULTISINE_LIMIT;
        }
    }
}

// Whether a sequence not heard is worth playing again: its periods, each heard alone, disagreed,
// as when a busy machine stalled the capture for a moment. A faint or clipped one would be
// heard so again, and a second copy is another program playing it (which a second playing
// would only move out of the other's hearing).
bool worth_playing_again(const probe::PathMeasurement& path) {
    return path.doubt == probe::Doubt::PERIODS;
}

// The listener, the sequence not heard: has the playback thread play the first part again,
// while it is still playing it (the blocks not begun), and waits until the capture records it
// afresh. False when it is not played again (played FIRST_PART_PLAYS times already, not worth
// it, the blocks had begun, or the run ended).
bool play_again(PlaybackKeeping& keeping) {
    const CaptureTimeline& timeline = *keeping.timeline;
    if (keeping.plays >= FIRST_PART_PLAYS || !worth_playing_again(keeping.start.path)) {
        return false;
    }
    const unsigned recordings = timeline.recordings.load(std::memory_order_acquire);
    keeping.replay.store(Replay::ASKED, std::memory_order_release);
    // Both waits are bounded: a playback thread that stopped writing (closed, or its device
    // lost) answers late or never, and its capture may not record. An answer not given by then
    // is withdrawn with the exchange: the playback thread answers only an ASKED it swaps out.
    const auto limit = std::chrono::steady_clock::now() + PROBE_LIMIT;
    still_after(keeping, limit,
                [&] { return keeping.replay.load(std::memory_order_acquire) == Replay::ASKED; });
    if (keeping.replay.exchange(Replay::IDLE, std::memory_order_acq_rel) != Replay::TAKEN) {
        return false;
    }
    keeping.plays += 1;
    return !still_after(keeping, limit, [&] {
        return timeline.recordings.load(std::memory_order_acquire) == recordings;
    });
}

// The listener: once the stream has begun with its first part, it decides the start from what
// the capture records (bounded by PROBE_LIMIT, and then MULTISINE_LIMIT for the multisine;
// the first part played again when its sequence was heard spoilt),
// publishes the offset between the two streams and the equalizer, and tells the capture where
// the first part's echo is over.
void listen_for_probe(PlaybackKeeping& keeping) {
    CaptureTimeline& timeline = *keeping.timeline;
    // The recording begins with the first block written; capture waits for it, but not for
    // longer than PROBE_LIMIT once started, should no block come.
    auto limit = std::chrono::steady_clock::time_point::max();
    while (!keeping.listener_quit.load(std::memory_order_acquire) &&
           timeline.record_from.load(std::memory_order_acquire) < 0 &&
           std::chrono::steady_clock::now() < limit) {
        if (limit == std::chrono::steady_clock::time_point::max() &&
            timeline.asked.load(std::memory_order_acquire)) {
            limit = std::chrono::steady_clock::now() + PROBE_LIMIT;
        }
        std::this_thread::sleep_for(PROBE_POLL);
    }
    ProbeState waiting = ProbeState::WAITING;
    if (!keeping.probe_state.compare_exchange_strong(waiting, ProbeState::CANCELLED)) {
        limit = std::chrono::steady_clock::now() + PROBE_LIMIT; // it plays: listen
    }
    keeper::StartState& state = keeping.start;
    hear_first_part(keeping, limit);
    while (state.hearing == keeper::Hearing::NOT_HEARD && play_again(keeping)) {
        state = keeper::StartState{};
        hear_first_part(keeping, std::chrono::steady_clock::now() + PROBE_LIMIT);
    }
    const long long from = timeline.record_from.load(std::memory_order_acquire);
    if (state.hearing == keeper::Hearing::HEARD) {
        keeping.loop_offset = keeper::stream_offset(from, state) -
                              keeping.first_part_at.load(std::memory_order_relaxed);
        if (state.equalize) {
            timeline.equalizer = state.equalizer;
            timeline.equalize.store(true, std::memory_order_release);
        }
        keeping.alignment.store(keeper::Alignment::ALIGNED, std::memory_order_relaxed);
        keeping.offset_known.store(true, std::memory_order_release);
        // From there on, capture frame c hears what was played at c - L.
        timeline.echo_end.store(from + keeper::first_block_heard(keeping.first_part, state),
                                std::memory_order_release);
        watch_through_run(keeping);
        return;
    }
    keeping.alignment.store(from < 0 || state.hearing != keeper::Hearing::NOT_HEARD
                                ? keeper::Alignment::CAPTURE_IDLE
                                : keeper::Alignment::NOT_HEARD,
                            std::memory_order_relaxed);
    timeline.echo_end.store(timeline.read.load(std::memory_order_acquire),
                            std::memory_order_release);
}

// Playback thread: while the listener measures the loop again, the start's sequence added to
// the last channel of the `n` block frames in `out` (at saturation where it would overflow).
// Whether the last channel, the one the sequence is mixed into, is silent in n frames.
bool probed_channel_silent(const std::int16_t* out, std::size_t n, unsigned channels) {
    for (std::size_t i = 1; i <= n; ++i) {
        if (out[i * channels - 1] != 0) {
            return false;
        }
    }
    return true;
}

void mix_sequence(PlaybackKeeping& keeping, PlaybackCursor& cursor, unsigned channels,
                  std::int16_t* out, std::size_t n) {
    Remeasure state = keeping.remeasure.load(std::memory_order_acquire);
    if (n == 0 || (state != Remeasure::ASKED && state != Remeasure::MIXING)) {
        return;
    }
    if (state == Remeasure::ASKED) {
        cursor.mixed = 0;
        keeping.remeasure_at.store(cursor.written, std::memory_order_relaxed);
        if (!keeping.remeasure.compare_exchange_strong(state, Remeasure::MIXING,
                                                       std::memory_order_acq_rel)) {
            return; // the listener gave up meanwhile
        }
    }
    const long count = std::min<long>(static_cast<long>(n), keeper::SEQUENCE_FRAMES - cursor.mixed);
    for (long i = 0; i < count; ++i) {
        std::int16_t& sample = out[static_cast<std::size_t>(i + 1) * channels - 1];
        const int add =
            keeping.probe[static_cast<std::size_t>(keeper::SEQUENCE_AT + cursor.mixed + i + 1) *
                              channels -
                          1];
        sample = static_cast<std::int16_t>(std::clamp(sample + add, -32768, 32767));
    }
    cursor.mixed += count;
    if (cursor.mixed == keeper::SEQUENCE_FRAMES) {
        keeping.remeasure.store(Remeasure::PLAYED, std::memory_order_release);
    }
}

} // namespace

void publish_timing(Timing& timing, long long frames, long long delay, long long ns) {
    const unsigned sequence = timing.sequence.load(std::memory_order_relaxed);
    timing.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    timing.frames.store(frames, std::memory_order_relaxed);
    timing.delay.store(delay, std::memory_order_relaxed);
    timing.ns.store(ns, std::memory_order_relaxed);
    timing.sequence.store(sequence + 2, std::memory_order_release);
}

long long timing_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool read_timing(const Timing& timing, TimingReading& reading) {
    const unsigned before = timing.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) {
        return false;
    }
    reading.frames = timing.frames.load(std::memory_order_relaxed);
    reading.delay = timing.delay.load(std::memory_order_relaxed);
    reading.ns = timing.ns.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return timing.sequence.load(std::memory_order_relaxed) == before && reading.ns != 0;
}

double reported_offset(const TimingReading& capture, const TimingReading& playback, double rate) {
    return static_cast<double>(capture.frames + capture.delay -
                               (playback.frames - playback.delay)) +
           static_cast<double>(playback.ns - capture.ns) * rate / 1e9;
}

bool switched_off(const char* value) {
    return value != nullptr && std::strcmp(value, "0") == 0;
}

std::shared_ptr<CaptureTimeline> make_capture_timeline(bool equalize) {
    auto timeline = std::make_shared<CaptureTimeline>();
    timeline->recording.resize(
        static_cast<std::size_t>(keeper::recording_frames(keeper::first_part(equalize))));
    return timeline;
}

long frames_read(CaptureTimeline& timeline, const std::int16_t* frames, long count,
                 unsigned channels, bool started) {
    const long long at = timeline.read.load(std::memory_order_relaxed);
    if (timeline.record.load(std::memory_order_acquire)) {
        const bool again = timeline.record_again.load(std::memory_order_acquire);
        if (again || timeline.record_from.load(std::memory_order_relaxed) < 0) {
            timeline.recorded.store(0, std::memory_order_relaxed);
            timeline.record_from.store(at, std::memory_order_release);
            timeline.record_again.store(false, std::memory_order_relaxed);
            timeline.recordings.fetch_add(1, std::memory_order_release);
        }
        const long have = timeline.recorded.load(std::memory_order_relaxed);
        const long n = std::min(count, static_cast<long>(timeline.recording.size()) - have);
        for (long i = 0; i < n; ++i) {
            timeline.recording[static_cast<std::size_t>(have + i)] = frames[i * channels];
        }
        timeline.recorded.store(have + n, std::memory_order_release);
    }
    timeline.read.store(at + count, std::memory_order_release);
    const long long start = timeline.start.load(std::memory_order_relaxed);
    return started && start >= 0 ? static_cast<long>(std::clamp<long long>(start - at, 0, count))
                                 : count;
}

std::size_t hand_out(CaptureKeeping& keeping, HeaderQueue& queue, unsigned channels,
                     std::int16_t* frames, std::size_t count) {
    const std::size_t frame_bytes = channels * sizeof(std::int16_t);
    std::size_t dropped = 0;
    if (keeping.timeline != nullptr) {
        if (count > 0) {
            const long long now = timing_now_ns();
            if (keeping.handed_ns != 0 && now - keeping.handed_ns > CAPTURE_STALL_NS) {
                keeping.timeline->troubles.fetch_add(1, std::memory_order_relaxed);
            }
            keeping.handed_ns = now;
        }
        const long long shift = keeping.timeline->shift.load(std::memory_order_acquire);
        if (shift > keeping.shifted) { // the loop grew: frames skipped
            const auto skip = static_cast<std::size_t>(
                std::min<long long>(shift - keeping.shifted, static_cast<long long>(count)));
            frames += skip * channels;
            count -= skip;
            keeping.shifted += static_cast<long long>(skip);
        }
        while (shift < keeping.shifted) { // it shrank: silence first
            static const std::int16_t silence[keeper::PERIOD * 2] = {};
            const long long n = std::min<long long>(keeping.shifted - shift, keeper::PERIOD);
            dropped += fill_capture(queue, reinterpret_cast<const char*>(silence),
                                    static_cast<std::size_t>(n) * frame_bytes) /
                       frame_bytes;
            keeping.shifted -= n;
        }
    }
    if (keeping.equalizer == nullptr && keeping.timeline != nullptr &&
        keeping.timeline->equalize.load(std::memory_order_acquire)) {
        keeping.equalizer = &keeping.timeline->equalizer;
    }
    if (keeping.equalizer != nullptr && channels == 1) {
        const unsigned long long held = keeping.filter.clipped;
        keeper::run_filter(*keeping.equalizer, keeping.filter, frames, frames, count);
        if (keeping.filter.clipped != held) {
            keeping.timeline->held.store(keeping.filter.clipped, std::memory_order_relaxed);
        }
    }
    return dropped +
           fill_capture(queue, reinterpret_cast<const char*>(frames), count * frame_bytes) /
               frame_bytes;
}

std::size_t begin_blocks(CaptureKeeping& keeping, HeaderQueue& queue, unsigned channels,
                         long long natural_start) {
    CaptureTimeline& timeline = *keeping.timeline;
    const long long echo_end = timeline.echo_end.load(std::memory_order_acquire);
    if (timeline.probe_pending.load(std::memory_order_acquire) && echo_end < 0) {
        return 0;
    }
    const long long read = timeline.read.load(std::memory_order_relaxed);
    const long long from = timeline.record_from.load(std::memory_order_relaxed);
    const long recorded = timeline.recorded.load(std::memory_order_relaxed);
    long long start = std::max(natural_start, echo_end);
    const bool held = channels == 1 && from >= 0 && start >= from && read <= from + recorded;
    if (start < read && !held) {
        start = read;
    }
    if (channels == 1 && from >= 0 && start >= from + keeper::PERIOD && start <= from + recorded &&
        timeline.equalize.load(std::memory_order_acquire)) {
        // The equalizer's history: the period heard just before the first frame handed out.
        keeping.equalizer = &timeline.equalizer;
        std::int16_t scratch[keeper::PERIOD];
        keeper::run_filter(*keeping.equalizer, keeping.filter,
                           timeline.recording.data() + (start - from - keeper::PERIOD), scratch,
                           keeper::PERIOD);
        keeping.filter.clipped = 0;
    }
    std::size_t dropped = 0;
    for (long long at = start; at < read;) {
        // What was read meanwhile, from the recording, a block's worth at a time.
        std::int16_t frames[BLOCK_FRAMES];
        const long long n = std::min<long long>(BLOCK_FRAMES, read - at);
        std::memcpy(frames, timeline.recording.data() + (at - from),
                    static_cast<std::size_t>(n) * sizeof(std::int16_t));
        dropped += hand_out(keeping, queue, channels, frames, static_cast<std::size_t>(n));
        at += n;
    }
    timeline.record.store(false, std::memory_order_release);
    timeline.start.store(start, std::memory_order_release);
    return dropped;
}

void begin_keeping(PlaybackKeeping& keeping, std::shared_ptr<CaptureTimeline> timeline,
                   bool equalize, unsigned channels) {
    keeping.first_part = keeper::first_part(equalize);
    keeping.alignment.store(keeper::Alignment::NO_CAPTURE, std::memory_order_relaxed);
    if (timeline == nullptr) {
        return;
    }
    keeping.alignment.store(keeper::Alignment::LISTENING, std::memory_order_relaxed);
    keeping.timeline = std::move(timeline);
    keeping.timeline->probe_pending.store(true, std::memory_order_release);
    keeping.probe = keeper::first_part_samples(keeping.first_part, channels);
    keeping.listener = std::thread(listen_for_probe, std::ref(keeping));
}

void end_keeping(PlaybackKeeping& keeping) {
    if (keeping.listener.joinable()) {
        keeping.listener_quit.store(true, std::memory_order_release);
        keeping.listener.join();
    }
}

std::size_t next_frames(PlaybackKeeping& keeping, PlaybackCursor& cursor, HeaderQueue& queue,
                        unsigned channels, std::int16_t* out, std::size_t max_frames) {
    if (cursor.probe_end < 0) {
        cursor.probe_end = keeping.timeline != nullptr ? keeping.first_part.frames : 0;
        cursor.pad_decided = cursor.probe_end == 0;
    }
    const std::size_t frame_bytes = channels * sizeof(std::int16_t);
    if (cursor.probe_at == 0 && cursor.probe_end > 0 && queue.front() != nullptr) {
        ProbeState waiting = ProbeState::WAITING;
        if (keeping.probe_state.compare_exchange_strong(waiting, ProbeState::PLAYING) ||
            waiting == ProbeState::PLAYING) {
            keeping.timeline->record.store(true, std::memory_order_release);
        } else {
            cursor.probe_end = 0; // capture has begun without it: no probe, no alignment
            cursor.pad_decided = true;
        }
    }
    Replay asked = Replay::ASKED;
    if (keeping.replay.load(std::memory_order_relaxed) == Replay::ASKED) {
        // Played again only while it plays: once the blocks have begun, capture would have to
        // make up for the primed blocks already played to keep the loop at its ring. Taken only
        // if the listener has not withdrawn the question meanwhile.
        const bool playing = cursor.probe_at > 0 && cursor.probe_at < cursor.probe_end;
        if (keeping.replay.compare_exchange_strong(asked, playing ? Replay::TAKEN : Replay::REFUSED,
                                                   std::memory_order_acq_rel) &&
            playing) {
            // What is still to sound of it is cut short: the silence lets the loop fall quiet,
            // and the new recording hears nothing of this playing.
            cursor.probe_at = 0;
            cursor.quiet = keeper::LATENCY_FRAMES;
        }
    }
    std::size_t n = 0;
    if (cursor.quiet > 0) {
        n = std::min<std::size_t>(max_frames, static_cast<std::size_t>(cursor.quiet));
        std::memset(out, 0, n * frame_bytes);
        cursor.quiet -= static_cast<long>(n);
        if (cursor.quiet == 0) {
            keeping.first_part_at.store(cursor.written + static_cast<long long>(n),
                                        std::memory_order_relaxed);
            keeping.timeline->record_again.store(true, std::memory_order_release);
        }
    } else if (cursor.probe_at < cursor.probe_end &&
               (cursor.probe_at > 0 || queue.front() != nullptr)) {
        n = std::min<std::size_t>(max_frames,
                                  static_cast<std::size_t>(cursor.probe_end - cursor.probe_at));
        std::memcpy(out, keeping.probe.data() + cursor.probe_at * channels, n * frame_bytes);
        cursor.probe_at += static_cast<long>(n);
    } else if (cursor.probe_at == cursor.probe_end) {
        if (!cursor.pad_decided && keeping.offset_known.load(std::memory_order_acquire)) {
            const long long start = keeping.timeline->start.load(std::memory_order_acquire);
            if (start >= 0 && cursor.first_block >= 0) {
                cursor.pad_decided = true;
                if (cursor.block_frames < RING_FRAMES) {
                    cursor.pad = alignment_pad(keeping, cursor.first_block, start);
                } else {
                    keeping.alignment.store(keeper::Alignment::HEARD_LATE,
                                            std::memory_order_relaxed);
                }
            }
        }
        if (cursor.pad > 0) {
            n = std::min<std::size_t>(max_frames, static_cast<std::size_t>(cursor.pad));
            std::memset(out, 0, n * frame_bytes);
            cursor.pad -= static_cast<long long>(n);
        } else {
            n = drain_playback(queue, reinterpret_cast<char*>(out), max_frames * frame_bytes) /
                frame_bytes;
            if (n > 0) {
                keeping.probed_silent.store(probed_channel_silent(out, n, channels),
                                            std::memory_order_relaxed);
            }
            mix_sequence(keeping, cursor, channels, out, n);
            if (n > 0 && cursor.first_block < 0) {
                cursor.first_block = cursor.written;
            }
            cursor.block_frames += static_cast<long long>(n);
        }
    }
    cursor.written += static_cast<long long>(n);
    return n;
}

void played_silence(PlaybackKeeping& keeping, PlaybackCursor& cursor, long long frames) {
    cursor.written += frames;
    if (cursor.first_block >= 0) {
        keeping.gap_frames.fetch_add(frames, std::memory_order_relaxed);
    }
}

std::string keeping_report(const char* device, const PlaybackKeeping& keeping,
                           const char* align_switch, const char* eq_switch) {
    const keeper::Alignment alignment = keeping.alignment.load();
    const bool watched = keeping.watch.watched; // the listener has ended
    char extra[96] = "";
    if (alignment == keeper::Alignment::OFF) {
        std::snprintf(extra, sizeof extra, " (%s)", align_switch);
    } else if (watched) {
        std::snprintf(extra, sizeof extra, " (delay reports: %.0f)", keeping.watch.start_base);
    }
    std::string text = keeper::start_report(
        device, alignment, keeping.start, keeping.loop_offset, keeping.pad_frames.load(),
        keeping.loop_delay.load(), extra, keeping.first_part.multisine_at > 0, eq_switch,
        keeping.timeline != nullptr ? keeping.timeline->held.load() : 0);
    if (keeping.plays > 1) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "%s alignment: the probe was played %u times, heard spoilt before the "
                      "last\n",
                      device, keeping.plays);
        text.insert(text.find('\n') + 1, line);
    }
    if (alignment == keeper::Alignment::ALIGNED && keeping.pad_frames.load() >= 0) {
        text += keeper::watch_report(device, keeping.watch, keeping.gap_frames.load(),
                                     keeping.loop_delay.load());
    }
    return text;
}

} // namespace anc::wave
