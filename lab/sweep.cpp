// The sweep grid, its points' runs and the worker threads that share them out.
#include "lab/sweep.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "common/constants.h"
#include "console/key_commands.h"
#include "lab/closed_loop.h"
#include "room/room_keeper.h"

namespace anc::lab {

namespace {

// x or z from the initial frequency to the point's.
std::string frequency_keys(const SweepPoint& point) {
    const int presses = static_cast<int>((point.freq - NOISE_FREQ_INITIAL) / FREQ_STEP);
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
    for (const char key : keys) {
        KeyCommands::handle_key(static_cast<signed char>(key), state, nullptr);
    }
}

} // namespace

std::vector<SweepPoint> grid_points(const SweepGrid& grid) {
    std::vector<SweepPoint> points;
    for (const double freq : grid.freqs) {
        for (const int steps : grid.step_keys) {
            for (const bool reverse : grid.reverse) {
                for (const int delay : grid.right_delays) {
                    for (const room::Algorithm algorithm : grid.algorithms) {
                        for (const bool keeper : grid.keepers) {
                            points.push_back({freq, steps, reverse, delay, algorithm, keeper});
                        }
                    }
                }
            }
        }
    }
    return points;
}

std::string point_keys(const SweepPoint& point) {
    return frequency_keys(point) + step_keys(point) + (point.reverse ? "r" : "");
}

std::vector<ControlState> point_settings(const std::vector<SweepPoint>& points, int jobs) {
    // Per frequency, the step counts its points need and the settings after them.
    struct Frequency {
        double freq;
        std::set<int> steps;
        std::map<int, ControlState> after;
    };
    std::vector<Frequency> freqs;
    std::map<double, std::size_t> index_of;
    for (const SweepPoint& point : points) {
        const auto [at, added] = index_of.emplace(point.freq, freqs.size());
        if (added) {
            freqs.push_back({point.freq, {}, {}});
        }
        freqs[at->second].steps.insert(point.step_keys);
    }
    // Each frequency on its own: its x or z presses once, then n (or m) pressed one at a time
    // from 0 up to its largest count (down to its smallest), the settings kept at each count
    // a point needs.
    run_parallel(
        freqs.size(), jobs,
        [&](std::size_t i, int) {
            Frequency& f = freqs[i];
            ControlState at_freq;
            press(frequency_keys({f.freq, 0, false, 0}), at_freq);
            ControlState up = at_freq;
            int pressed = 0;
            for (auto s = f.steps.lower_bound(0); s != f.steps.end(); ++s) {
                for (; pressed < *s; ++pressed) {
                    press("n", up);
                }
                f.after[*s] = up;
            }
            ControlState down = at_freq;
            pressed = 0;
            for (auto s = std::make_reverse_iterator(f.steps.lower_bound(0)); s != f.steps.rend();
                 ++s) {
                for (; pressed > *s; --pressed) {
                    press("m", down);
                }
                f.after[*s] = down;
            }
        },
        [](std::size_t, std::size_t) {});
    std::vector<ControlState> settings;
    settings.reserve(points.size());
    for (const SweepPoint& point : points) {
        ControlState state = freqs[index_of[point.freq]].after[point.step_keys];
        if (point.reverse) {
            press("r", state);
        }
        settings.push_back(state);
    }
    return settings;
}

namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](double x, double y) {
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    });
}

// Whether the playback's left channel is `channel`'s first frames.
bool left_channel_is(const std::vector<std::int16_t>& playback,
                     const std::vector<std::int16_t>& channel) {
    const std::size_t frames = playback.size() / 2;
    if (frames > channel.size()) {
        return false;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        if (playback[2 * i] != channel[i]) {
            return false;
        }
    }
    return true;
}

