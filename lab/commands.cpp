// The run, sweep, plot, advise and room commands: the computations of the lab and the files they
// leave.
#include "lab/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/plots.h"
#include "analysis/trace.h"
#include "common/constants.h"
#include "common/number_text.h"
#include "io/path_files.h"
#include "io/wav_file.h"
#include "lab/advise.h"
#include "lab/closed_loop.h"
#include "room/room_keeper.h"

namespace anc::lab {

namespace {

// The first six columns are the axis values, which sweep_command writes by looping over
// SWEEP_AXES; the order here must stay the order there, with the step size and the summary after
// them.
constexpr char SWEEP_HEADER[] =
    "freq_hz,step_keys,direction,right_delay,algorithm,keeper,step_size,final_db,"
    "time_to_minus20_s,guard_firings,held_minus20_s,held_minus30_s,held_minus40_s\n";
// advice_csv fills these columns for a converging tone and leaves those from direction to margin
// empty for the others, so a column added or moved needs a change in both kinds of row.
constexpr char ADVICE_HEADER[] = "algorithm,freq_hz,converges,direction,step_keys,step_size,keys,"
                                 "held_minus20_s,held_minus30_s,held_minus40_s,final_db,"
                                 "guard_firings,margin,anti_noise_needed\n";
constexpr char TRACE_HEADER[] =
    "time_s,level_db,guard_firings,step_size,noise_freq_hz,anti_noise,adaptation\n";

// The settings are kept as "off" flags, so 0 prints "on": anc_off = 0 means the anti-noise plays,
// adapt_fixed = 0 means the weights adapt.
const char* on_off(int off) {
    return off == 0 ? "on" : "off";
}

// The trace of a run: levels and the settings each block was processed with.
std::string trace_csv(const std::vector<double>& levels, const std::vector<BlockRecord>& blocks) {
    std::string csv = TRACE_HEADER;
    // The levels set the number of rows, so there must be at least as many block records as
    // levels; row j takes its settings from blocks[j].
    for (std::size_t j = 0; j < levels.size(); ++j) {
        const BlockRecord& b = blocks[j];
        csv += format_fixed(block_time(static_cast<long>(j)), 3) + "," + format_db(levels[j]) +
               "," + std::to_string(b.guard_firings) + "," + format_general(b.state.step_size, 10) +
               "," + format_fixed(b.state.noise_freq, 0) + "," + on_off(b.state.anc_off) + "," +
               on_off(b.state.adapt_fixed) + "\n";
    }
    return csv;
}

// The trace of a recording: only the levels and the tone frequency are known.
std::string recording_trace_csv(const std::vector<double>& levels, const BlockFreqs& freqs) {
    std::string csv = TRACE_HEADER;
    for (std::size_t j = 0; j < levels.size(); ++j) {
        // The playback block computed from capture block j stands BLOCK_COUNT blocks later in the
        // stream, so the row shows the frequency in force while block j was processed, as the
        // trace of a run does.
        const std::size_t p = BLOCK_COUNT + j;
        // The column stays empty where the stream ends before block p or where no tone was found
        // in it, marked by 0.
        const std::string freq =
            p < freqs.size() && freqs[p] != 0.0 ? format_fixed(freqs[p], 0) : "";
        // The empty fields keep the columns of TRACE_HEADER: guard firings and step size before
        // the frequency, the anti-noise and adaptation states after it.
        csv += format_fixed(block_time(static_cast<long>(j)), 3) + "," + format_db(levels[j]) +
               ",,," + freq + ",,\n";
    }
    return csv;
}

// Everything written to a temporary file, which is closed.
std::string read_back(std::FILE* file) {
    std::string text;
    // The stream stands at its end after the console texts were written, and C requires a
    // repositioning between writing and reading the same stream.
    std::rewind(file);
    char buffer[4096];
    // The text is appended by count, so a zero byte in it would not cut it short; the end of the
    // file and a read error both end the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, n);
    }
    // A file from tmpfile is deleted when it is closed, so the returned text is all that is left
    // of it and the caller must not use the stream again.
    std::fclose(file);
    return text;
}

// Returns the exit status of a failed command, so that a command can end with "return
// report(...)".
int report(const std::string& error) {
    std::fprintf(stderr, "anc-lab: %s\n", error.c_str());
    return 1;
}

// Keeps the first failure of several writes; the files are moved into place only when all
// were written.
struct Writes {
    // Empty as long as everything has succeeded; the commands test it after commit to choose
    // between reporting and going on.
    std::string error;
    void operator()(const std::string& result) {
        // The writes are made by the caller before this is called with their result, so the later
        // ones are still attempted after a failure; only the first message is kept.
        if (error.empty()) {
            error = result;
        }
    }
    // Must be called once, after the last write: it moves the whole set into place or drops it, so
    // that files of two different runs do not end up side by side.
    void commit(room::OutputFolder& out) {
        if (error.empty()) {
            error = out.commit();
        } else {
            out.discard();
        }
        // Reached both by a failed write and by a failed commit, so either message gets the same
        // ending.
        if (!error.empty()) {
            error += ": nothing in " + out.dir + " was replaced";
        }
    }
};

// The text serves as the CSV field and also as the key that groups points into map cells. Two
// points share a cell when their texts are equal: tones of 100.2 and 100.4 Hz would both be "100".
std::string axis_value(SweepAxis axis, const SweepPoint& point) {
    switch (axis) {
    case SweepAxis::freq:
        return printed("%.0f", point.freq);
    case SweepAxis::step_keys:
        return std::to_string(point.step_keys);
    case SweepAxis::direction:
        return point.reverse ? "reverse" : "normal";
    case SweepAxis::right_delay:
        return std::to_string(point.right_delay);
    case SweepAxis::algorithm:
        return room::algorithm_name(point.algorithm);
    case SweepAxis::keeper:
        return point.keeper ? "on" : "off";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default, so that
    // a compiler can warn when a new axis is not handled.
    return "";
}

// The values an axis takes over the points, in the order they first appear (the grid's).
std::vector<std::string> axis_labels(SweepAxis axis, const std::vector<SweepPoint>& points) {
    std::vector<std::string> labels;
    for (const SweepPoint& point : points) {
        const std::string label = axis_value(axis, point);
        // A linear search rather than a sorted set, because the order of first appearance is the
        // order of the rows and columns on the map.
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
            labels.push_back(label);
        }
    }
    return labels;
}

// Gives labels.size() for a label that is not there, which would point outside the map. The
// callers avoid that by building the labels from the same points they look up.
std::size_t index_of(const std::vector<std::string>& labels, const std::string& label) {
    return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) -
                                    labels.begin());
}

