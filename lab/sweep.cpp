// The sweep grid, its points' runs and the worker threads that share them out.
#include "lab/sweep.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "console/key_commands.h"
#include "lab/closed_loop.h"

namespace anc::lab {

namespace {

constexpr double KEY_FREQ_STEP = 50.0;

} // namespace

std::vector<SweepPoint> grid_points(const SweepGrid& grid) {
    std::vector<SweepPoint> points;
    for (const double freq : grid.freqs)
        for (const int steps : grid.step_keys)
            for (const bool reverse : grid.reverse)
                for (const int delay : grid.right_delays)
                    points.push_back({freq, steps, reverse, delay});
    return points;
}

std::string point_keys(const SweepPoint& point) {
    const int freq_keys = static_cast<int>((point.freq - NOISE_FREQ_INITIAL) / KEY_FREQ_STEP);
    std::string keys(static_cast<std::size_t>(freq_keys < 0 ? -freq_keys : freq_keys),
                     freq_keys < 0 ? 'z' : 'x');
    keys.append(static_cast<std::size_t>(point.step_keys < 0 ? -point.step_keys : point.step_keys),
                point.step_keys < 0 ? 'm' : 'n');
    if (point.reverse)
        keys += 'r';
    return keys;
}

std::vector<ControlState> point_settings(const std::vector<SweepPoint>& points) {
    std::map<std::string, ControlState> after; // the settings after each key sequence pressed
    after[""] = ControlState{};
    std::vector<ControlState> settings;
    for (const SweepPoint& point : points) {
        const std::string keys = point_keys(point);
        std::size_t pressed = keys.size();
        while (after.count(keys.substr(0, pressed)) == 0)
            --pressed;
        ControlState state = after[keys.substr(0, pressed)];
        for (; pressed < keys.size(); ++pressed) {
            KeyCommands::handle_key(static_cast<signed char>(keys[pressed]), state);
            after[keys.substr(0, pressed + 1)] = state;
        }
        settings.push_back(state);
    }
    return settings;
}

PointResult run_point(const room::RoomSetup& room, const SweepPoint& point,
                      const ControlState& settings, long block_count, LoopResult& streams) {
    room::RoomSetup setup = room;
    setup.paths.delay_right = point.right_delay;
    run_closed_loop(setup, block_count, {}, settings, streams);
    return {settings.step_size, summarize(loop_levels(streams, setup.paths), guard_total(streams))};
}

void run_parallel(std::size_t count, int jobs, const std::function<void(std::size_t, int)>& task,
                  const std::function<void(std::size_t, std::size_t)>& progress) {
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;
    std::mutex mutex;
    std::condition_variable changed;
    auto worker = [&](int id) {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            task(i, id);
            const std::lock_guard<std::mutex> lock(mutex);
            ++done;
            changed.notify_one();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t)
        threads.emplace_back(worker, t);
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (std::size_t reported = count + 1;;) {
            const std::size_t now = done;
            if (now != reported) {
                lock.unlock();
                progress(now, count);
                lock.lock();
                reported = now;
            }
            if (now == count)
                break;
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace anc::lab
