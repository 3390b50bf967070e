// anc-room: the program, unchanged, in a virtual room instead of on sound devices. The
// speakers and the microphone of the room are the wave devices (anc_wave_room); the keys
// come from the terminal. Unlike anc it takes options, all checked before any device opens:
// the room's paths, an ambient sound, the clock, and a directory to record the streams in.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "app/program.h"
#include "platform/wave/room_device.h"
#include "room/room_model.h"
#include "room/wav_file.h"

namespace {

// One line on standard error, exit status 2: what a wrong option gets.
int refuse(std::string message) {
    for (char& c : message)
        if (c == '\n')
            c = ' ';
    std::fprintf(stderr, "anc-room: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"anc-room: the active noise control demonstration in a virtual room. The left\n"
                 "(noise) and right (anti-noise) speakers reach one microphone through a gain\n"
                 "and a delay each; the keys are the program's own (Enter stops)."};
    std::string room_text;
    std::string ambient_path;
    std::string noise_text;
    std::string record_dir;
    bool lock_step = false;
    app.add_option("--room", room_text,
                   "gL,dL,gR,dR: gain (-10 to 10) and delay (whole samples, 0 to 8000) of the "
                   "left and the right speaker's path to the microphone. Default 0.3,7,0.4,1: "
                   "a desk with the noise speaker 30 cm from the microphone and the anti-noise "
                   "speaker 4 cm from it, in which the initial settings converge")
        ->type_name("gL,dL,gR,dR");
    auto* ambient = app.add_option("--ambient", ambient_path,
                                   "a mono 16-bit 8000 Hz WAV file the microphone also hears, "
                                   "looped")
                        ->type_name("FILE.wav");
    app.add_option("--noise", noise_text,
                   "white noise the microphone also hears: RMS in 16-bit steps (0 to 32767), "
                   "seed a whole number (default 1)")
        ->type_name("RMS[,SEED]")
        ->excludes(ambient);
    app.add_flag("--lock-step", lock_step,
                 "compute each microphone block as soon as the program has written the "
                 "playback block of the same time and queued a capture block, as fast as the "
                 "program goes (deterministic), instead of one block every 25 ms");
    app.add_option("--record", record_dir,
                   "write playback.wav (stereo: everything the speakers sounded) and mic.wav "
                   "(mono: every capture sample delivered) into DIR when the run ends by Enter")
        ->type_name("DIR");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        return refuse(e.what());
    }

    anc::wave::RoomDeviceConfig config;
    config.clock = lock_step ? anc::wave::RoomClock::lock_step : anc::wave::RoomClock::real_time;
    std::string error;
    if (!room_text.empty())
        error = anc::room::parse_paths(room_text, config.setup.paths);
    if (error.empty() && !ambient_path.empty())
        error = anc::room::load_ambient(ambient_path, config.setup.ambient);
    if (error.empty() && !noise_text.empty())
        error = anc::room::parse_noise(noise_text, config.setup.ambient);
    if (error.empty() && !record_dir.empty()) {
        error = anc::room::check_writable_dir(record_dir);
        if (!error.empty())
            error = "--record: " + error;
        config.record_dir = record_dir;
    }
    if (error.empty())
        error = anc::wave::room_device_configure(std::move(config));
    if (!error.empty())
        return refuse(error);

    const int status = anc::run_program();

    const anc::wave::RoomDeviceCounts counts = anc::wave::room_device_counts();
    if (counts.dry_frames > 0 || counts.dropped_samples > 0)
        std::fprintf(stderr,
                     "anc-room: the speakers ran dry for %llu frames; %llu microphone samples "
                     "found no capture block\n",
                     static_cast<unsigned long long>(counts.dry_frames),
                     static_cast<unsigned long long>(counts.dropped_samples));
    error = anc::wave::room_device_finish();
    if (!error.empty()) {
        std::fprintf(stderr, "anc-room: the recording failed: %s\n", error.c_str());
        return 1;
    }
    return status;
}