// A heat map of the final attenuation over two axes; each cell the best (lowest) over the
// points that share its two values. A sweep of both algorithms whose map shows neither as an
// axis draws one map per algorithm, side by side: the two stability maps.
std::vector<HeatMap> sweep_maps(const SweepOptions& options, const std::vector<SweepPoint>& points,
                                const std::vector<PointResult>& results) {
    const bool by_algorithm = panels_by_algorithm(options);
    // Without a split there is a single panel with an empty name, so the loop below runs once and
    // the map has no title.
    const std::vector<std::string> panels =
        by_algorithm ? axis_labels(SweepAxis::algorithm, points) : std::vector<std::string>{""};
    std::vector<HeatMap> maps;
    for (const std::string& panel : panels) {
        HeatMap map;
        map.title = panel;
        map.x_name = axis_name(options.x_axis);
        map.y_name = axis_name(options.y_axis);
        // The labels come from all points, not just this panel's, so that the maps side by side
        // have the same axes.
        map.x_labels = axis_labels(options.x_axis, points);
        map.y_labels = axis_labels(options.y_axis, points);
        // NaN marks a cell no point has reached yet. The cells lie row by row: with 3 x labels and
        // 2 y labels there are 6, and x = 2, y = 1 is cell 1 * 3 + 2 = 5.
        map.values.assign(map.x_labels.size() * map.y_labels.size(),
                          std::numeric_limits<double>::quiet_NaN());
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (by_algorithm && axis_value(SweepAxis::algorithm, points[i]) != panel) {
                continue;
            }
            const std::size_t x = index_of(map.x_labels, axis_value(options.x_axis, points[i]));
            const std::size_t y = index_of(map.y_labels, axis_value(options.y_axis, points[i]));
            double& cell = map.values[y * map.x_labels.size() + x];
            const double db = results[i].summary.final_db;
            // The test for NaN comes first because every comparison with NaN is false and an empty
            // cell would never be filled. A run without a level does not displace a number: -12,
            // NaN, -30 leaves -30.
            if (std::isnan(cell) || db < cell) {
                cell = db;
            }
        }
        map.caption = std::to_string(points.size()) + " runs of " +
                      printed("%g", block_time(options.blocks)) +
                      " s; each cell the best over the other settings";
        maps.push_back(map);
    }
    return maps;
}

// A time that does not exist is NaN in the summary; it becomes an empty field, so that the CSV
// holds no "nan" text.
std::string seconds_or_empty(double seconds) {
    return std::isnan(seconds) ? "" : printed("%.3f", seconds);
}

// "m*3", "n*2" or "none": the step presses of a point.
std::string step_presses(int step_keys) {
    if (step_keys == 0) {
        return "none";
    }
    return std::string(step_keys < 0 ? "m*" : "n*") + std::to_string(std::abs(step_keys));
}

// The advice of one algorithm.
struct AlgorithmAdvice {
    room::Algorithm algorithm;
    std::vector<ToneAdvice> tones;
};

