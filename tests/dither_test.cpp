// The host library's dithering (dither_grey, which mpconv and the page run) held to committed
// bits: a grey ramp and a small photo-like picture, dithered by each method,
// must give exactly the PBM files in tests/golden/. Error diffusion is fragile in
// ways a mean cannot see (weights, their direction, the order pixels are visited,
// where the error of a row's end goes), so the bits themselves are the check.
//
// Why the bits are what they are: each pixel is black when its grey plus the
// error handed to it is below 128, and its own error is then handed on, to the
// right and to the rows below only, in reading order (no serpentine): Atkinson
// gives 1/8 to each of six neighbours and drops the rest, Floyd-Steinberg 7/16,
// 3/16, 5/16 and 1/16; none hands on nothing. The property tests below hold the
// same code to what follows from that, and pin down the threshold exactly.
//
// After a deliberate change to the dithering, regenerate the files and look at
// them before committing:
//   MACPAINT_GOLDEN_OUT=$PWD/tests/golden build/native/bin/dither_test
#include "macpaint_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using hostlib::Dither;
using hostlib::dither_grey;

struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // rows top first, 0 black
    uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// White on the left to black on the right in even steps, the same on every row.
Grey ramp() {
    Grey g{128, 24, {}};
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) g.pixels.push_back(static_cast<uint8_t>(255 - x * 255 / (g.width - 1)));
    return g;
}

// A stand-in for a photograph, in integers only so that it is the same
// everywhere: a bright sky darkening downwards, a lit disc with a soft edge, a
// dark hill with a hard edge, and a little grain.
Grey photo() {
    Grey g{64, 48, {}};
    uint32_t grain = 2463534242u;
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) {
            int v = 220 - y * 2;
            const int dx = x - 44, dy = y - 14, r2 = dx * dx + dy * dy;
            if (r2 < 144) v = 250 - r2 / 8;
            else if (r2 < 256) v += (256 - r2) * (232 - v) / 112;
            if (y > 30 + (x - 20) * (x - 20) / 40) v = 40 + (x * 3 + y) % 50;
            grain ^= grain << 13, grain ^= grain >> 17, grain ^= grain << 5;  // xorshift32
            v += static_cast<int>(grain % 17) - 8;
            g.pixels.push_back(static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v));
        }
    return g;
}

Grey flat(int width, int height, uint8_t level) {
    return Grey{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, level)};
}

Bits dithered(const Grey& g, Dither how) { return dither_grey(g.pixels, g.width, g.height, how); }

bool black(const Bits& b, int x, int y) {
    const size_t row_bytes = static_cast<size_t>(b.width + 7) / 8;
    return (b.rows[static_cast<size_t>(y) * row_bytes + x / 8] >> (7 - x % 8)) & 1;
}

// Black pixels over all pixels in the columns [left, right).
double darkness(const Bits& b, int left, int right) {
    int count = 0;
    for (int y = 0; y < b.height; ++y)
        for (int x = left; x < right; ++x) count += black(b, x, y);
    return static_cast<double>(count) / (b.height * (right - left));
}

double wanted_darkness(const Grey& g, int left, int right) {
    double sum = 0;
    for (int y = 0; y < g.height; ++y)
        for (int x = left; x < right; ++x) sum += (255 - g.at(x, y)) / 255.0;
    return sum / (g.height * (right - left));
}

struct Method {
    const char* name;
    Dither how;
};
const Method kMethods[] = {{"atkinson", Dither::atkinson},
                           {"floyd_steinberg", Dither::floyd_steinberg},
                           {"none", Dither::none}};

// ---- PBM (P4): the rows of Bits exactly, after a header -----------------------------------

std::vector<uint8_t> pbm_of(const Bits& b) {
    const std::string head = "P4\n" + std::to_string(b.width) + " " + std::to_string(b.height) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), b.rows.begin(), b.rows.end());
    return out;
}

// The picture in a P4 file as pbm_of writes it; width 0 when the file is not one.
Bits bits_of_pbm(const std::vector<uint8_t>& file) {
    Bits b;
    const std::string text(file.begin(), file.end());
    size_t at = 0;
    auto number = [&] {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        int v = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) v = v * 10 + (text[at++] - '0');
        return v;
    };
    if (text.rfind("P4", 0) != 0) return b;
    at = 2;
    const int w = number(), h = number();
    ++at;  // the one whitespace byte before the bits
    const size_t size = static_cast<size_t>(w + 7) / 8 * h;
    if (w <= 0 || h <= 0 || file.size() != at + size) return b;
    b.width = w, b.height = h;
    b.rows.assign(file.begin() + static_cast<long>(at), file.end());
    return b;
}

// ---- Golden bits -----------------------------------------------------------------------------

struct GoldenCase {
    std::string label;  // also the file's name: tests/golden/dither-LABEL.pbm
    Grey grey;
    Dither how;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.label; }

std::vector<GoldenCase> golden_cases() {
    std::vector<GoldenCase> out;
    for (const auto& [picture, grey] : {std::pair{"ramp", ramp()}, std::pair{"photo", photo()}})
        for (const Method& m : kMethods) out.push_back({std::string(picture) + "_" + m.name, grey, m.how});
    return out;
}

class DitherGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(DitherGolden, GivesTheCommittedBits) {
    const GoldenCase& c = GetParam();
    const Bits have = dithered(c.grey, c.how);
    ASSERT_EQ(have.rows.size(), static_cast<size_t>(c.grey.width + 7) / 8 * c.grey.height);
    const std::string file = "dither-" + c.label + ".pbm";
    if (const char* out = std::getenv("MACPAINT_GOLDEN_OUT")) {
        const std::vector<uint8_t> bytes = pbm_of(have);
        std::ofstream(fs::path(out) / file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        GTEST_SKIP() << "wrote " << (fs::path(out) / file).string() << "; nothing compared";
    }
    std::ifstream in(fs::path(MAC_TESTS_DIR) / "golden" / file, std::ios::binary);
    ASSERT_TRUE(in) << "tests/golden/" << file << " is missing";
    const Bits want = bits_of_pbm(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(want.width, c.grey.width) << file << " is not a P4 file of this picture";
    ASSERT_EQ(want.height, c.grey.height);
    int differ = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            if (black(have, x, y) != black(want, x, y) && differ++ == 0) first_x = x, first_y = y;
    EXPECT_EQ(differ, 0) << differ << " pixels differ from " << file << ", the first at " << first_x << ","
                         << first_y;
}

INSTANTIATE_TEST_SUITE_P(Pictures, DitherGolden, ::testing::ValuesIn(golden_cases()),
                         [](const auto& p) { return p.param.label; });

// ---- Properties -----------------------------------------------------------------------------

// A flat field comes out as dark as its grey, as each method has it: the
// threshold all black or all white; Floyd-Steinberg within a per cent, as it
// hands on all of each error; Atkinson, which drops a quarter of it, pushed
// towards black below middle grey and towards white above it (light greys go
// white, dark ones black, its well-known crisper look), by at most an eighth.
// Both diffusions darken steadily as the grey darkens.
TEST(DitherProperties, FlatFieldsAreAsDarkAsTheirGrey) {
    std::vector<int> levels = {127, 128, 255};
    for (int level = 0; level < 256; level += 16) levels.push_back(level);
    std::sort(levels.begin(), levels.end());
    for (const Method& m : kMethods) {
        double lighter_before = 2;
        for (int level : levels) {
            SCOPED_TRACE(std::string(m.name) + ", grey " + std::to_string(level));
            const Grey g = flat(64, 48, static_cast<uint8_t>(level));
            const double have = darkness(dithered(g, m.how), 0, g.width);
            const double want = (255 - level) / 255.0;
            if (m.how == Dither::none) {
                EXPECT_EQ(have, level < 128 ? 1.0 : 0.0);
                continue;
            }
            if (level == 0 || level == 255) {
                EXPECT_EQ(have, level == 0 ? 1.0 : 0.0) << "no error to hand on";
            }
            EXPECT_LE(have, lighter_before) << "lighter than the darker grey before";
            lighter_before = have;
            if (m.how == Dither::floyd_steinberg) {
                EXPECT_NEAR(have, want, 0.01);
            } else {
                EXPECT_NEAR(have, want, 0.13);
                if (level < 128) {
                    EXPECT_GE(have, want - 0.005) << "a dark grey comes out darker";
                } else if (level > 128) {
                    EXPECT_LE(have, want + 0.005) << "a light grey comes out lighter";
                }
            }
        }
    }
}

// Across the ramp, every band of 16 columns is about as dark as its greys (as
// near as on a flat field), and darker than the band before.
TEST(DitherProperties, RampDarkensBandByBand) {
    const Grey g = ramp();
    for (const Method& m : kMethods) {
        if (m.how == Dither::none) continue;
        const Bits b = dithered(g, m.how);
        const double tolerance = m.how == Dither::atkinson ? 0.13 : 0.03;
        double before = -1;
        for (int left = 0; left < g.width; left += 16) {
            const double have = darkness(b, left, left + 16);
            EXPECT_NEAR(have, wanted_darkness(g, left, left + 16), tolerance) << m.name << ", columns from " << left;
            EXPECT_GT(have, before) << m.name << ", columns from " << left;
            before = have;
        }
    }
}

// The threshold, pixel by pixel: black exactly where the grey is below 128.
TEST(DitherProperties, NoneIsAThresholdAtMiddleGrey) {
    for (const Grey& g : {ramp(), photo()}) {
        const Bits b = dithered(g, Dither::none);
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) ASSERT_EQ(black(b, x, y), g.at(x, y) < 128) << x << "," << y;
    }
}

// Error flows down only: the top rows of a picture dither the same without the
// rows below them. And both diffusions make the photo's grey visible as grey,
// unlike the threshold: their darkness is nearer the photo's than its threshold's.
TEST(DitherProperties, ErrorFlowsDownAndKeepsTheTone) {
    const Grey whole = photo();
    for (const Method& m : kMethods) {
        const Bits all = dithered(whole, m.how);
        for (int rows : {1, 2, 17}) {
            Grey top{whole.width, rows, {whole.pixels.begin(), whole.pixels.begin() + whole.width * rows}};
            const Bits part = dithered(top, m.how);
            EXPECT_TRUE(std::equal(part.rows.begin(), part.rows.end(), all.rows.begin()))
                << m.name << ", the top " << rows << " rows";
        }
    }
    const double want = wanted_darkness(whole, 0, whole.width);
    const double threshold_off = std::abs(darkness(dithered(whole, Dither::none), 0, whole.width) - want);
    for (Dither how : {Dither::atkinson, Dither::floyd_steinberg}) {
        const double off = std::abs(darkness(dithered(whole, how), 0, whole.width) - want);
        EXPECT_LT(off, 0.03) << static_cast<int>(how);
        EXPECT_LT(off, threshold_off) << static_cast<int>(how);
    }
}

}  // namespace
