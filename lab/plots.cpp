// The convergence curve and the sweep heat map, drawn with cairo.
#include "lab/plots.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstdio>

#include "lab/output.h"
#include "lab/trace.h"

namespace anc::lab {

namespace {

// Draws two kinds of figure in memory with cairo: a level curve over time with key and guard
// marks, and a grid of coloured cells with its scale. Both start with begin_figure, which returns
// the drawing context, and end with finish_figure, which encodes it, releases it and writes the
// file through write_file. Drawing order matters in between, as later strokes cover earlier ones
// and colour, dash and clip stay set on the context until changed.
constexpr double TOP_DB = 10.0;
constexpr double COLD_DB = -60.0; // the heat map's colour scale
constexpr double HOT_DB = 10.0;

// cairo calls this with successive pieces of the PNG; closure is the string that collects them.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// align is the share of the text's width lying left of x: 0.0 starts the text at x, 0.5 centres it
// and 1.0 ends it there.
void text_at(cairo_t* cr, double x, double y, const std::string& text, double align) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, x - align * extents.x_advance, y);
    cairo_show_text(cr, text.c_str());
}

std::string number(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A tick spacing from 1, 2, 5 times a power of ten giving at most `most` intervals.
double tick_step(double span, int most) {
    // Steps are tried in rising order, so the finest one that fits wins: a span of 70 with at most
    // 10 intervals fails at 5 (14 intervals) and takes 10 (7 intervals).
    for (double scale = 0.1;; scale *= 10.0)
        for (const double step : {1.0, 2.0, 5.0})
            if (span / (step * scale) <= most)
                return step * scale;
}

void heat_colour(cairo_t* cr, double db) {
    // A missing value gets grey before the arithmetic below, where converting NaN to int would be
    // undefined.
    if (std::isnan(db)) {
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        return;
    }
    static const double stops[4][3] = {
        {0.10, 0.20, 0.70}, {0.10, 0.70, 0.30}, {0.95, 0.85, 0.10}, {0.85, 0.10, 0.10}};
    // Maps the scale to 0 to 3, one unit per pair of neighbouring stops: -25 dB gives 1.5, halfway
    // between the second and third colours.
    const double t = std::clamp((db - COLD_DB) / (HOT_DB - COLD_DB), 0.0, 1.0) * 3.0;
    // At the hot end t is 3.0; capping i at 2 makes f 1.0, which yields the last stop without
    // reading past the table.
    const int i = std::min(static_cast<int>(t), 2);
    const double f = t - i;
    cairo_set_source_rgb(cr, stops[i][0] + f * (stops[i + 1][0] - stops[i][0]),
                         stops[i][1] + f * (stops[i + 1][1] - stops[i][1]),
                         stops[i][2] + f * (stops[i + 1][2] - stops[i][2]));
}

// A white figure with its title and a caption line, in black.
cairo_t* begin_figure(double width, double height, double left, const std::string& title,
                      const std::string& caption) {
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height));
    cairo_t* cr = cairo_create(surface);
    cairo_surface_destroy(surface); // cr holds it now
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 15);
    text_at(cr, left, 22, title, 0.0);
    cairo_set_font_size(cr, 12);
    text_at(cr, left, 40, caption, 0.0);
    return cr;
}

// Encodes the figure as PNG, writes it by way of a temporary name and releases it.
std::string finish_figure(cairo_t* cr, const std::string& path) {
    std::string bytes;
    const cairo_status_t status =
        cairo_surface_write_to_png_stream(cairo_get_target(cr), append_png, &bytes);
    // The context holds the last reference to the surface, so it can go only after encoding, and
    // it goes on failure too.
    cairo_destroy(cr);
    if (status != CAIRO_STATUS_SUCCESS)
        return "cannot encode " + path;
    return write_file(path, bytes);
}

} // namespace

