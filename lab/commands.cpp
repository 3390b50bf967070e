// The run, sweep and plot commands: the computations of the lab and the files they leave.
#include "lab/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unistd.h>

#include "common/constants.h"
#include "lab/closed_loop.h"
#include "lab/console_capture.h"
#include "lab/output.h"
#include "lab/plots.h"
#include "lab/trace.h"
#include "room/wav_file.h"

namespace anc::lab {

namespace {

constexpr char SWEEP_HEADER[] =
    "freq_hz,step_keys,direction,right_delay,step_size,final_db,time_to_minus20_s,guard_firings\n";
constexpr char TRACE_HEADER[] =
    "time_s,level_db,guard_firings,step_size,noise_freq_hz,anti_noise,adaptation\n";

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

const char* on_off(int off) {
    return off == 0 ? "on" : "off";
}

// The trace of a run: levels and the settings each block was processed with.
std::string trace_csv(const std::vector<double>& levels, const std::vector<BlockRecord>& blocks) {
    std::string csv = TRACE_HEADER;
    for (std::size_t j = 0; j < levels.size(); ++j) {
        const BlockRecord& b = blocks[j];
        csv += format("%.3f", block_time(static_cast<long>(j))) + "," + format_db(levels[j]) + "," +
               std::to_string(b.guard_firings) + "," + format("%.10g", b.state.step_size) + "," +
               format("%.0f", b.state.noise_freq) + "," + on_off(b.state.anc_off) + "," +
               on_off(b.state.adapt_fixed) + "\n";
    }
    return csv;
}

// The trace of a recording: only the levels and the tone frequency are known.
std::string recording_trace_csv(const std::vector<double>& levels, const BlockFreqs& freqs) {
    std::string csv = TRACE_HEADER;
    for (std::size_t j = 0; j < levels.size(); ++j) {
        const std::size_t p = BLOCK_COUNT + j;
        const std::string freq =
            p < freqs.size() && freqs[p] != 0.0 ? format("%.0f", freqs[p]) : "";
        csv += format("%.3f", block_time(static_cast<long>(j))) + "," + format_db(levels[j]) +
               ",,," + freq + ",,\n";
    }
    return csv;
}

int report(const std::string& error) {
    std::fprintf(stderr, "anc-lab: %s\n", error.c_str());
    return 1;
}

// Keeps the first failure of several writes.
struct Writes {
    std::string error;
    void operator()(const std::string& result) {
        if (error.empty())
            error = result;
    }
};

std::string axis_value(SweepAxis axis, const SweepPoint& point) {
    switch (axis) {
    case SweepAxis::freq:
        return format("%.0f", point.freq);
    case SweepAxis::step_keys:
        return std::to_string(point.step_keys);
    case SweepAxis::direction:
        return point.reverse ? "reverse" : "normal";
    case SweepAxis::right_delay:
        return std::to_string(point.right_delay);
    }
    return "";
}

// The values an axis takes over the points, in the order they first appear (the grid's).
std::vector<std::string> axis_labels(SweepAxis axis, const std::vector<SweepPoint>& points) {
    std::vector<std::string> labels;
    for (const SweepPoint& point : points) {
        const std::string label = axis_value(axis, point);
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(label);
    }
    return labels;
}

std::size_t index_of(const std::vector<std::string>& labels, const std::string& label) {
    return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) -
                                    labels.begin());
}

// A heat map of the final attenuation over two axes; each cell the best (lowest) over the
// points that share its two values.
HeatMap sweep_map(const SweepOptions& options, const std::vector<SweepPoint>& points,
                  const std::vector<PointResult>& results) {
    HeatMap map;
    map.x_name = axis_name(options.x_axis);
    map.y_name = axis_name(options.y_axis);
    map.x_labels = axis_labels(options.x_axis, points);
    map.y_labels = axis_labels(options.y_axis, points);
    map.values.assign(map.x_labels.size() * map.y_labels.size(),
                      std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::size_t x = index_of(map.x_labels, axis_value(options.x_axis, points[i]));
        const std::size_t y = index_of(map.y_labels, axis_value(options.y_axis, points[i]));
        double& cell = map.values[y * map.x_labels.size() + x];
        const double db = results[i].summary.final_db;
        if (std::isnan(cell) || db < cell)
            cell = db;
    }
    map.caption = std::to_string(points.size()) + " runs of " +
                  format("%g", block_time(options.blocks)) +
                  " s; each cell the best over the other settings";
    return map;
}

