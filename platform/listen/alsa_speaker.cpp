// The listener's speaker on ALSA: the "default" PCM (which reaches PulseAudio or PipeWire
// where one runs), interleaved 16-bit stereo at 8000 Hz with about a fifth of a second of
// buffer, written in blocking mode.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <string>

#include "common/constants.h"
#include "platform/listen/listen.h"
#include "platform/pcm_open/pcm_open.h"

namespace anc::listen {

namespace {

constexpr unsigned BUFFER_MICROSECONDS = 200000;
constexpr int MAX_FRAMES = 1024; // the most one play() converts at once

snd_pcm_t* speaker = nullptr;
bool failed = false; // the device could not go on

// ALSA's own messages would come on top of the one line that says what failed.
void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

} // namespace

std::string open_speaker() {
    snd_lib_error_set_handler(silent_alsa_error);
    snd_pcm_t* pcm = nullptr;
    // Opened without waiting (a busy device does not hold up the start), and within the time
    // limit (a sound server that does not answer neither); then written to with waits.
    const int err = pcm_open::open_default(
        &pcm, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, [](snd_pcm_t* opening) {
            const int blocking = snd_pcm_nonblock(opening, 0);
            return blocking < 0 ? blocking
                                : snd_pcm_set_params(opening, SND_PCM_FORMAT_S16_LE,
                                                     SND_PCM_ACCESS_RW_INTERLEAVED, 2, SAMPLE_RATE,
                                                     1, BUFFER_MICROSECONDS);
        });
    if (err == -ETIMEDOUT) {
        return "the default playback device did not answer within " +
               std::to_string(pcm_open::OPEN_LIMIT.count()) + " s";
    }
    if (err < 0) {
        return std::string("the default playback device did not open (") + snd_strerror(err) + ")";
    }
    speaker = pcm;
    return "";
}

std::string play(const std::int16_t* left, const std::int16_t* right, int count) {
    if (speaker == nullptr || failed) {
        return "";
    }
    std::int16_t frames[MAX_FRAMES][2];
    while (count > 0) {
        const int n = count < MAX_FRAMES ? count : MAX_FRAMES;
        for (int i = 0; i < n; ++i) {
            frames[i][0] = left[i];
            frames[i][1] = right[i];
        }
        int done = 0;
        while (done < n) {
            const snd_pcm_sframes_t wrote =
                snd_pcm_writei(speaker, frames[done], static_cast<snd_pcm_uframes_t>(n - done));
            if (wrote >= 0) {
                done += static_cast<int>(wrote);
                continue;
            }
            const int err = snd_pcm_recover(speaker, static_cast<int>(wrote), 1);
            if (err < 0) {
                failed = true; // a device that cannot go on: the rest is not heard
                return std::string("the playback device failed (") + snd_strerror(err) + ")";
            }
        }
        left += n;
        right += n;
        count -= n;
    }
    return "";
}

void close_speaker() {
    if (speaker == nullptr) {
        return;
    }
    if (failed) {
        snd_pcm_drop(speaker);
    } else {
        snd_pcm_drain(speaker);
    }
    snd_pcm_close(speaker);
    speaker = nullptr;
    failed = false;
}

} // namespace anc::listen