std::string write_convergence_png(const std::string& path, const ConvergencePlot& plot) {
    const double width = 1000, height = 560;
    const double left = 70, right = 20, top = 70, bottom = 50;
    const double plot_w = width - left - right, plot_h = height - top - bottom;

    double lowest = 0.0;
    // Infinite levels are left out, so a single block at minus infinity does not stretch the axis
    // to its -120 dB limit.
    for (const double db : plot.levels)
        if (std::isfinite(db))
            lowest = std::min(lowest, db);
    // Rounds down to a whole ten: a lowest level of -73 dB puts the bottom at -80.
    const double bottom_db = std::clamp(std::floor(lowest / 10.0) * 10.0, -120.0, -60.0);
    // At least one second, which keeps x_of from dividing by zero when there are no levels.
    const double seconds = std::max(1.0, block_time(static_cast<long>(plot.levels.size())));
    auto x_of = [&](double t) { return left + plot_w * t / seconds; };
    auto y_of = [&](double db) {
        return top + plot_h * (TOP_DB - std::clamp(db, bottom_db, TOP_DB)) / (TOP_DB - bottom_db);
    };

    cairo_t* cr =
        begin_figure(width, height, left,
                     "Tone at the microphone, dB relative to the left path alone", plot.caption);

    // Grid and axes.
    cairo_set_line_width(cr, 1);
    const double db_step = tick_step(TOP_DB - bottom_db, 10);
    // Starts at the highest multiple of the step not above the top; the small tolerance keeps the
    // bottom line despite rounding.
    for (double db = std::floor(TOP_DB / db_step) * db_step; db >= bottom_db - 1e-9;
         db -= db_step) {
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, left, y_of(db));
        cairo_line_to(cr, left + plot_w, y_of(db));
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text_at(cr, left - 6, y_of(db) + 4, number(db, "%.0f"), 1.0);
    }
    const double t_step = tick_step(seconds, 12);
    for (double t = 0; t <= seconds + 1e-9; t += t_step) {
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, x_of(t), top);
        cairo_line_to(cr, x_of(t), top + plot_h);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text_at(cr, x_of(t), top + plot_h + 16, number(t, t_step < 1 ? "%.1f" : "%.0f"), 0.5);
    }
    text_at(cr, left + plot_w / 2, height - 10, "time [s]", 0.5);
    cairo_rectangle(cr, left, top, plot_w, plot_h);
    cairo_stroke(cr);

    // Key presses: one dashed line per block that got keys, labelled with the keys.
    const double dash[] = {4.0, 3.0};
    int label_row = 0;
    for (std::size_t i = 0; i < plot.keys.size();) {
        const long block = plot.keys[i].block;
        std::string label;
        // Grouping joins only neighbouring entries, so the keys have to be sorted by block to get
        // one line per block. This loop also advances the outer index.
        for (; i < plot.keys.size() && plot.keys[i].block == block; ++i) {
            const std::string name = key_label(plot.keys[i].key);
            label += (label.empty() || name.size() == 1 ? "" : " ") + name;
        }
        const double x = x_of(block_time(block));
        cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
        cairo_set_dash(cr, dash, 2, 0);
        cairo_move_to(cr, x, top);
        cairo_line_to(cr, x, top + plot_h);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        // Labels alternate between two heights, 6 and 18 units above the frame, so that close
        // presses overlap less.
        text_at(cr, x + 2, top - 6 - 12 * (label_row++ % 2), label, 0.0);
    }

    // Guard firings: red marks along the bottom.
    cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
    for (std::size_t j = 0; j < plot.guard_firings.size(); ++j) {
        if (plot.guard_firings[j] == 0)
            continue;
        const double x = x_of(block_time(static_cast<long>(j)));
        cairo_move_to(cr, x, top + plot_h);
        cairo_line_to(cr, x, top + plot_h - 10);
        cairo_stroke(cr);
    }

    // The curve, broken where a block has no level.
    cairo_rectangle(cr, left, top, plot_w, plot_h);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1.5);
    bool drawing = false;
    for (std::size_t j = 0; j < plot.levels.size(); ++j) {
        const double db = plot.levels[j];
        // Only NaN breaks the curve; an infinite level is drawn at the frame's edge, where y_of
        // clamps it.
        if (std::isnan(db)) {
            drawing = false;
            continue;
        }
        // Each level is placed at the middle of its block, half a block before the block's end.
        const double x = x_of(block_time(static_cast<long>(j) + 1) - 0.5 * block_time(1));
        if (drawing)
            cairo_line_to(cr, x, y_of(db));
        else
            cairo_move_to(cr, x, y_of(db));
        drawing = true;
    }
    cairo_stroke(cr);
    cairo_reset_clip(cr);

    return finish_figure(cr, path);
}

