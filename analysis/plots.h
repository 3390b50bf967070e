// The figures of anc-lab, drawn with cairo into PNG files: the convergence curve of one run
// and the heat maps of a sweep or of the advice, and the paths anc-probe measured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/key_press.h"
#include "io/output_folder.h"

namespace anc::lab {

struct ConvergencePlot {
    std::vector<double> levels;               // dB per block (NaN: none)
    std::vector<std::uint64_t> guard_firings; // per block; may be empty (not known)
    std::vector<KeyPress> keys;               // marked at the start of their block
    std::string caption;                      // a line under the title
};

// Draws into the file `name` of the folder: the residual in dB over time, the key presses as
// labelled vertical lines and the blocks where the guard fired as red marks. Returns an empty
// string or the failure.
std::string write_convergence_png(room::OutputFolder& folder, const std::string& name,
                                  const ConvergencePlot& plot);

struct HeatMap {
    std::string title; // above the panel (may be empty)
    std::string x_name, y_name;
    std::vector<std::string> x_labels, y_labels;
    std::vector<double> values; // dB, row-major: values[y * x_labels.size() + x]; NaN: none
    std::string caption;
};

// The largest width or height of a figure (cairo's image surfaces).
inline constexpr int MAX_IMAGE_SIDE = 32767;

// Whether a heat map of that many cells across and up, in that many panels, can be drawn: an
// empty string, or one line giving its size.
std::string heat_map_fits(std::size_t x_count, std::size_t y_count, std::size_t panels);

// Draws into the file `name` of the folder the maps side by side, as panels of one figure: their
// cells coloured by attenuation, from deep blue (-60 dB and below) through green and yellow to red
// (+10 dB and above), with one colour scale; the figure's caption is the first map's. Returns an
// empty string or the failure.
std::string write_heat_map_png(room::OutputFolder& folder, const std::string& name,
                               const std::vector<HeatMap>& maps);

// What anc-probe measured of one speaker's path.
struct ProbedPath {
    std::string name;              // "left", "right"
    int start = 0;                 // the room delay of taps[0]
    std::vector<double> taps;      // the impulse response
    std::vector<double> freqs;     // the tones
    std::vector<double> phase_deg; // the phase lag at each tone, 0 to 360
};

// Draws into the file `name` of the folder: each path's impulse response over its delays, side
// by side, and below them both phases over frequency. Returns an empty string or the failure.
std::string write_probe_png(room::OutputFolder& folder, const std::string& name,
                            const ProbedPath (&paths)[2], const std::string& caption);

} // namespace anc::lab
