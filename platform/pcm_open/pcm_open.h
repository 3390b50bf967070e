// ALSA's "default" PCM opened within a time limit. A sound server that has stopped answering
// (stopped, or a socket that accepts and never replies) holds snd_pcm_open, or the set-up after
// it, for a minute or for ever; the program must neither wait that long nor leave its user
// without a word. So the open and the set-up run on a thread of their own, and the caller waits
// at most the limit: a late open is left to finish on its own, and closes what it opened.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <functional>

namespace anc::pcm_open {

// How long an open is waited for.
inline constexpr auto OPEN_LIMIT = std::chrono::seconds(3);

// Opens the "default" PCM for `stream` in `mode` and runs `set_up` on it (0 or a negative ALSA
// error; it may run after this has returned, so it must own what it uses). Returns 0 with
// *pcm set, a negative ALSA error (the PCM closed), or -ETIMEDOUT when `limit` passed first.
int open_default(snd_pcm_t** pcm, snd_pcm_stream_t stream, int mode,
                 std::function<int(snd_pcm_t*)> set_up,
                 std::chrono::milliseconds limit = OPEN_LIMIT);

} // namespace anc::pcm_open