std::string advice_csv(const std::vector<AlgorithmAdvice>& advice, const room::RoomSetup& room) {
    std::string csv = ADVICE_HEADER;
    for (const AlgorithmAdvice& algorithm : advice) {
        for (const ToneAdvice& a : algorithm.tones) {
            csv += std::string(room::algorithm_name(algorithm.algorithm)) + "," +
                   printed("%.0f", a.freq) + ",";
            // Computed for both kinds of row, since it depends on the room and the tone and not on
            // a run. It carries the line feed that ends the row.
            const std::string needed = printed("%.3f", anti_noise_needed(room, a.freq)) + "\n";
            if (!a.converges) {
                // The commas stand for the empty columns between converges and anti_noise_needed;
                // their number must follow ADVICE_HEADER, or the last value slips into another
                // column.
                csv += "no,,,,,,,,,,," + needed;
                continue;
            }
            const Summary& s = a.result.summary;
            // The std::string is needed: a literal plus the result of the conditional would be a
            // sum of two character pointers, which does not compile.
            csv += std::string("yes,") + (a.point.reverse ? "reverse" : "normal") + "," +
                   std::to_string(a.point.step_keys) + "," + printed("%.10g", a.result.step_size) +
                   "," + point_keys(a.point) + "," + seconds_or_empty(s.held_20_db) + "," +
                   seconds_or_empty(s.held_30_db) + "," + seconds_or_empty(s.held_40_db) + "," +
                   format_db(s.final_db) + "," + std::to_string(s.guard_firings) + "," +
                   margin_name(a.margin) + "," + needed;
        }
    }
    return csv;
}

// One table per algorithm, one after the other.
std::string advice_table(const std::vector<AlgorithmAdvice>& advice, long blocks,
                         const room::RoomSetup& room) {
    std::string table;
    for (const AlgorithmAdvice& algorithm : advice) {
        char line[400];
        // The buffer first holds the column heads, which go into the table with the title below;
        // after that the loop over the tones uses it again for each row.
        std::snprintf(line, sizeof line, "%5s  %-9s  %-6s  %-18s  %11s  %11s  %8s  %s\n", "tone",
                      "direction", "steps", "keys from the start", "-20 dB from", "-40 dB from",
                      "final dB", "margin");
        table += std::string(table.empty() ? "" : "\n") +
                 "The keys that keep each tone at or below -40 dB soonest with " +
                 room::algorithm_name(algorithm.algorithm) + " (runs of " +
                 printed("%g", block_time(blocks)) + " s):\n" + line;
        // Gathers the tones without a converging setting, separated by commas, for the sentence
        // that closes the table.
        std::string never;
        for (const ToneAdvice& a : algorithm.tones) {
            if (!a.converges) {
                const std::string why = infeasible_reason(room, a.freq);
                // The colon is printed only with a reason after it; a tone can fail in every run
                // without the room itself ruling it out.
                std::snprintf(line, sizeof line, "%5.0f  no setting converges%s%s\n", a.freq,
                              why.empty() ? "" : ": ", why.c_str());
                never += (never.empty() ? "" : ", ") + printed("%.0f", a.freq);
            } else {
                const Summary& s = a.result.summary;
                // The strings made for this call live until the end of the full expression, so
                // their c_str() pointers hold while snprintf reads them. A row longer than the
                // buffer would be cut, not overflow it.
                std::snprintf(line, sizeof line,
                              "%5.0f  %-9s  %-6s  %-18s  %9.3f s  %9.3f s  %8s  %s\n", a.freq,
                              a.point.reverse ? "reverse" : "normal",
                              step_presses(a.point.step_keys).c_str(),
                              counted_keys(a.point).c_str(), s.held_20_db, s.held_40_db,
                              format_db(s.final_db).c_str(), margin_name(a.margin));
            }
            table += line;
        }
        table += never.empty() ? "Every tone converges.\n"
                               : "No setting converges at " + never + " Hz.\n";
    }
    return table;
}

// The points of one algorithm, with their results.
struct PointsRun {
    // The two vectors run in parallel: results[i] belongs to points[i], so whatever adds to one
    // must add to the other.
    std::vector<SweepPoint> points;
    std::vector<PointResult> results;
};

// Filters both vectors in one pass, which keeps the pairs together and in their order;
// advise_command calls it before and after the refinement points are added.
PointsRun of_algorithm(room::Algorithm algorithm, const std::vector<SweepPoint>& points,
                       const std::vector<PointResult>& results) {
    PointsRun run;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].algorithm == algorithm) {
            run.points.push_back(points[i]);
            run.results.push_back(results[i]);
        }
    }
    return run;
}

} // namespace

// With tone and step keys as axes, two algorithms give two maps. With the algorithm itself as an
// axis one map already keeps them apart, as it does when the grid has just one algorithm.
bool panels_by_algorithm(const SweepOptions& options) {
    return options.grid.algorithms.size() > 1 && options.x_axis != SweepAxis::algorithm &&
           options.y_axis != SweepAxis::algorithm;
}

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
    case SweepAxis::algorithm:
        return "algorithm";
    case SweepAxis::keeper:
        return "keeper";
    }
    return "";
}