void draw_progress(std::size_t done, std::size_t count) {
    constexpr int WIDTH = 40;
    const int filled = static_cast<int>(WIDTH * done / count);
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu", filled, "########################################",
                 WIDTH - filled, "", done, count);
    if (done == count)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

const char* axis_name(SweepAxis axis) {
    switch (axis) {
    case SweepAxis::freq:
        return "freq";
    case SweepAxis::step_keys:
        return "step-keys";
    case SweepAxis::direction:
        return "direction";
    case SweepAxis::right_delay:
        return "right-delay";
    }
    return "";
}

int run_command(const RunOptions& options) {
    StdoutCapture console;
    const std::string capture_error = console.begin();
    if (!capture_error.empty())
        return report(capture_error);
    LoopResult loop;
    run_closed_loop(options.room, options.blocks, options.keys, ControlState{}, loop);
    const std::string console_text = console.end();

    ConvergencePlot plot;
    for (const BlockRecord& block : loop.blocks)
        plot.guard_firings.push_back(block.guard_firings);
    plot.levels = loop_levels(loop, options.room.paths);
    const Summary summary = summarize(plot.levels, guard_total(loop));
    plot.keys = loop.keys_given;
    plot.caption = summary_line(summary);
    plot.caption.pop_back();

    const std::string& dir = options.out_dir;
    Writes write;
    write(room::write_wav(path_in(dir, "playback.wav"), 2, loop.playback.data(),
                          static_cast<std::int64_t>(loop.playback.size() / 2)));
    write(room::write_wav(path_in(dir, "mic.wav"), 1, loop.mic.data(),
                          static_cast<std::int64_t>(loop.mic.size())));
    write(write_file(path_in(dir, "trace.csv"), trace_csv(plot.levels, loop.blocks)));
    write(write_file(path_in(dir, "console.txt"), console_text));
    write(write_convergence_png(path_in(dir, "convergence.png"), plot));
    if (!write.error.empty())
        return report(write.error);
    std::fputs(summary_line(summary).c_str(), stdout);
    return 0;
}

int sweep_command(const SweepOptions& options) {
    const std::vector<SweepPoint> points = grid_points(options.grid);
    std::vector<PointResult> results(points.size());
    const bool show_progress = isatty(STDERR_FILENO) != 0;
    // The points' keys go through KeyCommands first; their console texts are not wanted.
    StdoutCapture console;
    const std::string capture_error = console.begin(false);
    if (!capture_error.empty())
        return report(capture_error);
    const std::vector<ControlState> settings = point_settings(points);
    console.end();

    std::vector<LoopResult> streams(static_cast<std::size_t>(options.jobs));
    run_parallel(
        points.size(), options.jobs,
        [&](std::size_t i, int worker) {
            results[i] = run_point(options.room, points[i], settings[i], options.blocks,
                                   streams[static_cast<std::size_t>(worker)]);
        },
        [&](std::size_t done, std::size_t count) {
            if (show_progress)
                draw_progress(done, count);
        });

    std::string csv = SWEEP_HEADER;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const SweepPoint& p = points[i];
        const Summary& s = results[i].summary;
        for (const SweepAxis axis : SWEEP_AXES)
            csv += axis_value(axis, p) + ",";
        csv += format("%.10g", results[i].step_size) + "," + format_db(s.final_db) + "," +
               (std::isnan(s.time_20_db) ? "" : format("%.3f", s.time_20_db)) + "," +
               std::to_string(s.guard_firings) + "\n";
    }
    Writes write;
    write(write_file(path_in(options.out_dir, "sweep.csv"), csv));
    write(write_heat_map_png(path_in(options.out_dir, "sweep.png"),
                             sweep_map(options, points, results)));
    if (!write.error.empty())
        return report(write.error);
    return 0;
}

int plot_command(const PlotOptions& options) {
    const BlockFreqs freqs = find_block_freqs(options.playback);
    ConvergencePlot plot;
    plot.levels = tone_levels(options.playback, options.mic, options.paths, freqs);
    const Summary summary = summarize(plot.levels, 0);
    plot.caption = "recording " + options.dir + ": final attenuation " +
                   (std::isnan(summary.final_db) ? "none" : format_db(summary.final_db) + " dB");
    Writes write;
    write(write_file(path_in(options.dir, "trace.csv"), recording_trace_csv(plot.levels, freqs)));
    write(write_convergence_png(path_in(options.dir, "convergence.png"), plot));
    if (!write.error.empty())
        return report(write.error);
    return 0;
}

} // namespace anc::lab
