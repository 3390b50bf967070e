// The listening thread: each microphone block as the room heard it goes to the speaker, whose
// blocking writes pace the thread; a tenth of a second of silence first takes up the room's
// 25-ms ticks. For the comparison, the left path alone comes from the trace's own streams
// (lab::StreamLevels), fed with what the speakers sounded.
#include "app/room_listen.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/constants.h"
#include "lab/trace.h"
#include "platform/listen/listen.h"
#include "platform/wave/room_device.h"

namespace anc {

namespace {

constexpr int LEAD_FRAMES = SAMPLE_RATE / 10;

std::thread listener;
std::atomic<bool> stop_listening{false};

void run(std::unique_ptr<lab::StreamLevels> compare) {
    const std::int16_t silence[LEAD_FRAMES] = {};
    listen::play(silence, silence, LEAD_FRAMES);
    wave::RoomTick tick;
    double alone[BLOCK_FRAMES];
    std::int16_t right[BLOCK_FRAMES];
    while (!stop_listening.load(std::memory_order_acquire)) {
        if (!wave::room_device_read_tap(wave::RoomTap::listen, tick)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (compare && tick.sound_first >= 0) {
            compare->sound(tick.sound_first, &tick.frames[0][0]);
        }
        if (tick.mic_first < 0) {
            continue;
        }
        if (!compare) {
            listen::play(tick.mic, tick.mic, BLOCK_FRAMES);
            continue;
        }
        const bool known = compare->left_alone(tick.mic_first, alone);
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            right[i] = known ? room::mic_sample(alone[i], 0.0, 0) : std::int16_t{0};
        }
        listen::play(tick.mic, right, BLOCK_FRAMES);
    }
    listen::close_speaker();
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
    wave::room_device_open_tap(wave::RoomTap::listen);
    stop_listening.store(false);
    listener = std::thread(run, std::move(compare));
    return "";
}

void room_listen_stop() {
    if (!listener.joinable()) {
        return;
    }
    stop_listening.store(true, std::memory_order_release);
    listener.join();
}

} // namespace anc