// Returns "" or the first error. summary_text is set even when a file could not be written, but is
// left as it was when the temporary file could not be made, so the caller must look at the error
// first.
std::string run_and_write(const RunOptions& options, room::OutputFolder& out,
                          std::string& summary_text) {
    // The console texts are kept for console.txt, which is written with the other files.
    std::FILE* const console = std::tmpfile();
    if (console == nullptr) {
        return std::string("cannot make a temporary file for the console texts: ") +
               std::strerror(errno);
    }
    LoopResult loop;
    run_closed_loop(options.room, options.blocks, options.keys, ControlState{}, console, loop,
                    options.processing);
    // This also closes the temporary file, so it must come after the loop has ended and `console`
    // must not be used below.
    const std::string console_text = read_back(console);

    ConvergencePlot plot;
    for (const BlockRecord& block : loop.blocks) {
        plot.guard_firings.push_back(block.guard_firings);
    }
    // The levels come first because the summary, the trace and the plot are all made from them.
    plot.levels = loop_levels(loop, options.room.left);
    const Summary summary = summarize(plot.levels, guard_total(loop), last_guard_block(loop));
    plot.keys = loop.keys_given;
    plot.caption = summary_line(summary);
    // The caption drops the last character of the summary line; run_command prints the same line
    // whole and adds no line feed of its own.
    plot.caption.pop_back();

    Writes write;
    // The playback holds left and right in turn, so the count of frames is half the count of
    // samples: 9600 values are 4800 frames. The microphone has one channel and its size is the
    // count.
    write(room::write_wav(out, "playback.wav", 2, loop.playback.data(),
                          static_cast<std::int64_t>(loop.playback.size() / 2)));
    write(room::write_wav(out, "mic.wav", 1, loop.mic.data(),
                          static_cast<std::int64_t>(loop.mic.size())));
    write(out.write("trace.csv", trace_csv(plot.levels, loop.blocks)));
    write(out.write("console.txt", console_text));
    write(write_convergence_png(out, "convergence.png", plot));
    write.commit(out);
    summary_text = summary_line(summary);
    return write.error;
}

// The summary goes to standard output only after the files are in place; on a failure there is
// just the message on standard error and status 1.
int run_command(const RunOptions& options, room::OutputFolder& out) {
    std::string summary_text;
    const std::string error = run_and_write(options, out, summary_text);
    if (!error.empty()) {
        return report(error);
    }
    std::fputs(summary_text.c_str(), stdout);
    return 0;
}

namespace {

// Begins the first line of journals and of part files alike, which is why read_journal can read
// both.
constexpr char JOURNAL_HEAD[] = "anc-lab sweep journal: ";
// Bounds the memory read_journal spends on a file without line feeds. It must stay above the
// longest line journal_line can write and above the length of JOURNAL_HEAD.
constexpr std::size_t JOURNAL_LINE_MAX = 256; // the bytes of a line, beyond the identity

// A 64-bit FNV-1a digest of what the runs read: a journal of the same command line over room
// files, an ambient file or an estimate folder whose content changed is another sweep's.
struct Digest {
    // The offset basis of 64-bit FNV-1a; the multiplier below is its prime. A change to either
    // gives every sweep a new key, so existing journals and parts would no longer be accepted.
    std::uint64_t value = 0xcbf29ce484222325ull;
    void bytes(const void* data, std::size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            // The exclusive or comes before the multiplication, which is what makes it FNV-1a. The
            // result depends on the order of the bytes, so the order of the add calls in
            // journal_key is part of the key.
            value = (value ^ p[i]) * 0x100000001b3ull;
        }
    }
    // Hashes the bytes of the object as they lie in memory, so it suits plain numbers; a type with
    // padding or pointers could give another digest for equal values and needs an overload of its
    // own.
    template <class T> void add(const T& v) { bytes(&v, sizeof v); }
    template <class T> void add(const std::vector<T>& v) {
        // The length goes in first, so that neighbouring vectors cannot trade elements unnoticed:
        // {1, 2}, {3} and {1}, {2, 3} give different bytes.
        add(v.size());
        bytes(v.data(), v.size() * sizeof(T));
    }
    // As a non-template this overload wins over the one for plain values, which would hash the
    // insides of the taps vector, its pointers, instead of the taps.
    void add(const room::PathResponse& path) {
        add(path.start);
        add(path.taps);
    }
};

} // namespace

