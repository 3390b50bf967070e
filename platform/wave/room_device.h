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

#include "common/constants.h"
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
// delivered, mono), making the folder when missing. Its files are written in a private folder
// inside it until room_device_finish(), which is removed if the process ends by SIGINT,
// SIGQUIT, SIGTERM or SIGHUP. Call before the devices are opened. Returns an empty string, or
// one line saying why the recording cannot be written (nothing is set up then).
std::string room_device_configure(RoomDeviceConfig config);

struct RoomDeviceCounts {
    std::uint64_t dry_frames;         // playback frames sounded as silence for want of a block
    std::uint64_t dropped_samples;    // capture samples that found no queued block
    std::uint64_t lost_record_blocks; // blocks the recording could not keep up with
};

RoomDeviceCounts room_device_counts();

// After both devices are closed: completes the recording and gives its files their final
// names, both or neither. Returns an empty string, or one line saying what could not be
// written (the final names are then left as they were), or what the files, kept, are missing:
// blocks that could not be recorded in time, or the samples beyond the largest WAV file.
// Without a recording it does nothing.
std::string room_device_finish();

// One tick as an observer of the room sees it: the block the speakers sounded, from stream
// index sound_first, and the block the microphone heard, from mic_first; -1 where the tick
// sounded or heard nothing (the room's speakers can run ahead of its microphone).
struct RoomTick {
    std::int64_t sound_first;
    std::int16_t frames[BLOCK_FRAMES][2]; // left, right
    std::int64_t mic_first;
    std::int16_t mic[BLOCK_FRAMES];
};

// Observers of the room on threads of their own (anc-room's status line, and the microphone
// played to a listener). Each observer is a ring of ticks of its own: a tick is copied into every
// open observer, never waiting; an observer that is full misses the tick (its reader sees the gap
// in the stream indices).
enum class RoomObserver { status, listen };
inline constexpr int ROOM_OBSERVER_COUNT = 2;

// Opens an observer; call before the devices are opened.
void room_device_open_observer(RoomObserver observer);
// The oldest tick waiting in an open observer: false when none is. Only one thread reads an
// observer.
bool room_device_read_observer(RoomObserver observer, RoomTick& tick);

} // namespace anc::wave
