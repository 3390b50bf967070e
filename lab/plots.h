// The figures of anc-lab, drawn with cairo into PNG files: the convergence curve of one run
// and the heat map of a sweep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lab/key_schedule.h"

namespace anc::lab {

struct ConvergencePlot {
    std::vector<double> levels;               // dB per block (NaN: none)
    std::vector<std::uint64_t> guard_firings; // per block; may be empty (not known)
    std::vector<KeyPress> keys;               // marked at the start of their block
    std::string caption;                      // a line under the title
};

// Draws the residual in dB over time, the key presses as labelled vertical lines and the
// blocks where the guard fired as red marks. Returns an empty string or the failure.
std::string write_convergence_png(const std::string& path, const ConvergencePlot& plot);

struct HeatMap {
    std::string x_name, y_name;
    std::vector<std::string> x_labels, y_labels;
    std::vector<double> values; // dB, row-major: values[y * x_labels.size() + x]; NaN: none
    std::string caption;
};

// Draws the cells coloured by attenuation, from deep blue (-60 dB and below) through green
// and yellow to red (+10 dB and above), with a colour scale. Returns an empty string or the
// failure.
std::string write_heat_map_png(const std::string& path, const HeatMap& map);

} // namespace anc::lab