// The journal's first line: the sweep's command line and the digest of the inputs it read.
std::string journal_key(const SweepOptions& options) {
    // Whatever can change a result and is not spelled out in the command line has to be added
    // here; otherwise a rerun would take over points computed from other inputs.
    Digest d;
    const room::RoomSetup& room = options.room;
    d.add(room.left);
    d.add(room.right);
    d.add(static_cast<int>(room.ambient.kind));
    d.add(room.ambient.loop);
    d.add(room.ambient.noise_rms);
    d.add(room.ambient.noise_seed);
    // Whether there is an equalizer is hashed on its own, so that having none is told apart from
    // having one.
    d.add(room.equalizer.has_value());
    if (room.equalizer) {
        d.add(room.equalizer->taps);
    }
    d.add(options.estimate.error.degrees);
    d.add(options.estimate.error.scale);
    d.add(options.estimate.probed);
    d.add(options.estimate.probed_right);
    char digest[32];
    // Always 16 digits, with leading zeros, so 17 bytes with the terminator.
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(d.value));
    // The key is compared with one line of the journal, so the identity must not contain a line
    // feed: such a key would never match.
    return options.identity + " inputs " + digest;
}

namespace {

std::string journal_line(std::size_t index, const PointResult& r) {
    // Large enough for the longest line: eight numbers in %a form of at most 24 characters, such
    // as -0x1.fffffffffffffp-1022, two integers of at most 20 digits, nine spaces and the line
    // feed make 242.
    char text[384];
    const Summary& s = r.summary;
    // %a writes the doubles in hexadecimal, so they read back bit for bit and a resumed or merged
    // sweep gives the same table as one made in a single run. NaN reads back as NaN. The order of
    // the fields must match the sscanf in read_journal.
    std::snprintf(text, sizeof text, "%zu %a %a %a %a %a %llu %a %a %a\n", index, r.step_size,
                  s.final_db, s.time_10_db, s.time_20_db, s.time_40_db,
                  static_cast<unsigned long long>(s.guard_firings), s.held_20_db, s.held_30_db,
                  s.held_40_db);
    return text;
}

// The points an interrupted run of the same sweep completed, from its journal in dir: lines
// that do not read whole (the last one, cut by the interruption) are left out. Returns how many.
std::size_t read_journal(const std::string& path, const std::string& identity,
                         std::vector<bool>& known, std::vector<PointResult>& results) {
    // Not blocking on a FIFO planted under the journal's name; only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // No journal is the ordinary case of a first run, so this is not reported: there are simply no
    // points to take over.
    if (fd < 0) {
        return 0;
    }
    struct stat status {};
    // The check is made on the open descriptor and not on the path, so the file examined is the
    // very one that is read.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return 0;
    }
    // From here on the stream owns the descriptor and fclose closes both; only when fdopen fails
    // must fd be closed by hand.
    std::FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return 0;
    }
    std::size_t count = 0;
    std::string line;
    bool first = true;
    // A line is handled when its line feed arrives, so a last line without one is never parsed and
    // its point is run again.
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            if (line.size() > JOURNAL_LINE_MAX + identity.size()) {
                break; // no line of a journal is this long
            }
            continue;
        }
        // The whole first line must match before any result is taken. A mismatch gives 0 points,
        // which makes sweep_command start a new journal.
        if (first && line != JOURNAL_HEAD + identity) {
            break; // another sweep's
        }
        if (!first) {
            std::size_t index = 0;
            PointResult r{};
            unsigned long long guard = 0;
            int used = 0;
            // %n is not counted in the return value, so 10 means that all values were read. It
            // leaves the count of characters used, which must be the whole line; anything after
            // the last number rejects it.
            if (std::sscanf(line.c_str(), "%zu %la %la %la %la %la %llu %la %la %la%n", &index,
                            &r.step_size, &r.summary.final_db, &r.summary.time_10_db,
                            &r.summary.time_20_db, &r.summary.time_40_db, &guard,
                            &r.summary.held_20_db, &r.summary.held_30_db, &r.summary.held_40_db,
                            &used) == 10 &&
                static_cast<std::size_t>(used) == line.size() && index < known.size()) {
                r.summary.guard_firings = guard;
                results[index] = r;
                // Counted before the point is marked, so a point that appears twice, or that the
                // caller already knew, adds nothing to the count. The later line's result replaces
                // the earlier one.
                count += known[index] ? 0 : 1;
                known[index] = true;
            }
        }
        first = false;
        line.clear();
    }
    std::fclose(file);
    return count;
}

