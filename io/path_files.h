// Impulse-response rooms from files: the two WAV files of --room-ir, and the folder that
// anc-probe writes, which --room-dir loads (room.txt, left.wav, right.wav) and --estimate-dir
// takes the right path of; and the ambient file of --ambient.
//
// A response file is a mono 8000 Hz WAV file, of float samples or any other format. Its
// sample k is the path's tap at delay start + k, delays counted from the ring as in
// room_model.h. For --room-ir the start is 0: the file's first sample is what a sound
// brings back exactly one ring (8000 frames) after it was captured. A probe folder's room.txt
// gives each file's start, which may be below zero (a loop shorter than the ring).
//
// room.txt holds lines "KEY VALUE" ('#' starts a comment): left_start and right_start, whole
// numbers, are what --room-dir reads; the other keys anc-probe writes (room, the equivalent
// --room, and each path's gain and delay) describe the measurement and are not read. Their
// digest, the line description_digest, finds a hand edit of one of them: such a folder is
// refused with a line saying so, rather than read as if the edit meant something.
#pragma once

#include <limits>
#include <string>

#include "io/output_folder.h"
#include "room/processor_choice.h"
#include "room/room_model.h"
#include "room/room_options.h"

namespace anc::room {

// The names within a probe folder.
inline constexpr char ROOM_TXT[] = "room.txt";
inline constexpr char LEFT_WAV[] = "left.wav";
inline constexpr char RIGHT_WAV[] = "right.wav";

// Reads one response file with its first sample at delay start; the zeros at its two ends are
// left out (they add nothing to a sum), and what is left must lie within the room's delays. Returns
// an empty string or one line naming the file and what is wrong.
std::string load_path_file(const std::string& path, int start, PathResponse& response);

// "LEFT.wav,RIGHT.wav": both paths of the setup from two response files starting at delay 0.
// Returns an empty string or one line (beginning "--room-ir") saying what is wrong; the setup
// is untouched then.
std::string load_path_files(const std::string& text, RoomSetup& setup);

// Both paths of the setup from a probe folder. Returns an empty string or one line
// (beginning "--room-dir") saying what is wrong; the setup is untouched then.
std::string load_room_dir(const std::string& dir, RoomSetup& setup);

// The right path alone of a probe folder: room.txt's right_start (its other lines are not read)
// and right.wav. Returns an empty string or one line naming the file and what is wrong; the
// response is untouched then.
std::string load_right_path(const std::string& dir, PathResponse& right);

// What a folder's room.txt says of the probe that measured it: whether anc-probe wrote it (its
// first line is anc-probe's comment), and the right path's signal over the noise in dB
// (right_snr_db), NaN when it gives none. A folder room.txt cannot be read from is no probe's.
struct ProbeNoise {
    bool probed = false;
    double right_snr_db = std::numeric_limits<double>::quiet_NaN();
};
ProbeNoise read_probe_noise(const std::string& dir);

// Both paths from whichever of the three room options was given (the others empty): "--room"
// gains and delays, "--room-ir" files, "--room-dir" a probe folder; none leaves the setup's.
// Returns an empty string or one line saying what is wrong.
std::string load_room(const std::string& room, const std::string& room_ir,
                      const std::string& room_dir, RoomSetup& setup);

// Writes a probe folder's three files into the folder: left.wav and right.wav (32-bit float),
// and room.txt with the lines of `description` ("KEY VALUE" lines, or comments) followed by
// left_start, right_start and the description's digest. Returns an empty string or one line saying
// what failed.
std::string write_room_dir(OutputFolder& folder, const PathResponse& left,
                           const PathResponse& right, const std::string& description);

// Loads a mono 16-bit 8000 Hz WAV file with at least one sample as the ambient loop.
std::string load_ambient(const std::string& path, Ambient& ambient);

// The right path of a probe folder (room.txt, right.wav; see above) as the
// estimate. Returns an empty string or one line (beginning "--estimate-dir") saying what is
// wrong; the choice is untouched then.
std::string load_estimate_dir(const std::string& dir, EstimateChoice& choice);

} // namespace anc::room
