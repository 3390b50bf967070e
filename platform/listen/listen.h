// The listener's speaker: the system's default playback device, on which anc-room plays what
// its virtual microphone hears (--listen), so that a user with headphones hears the tone fade.
// Used from one thread of its own; play() waits for the device, as a player does.
#pragma once

#include <cstdint>
#include <string>

namespace anc::listen {

// Opens the default playback device for 16-bit stereo at the program's rate. Returns an
// empty string, or one line saying why it cannot be opened (nothing is open then).
std::string open_speaker();

// Plays count frames, left[i] on the left channel and right[i] on the right; after an underrun
// the device is started again. Returns an empty string, or one line saying why the device
// cannot go on (its sound server gone): nothing more is played then.
std::string play(const std::int16_t* left, const std::int16_t* right, int count);

// Lets the queued sound end (unless the device failed) and closes the device; nothing when none
// is open.
void close_speaker();

} // namespace anc::listen
