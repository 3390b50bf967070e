// The convergence curve and the sweep heat map, drawn with cairo and encoded with libpng.
#include "analysis/plots.h"

#include <algorithm>
#include <bit>
#include <cairo.h>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <vector>
#include <zlib.h>

#include "analysis/trace.h"
#include "common/number_text.h"

namespace anc::lab {

namespace {

// Draws the figures in memory and hands them to the output folder as PNG bytes. Every write_
// function opens a figure with begin_figure, draws on it in pixel coordinates, and ends in
// finish_figure, which encodes the surface, releases it and passes on the folder's answer. The
// encoder first tries to reduce the figure to a palette and falls back to RGB. HeatLayout sizes
// the heat map both for heat_map_fits and for the drawing, so a check made beforehand agrees with
// the figure that follows.
constexpr double TOP_DB = 10.0;
constexpr double COLD_DB = -60.0; // the heat map's colour scale
constexpr double HOT_DB = 10.0;

// The align factor is the share of the text's width that lies left of x: 0 starts the text at x,
// 0.5 centres it and 1 ends it there. The width is measured in the font now selected, so set the
// size first; y is the baseline.
void text_at(cairo_t* cr, double x, double y, const std::string& text, double align) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, x - align * extents.x_advance, y);
    cairo_show_text(cr, text.c_str());
}

// A tick spacing from 1, 2, 5 times a power of ten giving at most `most` intervals.
double tick_step(double span, int most) {
    // Candidates rise as 0.1, 0.2, 0.5, 1, 2, 5, 10 and so on, and the first that fits wins: a
    // span of 70 with at most 10 intervals rejects 5 (14 intervals) and takes 10 (7). The span
    // must be finite for the loop to end, and 0.1 is the smallest step.
    for (double scale = 0.1;; scale *= 10.0) {
        for (const double step : {1.0, 2.0, 5.0}) {
            if (span / (step * scale) <= most) {
                return step * scale;
            }
        }
    }
}

// Sets the source colour only; the caller fills the shape.
void heat_colour(cairo_t* cr, double db) {
    // A missing value gets a grey that is not on the scale. It has to leave here, since clamp
    // passes NaN through and the cast to int below would then be undefined.
    if (std::isnan(db)) {
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        return;
    }
    static const double stops[4][3] = {
        {0.10, 0.20, 0.70}, {0.10, 0.70, 0.30}, {0.95, 0.85, 0.10}, {0.85, 0.10, 0.10}};
    // Maps the scale onto 0 to 3, the position among the four stops: -25 dB is halfway, so t is
    // 1.5 and the colour lies midway between green and yellow.
    const double t = std::clamp((db - COLD_DB) / (HOT_DB - COLD_DB), 0.0, 1.0) * 3.0;
    // At the hot end t is exactly 3; holding i at 2 makes f equal 1, which gives the last stop
    // without reading past the table.
    const int i = std::min(static_cast<int>(t), 2);
    const double f = t - i;
    cairo_set_source_rgb(cr, stops[i][0] + f * (stops[i + 1][0] - stops[i][0]),
                         stops[i][1] + f * (stops[i + 1][1] - stops[i][1]),
                         stops[i][2] + f * (stops[i + 1][2] - stops[i][2]));
}

// A white figure with its title and a caption line, in black.
cairo_t* begin_figure(double width, double height, double left, const std::string& title,
                      const std::string& caption) {
    // Fractions of a pixel in the size are cut off. RGB24 stores each pixel in 32 bits with the
    // top byte unused, which index_colours and encode_png count on.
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
    // This size and the black source stay set on return, and the callers' labels are drawn at this
    // size.
    cairo_set_font_size(cr, 12);
    text_at(cr, left, 40, caption, 0.0);
    return cr;
}

// Called by libpng with each piece of output; the io pointer is the string that encode_png
// registered.
void append_png(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char*>(data), length);
}

// A string needs no flushing, but a null callback would make libpng install its default, which
// takes the io pointer for a FILE*.
void flush_png(png_structp) {}

