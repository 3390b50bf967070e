// The loop watched through a run, for any device: from the two streams' delay reports, read
// now and then as the run goes on, it tells when the loop has moved since the start (a playback
// underrun, frames lost on capture, a stream restarted, a sound server's latency changed), and
// by how much the capture's hand-out must move to make the loop whole again. Pure computation:
// a device reads the reports and hands in the offset they give; when they or its own counts
// (an xrun, silence between blocks) say the loop may have moved, it measures the loop again
// (the start's sequence mixed quietly into the right channel, its echo found in the capture),
// and moves its capture as the measurement tells.
//
// The offset a pair of reports gives is the capture frame being captured minus the playback
// frame being played at one instant; it changes by exactly what the loop changes by whenever a
// stream loses or gains time. Silence a playback device plays between blocks (its queue ran dry)
// does not change it, but makes every later block sound that much later, so it is handed in
// too. The reports only raise the question: a sound server's reports after an xrun were seen
// thousands of frames from the loop they should have told. A loop is whole when it is a whole
// number of PERIOD frames: a move is mended by the smaller of the two ways round (fewer than
// PERIOD / 2 frames; positive: frames skipped on capture, negative: frames of silence put in).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "keeper/loop_keeper.h"
#include "keeper/loop_start.h"

namespace anc::keeper {

// Readings a decision is taken on: the median of the last WATCH_READINGS offsets, all but
// WATCH_STRAYS of them within WATCH_SPREAD frames of it (reports taken as a server's period
// passes jitter, and more so on a loaded machine).
inline constexpr int WATCH_READINGS = 9;
inline constexpr int WATCH_STRAYS = 2;
inline constexpr double WATCH_SPREAD = 6.0;
// A move smaller than this is left: PipeWire's reports held within a frame of the loop, but
// PulseAudio's wander over seconds by up to ±5 frames while the loop stays where it is. A move
// is mended once two decisions in a row have found it (within WATCH_SPREAD).
inline constexpr double WATCH_MOVE_MIN = 10.0;

struct LoopWatch {
    std::array<double, WATCH_READINGS> readings{};
    int count = 0;      // readings since the last decision (up to WATCH_READINGS)
    int next = 0;       // where the next one goes
    bool based = false; // the offset the loop was last known whole at is known:
    double base = 0;    // it, taken with so much silence and mending behind it
    long long base_silence = 0;
    long long base_mended = 0;
    bool watched = false; // the reports have ever settled: the first base was
    double start_base = 0;
    long long mended = 0; // frames the capture has been told to move, in all
    double moved = 0;     // the loop's last known move since the start, before mending
    bool suspect = false; // the last decision found a move of `suspected` frames
    double suspected = 0;
    // The smallest move the reports are believed for: WATCH_MOVE_MIN, raised past every move
    // they told of that the measurement then found was not there (PulseAudio's reports, on a
    // busy machine, held tens of frames off a loop that had not moved, for seconds on end).
    double believed = WATCH_MOVE_MIN;
    double told = 0;          // the move the reports told of, when they asked for the measurement
    unsigned measured = 0;    // measurements again, heard
    unsigned not_heard = 0;   // and not
    unsigned moves = 0;       // moves mended
    long long mend_total = 0; // frames moved for them, both ways counted
};

// One offset reading (frames) with the silence played between blocks so far (frames). Returns
// true when the readings say the loop has moved (twice in a row, by `believed` frames or more),
// so that it is measured again.
bool watch_loop(LoopWatch& watch, double offset, long long silence);

// A measurement again: the frames of the capture recorded from a moment before the sequence was
// mixed into playback; enough of them to find it.
inline constexpr long REMEASURE_MAX_LAG = SEQUENCE_AT + LATENCY_FRAMES;
inline constexpr long REMEASURE_FRAMES =
    REMEASURE_MAX_LAG + SEQUENCE_FRAMES + ((1L << SEQUENCE.order) - 1) + SEQUENCE_LAGS_AFTER;

// The offset (capture position minus playback position of a frame) from such a recording,
// `record_from` the capture position of its first frame, `played_at` the playback position of
// the sequence's first frame. What repeats every PERIOD frames (the tone and its anti-noise)
// is taken out first. False when the sequence is not heard clearly.
bool remeasured_offset(const std::int16_t* recording, long recorded, long long record_from,
                       long long played_at, long long& offset);

// The loop measured again at `offset`, against `start_offset` at the start, with the silence
// played between blocks so far: the watch starts afresh, and the frames the capture is to move
// are returned (0: the loop is whole; if the reports had told of a move, they are believed
// from then on only for larger ones).
long long mend_measured(LoopWatch& watch, long long offset, long long start_offset,
                        long long silence);

// The report's line, beginning with `device` and ending with a line feed: the loop as last
// verified (`gap_frames` the silence played between blocks; `loop_delay` the loop made whole
// at the start) and what was measured and mended.
std::string watch_report(const char* device, const LoopWatch& watch, long long gap_frames,
                         long long loop_delay);

} // namespace anc::keeper
