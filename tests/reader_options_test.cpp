// What the readers tell and take beside the pixels: the densities that give a
// file's pixels their shape, the background under transparency and whether
// the alpha varied, the frame or page asked for and how many there are, and a
// picture read one pixel for one pixel rather than reduced. Every file is made
// here by a peer (netpbm, giflib's gifbuild, libtiff's tools, libwebp's,
// exiftool) from pictures the test writes.
#include "files.h"
#include "readers/reader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) { write_file(path, std::vector<uint8_t>(text.begin(), text.end())); }

std::string pgm(int width, int height, const std::vector<uint8_t>& grey) {
    return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + std::string(grey.begin(), grey.end());
}

// Reads `name` in `dir` with `limits`; the picture, or the failure's words.
struct Read {
    bool ok = false;
    Image image;
    std::string error;
};

Read read(const TempDir& dir, const std::string& name, const ReadLimits& limits = {}) {
    Read r;
    r.ok = read_image(dir.file(name), r.image, r.error, limits);
    return r;
}

// ---- Densities ---------------------------------------------------------------------

struct DensityCase {
    const char* name;
    const char* make;  // from pic.pgm (40 x 20) into f
    double x, y;       // want, across and down the picture as seen
    int width, height;
};

std::ostream& operator<<(std::ostream& os, const DensityCase& c) { return os << c.name; }

class Densities : public testing::TestWithParam<DensityCase> {};

TEST_P(Densities, AreThoseTheFileGivesTurnedWithThePicture) {
    const DensityCase& c = GetParam();
    TempDir dir;
    write_text(dir.file("pic.pgm"), pgm(40, 20, std::vector<uint8_t>(800, 100)));
    ASSERT_EQ(shell(dir, c.make), 0) << c.make << ": " << tool_errors(dir);
    const Read r = read(dir, "f");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.image.width, c.width);
    EXPECT_EQ(r.image.height, c.height);
    EXPECT_DOUBLE_EQ(r.image.density_x, c.x);
    EXPECT_DOUBLE_EQ(r.image.density_y, c.y);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, Densities,
    testing::Values(
        DensityCase{"png_phys_per_metre", "pnmtopng -size='8031 3858 1' pic.pgm > f", 8031, 3858, 40, 20},
        DensityCase{"png_phys_aspect_only", "pnmtopng -size='1 2 0' pic.pgm > f", 1, 2, 40, 20},
        DensityCase{"png_without_phys", "pnmtopng pic.pgm > f", 0, 0, 40, 20},
        DensityCase{"jpeg_jfif_dpi", "pnmtojpeg -density=204x98dpi pic.pgm > f", 204, 98, 40, 20},
        DensityCase{"jpeg_jfif_aspect_only", "pnmtojpeg -density=3x2 pic.pgm > f", 3, 2, 40, 20},
        DensityCase{"jpeg_turned_by_exif",
                    "pnmtojpeg -density=204x98dpi pic.pgm > f && exiftool -q -overwrite_original -Orientation#=6 f",
                    98, 204, 20, 40},
        DensityCase{"tiff_resolution", "pamtotiff -xresolution=204 -yresolution=98 pic.pgm > f", 204, 98, 40, 20},
        DensityCase{"tiff_turned_by_its_orientation",
                    "pamtotiff -xresolution=204 -yresolution=98 pic.pgm > f && tiffset -s 274 6 f", 98, 204, 20, 40},
        DensityCase{"tiff_without_resolution", "pamtotiff pic.pgm > f", 0, 0, 40, 20},
        DensityCase{"pgm_has_none", "cp pic.pgm f", 0, 0, 40, 20}),
    testing::PrintToStringParamName());

// ---- The background under transparency ---------------------------------------------------

// An 8 x 4 picture: the left half opaque white, the right half clear (its
// colour blue, so that netpbm keeps it a colour picture with its alpha).
constexpr int kArtWidth = 8, kArtHeight = 4;

bool inside(int x) { return x < kArtWidth / 2; }

