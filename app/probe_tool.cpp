// anc-probe: options, the measurement, the report on standard output and the probe folder.
#include "app/probe_tool.h"

#include <cmath>
#include <cstdio>

#include "analysis/plots.h"
#include "app/probe_run.h"
#include "cli/command_line.h"
#include "cli/option_groups.h"
#include "common/constants.h"
#include "common/number_text.h"
#include "common/version.h"
#include "io/output_folder.h"
#include "io/path_files.h"
#include "room/room_model.h"

namespace anc {

namespace {

constexpr const char* SPEAKER_NAMES[2] = {"left", "right"};
constexpr double TIMEOUT_MARGIN_S = 10.0; // beyond the probe's own length

// One line on standard error, exit status 1: a measurement that failed.
int fail(const std::string& name, std::string message) {
    for (char& c : message) {
        if (c == '\n') {
            c = ' ';
        }
    }
    std::fprintf(stderr, "%s: %s\n", name.c_str(), message.c_str());
    return 1;
}

// The equivalent room of the two paths' main taps.
std::string room_text(const SpeakerPath (&paths)[2]) {
    return printed("%.4g", paths[0].gain) + "," + std::to_string(paths[0].delay) + "," +
           printed("%.4g", paths[1].gain) + "," + std::to_string(paths[1].delay);
}

std::string describe(const SpeakerPath& path) {
    const std::string fraction =
        path.measured.fraction_known ? printed("%.2f", path.fine_delay) + "; " : "";
    std::string text = "gain " + printed("%.4f", path.gain) + ", delay " +
                       std::to_string(path.delay) + " samples (" + fraction + "the loop " +
                       std::to_string(path.delay + 8000) + "), " +
                       printed("%.1f", path.measured.snr_db) + " dB above the noise";
    if (path.tail.cut) {
        text += "; its response cut at " + std::to_string(path.tail.taps) + " taps, " +
                printed("%.1f", -path.tail.end_db) + " dB below the main tap there";
    }
    return text;
}

// Why a speaker's path is not taken, as the end of "the left speaker ...".
std::string refusal(const SpeakerPath& path, bool virtual_room) {
    const probe::PathMeasurement& e = path.measured;
    switch (e.doubt) {
    case probe::Doubt::NONE:
        break;
    case probe::Doubt::CLIPPED:
        return "clipped the capture (its peak " + std::to_string(e.peak) +
               " steps: full scale, or a flat top); lower --amplitude or the volume";
    case probe::Doubt::PERIODS:
        return "was not heard: the probe's periods disagree by " +
               printed("%.0f", 100.0 * e.period_spread) + " % at the loop " +
               std::to_string(path.delay + 8000) +
               " (something else sounds as loud as the probe: is anc running?)";
    case probe::Doubt::RIVAL:
        return "was not heard: the probe correlates " + printed("%.0f", 100.0 * e.rival_ratio) +
               " % as well at the loop " + std::to_string(e.rival_lag + room::MIN_DELAY + 8000) +
               " as at the loop " + std::to_string(path.delay + 8000) +
               " (a second copy of the probe: is another anc-probe or anc running?)";
    case probe::Doubt::SHORT:
    case probe::Doubt::FAINT:
        return "was not heard: its largest tap is " + printed("%.1f", e.level) + " steps, " +
               printed("%.1f", e.snr_db) + " dB above the noise" +
               (virtual_room ? " (is its path in the room silent, or the noise too loud?)"
                             : " (is it connected, and the volume up?)");
    }
    return "";
}

// room.txt before its start lines: what was measured, and from how many periods of the probe.
std::string description(const SpeakerPath (&paths)[2]) {
    std::string text = "# anc-probe: the program's loop as measured, delays counted from the "
                       "8000-frame ring\nroom " +
                       room_text(paths) + "\nsteady_periods " +
                       std::to_string(paths[0].measured.periods) + "\n";
    for (int s = 0; s < 2; ++s) {
        const std::string name = SPEAKER_NAMES[s];
        text += name + "_gain " + printed("%.6f", paths[s].gain) + "\n" + name + "_delay " +
                printed(paths[s].measured.fraction_known ? "%.3f" : "%.0f", paths[s].fine_delay) +
                "\n" + name + "_snr_db " + printed("%.1f", paths[s].measured.snr_db) + "\n";
    }
    return text;
}

lab::ProbedPath plotted(const SpeakerPath& path, const char* name) {
    lab::ProbedPath p;
    p.name = name;
    p.start = path.response.start;
    p.taps = path.response.taps;
    for (const probe::ToneResponse& tone : path.tones) {
        p.freqs.push_back(tone.freq);
        p.phase_deg.push_back(tone.phase_deg);
    }
    return p;
}

} // namespace

int probe_main(int argc, char** argv, const ProbeDevice& device) {
    CLI::App app{device.name + ": measures the program's loop. It runs the program's stream " +
                 (device.virtual_room ? "in the virtual room" : "on its devices") +
                 ", plays a quiet probe (a maximum-length sequence) on the left speaker, then on "
                 "the right, and estimates each speaker's path to the microphone as the loop "
                 "sees it: delay from the 8000-frame ring, gain, impulse response, phase at "
                 "every tone. It prints the equivalent --room and writes DIR/room.txt, "
                 "left.wav, right.wav (anc-room --room-dir DIR and anc-lab take them) and "
                 "probe.png."};
    // Not "probe": at the top of the checkout, that is the probe's source folder.
    std::string out_dir = "probed";
    int amplitude = PROBE_SIGNAL.amplitude;
    int steady_periods = PROBE_SIGNAL.periods - 1; // the first period only fills the room
    cli::add_output_option(app, out_dir, "room.txt, left.wav, right.wav and probe.png are",
                           "probed");
    app.add_option("--amplitude", amplitude,
                   "the probe's level in 16-bit steps, 1 to 32767 (default 1000, -30 dB)")
        ->check(cli::whole_number())
        ->type_name("STEPS");
    app.add_option("--periods", steady_periods,
                   "the probe's steady periods averaged for each speaker, 1 to " +
                       std::to_string(MAX_STEADY_PERIODS) +
                       " (default 3); each doubling lowers the noise of the response's taps by "
                       "3 dB, and each period lengthens the probe by 0.51 s per speaker")
        ->check(cli::whole_number())
        ->type_name("N");
    app.set_version_flag("--version", device.name + " " + VERSION, "Print the version and exit");
    if (device.add_options) {
        device.add_options(app);
    }
    if (const cli::ParsedLine line = cli::parse_command_line(app, argc, argv); line.done) {
        return 0;
    } else if (!line.error.empty()) {
        return cli::refuse(device.name, app, line.error);
    }
    probe::ProbeSignal signal = PROBE_SIGNAL;
    signal.amplitude = amplitude;
    if (!probe::valid(signal)) { // the amplitude is all that can be out of range
        return cli::refuse(device.name, app,
                           "--amplitude must be from 1 to " + std::to_string(probe::MAX_AMPLITUDE));
    }
    if (steady_periods < 1 || steady_periods > MAX_STEADY_PERIODS) {
        return cli::refuse(device.name, app,
                           "--periods must be from 1 to " + std::to_string(MAX_STEADY_PERIODS));
    }
    signal.periods = steady_periods + 1;
    std::string error = device.configure ? device.configure() : "";
    if (!error.empty()) {
        return cli::refuse(device.name, app, error);
    }
    room::OutputFolder out;
    error = cli::begin_output(out, out_dir);
    if (!error.empty()) {
        return cli::refuse(device.name, app, error);
    }

    const ProbePlan plan = plan_probe(signal);
    std::vector<std::int16_t> capture;
    error = run_probe(
        plan, plan.capture_total / static_cast<double>(SAMPLE_RATE) + TIMEOUT_MARGIN_S, capture);
    if (!error.empty()) {
        return fail(device.name, error);
    }
    SpeakerPath paths[2];
    for (int s = 0; s < 2; ++s) {
        paths[s] = measure_speaker(plan, capture, s);
        if (!paths[s].heard) {
            return fail(device.name, std::string("the ") + SPEAKER_NAMES[s] + " speaker " +
                                         refusal(paths[s], device.virtual_room));
        }
    }

    error = room::write_room_dir(out, paths[0].response, paths[1].response, description(paths));
    if (error.empty()) {
        const lab::ProbedPath plots[2] = {plotted(paths[0], "left"), plotted(paths[1], "right")};
        error = lab::write_probe_png(out, "probe.png", plots, "--room " + room_text(paths));
    }
    if (error.empty()) {
        error = out.commit();
    } else {
        out.discard();
    }
    if (!error.empty()) {
        return fail(device.name, error);
    }
    for (int s = 0; s < 2; ++s) {
        std::printf("%-5s speaker: %s\n", SPEAKER_NAMES[s], describe(paths[s]).c_str());
    }
    std::printf("--room %s\n", room_text(paths).c_str());
    return 0;
}

} // namespace anc
