// The loop keeper's part in a device's two streams, for any device that moves frames between a
// sound system and the program's header queues (ALSA, winmm): what a capture device shares with
// the playback device that keeps the loop on it, the capture's recording of the first part and
// the blocks it then hands out (through the equalizer), the playback stream's frames (the first
// part, the alignment's silence, the program's blocks), and the listener thread that decides
// the start from the recording (keeper/loop_start.h) and then watches the loop through the run
// (keeper/loop_watch.h) from the delay reports the device threads publish. The device threads
// call the frame functions and never allocate in them; the listener, which does, is a thread of
// its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keeper/loop_keeper.h"
#include "keeper/loop_start.h"
#include "keeper/loop_watch.h"
#include "platform/wave/header_queue.h"

namespace anc::wave {

// A device's switch of the keeper as its environment variable's value gives it: off only when
// it is "0" (unset: on).
bool switched_off(const char* value);

// A device thread's last delay report: the frames through its stream so far, the delay its
// sound system reported then, and when (a monotonic clock, ns). Published through a sequence
// count, so that a reader never takes the fields of two reports.
struct Timing {
    std::atomic<unsigned> sequence{0}; // odd while being written
    std::atomic<long long> frames{0};
    std::atomic<long long> delay{0};
    std::atomic<long long> ns{0}; // 0: none yet
};
struct TimingReading {
    long long frames = 0;
    long long delay = 0;
    long long ns = 0;
};

// Device thread: a new report.
void publish_timing(Timing& timing, long long frames, long long delay, long long ns);

// How often a device thread publishes a report.
inline constexpr long long TIMING_EVERY_NS = 100'000'000;

// The longest a reading of the device's position may take to be believed: its instant is the
// middle of the clock readings on either side of it, and a thread held up within it (a busy
// machine preempts it, or the sound system's lock is taken) would put the report off by the
// frames that passed meanwhile. Half a millisecond is 4 frames at 8000 Hz, less than half of
// what the loop watch takes for a move.
inline constexpr long long TIMING_READ_MAX_NS = 500'000;

// The steady clock in nanoseconds, the instants of the reports.
long long timing_now_ns();

// Device thread: at most every TIMING_EVERY_NS, `read(frames, delay)` reads the device's
// position (false: none now), and the report is published with the instant it was taken. A
// reading that took longer than TIMING_READ_MAX_NS is passed over; the next call tries again.
template <class Read> void report_timing(Timing& timing, long long& last_ns, Read read) {
    const long long before = timing_now_ns();
    if (before - last_ns < TIMING_EVERY_NS) {
        return;
    }
    long long frames = 0;
    long long delay = 0;
    if (!read(frames, delay)) {
        return;
    }
    const long long after = timing_now_ns();
    if (after - before > TIMING_READ_MAX_NS) {
        return;
    }
    last_ns = before;
    publish_timing(timing, frames, delay, before + (after - before) / 2);
}

// The last report, or false when there is none (or it was being written).
bool read_timing(const Timing& timing, TimingReading& reading);

// The offset two reports give (capture frame being captured minus playback frame being played,
// at the capture report's instant), at `rate` frames a second.
double reported_offset(const TimingReading& capture, const TimingReading& playback, double rate);

// The capture stream's timeline, which a capture device that runs from its open shares with the
// playback device kept on it: positions in the stream (frames read, where the blocks start,
// where the recording starts and the first part's echo ends) and what happens at them. Both
// keep it alive, so that either may be closed first. Its recording is sized at open.
struct CaptureTimeline {
    std::atomic<long long> read{0};         // frames read from the device since it began
    std::atomic<long long> start{-1};       // position of the first frame handed to a block
    std::atomic<bool> record{false};        // asked for: copy what is read into `recording`
    std::atomic<long long> record_from{-1}; // position of recording[0]
    std::atomic<long> recorded{0};
    std::vector<std::int16_t> recording;
    // The first part plays again: the recording begins afresh with the next frame read, and
    // `recordings` counts each one begun.
    std::atomic<bool> record_again{false};
    std::atomic<unsigned> recordings{0};
    // A first part is to be played: capture hands out no block before echo_end, the position
    // from which the first block played after it is heard (-1 until known).
    std::atomic<bool> probe_pending{false};
    std::atomic<long long> echo_end{-1};
    std::atomic<bool> asked{false}; // waveInStart has been called
    // The equalizer, once decided (before echo_end is published): capture runs what it hands
    // out through it.
    keeper::Equalizer equalizer;
    std::atomic<bool> equalize{false};
    std::atomic<unsigned long long> held{0}; // frames it took past full scale, held there
    Timing timing;
    std::atomic<unsigned> troubles{0}; // xruns, reopens and stalls, counted by the capture thread
    // The loop mended through the run: frames the hand-out is to have moved by, in all
    // (positive: skipped; negative: silence put in).
    std::atomic<long long> shift{0};
};

// A new timeline, its recording sized for the first part that `equalize` gives.
std::shared_ptr<CaptureTimeline> make_capture_timeline(bool equalize);

// The capture thread's own: the timeline (null: capture runs from its start only), and the
// equalizer once decided, with its running state.
struct CaptureKeeping {
    std::shared_ptr<CaptureTimeline> timeline;
    const keeper::Equalizer* equalizer = nullptr;
    keeper::FilterState filter;
    long long shifted = 0;   // of the timeline's shift, done
    long long handed_ns = 0; // when frames were last handed out (0: not yet)
};

// Longer than any sound server's period between two reads (PipeWire's longest quantum, 8192
// frames at 48 kHz, is 170 ms): the server or the capture thread was held up, and the loop may
// have moved with no xrun to tell of it (PulseAudio, held up for 0.3 s, moved it by hundreds of
// frames, sometimes by a few past a whole number of periods, which its delay reports cannot
// tell from their own wander). Counted as a trouble, so that the loop is measured again.
inline constexpr long long CAPTURE_STALL_NS = 250'000'000;

// Capture thread: `count` frames just read (interleaved over `channels`) at the timeline's read
// position: recorded while the recording is asked for, the read position moved on. Returns how
// many of them come before the blocks' start (all, before the start is known or when not
// `started`).
long frames_read(CaptureTimeline& timeline, const std::int16_t* frames, long count,
                 unsigned channels, bool started);

// Capture thread: `count` frames to the blocks, mono ones through the equalizer once it has
// been decided (filtered in place), the loop mended first where the timeline's shift asks for it
// (frames skipped, or silence handed out before them); a stall since the last frames handed out
// is counted among the timeline's troubles. Returns the frames dropped for want of a queued
// block.
std::size_t hand_out(CaptureKeeping& keeping, HeaderQueue& queue, unsigned channels,
                     std::int16_t* frames, std::size_t count);

// Capture thread, started, the blocks' start not yet known: they begin at natural_start (where
// the device stood at waveInStart) or once the first part's echo is over, whichever is later;
// until the echo's end is known nothing is handed out. The frames read meanwhile from that
// position on are in the recording (mono): they go to the blocks first. Where they are not,
// the blocks begin with the next frame read. Returns the frames dropped.
std::size_t begin_blocks(CaptureKeeping& keeping, HeaderQueue& queue, unsigned channels,
                         long long natural_start);

// The first part's state between the playback thread and the listener.
enum class ProbeState { WAITING, PLAYING, CANCELLED };

// The first part played again, its recording spoilt: asked for by the listener, then taken by
// the playback thread (it was still playing the first part) or refused (the blocks had begun).
enum class Replay { IDLE, ASKED, TAKEN, REFUSED };

// How often the first part is played at most before the stream runs unaligned.
inline constexpr unsigned FIRST_PART_PLAYS = 3;

// A measurement again between the listener and the playback thread: asked for (the capture
// records), the sequence being mixed into the blocks' right channel, played.
enum class Remeasure { IDLE, ASKED, MIXING, PLAYED };

// What a kept playback device keeps: the capture's timeline, the first part, the listener and
// what it decided.
struct PlaybackKeeping {
    std::shared_ptr<CaptureTimeline> timeline;
    keeper::FirstPart first_part;    // what the stream begins with
    std::vector<std::int16_t> probe; // its frames (the probes on the last channel)
    std::thread listener;
    std::atomic<ProbeState> probe_state{
        ProbeState::WAITING}; // the playback thread plays it, or the
                              // listener gives up before it does
    std::atomic<bool> listener_quit{false};
    keeper::StartState start; // as heard; written before offset_known
    std::atomic<Replay> replay{Replay::IDLE};
    std::atomic<long long> first_part_at{0}; // playback position it was last played from
    unsigned plays = 1;                      // times the first part was played; the listener's
    long long loop_offset = 0;               // capture position minus playback position of a frame
    std::atomic<bool> offset_known{false};
    std::atomic<keeper::Alignment> alignment{keeper::Alignment::OFF};
    std::atomic<long long> pad_frames{-1};
    std::atomic<long long> loop_delay{-1};
    // Through the run: the playback thread's delay reports, the silence it played between
    // blocks, and what the listener's watch found (keeper/loop_watch.h).
    Timing timing;
    std::atomic<long long> gap_frames{0};
    std::atomic<unsigned> troubles{0}; // xruns and reopens, counted by the playback thread
    std::atomic<Remeasure> remeasure{Remeasure::IDLE};
    std::atomic<long long> remeasure_at{-1}; // playback position of the sequence's first frame
    std::atomic<bool> probed_silent{false};  // the last block's last channel held only zeros
    keeper::LoopWatch watch;                 // the listener's; read once it has ended
};

// At the playback device's open, the keeper on (the playback thread not begun yet): with the
// capture's timeline (null: no capture device is open, the stream runs unaligned), the first part
// (`equalize`: with the multisine) and the listener.
void begin_keeping(PlaybackKeeping& keeping, std::shared_ptr<CaptureTimeline> timeline,
                   bool equalize, unsigned channels);

// At the close: the listener ended.
void end_keeping(PlaybackKeeping& keeping);

// The playback thread's place in its stream.
struct PlaybackCursor {
    long probe_end = -1;        // frames of the first part to play (-1: not yet set)
    long probe_at = 0;          // of them played
    long long written = 0;      // frames given out since the stream began
    long long first_block = -1; // stream position of the first block
    long long block_frames = 0; // frames of blocks given out
    long long pad = 0;          // frames of the alignment's silence still to give out
    bool pad_decided = false;
    long quiet = 0; // frames of silence still to play before the first part plays again
    long mixed = 0; // frames of the sequence mixed into the blocks, measuring again
};

// Playback thread: the stream's next frames into `out` (at most `max_frames`, interleaved over
// `channels`): the first part once a block is queued (cut short and played again from its
// start, after the longest latency's silence, when the listener asks for it), then, once the offset
// is known and capture has begun, the silence that makes the loop whole (only while the first ring
// of blocks, the program's primed silence, has not all been played: later it would cut into the
// sound), and the queued blocks (with the sequence mixed into their last channel while the listener
// measures the loop again). Returns the frames given, 0 when there is nothing to play now (no block
// queued). A keeper that is off (no timeline) gives the blocks alone.
std::size_t next_frames(PlaybackKeeping& keeping, PlaybackCursor& cursor, HeaderQueue& queue,
                        unsigned channels, std::int16_t* out, std::size_t max_frames);

// Playback thread: `frames` frames of silence given out because no block was queued (the
// caller has put them in `out`); once blocks have begun they delay every later one, which the
// watch is told.
void played_silence(PlaybackKeeping& keeping, PlaybackCursor& cursor, long long frames);

// The report's lines for a playback device as it closes: keeper/loop_start.h's start_report
// (the delay reports' offset at the start after the alignment's; after its first line, how often
// the first part was played, when more than once), then, the loop made whole,
// what the watch did through the run (keeper/loop_watch.h's watch_report). `align_switch` and
// `eq_switch` are the switches that turn the keeper and its equalizer off ("ANC_ALSA_ALIGN=0").
std::string keeping_report(const char* device, const PlaybackKeeping& keeping,
                           const char* align_switch, const char* eq_switch);

} // namespace anc::wave