void write_art(const TempDir& dir) {
    std::string rgba, rgb;
    for (int y = 0; y < kArtHeight; ++y)
        for (int x = 0; x < kArtWidth; ++x) {
            const char v = inside(x) ? '\xff' : '\0';
            rgba += inside(x) ? std::string{v, v, v, v} : std::string{0, 0, '\xff', 0};
            rgb += std::string{v, v, v};
        }
    write_text(dir.file("art.pam"), "P7\nWIDTH 8\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + rgba);
    write_text(dir.file("art.ppm"), "P6\n8 4\n255\n" + rgb);
    // The same as a GIF whose index 0 is transparent.
    std::string rows;
    for (int y = 0; y < kArtHeight; ++y) rows += "11110000\n";
    write_text(dir.file("art.txt"), "screen width 8\nscreen height 4\nscreen colors 2\nscreen background 0\n\n"
                                    "screen map\n\trgb 000 000 000 is 0\n\trgb 255 255 255 is 1\nend\n\n"
                                    "graphics control\n\tdisposal mode 1\n\tuser input flag off\n\tdelay 0\n"
                                    "\ttransparent index 0\nend\n\n"
                                    "image # 1\nimage left 0\nimage top 0\nimage bits 8 by 4\n" + rows);
}

struct BackgroundCase {
    const char* name;
    const char* make;  // from art.pam, art.ppm or art.txt into f
    bool clear;        // its right half is transparent
};

std::ostream& operator<<(std::ostream& os, const BackgroundCase& c) { return os << c.name; }

class Backgrounds : public testing::TestWithParam<BackgroundCase> {};

TEST_P(Backgrounds, ShowThroughWhereThePictureIsClear) {
    const BackgroundCase& c = GetParam();
    TempDir dir;
    write_art(dir);
    ASSERT_EQ(shell(dir, c.make), 0) << c.make << ": " << tool_errors(dir);
    for (Background background : {Background::white, Background::black}) {
        const bool black = background == Background::black;
        SCOPED_TRACE(black ? "onto black" : "onto white");
        ReadLimits limits;
        limits.background = background;
        const Read r = read(dir, "f", limits);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.image.width, kArtWidth);
        ASSERT_EQ(r.image.height, kArtHeight);
        EXPECT_EQ(r.image.alpha_varies, c.clear);
        for (int y = 0; y < kArtHeight; ++y)
            for (int x = 0; x < kArtWidth; ++x) {
                const int want = inside(x) ? 255 : c.clear && !black ? 255 : 0;
                for (int s = 0; s < r.image.channels; ++s)
                    ASSERT_EQ(r.image.pixels[(static_cast<size_t>(y) * kArtWidth + x) * r.image.channels + s], want)
                        << x << "," << y;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, Backgrounds,
    testing::Values(BackgroundCase{"pam_alpha", "cp art.pam f", true},
                    BackgroundCase{"png_alpha", "pamtopng art.pam > f", true},
                    BackgroundCase{"png_palette_with_trns", "pnmtopng -transparent=black art.ppm > f", true},
                    BackgroundCase{"png_opaque", "pnmtopng art.ppm > f", false},
                    BackgroundCase{"gif_transparent_index", "gifbuild art.txt > f", true},
                    BackgroundCase{"webp_alpha", "pamtopng art.pam > a.png && cwebp -quiet -lossless -exact a.png -o f",
                                   true},
                    // pamtotiff leaves the fourth sample unnamed; tiffset names it alpha.
                    BackgroundCase{"tiff_alpha", "pamtotiff -truecolor art.pam > f && tiffset -s 338 1 2 f", true},
                    BackgroundCase{"tiff_alpha_tiled",
                                   "pamtotiff -truecolor art.pam > a.tif && tiffset -s 338 1 2 a.tif && "
                                   "tiffcp -t -w 16 -l 16 a.tif f",
                                   true}),
    testing::PrintToStringParamName());

// ---- Frames and pages --------------------------------------------------------------------

// A GIF of three 4 x 2 frames on a 4 x 2 screen, each put away its own way: the
// first, all black, is cleared to the background; the second, white over the
// left half, gives back what was under it; the third is one black pixel.
const char kThreeFrames[] =
    "screen width 4\nscreen height 2\nscreen colors 2\nscreen background 0\n\n"
    "screen map\n\trgb 000 000 000 is 0\n\trgb 255 255 255 is 1\nend\n\n"
    "graphics control\n\tdisposal mode 2\n\tuser input flag off\n\tdelay 10\nend\n\n"
    "image # 1\nimage left 0\nimage top 0\nimage bits 4 by 2\n0000\n0000\n\n"
    "graphics control\n\tdisposal mode 3\n\tuser input flag off\n\tdelay 10\nend\n\n"
    "image # 2\nimage left 0\nimage top 0\nimage bits 2 by 2\n11\n11\n\n"
    "graphics control\n\tdisposal mode 1\n\tuser input flag off\n\tdelay 10\nend\n\n"
    "image # 3\nimage left 3\nimage top 1\nimage bits 1 by 1\n0\n";

struct FrameCase {
    const char* name;
    const char* make;  // into f, from three.txt, a.pgm (4 x 2, black) and b.pgm (4 x 2, left half white)
    int frame;
    Background background;
    std::vector<uint8_t> want;  // 4 x 2 grey; empty: the read fails with `error`
    int frames;
    bool pages;
    const char* error;
};

std::ostream& operator<<(std::ostream& os, const FrameCase& c) { return os << c.name; }

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, TheOneAskedForAndHowManyThereAre) {
    const FrameCase& c = GetParam();
    TempDir dir;
    write_text(dir.file("three.txt"), kThreeFrames);
    write_text(dir.file("a.pgm"), pgm(4, 2, {0, 0, 0, 0, 0, 0, 0, 0}));
    write_text(dir.file("b.pgm"), pgm(4, 2, {255, 255, 0, 0, 255, 255, 0, 0}));
    ASSERT_EQ(shell(dir, c.make), 0) << c.make << ": " << tool_errors(dir);
    ReadLimits limits;
    limits.frame = c.frame;
    limits.background = c.background;
    const Read r = read(dir, "f", limits);
    if (c.want.empty()) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        return;
    }
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.image.channels, 1);
    EXPECT_EQ(r.image.pixels, c.want);
    EXPECT_EQ(r.image.frames, c.frames);
    EXPECT_EQ(r.image.pages, c.pages);
}

