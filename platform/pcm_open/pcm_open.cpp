// ALSA's "default" PCM opened within a time limit (pcm_open.h says why).
#include "platform/pcm_open/pcm_open.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace anc::pcm_open {

namespace {

// What the opening thread and the caller share.
struct Attempt {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool abandoned = false; // the caller stopped waiting: the thread closes what it opened
    snd_pcm_t* pcm = nullptr;
    int result = 0;
};

} // namespace

int open_default(snd_pcm_t** pcm, snd_pcm_stream_t stream, int mode,
                 std::function<int(snd_pcm_t*)> set_up, std::chrono::milliseconds limit) {
    auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, stream, mode, set_up = std::move(set_up)] {
        pthread_setname_np(pthread_self(), "alsa open");
        snd_pcm_t* opened = nullptr;
        int result = snd_pcm_open(&opened, "default", stream, mode);
        if (result >= 0) {
            result = set_up(opened);
            if (result < 0) {
                snd_pcm_close(opened);
                opened = nullptr;
            }
        }
        bool abandoned = false;
        {
            const std::lock_guard lock(attempt->mutex);
            attempt->done = true;
            attempt->pcm = opened;
            attempt->result = result;
            abandoned = attempt->abandoned;
        }
        attempt->done_signal.notify_one();
        if (abandoned && opened != nullptr) {
            snd_pcm_close(opened);
        }
    }).detach();
    std::unique_lock lock(attempt->mutex);
    if (!attempt->done_signal.wait_for(lock, limit, [&] { return attempt->done; })) {
        attempt->abandoned = true;
        return -ETIMEDOUT;
    }
    *pcm = attempt->pcm;
    return attempt->result < 0 ? attempt->result : 0;
}

} // namespace anc::pcm_open
