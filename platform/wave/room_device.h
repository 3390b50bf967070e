// The room device's configuration: which room the wave API's devices open onto, on which
// clock, and whether the streams are recorded. The room device library (anc_wave_room)
// defines the thirteen wave functions over the virtual room of room/room_model.h: opening the
// capture device opens the room's microphone, opening the playback device its speakers.
//
// Clocks:
// - real time: a device thread sounds one playback block and fills one capture block every
//   25 ms on a steady clock; a dry playback queue sounds silence and a capture queue with no
//   block drops the samples (both counted);
// - lock-step: microphone block k is computed, on the program's own thread, as soon as
//   playback block k has been written and a capture block is queued. Both streams then share
//   their index t and every run with the same room gives the same samples.
#pragma once

#include <cstdint>
#include <string>

#include "room/room_model.h"

namespace anc::wave {

enum class RoomClock { real_time, lock_step };

struct RoomDeviceConfig {
    room::RoomSetup setup;
    RoomClock clock = RoomClock::real_time;
    std::string record_dir; // empty: no recording
};

// Sets the room that the devices open next and, with a record_dir, opens the recording there
// (playback.wav: the whole stream the speakers sounded, stereo; mic.wav: every capture sample
// delivered, mono). Call before the devices are opened. Returns an empty string, or one line
// saying why the recording cannot be written (nothing is set up then).
std::string room_device_configure(RoomDeviceConfig config);

struct RoomDeviceCounts {
    std::uint64_t dry_frames;         // playback frames sounded as silence for want of a block
    std::uint64_t dropped_samples;    // capture samples that found no queued block
    std::uint64_t lost_record_blocks; // blocks the recording could not keep up with
};

RoomDeviceCounts room_device_counts();

// After both devices are closed: completes the recording and gives its files their final
// names. Returns an empty string, or one line saying what could not be written (the final
// names are then left as they were). Without a recording it does nothing.
std::string room_device_finish();

} // namespace anc::wave