// libpng reports an error by jumping back to encode_png's setjmp.
[[noreturn]] void png_failed(png_structp png, png_const_charp) {
    // The 1 is what setjmp then returns, which sends encode_png into its clean-up branch.
    png_longjmp(png, 1);
}

// Drops warnings, which libpng would otherwise print to stderr.
void png_warned(png_structp, png_const_charp) {}

// The colours of a figure as a palette and one index per pixel, when there are at most 256
// of them (a figure is mostly flat colour, with the shades of its antialiased lines).
struct Indexed {
    // Colours stand in order of first appearance, and there are at most 256, so an index fits in
    // one byte.
    std::vector<png_color> palette;
    std::vector<unsigned char> pixels; // row after row
};

// Goes over the pixels once, giving each new colour the next palette index through a small hash
// table. Stride is in bytes and may exceed 4 * width. On the 257th colour it returns false and
// leaves out half filled, so its contents count only after true.
bool index_colours(const unsigned char* pixels, int width, int height, int stride, Indexed& out) {
    constexpr std::uint32_t EMPTY = 0xffffffff; // no pixel's word: its top byte is unused
    constexpr std::size_t SLOTS = 1024;         // open addressing, at most a quarter full
    std::vector<std::uint32_t> colours(SLOTS, EMPTY);
    std::vector<unsigned char> indices(SLOTS);
    out.palette.clear();
    out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // No masked pixel equals EMPTY, so the first pixel is sure to take the lookup. After that,
    // runs of one colour skip the table altogether.
    std::uint32_t last = EMPTY;
    unsigned char last_index = 0;
    unsigned char* to = out.pixels.data();
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            std::uint32_t word;
            // Copying the word avoids reading a byte buffer through a pointer of another type.
            std::memcpy(&word, row + 4 * x, sizeof word);
            const std::uint32_t colour = word & 0xffffff; // 0x00RRGGBB, whatever the byte order
            if (colour != last) {
                // The product wraps at 32 bits and the shift keeps its top 10 bits, a slot from 0
                // to 1023: colour 1 lands in slot 632. The shift belongs to SLOTS, so change both
                // together.
                std::size_t slot = (colour * 2654435761u) >> 22;
                // Steps past slots taken by other colours. The search ends because at least three
                // quarters of the slots stay empty.
                while (colours[slot] != colour && colours[slot] != EMPTY) {
                    slot = (slot + 1) % SLOTS;
                }
                if (colours[slot] == EMPTY) {
                    // Tested before the insertion, so a figure of exactly 256 colours still
                    // succeeds.
                    if (out.palette.size() == 256) {
                        return false;
                    }
                    colours[slot] = colour;
                    indices[slot] = static_cast<unsigned char>(out.palette.size());
                    out.palette.push_back({static_cast<png_byte>(colour >> 16),
                                           static_cast<png_byte>(colour >> 8),
                                           static_cast<png_byte>(colour)});
                }
                last = colour;
                last_index = indices[slot];
            }
            *to++ = last_index;
        }
    }
    return true;
}