std::string write_heat_map_png(const std::string& path, const HeatMap& map) {
    // Counting at least one column and row avoids dividing by zero when a label list is empty.
    const double nx = static_cast<double>(std::max<std::size_t>(map.x_labels.size(), 1));
    const double ny = static_cast<double>(std::max<std::size_t>(map.y_labels.size(), 1));
    const double left = 90, right = 110, top = 60, bottom = 60;
    // The cell limits let the figure grow with the grid: 200 columns would get 4.5 units each, are
    // raised to 6, and make the plot 1200 wide.
    const double cell_w = std::clamp(900.0 / nx, 6.0, 80.0);
    const double cell_h = std::clamp(600.0 / ny, 6.0, 50.0);
    const double plot_w = cell_w * nx, plot_h = cell_h * ny;
    const double width = std::max(480.0, left + plot_w + right);
    const double height = top + plot_h + bottom;

    cairo_t* cr = begin_figure(width, height, left, "Final attenuation [dB]", map.caption);

    // Cells edge to edge, without antialiased seams between them.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (std::size_t y = 0; y < map.y_labels.size(); ++y) {
        for (std::size_t x = 0; x < map.x_labels.size(); ++x) {
            // Values are stored row by row, so they must number x labels times y labels; the index
            // is not checked.
            heat_colour(cr, map.values[y * map.x_labels.size() + x]);
            // Row 0 at the bottom, as on a plot.
            cairo_rectangle(cr, left + cell_w * x, top + plot_h - cell_h * (y + 1), cell_w, cell_h);
            cairo_fill(cr);
        }
    }

    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

    // Labels, thinned so they do not overlap.
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Leaves about 40 units per label: cells 6 wide show every seventh label, cells of 40 or more
    // show each one.
    const std::size_t x_every = static_cast<std::size_t>(std::ceil(40.0 / cell_w));
    for (std::size_t x = 0; x < map.x_labels.size(); x += x_every)
        text_at(cr, left + cell_w * (x + 0.5), top + plot_h + 16, map.x_labels[x], 0.5);
    const std::size_t y_every = static_cast<std::size_t>(std::ceil(14.0 / cell_h));
    for (std::size_t y = 0; y < map.y_labels.size(); y += y_every)
        text_at(cr, left - 6, top + plot_h - cell_h * (y + 0.5) + 4, map.y_labels[y], 1.0);
    text_at(cr, left + plot_w / 2, height - 14, map.x_name, 0.5);
    // Saving and restoring confines the rotation to the vertical axis name; the colour scale below
    // needs the plain coordinates.
    cairo_save(cr);
    cairo_translate(cr, 22, top + plot_h / 2);
    cairo_rotate(cr, -M_PI / 2);
    text_at(cr, 0, 0, map.y_name, 0.5);
    cairo_restore(cr);

    // The colour scale.
    const double bar_x = left + plot_w + 30, bar_w = 18;
    const double bar_h = std::min(plot_h, 300.0);
    for (int i = 0; i < 100; ++i) {
        heat_colour(cr, HOT_DB - (HOT_DB - COLD_DB) * (i + 0.5) / 100.0);
        // Each strip reaches half a unit into the next, which is painted over it, so no gaps show
        // between them.
        cairo_rectangle(cr, bar_x, top + bar_h * i / 100.0, bar_w, bar_h / 100.0 + 0.5);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    const double label_step = bar_h < 150.0 ? 20.0 : 10.0;
    for (double db = HOT_DB; db >= COLD_DB; db -= label_step)
        text_at(cr, bar_x + bar_w + 4, top + bar_h * (HOT_DB - db) / (HOT_DB - COLD_DB) + 4,
                number(db, "%.0f"), 0.0);

    return finish_figure(cr, path);
}

} // namespace anc::lab
