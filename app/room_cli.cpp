// The virtual room's options with CLI11, checked into a room device configuration.
#include "app/room_cli.h"

#include "io/path_files.h"
#include "room/room_options.h"

namespace anc {

CLI::Option* add_room_options(CLI::App& app, RoomArgs& args) {
    auto* room =
        app.add_option("--room", args.room,
                       "gL,dL,gR,dR: gain (-10 to 10) and delay (whole samples, " +
                           room::delay_range() +
                           ", counted from the 8000-frame ring; below zero a loop shorter than the "
                           "ring) of the left and the right speaker's path to the microphone. "
                           "Default 0.3,7,0.4,1: a desk with the noise speaker 30 cm from the "
                           "microphone and the anti-noise speaker 4 cm from it, in which the "
                           "initial settings converge")
            ->type_name("gL,dL,gR,dR");
    auto* ir = app.add_option("--room-ir", args.room_ir,
                              "the two paths as impulse responses: mono 8000 Hz WAV files, "
                              "sample k at delay k")
                   ->type_name("LEFT.wav,RIGHT.wav")
                   ->excludes(room);
    app.add_option("--room-dir", args.room_dir,
                   "the two paths from a folder that anc-probe wrote (room.txt, left.wav, "
                   "right.wav)")
        ->type_name("DIR")
        ->excludes(room)
        ->excludes(ir);
    auto* ambient = app.add_option("--ambient", args.ambient,
                                   "a mono 16-bit 8000 Hz WAV file the microphone also hears, "
                                   "looped")
                        ->type_name("FILE.wav");
    app.add_option("--noise", args.noise,
                   "white noise the microphone also hears: RMS in 16-bit steps (0 to 32767), "
                   "seed a whole number (default 1)")
        ->type_name("RMS[,SEED]")
        ->excludes(ambient);
    return app
        .add_flag("--lock-step", args.lock_step,
                  "compute each microphone block as soon as the program has written the "
                  "playback block of the same time and queued a capture block, as fast as the "
                  "program goes (deterministic), instead of one block every 25 ms")
        ->disable_flag_override(); // --lock-step=3 or =false is no way to say it
}

std::string room_config(const RoomArgs& args, wave::RoomDeviceConfig& config) {
    config.clock = args.lock_step ? wave::RoomClock::lock_step : wave::RoomClock::real_time;
    std::string error = room::load_room(args.room, args.room_ir, args.room_dir, config.setup);
    if (error.empty() && !args.ambient.empty()) {
        error = room::load_ambient(args.ambient, config.setup.ambient);
    }
    if (error.empty() && !args.noise.empty()) {
        error = room::parse_noise(args.noise, config.setup.ambient);
    }
    return error;
}

} // namespace anc