// The pixels of an RGB24 image surface as a PNG, appended to bytes: 8-bit indices into a
// palette when the colours fit one, else 8-bit RGB; white as the background either way.
// Figures are mostly flat colour: zlib's fastest level without row filters encodes one in a
// fraction of the time of the default settings, for a somewhat larger file of the same
// pixels, and a palette gives zlib a third of the bytes. Only plain pointers live across the
// setjmp. Returns false when libpng fails.
bool encode_png(cairo_surface_t* surface, std::string* bytes) {
    // Cairo may hold back drawing; the flush completes it before the pixels are read directly.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    unsigned char* const pixels = cairo_image_surface_get_data(surface);
    Indexed indexed;
    const bool palette = index_colours(pixels, width, height, stride, indexed);
    Indexed* const rows = &indexed;

    // Yields null if the library does not match the header's version or memory runs out; there is
    // nothing to destroy then.
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 when first passed; an error in a later libpng call comes back here with 1.
    // The write struct is then freed, and bytes may hold the start of a PNG, which the caller must
    // discard.
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, bytes, append_png, flush_png);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The background chunk names its colour by palette index in an indexed image and by red, green
    // and blue otherwise, so both forms are filled in.
    png_color_16 white{};
    white.red = white.green = white.blue = white.gray = 255;
    if (palette) {
        png_set_PLTE(png, info, rows->palette.data(), static_cast<int>(rows->palette.size()));
        // Looks up the entry for white; if the figure has none, the index stays 0.
        for (std::size_t i = 0; i < rows->palette.size(); ++i) {
            if (rows->palette[i].red == 255 && rows->palette[i].green == 255 &&
                rows->palette[i].blue == 255) {
                white.index = static_cast<png_byte>(i);
            }
        }
    }
    png_set_bKGD(png, info, &white);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    if (palette) {
        // Index rows are packed at width bytes each, unlike the surface's rows, which lie stride
        // bytes apart.
        for (int y = 0; y < height; ++y) {
            png_write_row(png, rows->pixels.data() + static_cast<std::ptrdiff_t>(y) * width);
        }
    } else {
        // A pixel of the surface is one native-endian 32-bit word 0xXXRRGGBB: libpng drops
        // the unused byte and puts the other three in R, G, B order.
        if constexpr (std::endian::native == std::endian::little) {
            // Here a pixel lies in memory as blue, green, red, unused, so the order is swapped and
            // the fourth byte skipped.
            png_set_bgr(png);
            png_set_filler(png, 0, PNG_FILLER_AFTER);
        } else {
            // Here the unused byte comes first and red, green, blue follow in PNG order already.
            png_set_filler(png, 0, PNG_FILLER_BEFORE);
        }
        for (int y = 0; y < height; ++y) {
            png_write_row(png, pixels + static_cast<std::ptrdiff_t>(y) * stride);
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Encodes the figure as PNG, writes it into the folder and releases it.
std::string finish_figure(cairo_t* cr, room::OutputFolder& folder, const std::string& name) {
    // The pixels belong to the surface that cr keeps alive, so encoding comes before the destroy.
    // The context is released on failure too, and then nothing reaches the folder. The caller must
    // not use cr afterwards.
    std::string bytes;
    const bool encoded = encode_png(cairo_get_target(cr), &bytes);
    cairo_destroy(cr);
    if (!encoded) {
        return "cannot encode " + name;
    }
    return folder.write(name, bytes);
}

// A plot area with its frame, grid lines and tick labels, mapping values to the figure.
struct Frame {
    // The first four are pixels, the next four the values at the edges. Low and high must differ
    // on both axes, or the mappings divide by zero.
    double x, y, w, h; // on the figure
    double x_low, x_high, y_low, y_high;

    // Linear and not clamped: values outside the range land outside the frame. With x 70, w 910
    // and a range of 0 to 4000, the value 1000 falls at 297.5.
    double x_of(double v) const { return x + w * (v - x_low) / (x_high - x_low); }
    // Flipped, because cairo's y grows downwards: y_high is at the top edge. With y 420, h 240 and
    // a range of 0 to 360, the value 90 falls at 600.
    double y_of(double v) const { return y + h * (y_high - v) / (y_high - y_low); }

    // Draws each grid line before its label and the frame last, over the ends of the lines. It
    // leaves the source black and the line width at 1, so callers set their own colour and width
    // after it.
    void draw(cairo_t* cr, const std::string& x_name, const std::string& y_name) const {
        cairo_set_line_width(cr, 1);
        const double ys = tick_step(y_high - y_low, 6);
        // Starts at the first multiple of the step inside the range: from -1.1 with step 0.5,
        // ceil(-2.2) is -2, so ticks run from -1 to 1. The 1e-9 keeps a tick that falls on an edge
        // despite rounding.
        for (double v = std::ceil(y_low / ys - 1e-9) * ys; v <= y_high + 1e-9; v += ys) {
            cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
            cairo_move_to(cr, x, y_of(v));
            cairo_line_to(cr, x + w, y_of(v));
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            // Steps below 1 need decimals to tell the ticks apart; from 1 up the ticks are whole
            // numbers.
            text_at(cr, x - 6, y_of(v) + 4, printed(ys < 1 ? "%.2g" : "%.0f", v), 1.0);
        }
        const double xs = tick_step(x_high - x_low, 8);
        for (double v = std::ceil(x_low / xs - 1e-9) * xs; v <= x_high + 1e-9; v += xs) {
            cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
            cairo_move_to(cr, x_of(v), y);
            cairo_line_to(cr, x_of(v), y + h);
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            text_at(cr, x_of(v), y + h + 16, printed("%.0f", v), 0.5);
        }
        text_at(cr, x + w / 2, y + h + 34, x_name, 0.5);
        text_at(cr, x, y - 8, y_name, 0.0);
        cairo_rectangle(cr, x, y, w, h);
        cairo_stroke(cr);
    }
};

// Indexed by the path's position in the array, so a speaker has the same colour in its impulse
// response and its phase dots.
constexpr double PATH_COLOURS[2][3] = {{0.15, 0.35, 0.75}, {0.85, 0.35, 0.1}};

} // namespace

// Lays out a fixed 1000 by 560 figure and paints in layers: grid and axes, key lines, guard marks,
// and the curve last so that nothing covers it.
std::string write_convergence_png(room::OutputFolder& folder, const std::string& name,
                                  const ConvergencePlot& plot) {
    const double width = 1000, height = 560;
    const double left = 70, right = 20, top = 70, bottom = 50;
    const double plot_w = width - left - right, plot_h = height - top - bottom;

    double lowest = 0.0;
    for (const double db : plot.levels) {
        // Infinite levels are left out as well as NaN: a single -inf would otherwise pull the axis
        // down to -120.
        if (std::isfinite(db)) {
            lowest = std::min(lowest, db);
        }
    }
    // Rounds down to a multiple of ten and keeps it between -120 and -60: a lowest level of -73.2
    // gives an axis ending at -80, while -20 still gives -60.
    const double bottom_db = std::clamp(std::floor(lowest / 10.0) * 10.0, -120.0, -60.0);
    // At least one second, so a run without blocks does not divide by zero in x_of.
    const double seconds = std::max(1.0, block_time(static_cast<long>(plot.levels.size())));
    auto x_of = [&](double t) { return left + plot_w * t / seconds; };
    // Levels beyond the axis are drawn on its edge, so -inf runs along the bottom. NaN has to be
    // filtered out by the caller.
    auto y_of = [&](double db) {
        return top + plot_h * (TOP_DB - std::clamp(db, bottom_db, TOP_DB)) / (TOP_DB - bottom_db);
    };

    cairo_t* cr =
        begin_figure(width, height, left,
                     "Tone at the microphone, dB relative to the left path alone", plot.caption);

    // Grid and axes.
    cairo_set_line_width(cr, 1);
    const double db_step = tick_step(TOP_DB - bottom_db, 10);
    // Begins at the highest multiple of the step not above the top: an axis from 10 to -120 gets
    // step 20, so the lines run from 0 down to -120.
    for (double db = std::floor(TOP_DB / db_step) * db_step; db >= bottom_db - 1e-9;
         db -= db_step) {
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, left, y_of(db));
        cairo_line_to(cr, left + plot_w, y_of(db));
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text_at(cr, left - 6, y_of(db) + 4, printed("%.0f", db), 1.0);
    }
    const double t_step = tick_step(seconds, 12);
    for (double t = 0; t <= seconds + 1e-9; t += t_step) {
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, x_of(t), top);
        cairo_line_to(cr, x_of(t), top + plot_h);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        // A one-second axis has ticks every 0.1 s and needs the decimal.
        text_at(cr, x_of(t), top + plot_h + 16, printed(t_step < 1 ? "%.1f" : "%.0f", t), 0.5);
    }
    text_at(cr, left + plot_w / 2, height - 10, "time [s]", 0.5);
    cairo_rectangle(cr, left, top, plot_w, plot_h);
    cairo_stroke(cr);

    // Key presses: one dashed line per block that got keys, labelled with the keys.
    const double dash[] = {4.0, 3.0};
    int label_row = 0;
    // The inner loop moves i on over a run of presses at the same block. Presses for one block
    // must therefore stand next to each other in the list, or they get separate lines.
    for (std::size_t i = 0; i < plot.keys.size();) {
        const long block = plot.keys[i].block;
        std::string label;
        for (; i < plot.keys.size() && plot.keys[i].block == block; ++i) {
            const std::string name = key_label(plot.keys[i].key);
            // Single characters are joined directly and longer names get a space before them: a, b
            // and enter give "ab enter".
            label += (label.empty() || name.size() == 1 ? "" : " ") + name;
        }
        const double x = x_of(block_time(block));
        cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
        cairo_set_dash(cr, dash, 2, 0);
        cairo_move_to(cr, x, top);
        cairo_line_to(cr, x, top + plot_h);
        cairo_stroke(cr);
        // Back to solid lines, or the guard marks and the curve would be dashed too.
        cairo_set_dash(cr, nullptr, 0, 0);
        // Labels alternate between 6 and 18 pixels above the plot, so those of neighbouring lines
        // collide less.
        text_at(cr, x + 2, top - 6 - 12 * (label_row++ % 2), label, 0.0);
    }

    // Guard firings: red marks along the bottom.
    cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
    for (std::size_t j = 0; j < plot.guard_firings.size(); ++j) {
        // A block gets one mark, however many times the guard fired in it.
        if (plot.guard_firings[j] == 0) {
            continue;
        }
        const double x = x_of(block_time(static_cast<long>(j)));
        cairo_move_to(cr, x, top + plot_h);
        cairo_line_to(cr, x, top + plot_h - 10);
        cairo_stroke(cr);
    }

    // The curve, broken where a block has no level.
    cairo_rectangle(cr, left, top, plot_w, plot_h);
    // Clipping consumes the rectangle, so it is not stroked along with the curve. It keeps the
    // width of the line inside the frame.
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1.5);
    bool drawing = false;
    for (std::size_t j = 0; j < plot.levels.size(); ++j) {
        const double db = plot.levels[j];
        // Ends the current piece; the next known level starts a new one with a move instead of a
        // line across the gap.
        if (std::isnan(db)) {
            drawing = false;
            continue;
        }
        // A level describes the whole block, so its point sits at the block's middle: the end of
        // block j less half a block.
        const double x = x_of(block_time(static_cast<long>(j) + 1) - 0.5 * block_time(1));
        if (drawing) {
            cairo_line_to(cr, x, y_of(db));
        } else {
            cairo_move_to(cr, x, y_of(db));
        }
        drawing = true;
    }
    cairo_stroke(cr);
    // Lifted only after the stroke, which is when the path is actually painted.
    cairo_reset_clip(cr);

    return finish_figure(cr, folder, name);
}