// The closed loop of a point with the left path's sums read from `kept` where they are of this
// path and tone and reach the whole run, and otherwise summed and kept there. The sums of a
// microphone sample hear only left frames the run sounds, so where the run's left channel is
// the one they were summed from they are the room's own sums, bit for bit; where it is not
// (never, as the processors sound the tone alone), the run is made again, summing.
void run_with_left_sums(const room::RoomSetup& setup, long block_count,
                        const ControlState& settings, const Processing& processing,
                        LoopResult& streams, KeptLeftSums& kept) {
    if (!streams.room) {
        streams.room = std::make_unique<room::RoomModel>();
    }
    room::RoomModel& model = *streams.room;
    const std::size_t samples = static_cast<std::size_t>(block_count) * BLOCK_FRAMES;
    const bool held = kept.sums.size() >= samples && kept.fft_taps == model.fft_taps &&
                      std::bit_cast<std::uint64_t>(kept.freq) ==
                          std::bit_cast<std::uint64_t>(settings.noise_freq) &&
                      kept.left.start == setup.left.start &&
                      same_bits(kept.left.taps, setup.left.taps);
    if (held) {
        model.left_sums_in = &kept.sums;
        run_closed_loop(setup, block_count, {}, settings, nullptr, streams, processing);
        model.left_sums_in = nullptr;
        if (left_channel_is(streams.playback, kept.channel)) {
            return;
        }
    }
    kept.sums.clear();
    kept.sums.reserve(samples);
    model.left_sums_out = &kept.sums;
    run_closed_loop(setup, block_count, {}, settings, nullptr, streams, processing);
    model.left_sums_out = nullptr;
    kept.left = setup.left;
    kept.fft_taps = model.fft_taps;
    kept.freq = settings.noise_freq;
    kept.channel.resize(streams.playback.size() / 2);
    for (std::size_t i = 0; i < kept.channel.size(); ++i) {
        kept.channel[i] = streams.playback[2 * i];
    }
}

} // namespace

PointResult run_point(const room::RoomSetup& room, const SweepPoint& point,
                      const ControlState& settings, long block_count,
                      const room::EstimateChoice& estimate, LoopResult& streams,
                      LevelReferences& kept, KeptLeftSums* left_sums) {
    room::RoomSetup setup = room;
    const bool moved = setup.right.main_delay() != point.right_delay;
    if (moved) {
        setup.right.move_to(point.right_delay);
    }
    if (point.keeper && (moved || !setup.equalizer)) {
        // The point's room kept, as the live loop would be (the keeper only fails where the
        // delays would leave the room's range, and then the room runs unkept).
        room::RoomKeeping keeping;
        setup.equalizer.reset();
        room::keep_room(setup, keeping);
    }
    const Processing processing = {point.algorithm, estimate};
    if (!left_sums || block_count > LEFT_SUMS_BLOCKS_MAX) {
        run_closed_loop(setup, block_count, {}, settings, nullptr, streams, processing);
    } else {
        run_with_left_sums(setup, block_count, settings, processing, streams, *left_sums);
    }
    return {settings.step_size, summarize(loop_levels(streams, setup.left, kept),
                                          guard_total(streams), last_guard_block(streams))};
}

std::uint64_t point_memory(long block_count) {
    const std::uint64_t blocks = static_cast<std::uint64_t>(block_count);
    const std::uint64_t frames = BLOCK_FRAMES;
    const std::uint64_t summed = block_count <= LEFT_SUMS_BLOCKS_MAX ? blocks : 0;
    return (BLOCK_COUNT + blocks) * frames * 2 * sizeof(std::int16_t) // playback
           + blocks * frames * sizeof(std::int16_t)                   // microphone
           + blocks * sizeof(BlockRecord)                             // settings per block
           + (BLOCK_COUNT + 2 * blocks) * sizeof(double)              // frequencies, levels
           + (BLOCK_COUNT + blocks) * frames * sizeof(std::int16_t)   // kept: the left channel
           + (BLOCK_COUNT + 2 * blocks) * sizeof(double)              // its tones, references
           + (BLOCK_COUNT + summed) * frames * sizeof(std::int16_t)   // kept: the left channel
           + summed * frames * sizeof(double)                         // and its path's sums
           + sizeof(room::RoomModel) + sizeof(LoopProcessor);
}