// Starts the journal afresh, or goes on with the one read. Returns its descriptor or -1.
int open_journal(const std::string& path, const std::string& identity, bool go_on) {
    if (go_on) {
        // Without O_CREAT: the journal exists, since points were just read from it, and its first
        // line is already the right one.
        return open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    // The old name is removed and O_EXCL then insists on a new file, so nothing already standing
    // under that name is written to, even if it appears between the two calls.
    unlink(path.c_str());
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const std::string head = JOURNAL_HEAD + identity + "\n";
    // A head written only in part counts as a failure, because no later run would recognise the
    // journal by it.
    if (fd >= 0 && write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

namespace {

// Deals the points out in turn; shard counts from 1. Part 2 of 3 takes points 1, 4, 7 and so on,
// so neighbouring points of the grid are spread over the parts. shards must be at least 1, or the
// remainder divides by zero.
bool in_part(const SweepOptions& options, std::size_t i) {
    return i % static_cast<std::size_t>(options.shards) ==
           static_cast<std::size_t>(options.shard - 1);
}

// The first line of a file, without its line feed; "" for none.
std::string first_line(const std::string& path) {
    // A file that cannot be opened gives "", which matches no journal head, so read_parts reports
    // it instead of passing over it.
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

// The one place where the name is formed: sweep_command writes under it, and read_parts rebuilds
// it to recognise a part.
std::string part_file(int shard, int shards) {
    return "sweep-" + std::to_string(shard) + "-of-" + std::to_string(shards) + ".points";
}

std::string read_parts(const std::vector<std::string>& dirs, const std::string& identity,
                       std::size_t point_count, std::vector<bool>& known,
                       std::vector<PointResult>& results) {
    // Whatever the caller had in the two vectors is dropped; afterwards both have one entry per
    // point, as read_journal needs.
    known.assign(point_count, false);
    results.assign(point_count, PointResult{});
    int shards = 0; // the count of parts, from the first part's file found
    std::set<int> found;
    for (const std::string& dir : dirs) {
        std::error_code code;
        // The form with an error code does not throw, so a missing folder becomes a message.
        std::filesystem::directory_iterator entries(dir, code);
        if (code) {
            return "--merge: " + dir + ": " + code.message();
        }
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            int k = 0, n = 0;
            char tail = 0;
            // %c makes sscanf report whether the literal text before it matched:
            // "sweep-1-of-4.partial" yields 2 conversions and is skipped. Comparing with the
            // rebuilt name rejects what sscanf lets through, such as "sweep-01-of-4.points" or
            // "sweep-1-of-4.points.bak".
            if (std::sscanf(name.c_str(), "sweep-%d-of-%d.point%c", &k, &n, &tail) != 3 ||
                tail != 's' || name != part_file(k, n)) {
                continue;
            }
            const std::string path = entry.path().string();
            // An error and not a skip: a part of another sweep in the folder would otherwise
            // surface only as points that are missing.
            if (first_line(path) != JOURNAL_HEAD + identity) {
                return "--merge: " + path + " is a part of another sweep";
            }
            // Parts of 3 and parts of 4 divide the points differently, so the first part found
            // fixes the count for the rest.
            if (shards != 0 && n != shards) {
                return "--merge: " + path + " is a part of " + std::to_string(n) +
                       ", the others of " + std::to_string(shards);
            }
            shards = n;
            found.insert(k);
            // The number of points read is not needed, because the last loop checks that each one
            // is there. The same part in two folders is read twice, the later results standing.
            read_journal(path, identity, known, results);
        }
    }
    if (shards == 0) {
        return "--merge: no part of a sweep (" + part_file(1, 2) + ", say) in the folders";
    }
    // Whole parts are checked before single points, so that a forgotten part is named by its file
    // and not by the first point it lacks.
    for (int k = 1; k <= shards; ++k) {
        if (found.count(k) == 0) {
            return "--merge: " + part_file(k, shards) + " is in none of the folders";
        }
    }
    for (std::size_t i = 0; i < point_count; ++i) {
        if (!known[i]) {
            return "--merge: point " + std::to_string(i + 1) + " of " +
                   std::to_string(point_count) + " is in none of the parts";
        }
    }
    return "";
}

int sweep_command(const SweepOptions& options, room::OutputFolder& out) {
    const std::vector<SweepPoint> points = grid_points(options.grid);
    // Merged results come with their marks of known points, so the run below skips those points
    // and only the table and the map are left to make.
    const bool merged = !options.merged_known.empty();
    std::vector<PointResult> results =
        merged ? options.merged : std::vector<PointResult>(points.size());
    std::vector<bool> known =
        merged ? options.merged_known : std::vector<bool>(points.size(), false);
    const bool part = options.shards > 1;
    std::size_t part_points = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The share of this part, or all points of an undivided sweep; it is the total in the
        // message about resumed points.
        part_points += in_part(options, i) ? 1 : 0;
    }
    // Each point's result goes to the journal as it comes, so that the sweep interrupted and
    // run again goes on where it was; a part has its own, so that parts can share a folder.
    const std::string journal = out.dir + "/" +
                                (part ? "sweep-" + std::to_string(options.shard) + "-of-" +
                                            std::to_string(options.shards) + ".partial"
                                      : std::string(SWEEP_JOURNAL));
    const std::string key = journal_key(options);
    // Must come before open_journal, which deletes the old journal when nothing could be taken
    // from it.
    const std::size_t resumed = read_journal(journal, key, known, results);
    const int journal_fd = open_journal(journal, key, resumed > 0);
    if (journal_fd < 0) {
        return report(journal + ": cannot be written (" + std::strerror(errno) + ")");
    }
    if (resumed > 0) {
        std::fprintf(stderr, "anc-lab: %zu of the %zu points from %s\n", resumed, part_points,
                     journal.c_str());
    }
    // The other parts' points are not run here.
    std::vector<bool> skipped = known;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Kept apart from `known`, because a point left to another part is skipped without having
        // a result here.
        skipped[i] = skipped[i] || !in_part(options, i);
    }
    // One write per line, appended whole: the workers need no lock. A line that fails only
    // means that point is run again by a rerun.
    run_remaining_points(options.room, points, options.blocks, options.jobs, options.estimate,
                         isatty(STDERR_FILENO) != 0, skipped, results,
                         [&](std::size_t i, const PointResult& r) {
                             const std::string line = journal_line(i, r);
                             (void)!write(journal_fd, line.data(), line.size());
                         });
    // The callback writes to this descriptor, so it may be closed only after the run has returned.
    close(journal_fd);

    if (part) {
        // The part's results exactly, as the journal keeps them, for the merge.
        std::string text = JOURNAL_HEAD + key + "\n";
        // The lines go out in the order of the grid, whereas the journal has them in the order the
        // runs finished.
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (in_part(options, i)) {
                text += journal_line(i, results[i]);
            }
        }
        Writes write;
        write(out.write(part_file(options.shard, options.shards), text));
        write.commit(out);
        if (!write.error.empty()) {
            return report(write.error);
        }
        // Removed only after the part is in place; after a failed write the journal stays and a
        // rerun need not compute the points again.
        unlink(journal.c_str());
        return 0;
    }

    std::string csv = SWEEP_HEADER;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const SweepPoint& p = points[i];
        const Summary& s = results[i].summary;
        for (const SweepAxis axis : SWEEP_AXES) {
            csv += axis_value(axis, p) + ",";
        }
        csv += printed("%.10g", results[i].step_size) + "," + format_db(s.final_db) + "," +
               seconds_or_empty(s.time_20_db) + "," + std::to_string(s.guard_firings) + "," +
               seconds_or_empty(s.held_20_db) + "," + seconds_or_empty(s.held_30_db) + "," +
               seconds_or_empty(s.held_40_db) + "\n";
    }
    Writes write;
    write(out.write("sweep.csv", csv));
    write(write_heat_map_png(out, "sweep.png", sweep_maps(options, points, results)));
    write.commit(out);
    if (!write.error.empty()) {
        return report(write.error);
    }
    unlink(journal.c_str()); // the rows are in sweep.csv now
    return 0;
}