namespace {

// The heat map's layout: margins, panels side by side, cells from 6 to 80 pixels wide and 6 to
// 50 high.
struct HeatLayout {
    // Members are initialised in the order declared here, whatever the constructor's list says:
    // the counts and margins must come before the cell sizes, and those before the plot and figure
    // sizes.
    double nx, ny, panels;
    double left = 90, gap = 80, right = 110, top = 80, bottom = 60;
    double cell_w, cell_h, plot_w, plot_h, width, height;

    // Counts of zero are taken as one, which avoids a division by zero. Two panels of 20 columns
    // share 900 pixels: cells are 22.5 wide, each plot 450, and the figure 90 + 900 + 80 + 110 =
    // 1180.
    HeatLayout(std::size_t x_count, std::size_t y_count, std::size_t panel_count)
        : nx(static_cast<double>(std::max<std::size_t>(x_count, 1))),
          ny(static_cast<double>(std::max<std::size_t>(y_count, 1))),
          panels(static_cast<double>(std::max<std::size_t>(panel_count, 1))),
          cell_w(std::clamp(900.0 / (nx * panels), 6.0, 80.0)),
          cell_h(std::clamp(600.0 / ny, 6.0, 50.0)), plot_w(cell_w * nx), plot_h(cell_h * ny),
          width(std::max(480.0, left + panels * plot_w + (panels - 1) * gap + right)),
          height(top + plot_h + bottom) {}
};

} // namespace