const std::vector<uint8_t> kBlack(8, 0), kWhite(8, 255);
const std::vector<uint8_t> kLeftWhite = {255, 255, 0, 0, 255, 255, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Readers, Frames,
    testing::Values(
        FrameCase{"gif_first", "gifbuild three.txt > f", 0, Background::white, kBlack, 3, false, ""},
        FrameCase{"gif_second_over_the_cleared_first", "gifbuild three.txt > f", 1, Background::white, kWhite, 3,
                  false, ""},
        FrameCase{"gif_second_on_black", "gifbuild three.txt > f", 1, Background::black, kLeftWhite, 3, false, ""},
        FrameCase{"gif_third_where_the_second_gave_back_the_background", "gifbuild three.txt > f", 2,
                  Background::black, kBlack, 3, false, ""},
        FrameCase{"gif_third_on_white", "gifbuild three.txt > f", 2, Background::white,
                  {255, 255, 255, 255, 255, 255, 255, 0}, 3, false, ""},
        FrameCase{"gif_past_the_last", "gifbuild three.txt > f", 3, Background::white, {}, 0, false,
                  "it has 3 frames, so there is no frame 4"},
        FrameCase{"tiff_first_page", "pamtotiff a.pgm > a.tif && pamtotiff b.pgm > b.tif && tiffcp a.tif b.tif f", 0,
                  Background::white, kBlack, 2, true, ""},
        FrameCase{"tiff_second_page", "pamtotiff a.pgm > a.tif && pamtotiff b.pgm > b.tif && tiffcp a.tif b.tif f", 1,
                  Background::white, kLeftWhite, 2, true, ""},
        FrameCase{"tiff_past_the_last", "pamtotiff a.pgm > a.tif && pamtotiff b.pgm > b.tif && tiffcp a.tif b.tif f",
                  2, Background::white, {}, 0, true, "it has 2 pages, so there is no page 3"},
        FrameCase{"tiff_one_page", "pamtotiff a.pgm > f", 0, Background::white, kBlack, 1, true, ""},
        FrameCase{"webp_first", "pnmtopng a.pgm > a.png && pnmtopng b.pgm > b.png && img2webp -lossless a.png b.png -o f",
                  0, Background::white, kBlack, 2, false, ""},
        FrameCase{"webp_second",
                  "pnmtopng a.pgm > a.png && pnmtopng b.pgm > b.png && img2webp -lossless a.png b.png -o f", 1,
                  Background::white, kLeftWhite, 2, false, ""},
        FrameCase{"webp_past_the_last",
                  "pnmtopng a.pgm > a.png && pnmtopng b.pgm > b.png && img2webp -lossless a.png b.png -o f", 5,
                  Background::white, {}, 0, false, "it has 2 frames, so there is no frame 6"},
        FrameCase{"png_has_one", "pnmtopng b.pgm > f", 0, Background::white, kLeftWhite, 1, false, ""},
        FrameCase{"png_has_no_second", "pnmtopng b.pgm > f", 1, Background::white, {}, 0, false,
                  "it has 1 frame, so there is no frame 2"},
        FrameCase{"pgm_has_no_second", "cp b.pgm f", 1, Background::white, {}, 0, false,
                  "it has 1 frame, so there is no frame 2"}),
    testing::PrintToStringParamName());