std::uint64_t memory_available() {
    // Half the machine: other programs run beside it.
    std::uint64_t available = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                              static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE)) / 2;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit;
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            available = std::min<std::uint64_t>(available, limit.rlim_cur);
        }
    }
    return available;
}

namespace {

// "[####    ] 12/100 points, 1:05 left": the points done and, from the pace so far, the time
// the rest will take (once a point is done).
void draw_progress(std::size_t done, std::size_t count, double seconds) {
    constexpr int WIDTH = 40;
    const int filled = static_cast<int>(WIDTH * done / count);
    char left[32] = "";
    if (done > 0 && done < count) {
        const long rest =
            std::lround(seconds * static_cast<double>(count - done) / static_cast<double>(done));
        std::snprintf(left, sizeof left, ", %ld:%02ld left", rest / 60, rest % 60);
    }
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu points%-16s", filled,
                 "########################################", WIDTH - filled, "", done, count, left);
    if (done == count) {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

} // namespace

std::vector<PointResult> run_points(const room::RoomSetup& room,
                                    const std::vector<SweepPoint>& points, long block_count,
                                    int jobs, const room::EstimateChoice& estimate,
                                    bool show_progress) {
    std::vector<PointResult> results(points.size());
    run_remaining_points(room, points, block_count, jobs, estimate, show_progress,
                         std::vector<bool>(points.size(), false), results, {});
    return results;
}

void run_remaining_points(const room::RoomSetup& room, const std::vector<SweepPoint>& points,
                          long block_count, int jobs, const room::EstimateChoice& estimate,
                          bool show_progress, const std::vector<bool>& known,
                          std::vector<PointResult>& results,
                          const std::function<void(std::size_t, const PointResult&)>& each) {
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!known[i]) {
            todo.push_back(i);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<ControlState> settings = point_settings(points, jobs);
    std::vector<LoopResult> streams(static_cast<std::size_t>(jobs));
    std::vector<LevelReferences> kept(static_cast<std::size_t>(jobs));
    std::vector<KeptLeftSums> left_sums(static_cast<std::size_t>(jobs));
    run_parallel(
        todo.size(), jobs,
        [&](std::size_t k, int worker) {
            const std::size_t i = todo[k];
            const std::size_t w = static_cast<std::size_t>(worker);
            results[i] = run_point(room, points[i], settings[i], block_count, estimate, streams[w],
                                   kept[w], &left_sums[w]);
            if (each) {
                each(i, results[i]);
            }
        },
        [&](std::size_t done, std::size_t count) {
            if (show_progress && count > 0) {
                const std::chrono::duration<double> seconds =
                    std::chrono::steady_clock::now() - start;
                draw_progress(done, count, seconds.count());
            }
        });
}

void run_parallel(std::size_t count, int jobs, const std::function<void(std::size_t, int)>& task,
                  const std::function<void(std::size_t, std::size_t)>& progress) {
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;
    int running = 0;           // workers not yet finished
    std::exception_ptr failed; // the first task that threw (memory, say); the others stop
    std::mutex mutex;
    std::condition_variable changed;
    auto worker = [&](int id) {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                task(i, id);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!failed) {
                    failed = std::current_exception();
                }
                next.store(count);
                break;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            ++done;
            changed.notify_one();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        changed.notify_one();
    };
    std::vector<std::thread> threads;
    const int workers = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(jobs), std::max<std::size_t>(count, 1)));
    try {
        threads.reserve(static_cast<std::size_t>(workers));
        for (int t = 0; t < workers; ++t) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                ++running;
            }
            try {
                threads.emplace_back(worker, t);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                --running;
                throw;
            }
        }
    } catch (...) {
        // No more threads: the ones started finish what they took, then it is reported.
        next.store(count);
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failed) {
            failed = std::current_exception();
        }
    }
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
            if (running == 0 && done == now) {
                break;
            }
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

} // namespace anc::lab
