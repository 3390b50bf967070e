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

// x or z from the initial frequency to the point's.
std::string frequency_keys(const SweepPoint& point) {
    const int presses = static_cast<int>((point.freq - NOISE_FREQ_INITIAL) / KEY_FREQ_STEP);
    return std::string(static_cast<std::size_t>(presses < 0 ? -presses : presses),
                       presses < 0 ? 'z' : 'x');
}

// n, or m for a negative count.
std::string step_keys(const SweepPoint& point) {
    const int presses = point.step_keys;
    return std::string(static_cast<std::size_t>(presses < 0 ? -presses : presses),
                       presses < 0 ? 'm' : 'n');
}

void press(const std::string& keys, ControlState& state) {
    for (const char key : keys)
        KeyCommands::handle_key(static_cast<signed char>(key), state);
}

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
    return frequency_keys(point) + step_keys(point) + (point.reverse ? "r" : "");
}

std::vector<ControlState> point_settings(const std::vector<SweepPoint>& points) {
    std::map<double, ControlState> at_freq;                  // after the frequency keys
    std::map<std::pair<double, int>, ControlState> at_steps; // and after the step keys
    std::vector<ControlState> settings;
    for (const SweepPoint& point : points) {
        auto freq = at_freq.find(point.freq);
        if (freq == at_freq.end()) {
            ControlState state;
            press(frequency_keys(point), state);
            freq = at_freq.emplace(point.freq, state).first;
        }
        auto steps = at_steps.find({point.freq, point.step_keys});
        if (steps == at_steps.end()) {
            ControlState state = freq->second;
            press(step_keys(point), state);
            steps = at_steps.emplace(std::make_pair(point.freq, point.step_keys), state).first;
        }
        ControlState state = steps->second;
        if (point.reverse)
            press("r", state);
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
