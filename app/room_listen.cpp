// The listening thread: each microphone block as the room heard it goes to the speaker, whose
// blocking writes pace the thread; a tenth of a second of silence first takes up the room's
// 25-ms ticks. For the comparison, the left path alone comes from the trace's own streams
// (lab::StreamLevels), fed with what the speakers sounded. A speaker that fails (its sound
// server gone) is said once on standard error, and listening stops while the run goes on; one
// whose writes never return (a server that stopped answering) is left behind at the end.
#include "app/room_listen.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "analysis/trace.h"
#include "common/constants.h"
#include "platform/listen/listen.h"
#include "platform/wave/room_device.h"

namespace anc {

namespace {

constexpr int LEAD_FRAMES = SAMPLE_RATE / 10;

constexpr auto STOP_LIMIT = std::chrono::seconds(2); // longest the end waits for the thread

std::thread listener;
std::atomic<bool> stop_listening{false};
std::atomic<bool> listener_done{false};

// Plays a block; the first failure is said once, on standard error, and listening stops there
// while the run goes on. False once it has failed.
bool play(const std::int16_t* left, const std::int16_t* right, int count) {
    const std::string error = listen::play(left, right, count);
    if (error.empty()) {
        return true;
    }
    std::fprintf(stderr, "anc-room: --listen: %s; listening stopped, the run goes on\n",
                 error.c_str());
    return false;
}

void listen_to(lab::StreamLevels* compare) {
    const std::int16_t silence[LEAD_FRAMES] = {};
    if (!play(silence, silence, LEAD_FRAMES)) {
        return;
    }
    wave::RoomTick tick;
    double alone[BLOCK_FRAMES];
    std::int16_t right[BLOCK_FRAMES];
    while (!stop_listening.load(std::memory_order_acquire)) {
        if (!wave::room_device_read_observer(wave::RoomObserver::listen, tick)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (compare != nullptr && tick.sound_first >= 0) {
            compare->sound(tick.sound_first, &tick.frames[0][0]);
        }
        if (tick.mic_first < 0) {
            continue;
        }
        if (compare == nullptr) {
            if (!play(tick.mic, tick.mic, BLOCK_FRAMES)) {
                return;
            }
            continue;
        }
        const bool known = compare->left_alone(tick.mic_first, alone);
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            right[i] = known ? room::mic_sample(alone[i], 0.0, 0) : std::int16_t{0};
        }
        if (!play(tick.mic, right, BLOCK_FRAMES)) {
            return;
        }
    }
}

void run(std::unique_ptr<lab::StreamLevels> compare) {
    listen_to(compare.get());
    listen::close_speaker();
    listener_done.store(true, std::memory_order_release);
}

} // namespace

std::string room_listen_start(const room::PathResponse* compare_left) {
    const std::string error = listen::open_speaker();
    if (!error.empty()) {
        return error;
    }
    std::unique_ptr<lab::StreamLevels> compare;
    if (compare_left != nullptr) {
        compare = std::make_unique<lab::StreamLevels>(*compare_left);
    }
    wave::room_device_open_observer(wave::RoomObserver::listen);
    stop_listening.store(false);
    listener_done.store(false);
    listener = std::thread(run, std::move(compare));
    return "";
}

void room_listen_stop() {
    if (!listener.joinable()) {
        return;
    }
    stop_listening.store(true, std::memory_order_release);
    // A write to a sound server that stopped answering never returns: the thread is then left
    // behind, so that the program still ends.
    const auto limit = std::chrono::steady_clock::now() + STOP_LIMIT;
    while (!listener_done.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (listener_done.load(std::memory_order_acquire)) {
        listener.join();
    } else {
        listener.detach();
    }
}

} // namespace anc