int plot_command(const PlotOptions& options, room::OutputFolder& out) {
    // A recording has no record of its settings, so the tone of each block is found from the
    // playback itself.
    const BlockFreqs freqs = find_block_freqs(options.playback);
    ConvergencePlot plot;
    plot.levels = tone_levels(options.playback, options.mic, options.room.left, freqs);
    // The firings of the guard cannot be known from a recording; the 0 only fills the argument,
    // and neither the caption nor the trace shows it.
    const Summary summary = summarize(plot.levels, 0);
    plot.caption = "recording " + options.dir + ": final attenuation " +
                   (std::isnan(summary.final_db) ? "none" : format_db(summary.final_db) + " dB");
    Writes write;
    write(out.write("trace.csv", recording_trace_csv(plot.levels, freqs)));
    write(write_convergence_png(out, "convergence.png", plot));
    write.commit(out);
    if (!write.error.empty()) {
        return report(write.error);
    }
    return 0;
}

std::vector<HeatMap> advice_maps(const SweepOptions& options, const std::vector<SweepPoint>& points,
                                 const std::vector<PointResult>& results) {
    std::vector<HeatMap> maps;
    for (const room::Algorithm algorithm : options.grid.algorithms) {
        // Two maps per algorithm, normal before reverse, so two algorithms give four.
        for (const bool reverse : {false, true}) {
            HeatMap map;
            map.title = std::string(room::algorithm_name(algorithm)) + ", " +
                        (reverse ? "reverse (r pressed)" : "normal");
            map.x_name = "tone [Hz]";
            map.y_name = "step presses (n above 0, m below)";
            // As in sweep_maps the labels come from all points, which gives the maps common axes.
            map.x_labels = axis_labels(SweepAxis::freq, points);
            map.y_labels = axis_labels(SweepAxis::step_keys, points);
            map.values.assign(map.x_labels.size() * map.y_labels.size(),
                              std::numeric_limits<double>::quiet_NaN());
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (points[i].algorithm != algorithm || points[i].reverse != reverse) {
                    continue;
                }
                const std::size_t x =
                    index_of(map.x_labels, axis_value(SweepAxis::freq, points[i]));
                const std::size_t y =
                    index_of(map.y_labels, axis_value(SweepAxis::step_keys, points[i]));
                // A plain assignment, not the best of several: within one algorithm and direction,
                // tone and step keys are taken to single out a point. If two points shared a cell,
                // the later one would stand.
                map.values[y * map.x_labels.size() + x] = results[i].summary.final_db;
            }
            map.caption = std::to_string(points.size()) + " runs of " +
                          printed("%g", block_time(options.blocks)) +
                          " s from the keys given at the start";
            maps.push_back(map);
        }
    }
    return maps;
}