// Cells never get narrower than 6 pixels, so many columns widen the figure: in one panel 5427
// columns make 32762 pixels and fit, 5428 make 32768 and do not.
std::string heat_map_fits(std::size_t x_count, std::size_t y_count, std::size_t panels) {
    const HeatLayout layout(x_count, y_count, panels);
    if (layout.width <= MAX_IMAGE_SIDE && layout.height <= MAX_IMAGE_SIDE) {
        return "";
    }
    return "a heat map of " + std::to_string(x_count) + " by " + std::to_string(y_count) +
           " cells would be " + printed("%.0f", layout.width) + " by " +
           printed("%.0f", layout.height) + " pixels, more than a PNG figure can be (" +
           std::to_string(MAX_IMAGE_SIDE) + " a side)";
}

// Needs at least one map. The layout comes from the first map's label counts, so the others should
// have the same counts to stay inside their panels, and each needs a value for every pair of
// labels.
std::string write_heat_map_png(room::OutputFolder& folder, const std::string& name,
                               const std::vector<HeatMap>& maps) {
    const HeatMap& first = maps.front();
    const HeatLayout layout(first.x_labels.size(), first.y_labels.size(), maps.size());
    const double left = layout.left, gap = layout.gap, right = layout.right, top = layout.top;
    const double cell_w = layout.cell_w, cell_h = layout.cell_h;
    const double plot_w = layout.plot_w, plot_h = layout.plot_h;
    const double width = layout.width, height = layout.height;

    cairo_t* cr = begin_figure(width, height, left, "Final attenuation [dB]", first.caption);
    for (std::size_t p = 0; p < maps.size(); ++p) {
        const HeatMap& map = maps[p];
        const double x0 = left + static_cast<double>(p) * (plot_w + gap);
        // Cells edge to edge, without antialiased seams between them.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        for (std::size_t y = 0; y < map.y_labels.size(); ++y) {
            for (std::size_t x = 0; x < map.x_labels.size(); ++x) {
                heat_colour(cr, map.values[y * map.x_labels.size() + x]);
                // Row 0 at the bottom, as on a plot.
                cairo_rectangle(cr, x0 + cell_w * x, top + plot_h - cell_h * (y + 1), cell_w,
                                cell_h);
                cairo_fill(cr);
            }
        }
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

        // Labels, thinned so they do not overlap.
        cairo_set_source_rgb(cr, 0, 0, 0);
        if (!map.title.empty()) {
            text_at(cr, x0 + plot_w / 2, top - 8, map.title, 0.5);
        }
        // Keeps label starts at least 40 pixels apart: cells 22.5 wide label every second column,
        // 45 pixels apart. Cells of 40 or more label every column, and the step is never 0.
        const std::size_t x_every = static_cast<std::size_t>(std::ceil(40.0 / cell_w));
        for (std::size_t x = 0; x < map.x_labels.size(); x += x_every) {
            text_at(cr, x0 + cell_w * (x + 0.5), top + plot_h + 16, map.x_labels[x], 0.5);
        }
        // The same for rows with 14 pixels: cells 6 high label every third row, 18 pixels apart.
        const std::size_t y_every = static_cast<std::size_t>(std::ceil(14.0 / cell_h));
        for (std::size_t y = 0; y < map.y_labels.size(); y += y_every) {
            text_at(cr, x0 - 6, top + plot_h - cell_h * (y + 0.5) + 4, map.y_labels[y], 1.0);
        }
        text_at(cr, x0 + plot_w / 2, height - 14, map.x_name, 0.5);
        // Moves the origin to the middle of the name and turns it a quarter, so it reads upwards.
        // The restore undoes both before the next panel is drawn.
        cairo_save(cr);
        cairo_translate(cr, x0 - 68, top + plot_h / 2);
        cairo_rotate(cr, -M_PI / 2);
        text_at(cr, 0, 0, map.y_name, 0.5);
        cairo_restore(cr);
    }

    // The colour scale.
    const double bar_x = width - right + 30, bar_w = 18;
    // As tall as the plot, but no more than 300 pixels.
    const double bar_h = std::min(plot_h, 300.0);
    for (int i = 0; i < 100; ++i) {
        // Each of the 100 strips takes the level at its middle, from hot at the top: strip 0 shows
        // 9.65 dB.
        heat_colour(cr, HOT_DB - (HOT_DB - COLD_DB) * (i + 0.5) / 100.0);
        // The extra half pixel reaches under the next strip, which hides any seam between them.
        cairo_rectangle(cr, bar_x, top + bar_h * i / 100.0, bar_w, bar_h / 100.0 + 0.5);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    // A single row makes a bar 50 pixels high, where labels 10 dB apart would be about 7 pixels
    // apart; 20 dB doubles that.
    const double label_step = bar_h < 150.0 ? 20.0 : 10.0;
    for (double db = HOT_DB; db >= COLD_DB; db -= label_step) {
        text_at(cr, bar_x + bar_w + 4, top + bar_h * (HOT_DB - db) / (HOT_DB - COLD_DB) + 4,
                printed("%.0f", db), 0.0);
    }

    return finish_figure(cr, folder, name);
}

