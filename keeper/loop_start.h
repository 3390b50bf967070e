// The loop kept from a stream's start, for any device: what a playback stream begins with before
// the program's first block (silence, a maximum-length sequence and, for the equalizer, the
// multisine, all on the right channel), what the capture's recording of that first part says (the
// offset between the two streams, the loop's response at every tone, the equalizer), the silence
// that makes the loop a whole number of periods, and the report of it all. Pure computation: a
// device plays the first part, records the capture from the moment it begins to play it, hands
// the recording in as it grows, and applies what is decided.
//
// Positions: recording index i is capture position record_from + i. The first part's frame n is
// heard (through the loop's integer offset) at recording index lag + n - SEQUENCE_AT, lag the
// recording index of the sequence's strongest tap; so the offset between the streams (capture
// position minus playback position of a frame) is record_from + lag - SEQUENCE_AT, and the frame
// played right after the first part is heard at recording index lag + frames - SEQUENCE_AT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keeper/loop_keeper.h"
#include "probe/loop_probe.h"

namespace anc::keeper {

// 2 x 511 frames (128 ms) at -30 dBFS.
inline constexpr probe::ProbeSignal SEQUENCE{9, 2, 1000};
inline constexpr long SEQUENCE_FRAMES = ((1L << SEQUENCE.order) - 1) * SEQUENCE.periods;
// Silence before the sequence (a sound server may skip a new stream's first moments), and after
// it: the longest loop latency looked for (400 ms), so that nothing else is in what the sequence
// is looked for in.
inline constexpr long SEQUENCE_AT = 800;
inline constexpr long LATENCY_FRAMES = 3200;
// The multisine after a further silence, at -30 dBFS: held 0.4 s for a room's reverberation to
// settle, measured over the next 0.8 s (40 periods: 16 dB less noise than one), and played one
// period longer, so that what is measured never hears its end.
inline constexpr double MULTISINE_RMS = 1036.0;
inline constexpr long MULTISINE_GAP = 800;
inline constexpr long SETTLE_PERIODS = 20;
inline constexpr long MEASURE_PERIODS = 40;
inline constexpr long MULTISINE_FRAMES = (SETTLE_PERIODS + MEASURE_PERIODS + 1) * PERIOD;
// The response kept around the lag of the sequence's strongest tap: the lags before it, and after.
inline constexpr int SEQUENCE_LAGS_BEFORE = 8;
inline constexpr int SEQUENCE_LAGS_AFTER = 40;

// The first part of a kept stream.
struct FirstPart {
    long frames = 0;       // all of it
    long multisine_at = 0; // its first frame of the multisine; 0: none (the equalizer off)
};
FirstPart first_part(bool equalize);

// Its frames, interleaved over `channels` (the sequence and the multisine on the last one).
std::vector<std::int16_t> first_part_samples(const FirstPart& part, unsigned channels);

// What a capture keeps of it, from the moment it begins to play: all of it, heard up to the
// longest latency late.
long recording_frames(const FirstPart& part);

// What the recording said so far.
enum class Hearing {
    LISTENING,  // not decided yet
    TOO_LITTLE, // decided: too little was recorded of the sequence
    NOT_HEARD,  // decided: the sequence was not heard clearly
    HEARD,      // decided: the offset is known, and the equalizer decided (or not heard)
};

struct StartState {
    Hearing hearing = Hearing::LISTENING;
    probe::PathMeasurement path; // the sequence as heard
    LoopResponse loop;           // the multisine as heard (with one)
    bool equalize = false;       // the equalizer is to be used
    Equalizer equalizer;
};

// Listens to the first `recorded` samples of the recording (mono): decides as soon as it can.
// `complete`: nothing more will come (the recording is full, or the device gave up waiting),
// so whatever is not heard by now is not heard. Returns true once the state is decided.
bool listen(const FirstPart& part, const std::int16_t* recording, long recorded, bool complete,
            StartState& state);

// Where the frame played right after the first part is heard, as a recording index.
long first_block_heard(const FirstPart& part, const StartState& state);

// The offset between the two streams once the sequence is heard: capture position minus
// playback position of a frame, with record_from the capture position of recording index 0.
long long stream_offset(long long record_from, const StartState& state);

// The silence (fewer than PERIOD frames) that makes a loop of `loop` frames a whole number of
// periods.
long long whole_loop_pad(long long loop);

// How a stream's start went, as a device tells it.
enum class Alignment {
    OFF,          // the keeper switched off: the stream as it comes
    NO_CAPTURE,   // no capture device to hear the first part
    LISTENING,    // closed before the sequence was heard
    CAPTURE_IDLE, // too little was recorded (no block played, or capture not running)
    NOT_HEARD,    // the sequence was not heard clearly
    HEARD_LATE,   // heard after the first ring of blocks had been played: too late to pad
    ALIGNED,      // the loop made whole
};

// The report's lines, each beginning with `device` ("alsa", "winmm") and ending with a line
// feed: what the alignment did (`offset`, `pad` and `loop_delay` as the device made them, pad
// negative when capture never began; `extra` a figure of the device's own, or empty), then what
// the equalizer did (`equalizing`: the first part had the multisine, else `eq_switch` names the
// switch that turned it off; `held_frames`: the frames it took past full scale). With the
// alignment OFF, `extra` names its switch.
std::string start_report(const char* device, Alignment alignment, const StartState& state,
                         long long offset, long long pad, long long loop_delay,
                         const std::string& extra, bool equalizing, const char* eq_switch,
                         unsigned long long held_frames);

} // namespace anc::keeper
