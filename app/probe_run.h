// The measurement of anc-probe: the program's stream and devices with a quiet probe instead of
// the tone, and each speaker's path to the microphone as the program's loop sees it.
//
// Positions are the program's own. Capture sample c is the c-th sample of the capture stream;
// the playback block that the program writes after capture block j is playback position
// 8000 + 200 j, 40 blocks behind it in the ring. A path of room delay d (room_model.h) brings
// playback position p back at capture sample p + d. The probe goes out on the left channel from
// position LEFT_AT, then on the right, each speaker silent while the other plays, with room for
// any delay from -7800 to 8000 between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe/loop_probe.h"
#include "room/room_model.h"

namespace anc {

// The probe anc-probe plays: a maximum-length sequence of 4095 samples, four times, at -30 dB
// (three steady periods averaged behind the longest response). --periods sets the steady
// periods, 1 to MAX_STEADY_PERIODS: the noise of a tap falls as 1 / sqrt(steady periods), and
// every period lengthens each speaker's turn by 4095 samples.
inline constexpr probe::ProbeSignal PROBE_SIGNAL = {12, 4, 1000};
inline constexpr int MAX_STEADY_PERIODS = 32;
// The response looked at around the lag of its largest tap: the 32 lags before it, the 4000
// after (a room's reverberation of 0.5 s falls by 60 dB within them). What is kept of it is what
// the room needs (probe::response_tail): at least the first 256 taps.
inline constexpr int PROBE_LAGS_BEFORE = 32;
inline constexpr int PROBE_LAGS_AFTER = 4000;

struct ProbePlan {
    probe::ProbeSignal signal;
    long at[2];         // playback position of the first probe sample: left, right
    long capture_total; // capture samples the measurement needs
};

// Where the probe goes and how long the capture runs for the signal.
ProbePlan plan_probe(const probe::ProbeSignal& signal);

// The playback frames of the program's position p: the probe on the speaker whose turn it is.
void probe_frame(const ProbePlan& plan, const std::vector<std::int16_t>& probe, long p,
                 std::int16_t frame[2]);

// A wait this long between two capture blocks, once they flow, is no stream's steady pace (a
// block is 25 ms, a sound server's period at most 170 ms: PipeWire's 8192 frames at 48 kHz):
// the device lost frames, or its stream was opened again, and the loop may have changed in
// between (a server held up for 0.3 s moved it by 160 frames).
inline constexpr double STALL_LIMIT_S = 0.25;

// Runs the program's stream (open, prime, start, the polling loop, shutdown) with the probe in
// the playback blocks until the capture holds plan.capture_total samples, or until
// timeout_seconds pass without them. Returns an empty string, or one line saying which device
// did not open, what the devices did not deliver, or that the capture stalled (a wait longer
// than STALL_LIMIT_S between two blocks); `capture` holds what came.
std::string run_probe(const ProbePlan& plan, double timeout_seconds,
                      std::vector<std::int16_t>& capture);

// One speaker's path as the loop sees it.
struct SpeakerPath {
    probe::PathMeasurement measured; // lags counted from capture sample at[speaker] - 7800
    bool heard = false;
    int delay = 0;               // the main tap's room delay
    double fine_delay = 0.0;     // with its fraction of a sample, where it has one
    probe::TailCut tail;         // how much of the window the room needed
    double gain = 0.0;           // over the tones up to 1000 Hz, with the main tap's sign
    room::PathResponse response; // the taps within the room's delays
    std::vector<probe::ToneResponse> tones; // gain and phase lag of the room delay, per tone
};

// Measures the path of speaker 0 (left) or 1 (right) from the capture.
SpeakerPath measure_speaker(const ProbePlan& plan, const std::vector<std::int16_t>& capture,
                            int speaker);

} // namespace anc