std::string write_probe_png(room::OutputFolder& folder, const std::string& name,
                            const ProbedPath (&paths)[2], const std::string& caption) {
    const double width = 1000, height = 720, left = 70, gap = 70, right = 20;
    // Comes to 420 pixels, so the second panel runs from 560 to 980 and ends at the right margin.
    const double panel_w = (width - left - right - gap) / 2;
    cairo_t* cr =
        begin_figure(width, height, left,
                     "The speakers' paths to the microphone, as the loop sees them", caption);

    // The impulse responses, each over its own delays.
    for (int p = 0; p < 2; ++p) {
        const ProbedPath& path = paths[p];
        // The small start value keeps the vertical range above zero for a path whose taps are all
        // zero or absent.
        double peak = 1e-6;
        for (const double tap : path.taps) {
            peak = std::max(peak, std::fabs(tap));
        }
        const double first = path.start;
        // At least one sample wide, as a path with one tap or none would otherwise have an empty
        // range. Subtracting 1.0 makes the sum a double, so size 0 gives -1 and does not wrap.
        const double last = path.start + std::max<double>(1.0, path.taps.size() - 1.0);
        const Frame frame{
            left + p * (panel_w + gap), 80, panel_w, 260, first, last, -1.1 * peak, 1.1 * peak};
        frame.draw(cr, "delay from the ring [samples]", path.name + " speaker: impulse response");
        cairo_set_source_rgb(cr, PATH_COLOURS[p][0], PATH_COLOURS[p][1], PATH_COLOURS[p][2]);
        cairo_set_line_width(cr, 1.5);
        // One upright stem per tap from the zero line; they collect in one path, stroked together
        // below.
        for (std::size_t k = 0; k < path.taps.size(); ++k) {
            const double x = frame.x_of(path.start + static_cast<double>(k));
            cairo_move_to(cr, x, frame.y_of(0.0));
            cairo_line_to(cr, x, frame.y_of(path.taps[k]));
        }
        cairo_stroke(cr);
    }

    // Both phases over frequency.
    const Frame phases{left, 420, width - left - right, 240, 0.0, 4000.0, 0.0, 360.0};
    phases.draw(cr, "tone [Hz]", "phase lag of the loop [degrees]");
    for (int p = 0; p < 2; ++p) {
        const ProbedPath& path = paths[p];
        cairo_set_source_rgb(cr, PATH_COLOURS[p][0], PATH_COLOURS[p][1], PATH_COLOURS[p][2]);
        // Stops at the shorter list if tones and phases differ in number.
        for (std::size_t i = 0; i < path.freqs.size() && i < path.phase_deg.size(); ++i) {
            // Separate dots, so a lag that wraps from 360 to 0 leaves no line across the plot.
            cairo_arc(cr, phases.x_of(path.freqs[i]), phases.y_of(path.phase_deg[i]), 3.0, 0.0,
                      2 * M_PI);
            cairo_fill(cr);
        }
        // Written in the path's own colour, still set from the dots, so the two names serve as the
        // legend.
        text_at(cr, phases.x + phases.w - 8, phases.y + 18 + 16 * p, path.name, 1.0);
    }
    return finish_figure(cr, folder, name);
}

} // namespace anc::lab
