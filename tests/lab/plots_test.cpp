// Figure tests: the PNG files decode (with libpng, as an image viewer reads them) to figures of
// the drawn size on a white background; a figure of few colours is written with a palette, one
// of many as RGB, and both carry white as their background colour.
#include "analysis/plots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <png.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/lab/lab_files.h"

namespace anc::lab {
namespace {

struct Decoded {
    int colour_type = -1; // from the header
    bool white_background = false;
    png_uint_32 width = 0, height = 0;
    std::vector<unsigned char> rgb; // row after row
    std::set<unsigned> colours;

    unsigned at(png_uint_32 x, png_uint_32 y) const {
        const unsigned char* p = &rgb[3 * (y * width + x)];
        return (p[0] << 16) | (p[1] << 8) | p[2];
    }
};

Decoded decode(const std::string& bytes) {
    Decoded d;
    if (bytes.size() < 26) {
        return d;
    }
    d.colour_type = static_cast<unsigned char>(bytes[25]);
    // bKGD: for a palette its one index, else three 16-bit samples.
    const std::size_t bkgd = bytes.find("bKGD");
    if (bkgd != std::string::npos) {
        if (d.colour_type == PNG_COLOR_TYPE_PALETTE) {
            const std::size_t plte = bytes.find("PLTE") + 4;
            const auto index = static_cast<unsigned char>(bytes[bkgd + 4]);
            d.white_background = bytes.substr(plte + 3 * index, 3) == "\xff\xff\xff";
        } else {
            d.white_background = bytes.substr(bkgd + 4, 6) == std::string("\0\xff\0\xff\0\xff", 6);
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        return d;
    }
    image.format = PNG_FORMAT_RGB;
    d.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr) == 0) {
        d.rgb.clear();
        return d;
    }
    d.width = image.width;
    d.height = image.height;
    for (png_uint_32 y = 0; y < d.height; ++y) {
        for (png_uint_32 x = 0; x < d.width; ++x) {
            d.colours.insert(d.at(x, y));
        }
    }
    return d;
}

struct Figures : ::testing::Test {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("anc-plots-test-" + std::to_string(::getpid()));
    room::OutputFolder out;
    void SetUp() override { ASSERT_EQ(out.begin(dir.string()), ""); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    Decoded committed(const std::string& name) {
        EXPECT_EQ(out.commit(), "");
        return decode(slurp((dir / name).string()));
    }
};

TEST_F(Figures, AFigureOfFewColoursIsAPaletteImageOnWhite) {
    ConvergencePlot plot; // a level line and no marks: the text's greys and few more shades
    plot.levels.assign(400, -20.0);
    plot.caption = "a test run";
    ASSERT_EQ(write_convergence_png(out, "convergence.png", plot), "");
    const Decoded d = committed("convergence.png");
    EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_TRUE(d.white_background);
    ASSERT_EQ(d.width, 1000u);
    ASSERT_EQ(d.height, 560u);
    EXPECT_EQ(d.at(0, 0), 0xffffffu);
    EXPECT_EQ(d.at(999, 559), 0xffffffu);
    EXPECT_GT(d.colours.size(), 2u); // black text, the curve and the marks besides white
    EXPECT_LE(d.colours.size(), 256u);
}

TEST_F(Figures, AFigureOfManyColoursIsAnRgbImageOnWhite) {
    HeatMap map;
    map.x_name = "freq";
    map.y_name = "step-keys";
    for (int x = 0; x < 79; ++x) {
        map.x_labels.push_back(std::to_string(50 * (x + 1)));
    }
    for (int y = 0; y < 10; ++y) {
        map.y_labels.push_back(std::to_string(y - 5));
    }
    for (int i = 0; i < 790; ++i) {
        map.values.push_back(-60.0 + 70.0 * i / 789.0); // every shade of the scale
    }
    map.caption = "790 runs";
    ASSERT_EQ(write_heat_map_png(out, "sweep.png", {map}), "");
    const Decoded d = committed("sweep.png");
    EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_RGB);
    EXPECT_TRUE(d.white_background);
    ASSERT_GT(d.width, 0u);
    EXPECT_EQ(d.at(0, 0), 0xffffffu);
    EXPECT_GT(d.colours.size(), 256u);
}

} // namespace
} // namespace anc::lab