// A TIFF whose chain of pages loops back counts each page once.
TEST(Readers, ATiffWhosePagesLoopBackCountsEachOnce) {
    TempDir dir;
    write_text(dir.file("a.pgm"), pgm(4, 2, std::vector<uint8_t>(8, 0)));
    ASSERT_EQ(shell(dir, "pamtotiff a.pgm > a.tif && tiffcp a.tif a.tif a.tif f"), 0) << tool_errors(dir);
    std::vector<uint8_t> f = read_file(dir.file("f"));
    ASSERT_EQ(f[0], 'I') << "little-endian, as pamtotiff writes on this machine";
    // Follow the chain to the third directory and point its link back at the second.
    auto u32 = [&](size_t at) { return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 | uint32_t{f[at + 2]} << 16 | uint32_t{f[at + 3]} << 24; };
    auto link_of = [&](uint32_t directory) { return directory + 2 + 12 * (uint32_t{f[directory]} | uint32_t{f[directory + 1]} << 8); };
    const uint32_t first = u32(4), second = u32(link_of(first)), third = u32(link_of(second));
    ASSERT_NE(third, 0u);
    ASSERT_EQ(u32(link_of(third)), 0u);
    for (int i = 0; i < 4; ++i) f[link_of(third) + i] = static_cast<uint8_t>(second >> (8 * i));
    write_file(dir.file("f"), f);
    const Read r = read(dir, "f");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.image.frames, 3);
    ReadLimits limits;
    limits.frame = 3;
    EXPECT_EQ(read(dir, "f", limits).error, "it has 3 pages, so there is no page 4");
}

// ---- One pixel for one pixel ------------------------------------------------------------

TEST(Readers, APictureNotToBeReducedKeepsEveryPixel) {
    struct Case {
        const char* name;
        const char* make;  // from wide.pgm (2300 x 30, a ramp across) into f
    };
    const Case cases[] = {
        {"png", "pnmtopng wide.pgm > f"},
        {"jpeg", "pnmtojpeg wide.pgm > f"},
        {"gif", "pamtogif wide.pgm > f"},
        {"tiff", "pamtotiff wide.pgm > f"},
        {"webp", "pnmtopng wide.pgm > a.png && cwebp -quiet -lossless a.png -o f"},
        {"pgm", "cp wide.pgm f"},
    };
    std::vector<uint8_t> ramp(2300 * 30);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>((i % 2300) / 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir.file("wide.pgm"), pgm(2300, 30, ramp));
        ASSERT_EQ(shell(dir, c.make), 0) << c.make << ": " << tool_errors(dir);
        const Read reduced = read(dir, "f");
        ASSERT_TRUE(reduced.ok) << reduced.error;
        EXPECT_EQ(reduced.image.width, 1150) << "reduced by 2 while read";
        ReadLimits whole;
        whole.reduce = false;
        const Read r = read(dir, "f", whole);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.image.width, 2300);
        ASSERT_EQ(r.image.height, 30);
        // Lossless formats give the ramp back as it was; JPEG near it.
        const int tolerance = std::string(c.name) == "jpeg" ? 8 : 0;
        for (int x = 0; x < 2300; x += 7)
            ASSERT_NEAR(r.image.pixels[static_cast<size_t>(15) * 2300 + x], ramp[x], tolerance) << x;
    }
}

}  // namespace
