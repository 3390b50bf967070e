// The status line's thread and its meter. The meter follows the room's two streams as the
// observer hands them over, with lab::StreamLevels: the measure of anc-lab's trace, block by
// block.
#include "app/room_status.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "analysis/trace.h"
#include "common/constants.h"
#include "console/status_line.h"
#include "platform/keyboard/status_area.h"
#include "platform/wave/room_device.h"

namespace anc {

namespace {

constexpr double NOT_A_LEVEL = std::numeric_limits<double>::quiet_NaN();
constexpr auto REDRAW = std::chrono::milliseconds(200);
constexpr int CELL_BLOCKS = static_cast<int>(STATUS_HISTORY_SECONDS * SAMPLE_RATE / BLOCK_FRAMES);
constexpr int LEVEL_BLOCKS = STATUS_HISTORY * CELL_BLOCKS;

// The levels of the last microphone blocks, block by block as the observer hands them over.
struct ToneMeter {
    lab::StreamLevels stream;
    std::int64_t next_mic = 0;   // the microphone block expected next
    double levels[LEVEL_BLOCKS]; // by block % LEVEL_BLOCKS
    std::int64_t blocks = 0;     // microphone blocks measured (or missed)

    explicit ToneMeter(const room::PathResponse& left_path) : stream(left_path) {
        for (double& l : levels) {
            l = NOT_A_LEVEL;
        }
    }

    void add(const wave::RoomTick& tick) {
        if (tick.sound_first >= 0) {
            stream.sound(tick.sound_first, &tick.frames[0][0]);
        }
        if (tick.mic_first < 0) {
            return;
        }
        for (std::int64_t b = next_mic / BLOCK_FRAMES; b < tick.mic_first / BLOCK_FRAMES; ++b) {
            push_level(b, NOT_A_LEVEL); // missed
        }
        next_mic = tick.mic_first + BLOCK_FRAMES;
        push_level(tick.mic_first / BLOCK_FRAMES, stream.hear(tick.mic_first, tick.mic));
    }

    void push_level(std::int64_t block, double level) {
        levels[block % LEVEL_BLOCKS] = level;
        blocks = block + 1;
    }

    // The power mean of the levels of `count` blocks ending `end` blocks back; NaN without
    // any.
    double mean(int end, int count) const {
        double sum = 0.0;
        int n = 0;
        for (int k = end; k < end + count; ++k) {
            const std::int64_t b = blocks - 1 - k;
            if (b < 0) {
                break;
            }
            const double l = levels[b % LEVEL_BLOCKS];
            if (std::isnan(l)) {
                continue;
            }
            sum += std::pow(10.0, l / 10.0);
            ++n;
        }
        return n > 0 ? 10.0 * std::log10(sum / n) : NOT_A_LEVEL;
    }
};

bool utf8_locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return std::strstr(value, "UTF-8") != nullptr || std::strstr(value, "utf8") != nullptr;
        }
    }
    return false;
}

struct StatusThread {
    std::thread thread;
    std::atomic<bool> stop{false};
};

StatusThread status_thread;

void run(const room::PathResponse left_path, const LoopStatus* loop, bool fxlms) {
    auto meter = std::make_unique<ToneMeter>(left_path);
    const bool utf8 = utf8_locale();
    wave::RoomTick tick;
    while (!status_thread.stop.load(std::memory_order_acquire)) {
        while (wave::room_device_read_observer(wave::RoomObserver::status, tick)) {
            meter->add(tick);
        }
        StatusView view{};
        view.fxlms = fxlms;
        view.level_db = meter->mean(0, CELL_BLOCKS);
        for (int cell = 0; cell < STATUS_HISTORY; ++cell) {
            view.history_db[STATUS_HISTORY - 1 - cell] =
                meter->mean(cell * CELL_BLOCKS, CELL_BLOCKS);
        }
        view.guard_firings = loop->guard_firings.load(std::memory_order_relaxed);
        view.settings.noise_freq = loop->noise_freq.load(std::memory_order_relaxed);
        view.settings.step_size = loop->step_size.load(std::memory_order_relaxed);
        view.settings.anc_off = loop->anc_off.load(std::memory_order_relaxed);
        view.settings.adapt_fixed = loop->adapt_fixed.load(std::memory_order_relaxed);
        keyboard::status_area_draw(status_line(view, keyboard::status_area_columns(), utf8));
        std::this_thread::sleep_for(REDRAW);
    }
}

} // namespace

bool room_status_start(const room::PathResponse& left_path, const LoopStatus& loop, bool fxlms) {
    if (!keyboard::status_area_open()) {
        return false;
    }
    wave::room_device_open_observer(wave::RoomObserver::status);
    status_thread.stop.store(false);
    status_thread.thread = std::thread(run, left_path, &loop, fxlms);
    return true;
}

void room_status_stop() {
    if (!status_thread.thread.joinable()) {
        return;
    }
    status_thread.stop.store(true, std::memory_order_release);
    status_thread.thread.join();
    keyboard::status_area_close();
}

} // namespace anc