int advise_command(const SweepOptions& options, room::OutputFolder& out) {
    const bool show_progress = isatty(STDERR_FILENO) != 0;
    std::vector<SweepPoint> points = grid_points(options.grid);
    std::vector<PointResult> results = run_points(options.room, points, options.blocks,
                                                  options.jobs, options.estimate, show_progress);
    // Drawn before the refinement points join the vectors, whose extra step counts would otherwise
    // add rows filled only at some tones.
    const std::vector<HeatMap> maps = advice_maps(options, points, results);
    std::vector<SweepPoint> extra;
    for (const room::Algorithm algorithm : options.grid.algorithms) {
        const PointsRun grid = of_algorithm(algorithm, points, results);
        const std::vector<SweepPoint> more =
            refinement_points(grid.points, grid.results, options.grid.step_keys);
        extra.insert(extra.end(), more.begin(), more.end());
    }
    const std::vector<PointResult> extra_results = run_points(
        options.room, extra, options.blocks, options.jobs, options.estimate, show_progress);
    // Both vectors grow in the same order, which keeps results[i] the result of points[i].
    points.insert(points.end(), extra.begin(), extra.end());
    results.insert(results.end(), extra_results.begin(), extra_results.end());
    // The rooms at the ends of the probe's error: the right path's gain and phase changed, the
    // estimate of filtered-x LMS the probed path as it was.
    room::EstimateChoice as_probed = options.estimate;
    // An estimate that is not probed would follow the changed room and the check would show no
    // mismatch; fixing it to the path heard in the unchanged room keeps the error between the two.
    if (!as_probed.probed) {
        as_probed.probed = true;
        as_probed.probed_right = room::heard_right_path(options.room);
    }
    const CheckRuns check = [&](const std::vector<SweepPoint>& check_points, bool long_run,
                                const LoopError& error) {
        const long blocks = long_run ? HOLD_RUNS * options.blocks : options.blocks;
        // Exact comparison is meant: gain 1 and phase 0 stand for no error, and that case runs in
        // the room as given with the estimate as chosen.
        if (error.gain == 1.0 && error.phase_deg == 0.0) {
            return run_points(options.room, check_points, blocks, options.jobs, options.estimate,
                              show_progress);
        }
        // A copy, so each check turns the original right path and errors do not add up from one
        // check to the next.
        room::RoomSetup room = options.room;
        room.right = room::turned_path(room.right, error.gain, error.phase_deg);
        return run_points(room, check_points, blocks, options.jobs, as_probed, show_progress);
    };
    const std::vector<double> errors =
        probe_errors(options.room.right, options.grid.freqs, options.probe_error);
    std::vector<AlgorithmAdvice> advice;
    for (const room::Algorithm algorithm : options.grid.algorithms) {
        // Split again, now with the refinement points among the candidates.
        const PointsRun all = of_algorithm(algorithm, points, results);
        // The checks run from inside this call through `check`, which holds references to local
        // variables and so must not outlive this function.
        advice.push_back({algorithm, choose_with_margin(options.grid.freqs, all.points, all.results,
                                                        errors, check)});
    }

    Writes write;
    write(out.write("advise.csv", advice_csv(advice, options.room)));
    write(write_heat_map_png(out, "advise.png", maps));
    write.commit(out);
    if (!write.error.empty()) {
        return report(write.error);
    }
    // Printed last, so that a table on standard output means advise.csv and advise.png are in
    // place.
    std::fputs(advice_table(advice, options.blocks, options.room).c_str(), stdout);
    return 0;
}

// The room is already generated when it comes here; this only stores it and prints its figures,
// with nothing on standard output if the files could not be put in place.
int room_command(const room::GeneratedRoom& generated, room::OutputFolder& out) {
    Writes write;
    write(room::write_room_dir(out, generated.left, generated.right, generated.description));
    write.commit(out);
    if (!write.error.empty()) {
        return report(write.error);
    }
    std::printf("room in %s: left gain %.3f, delay %.2f samples; right gain %.3f, delay %.2f "
                "samples; walls reflect %.4f\n",
                out.dir.c_str(), generated.left_passband, generated.left_delay,
                generated.right_passband, generated.right_delay, generated.reflection);
    return 0;
}

} // namespace anc::lab
