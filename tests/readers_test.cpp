// mpconv's input readers, one library a format: the same picture through every
// format gives the same pixels as its PNG; JPEG matches djpeg; the netpbm
// formats match netpbm's own tools; large and odd sizes are reduced while read.
// Fixtures are made at test time by the peer tools, inside a temporary folder.
#include "files.h"
#include "pictures.h"
#include "readers/reader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Compared whole, so the wording is part of what is tested. The list in brackets is also what
// readable_formats() must return, so a new format changes both expectations.
const char kNotAPicture[] = "not a picture mpconv reads (PNG, JPEG, GIF, WebP, TIFF, PBM/PGM/PPM/PAM)";
// Compared whole for all truncated formats and for the header-only picture of exactly 2^32 pixels,
// so every reader must end up with these same words, whatever its library says.
const char kCutShort[] = "the file ends before its picture does";

// The three results of one read_image call, kept together so that a test can hold an expected and
// an actual picture side by side.
struct Read {
    bool ok = false;
    Image image;
    std::string error;
};

// Starts each read with a new Image and an empty error, so nothing from an earlier read can make a
// later check pass.
Read read(const fs::path& path) {
    Read r;
    r.ok = read_image(path, r.image, r.error);
    return r;
}

// "" when the two pictures hold the same pixels, else the first difference.
std::string difference(const Image& have, const Image& want) {
    // Gives sizes as width x height x channels, so a grey picture met by a colour one shows up as
    // 1 against 3 at the end.
    auto size = [](const Image& i) {
        return std::to_string(i.width) + " x " + std::to_string(i.height) + " x " + std::to_string(i.channels);
    };
    // Sizes and channels come first: the loop below uses one index for both pictures, and that
    // index means the same place in both only when these agree. The bilevel flag is not compared,
    // so tests that care about it check it themselves.
    if (have.width != want.width || have.height != want.height || have.channels != want.channels)
        return "have " + size(have) + ", want " + size(want);
    // The sample count must fit the stated size before positions are worked out from it. The cast
    // makes the whole product size_t arithmetic instead of int.
    if (have.pixels.size() != static_cast<size_t>(have.width) * have.height * have.channels)
        return "have " + std::to_string(have.pixels.size()) + " samples for " + size(have);
    for (size_t i = 0; i < have.pixels.size(); ++i)
        if (have.pixels[i] != want.pixels[i]) {
            // Samples are interleaved and rows follow each other without gaps. In a picture 61
            // wide with 3 channels, index 200 is pixel 66, sample 2, which is x 5, y 1.
            const size_t pixel = i / have.channels;
            return "at x " + std::to_string(pixel % have.width) + ", y " + std::to_string(pixel / have.width) +
                   ", sample " + std::to_string(i % have.channels) + ": have " + std::to_string(have.pixels[i]) +
                   ", want " + std::to_string(want.pixels[i]);
        }
    return "";
}

// Copies by the string's length, so zero bytes inside the string are kept. A string built from a
// bare literal ends at the literal's first zero byte, so data holding zeros has to be built with
// an explicit length.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Writes header and raster back to back and checks neither against the other. The header must end
// with the one whitespace byte that separates it from raw samples, and its size must match the
// raster's length.
void write_pnm(const fs::path& path, const std::string& head, const std::vector<uint8_t>& raster) {
    std::vector<uint8_t> out = bytes_of(head);
    out.insert(out.end(), raster.begin(), raster.end());
    write_file(path, out);
}

// A colour picture of odd size with 48 colours (few enough for GIF), some grey.
void write_colour_reference(const fs::path& path) {
    // The same numbers stand in the header text below and must change with these. Neither side is
    // a multiple of the 16-pixel tiles used by the tiled TIFF cases, so those cases also have
    // partly filled tiles at the right and bottom.
    const int w = 61, h = 47;
    std::vector<uint8_t> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Blocks of 8 x 6 pixels share a colour number. At x 20, y 13 it is 2 + 2 * 8 = 18, a
            // multiple of 3 and so the grey 90, 90, 90. The block numbers run to 63, so the last
            // two rows of blocks repeat colours 0 to 15.
            const int i = (x / 8 + (y / 6) * 8) % 48;
            // With i at most 47, red reaches 235 and green falls no lower than 67, so neither
            // wraps. Red alone tells all 48 colours apart.
            rgb.push_back(static_cast<uint8_t>(i * 5));
            rgb.push_back(static_cast<uint8_t>(i % 3 == 0 ? i * 5 : 255 - i * 4));
            rgb.push_back(static_cast<uint8_t>(i % 3 == 0 ? i * 5 : (i * 37) % 256));
        }
    write_pnm(path, "P6\n61 47\n255\n", rgb);
}

// A 1-bit page-sized picture, as a raw PBM.
void write_page_reference(const fs::path& path) {
    // The size in the header has to match the packed page that noise_picture returns. The
    // exact-pixels test below calls noise_picture(7) again to get the same page, so the argument
    // must stay the same in both places.
    write_pnm(path, "P4\n576 720\n", noise_picture(7));
}

// A colour picture with every level of alpha, as a PAM.
void write_alpha_reference(const fs::path& path) {
    // Alpha is (x * 4 + y) % 256: the steps of 4 along a row and the 16 rows together reach every
    // value from 0 to 255. Pixel 0, 0 is fully transparent, and x 63, y 3 gives 255, fully opaque.
    // The size is repeated in the header text below.
    const int w = 64, h = 16;
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int v : {x * 4 % 256, y * 16 % 256, x * y % 256, (x * 4 + y) % 256}) rgba.push_back(static_cast<uint8_t>(v));
    write_pnm(path, "P7\nWIDTH 64\nHEIGHT 16\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", rgba);
}

// ---- Each format against the same picture as PNG ------------------------------------

struct FormatCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* reference;  // "colour", "page" or "alpha"
    // Runs in the test's temporary folder after the reference and ref.png are made, and may leave
    // helper files there. The test reads only `out`.
    const char* make;       // shell command writing `out` from ref.ppm, ref.pbm, ref.pam or ref.png
    bool bilevel;           // what the reader must say of the result
};

// Lets GoogleTest print a failing case by its name; without it the parameter would be shown as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.name; }

class Formats : public testing::TestWithParam<FormatCase> {};

// Writes the reference, turns it into ref.png, then has the case's command make `out`. Both files
// are read by mpconv, so the PNG reader supplies the expected pixels and any reduction or blending
// with the background has to be the same on both sides.
TEST_P(Formats, GiveTheSamePixelsAsThePng) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const bool page = std::string(c.reference) == "page";
    // The alpha reference goes through pamtopng, which keeps the fourth sample as PNG
    // transparency.
    if (std::string(c.reference) == "alpha") {
        write_alpha_reference(dir.file("ref.pam"));
        ASSERT_EQ(shell(dir, "pamtopng ref.pam > ref.png"), 0) << tool_errors(dir);
    } else if (page) {
        write_page_reference(dir.file("ref.pbm"));
        ASSERT_EQ(shell(dir, "pnmtopng ref.pbm > ref.png && cp ref.pbm ref.ppm"), 0) << tool_errors(dir);
    } else {
        write_colour_reference(dir.file("ref.ppm"));
        ASSERT_EQ(shell(dir, "pnmtopng ref.ppm > ref.png"), 0) << tool_errors(dir);
    }
    // The result has no file extension, so its name tells the reader nothing about the format.
    ASSERT_EQ(shell(dir, c.make), 0) << c.make << "\n" << tool_errors(dir);
    Read want = read(dir.file("ref.png"));
    ASSERT_TRUE(want.ok) << want.error;
    Read have = read(dir.file("out"));
    ASSERT_TRUE(have.ok) << have.error;
    EXPECT_EQ(difference(have.image, want.image), "");
    // Checked separately because difference() ignores the flag. It does not follow from the pixels
    // alone: the black-and-white WebP case must match the page exactly and still report false.
    EXPECT_EQ(have.image.bilevel, c.bilevel);
}

// Some cases depend on how their input is built. The animation has the mirrored picture as its
// second frame, so decoding the wrong frame shows as a difference. The 16-bit cases scale each
// 8-bit value by exactly 257, so scaling back must restore it without loss. In the WebP alpha
// case, -exact keeps the colour stored under fully transparent pixels.
INSTANTIATE_TEST_SUITE_P(
    Readers, Formats,
    testing::Values(
        FormatCase{"png_interlaced", "colour", "pnmtopng -interlace ref.ppm > out", false},
        FormatCase{"png_16_bit", "colour", "pamdepth 65535 ref.ppm | pnmtopng > out", false},
        FormatCase{"gif", "colour", "ppmtogif ref.ppm > out", false},
        FormatCase{"gif_interlaced", "colour", "ppmtogif -interlace ref.ppm > out", false},
        FormatCase{"webp_lossless", "colour", "cwebp -quiet -lossless -exact ref.png -o out", false},
        FormatCase{"webp_animation_first_frame", "colour",
                   "pamflip -lr ref.ppm | pnmtopng > b.png && img2webp -lossless ref.png b.png -o out > /dev/null", false},
        FormatCase{"tiff_uncompressed", "colour", "pamtotiff -truecolor ref.ppm > out", false},
        FormatCase{"tiff_lzw", "colour", "pamtotiff -truecolor -lzw ref.ppm > out", false},
        FormatCase{"tiff_packbits", "colour", "pamtotiff -truecolor -packbits ref.ppm > out", false},
        FormatCase{"tiff_deflate", "colour", "pamtotiff -truecolor -flate ref.ppm > out", false},
        FormatCase{"tiff_palette", "colour", "pamtotiff -lzw ref.ppm > out", false},
        FormatCase{"tiff_16_bit", "colour", "pamdepth 65535 ref.ppm | pamtotiff -truecolor > out", false},
        FormatCase{"tiff_tiled", "colour", "pamtotiff -truecolor ref.ppm > s.tif && tiffcp -c lzw -t -w 16 -l 16 s.tif out", false},
        FormatCase{"tiff_tiled_uncompressed", "colour", "pamtotiff -truecolor ref.ppm > s.tif && tiffcp -t -w 16 -l 16 s.tif out", false},
        FormatCase{"tiff_1_bit_tiled_deflate", "page", "pamtotiff ref.pbm > s.tif && tiffcp -c zip -t -w 32 -l 32 s.tif out", true},
        FormatCase{"tiff_planes", "colour", "pamtotiff -truecolor ref.ppm > s.tif && tiffcp -p separate s.tif out", false},
        FormatCase{"png_alpha_against_pngtopam_mix", "alpha", "pngtopam -mix -background=white ref.png > out", false},
        FormatCase{"pam_alpha", "alpha", "cp ref.pam out", false},
        FormatCase{"webp_alpha", "alpha", "cwebp -quiet -lossless -exact ref.png -o out", false},
        // pamtotiff leaves the fourth sample unnamed; tiffset names it alpha.
        FormatCase{"tiff_alpha", "alpha", "pamtotiff -truecolor ref.pam > out && tiffset -s 338 1 2 out", false},
        FormatCase{"tiff_alpha_tiled", "alpha",
                   "pamtotiff -truecolor ref.pam > s.tif && tiffset -s 338 1 2 s.tif && tiffcp -t -w 16 -l 16 s.tif out",
                   false},
        FormatCase{"png_1_bit", "page", "pnmtopng ref.pbm > out", true},
        FormatCase{"gif_black_and_white", "page", "ppmtogif ref.pbm > out", true},
        FormatCase{"webp_black_and_white", "page", "cwebp -quiet -lossless ref.png -o out", false},
        FormatCase{"tiff_fax_g4", "page", "pamtotiff -g4 ref.pbm > out", true},
        FormatCase{"tiff_fax_g3", "page", "pamtotiff -g3 ref.pbm > out", true},
        FormatCase{"tiff_1_bit_lzw", "page", "pamtotiff -lzw ref.pbm > out", true},
        FormatCase{"tiff_1_bit_min_is_white", "page", "pamtotiff -miniswhite ref.pbm > out", true},
        FormatCase{"pbm_raw", "page", "cp ref.pbm out", true},
        FormatCase{"pbm_plain", "page", "pnmtoplainpnm ref.pbm > out", true}),
    [](const testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// Checks the reader against the page in memory instead of against a second file, so this
// expectation passes through no other reader. It also fixes that a 576 x 720 picture is not
// reduced.
TEST(Readers, APageSized1BitPictureStaysExactAndBilevel) {
    TempDir dir;
    write_page_reference(dir.file("ref.pbm"));
    Read r = read(dir.file("ref.pbm"));
    ASSERT_TRUE(r.ok) << r.error;
    // These must be ASSERTs: the loop below indexes the pixels with these very sizes.
    ASSERT_EQ(r.image.width, 576);
    ASSERT_EQ(r.image.height, 720);
    ASSERT_EQ(r.image.channels, 1);
    EXPECT_TRUE(r.image.bilevel);
    const Picture want = noise_picture(7);
    // Mismatches are counted and checked once, which avoids up to 414720 separate failure
    // messages.
    int wrong = 0;
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 576; ++x) {
            // The page is packed with the leftmost pixel in the highest bit, and a set bit is
            // black. For x 10 that is byte 1 of the row and mask 0x80 >> 2 = 0x20.
            const bool black = want[static_cast<size_t>(y) * kRowBytes + x / 8] & (0x80 >> (x % 8));
            wrong += r.image.pixels[static_cast<size_t>(y) * 576 + x] != (black ? 0 : 255);
        }
    EXPECT_EQ(wrong, 0);
}

// ---- JPEG against djpeg ---------------------------------------------------------------

struct JpegCase {
    const char* name;
    // Pasted in front of the input name on the cjpeg command line.
    const char* cjpeg;  // options
};

class Jpeg : public testing::TestWithParam<JpegCase> {};

// JPEG loses detail, so the reference picture cannot be the expectation; djpeg's decoding of the
// same file is. There is no tolerance, so the reader has to decode, upsample and convert colours
// exactly as djpeg does by default.
TEST_P(Jpeg, DecodesAsDjpegDoes) {
    const JpegCase& c = GetParam();
    TempDir dir;
    write_colour_reference(dir.file("ref.ppm"));
    ASSERT_EQ(shell(dir, std::string("cjpeg ") + c.cjpeg + " ref.ppm > in.jpg && djpeg -pnm in.jpg > want.pnm"), 0)
        << tool_errors(dir);
    Read want = read(dir.file("want.pnm"));
    ASSERT_TRUE(want.ok) << want.error;
    Read have = read(dir.file("in.jpg"));
    ASSERT_TRUE(have.ok) << have.error;
    EXPECT_EQ(difference(have.image, want.image), "");
    EXPECT_FALSE(have.image.bilevel);
}

// For the grey case djpeg writes a PGM, so the reader has to return one channel and not three
// equal ones. The arithmetic case needs JPEG tools and a library built with arithmetic coding.
INSTANTIATE_TEST_SUITE_P(Readers, Jpeg,
                         testing::Values(JpegCase{"baseline", "-quality 90"}, JpegCase{"progressive", "-progressive"},
                                         JpegCase{"grey", "-grayscale"}, JpegCase{"no_subsampling", "-sample 1x1"},
                                         JpegCase{"restart_markers", "-restart 1"},
                                         JpegCase{"arithmetic", "-arithmetic"}),
                         [](const testing::TestParamInfo<JpegCase>& p) { return std::string(p.param.name); });

// The scale has to be chosen from the sides as seen, not as stored. Half of the stored 2400 x 1800
// is 1200 wide, above 1152, so the upright file drops to 3/8. Once turned, the long side is
// measured against 1440 and half size fits.
TEST(Readers, ALargeJpegIsShrunkByTheDecoderAsDjpegScales) {
    // 2400 x 1800 fits 1152 x 1440 at 3/8 (900 x 675). Turned a quarter
    // (orientation 6) it is seen as 1800 x 2400, which fits at 4/8 (900 x 1200).
    TempDir dir;
    // The turned file holds the same compressed data as in.jpg with only the tag changed. Its
    // expectation is therefore scaled first and turned afterwards, which is also the order a
    // decoder that scales must follow.
    ASSERT_EQ(shell(dir, "ppmpat -anticamo -randomseed=3 2400 1800 > big.ppm && cjpeg big.ppm > in.jpg && "
                         "djpeg -scale 3/8 -pnm in.jpg > want.pnm && exiftool -q -n -Orientation=6 -o turned.jpg in.jpg && "
                         "djpeg -scale 4/8 -pnm in.jpg | pamflip -cw > want-turned.pnm"),
              0)
        << tool_errors(dir);
    // std::pair deduces const char* from the literals, so both pairs have one type despite their
    // different name lengths, as the braced list requires.
    for (auto [have_name, want_name] : {std::pair{"in.jpg", "want.pnm"}, std::pair{"turned.jpg", "want-turned.pnm"}}) {
        Read want = read(dir.file(want_name));
        ASSERT_TRUE(want.ok) << want.error;
        Read have = read(dir.file(have_name));
        ASSERT_TRUE(have.ok) << have.error;
        EXPECT_EQ(difference(have.image, want.image), "") << have_name;
    }
}

// EXIF orientation n, and the pamflip steps that turn djpeg's decoding upright.
struct OrientationCase {
    int orientation;
    // Pasted after the djpeg command, so it brings its own leading pipe and is empty when nothing
    // needs turning.
    const char* flips;
};

class JpegOrientation : public testing::TestWithParam<OrientationCase> {};

// djpeg leaves the orientation tag alone, so the pamflip steps do the turning in the expected
// picture, while the reader must do it from the tag.
TEST_P(JpegOrientation, ComesOutUpright) {
    const OrientationCase& c = GetParam();
    TempDir dir;
    write_colour_reference(dir.file("ref.ppm"));
    const std::string n = std::to_string(c.orientation);
    ASSERT_EQ(shell(dir, "cjpeg -sample 1x1 ref.ppm > plain.jpg && exiftool -q -n -Orientation=" + n +
                             " -o in.jpg plain.jpg && djpeg -pnm in.jpg " + c.flips + " > want.pnm"),
              0)
        << tool_errors(dir);
    // Proves that the tag really is in the file. Without this, orientation 1 would pass on an
    // untagged JPEG too, as its pixels are the same either way. The -x makes grep match the whole
    // line, and grep's status is the status of the pipe.
    ASSERT_EQ(shell(dir, "exiftool -s3 -n -Orientation in.jpg | grep -qx " + n), 0) << "exiftool set no orientation";
    Read want = read(dir.file("want.pnm"));
    ASSERT_TRUE(want.ok) << want.error;
    Read have = read(dir.file("in.jpg"));
    ASSERT_TRUE(have.ok) << have.error;
    EXPECT_EQ(difference(have.image, want.image), "") << "orientation " << n;
}

// Orientations 5 and 7 take a turn and then a mirroring, in that order. For 5, the stored top left
// corner goes to the top right and then back to the top left; for 7 it goes to the top right and
// then down to the bottom right.
INSTANTIATE_TEST_SUITE_P(Readers, JpegOrientation,
                         testing::Values(OrientationCase{1, ""}, OrientationCase{2, "| pamflip -lr"},
                                         OrientationCase{3, "| pamflip -r180"}, OrientationCase{4, "| pamflip -tb"},
                                         OrientationCase{5, "| pamflip -cw | pamflip -lr"},
                                         OrientationCase{6, "| pamflip -cw"},
                                         OrientationCase{7, "| pamflip -cw | pamflip -tb"},
                                         OrientationCase{8, "| pamflip -ccw"}),
                         [](const testing::TestParamInfo<OrientationCase>& p) {
                             return "orientation_" + std::to_string(p.param.orientation);
                         });

// The TIFFs here keep the pixels exactly, so the expectation is simply the reference turned
// clockwise. The sides swap as well: 61 x 47 has to come out as 47 x 61.
TEST(Readers, ATiffOrientationTagTurnsThePictureAsExifDoes) {
    TempDir dir;
    write_colour_reference(dir.file("ref.ppm"));
    ASSERT_EQ(shell(dir, "pamflip -cw ref.ppm | pnmtopng > want.png"), 0) << tool_errors(dir);
    Read want = read(dir.file("want.png"));
    ASSERT_TRUE(want.ok) << want.error;
    // Row by row (RGB strips) and through libtiff's RGBA reader (a palette, tiles).
    for (const char* make : {"pamtotiff -truecolor ref.ppm > out", "pamtotiff ref.ppm > out",
                             "pamtotiff -truecolor ref.ppm > s.tif && tiffcp -t -w 16 -l 16 s.tif out"}) {
        // The tag is set last, on the finished file, so it does not depend on what the tools
        // before it carry over. Each round overwrites `out`.
        ASSERT_EQ(shell(dir, std::string(make) + " && tiffset -s 274 6 out"), 0) << make << "\n" << tool_errors(dir);
        Read have = read(dir.file("out"));
        ASSERT_TRUE(have.ok) << make << ": " << have.error;
        EXPECT_EQ(difference(have.image, want.image), "") << make;
    }
}

// ---- The netpbm formats against netpbm ------------------------------------------------

struct PnmCase {
    const char* name;
    // A std::string and not a char pointer, because raw rasters may contain zero bytes that would
    // end a C string.
    std::string bytes;
    bool reads;  // netpbm reads it (and so must we)
};

// Gives each value as two bytes, high byte first, which is the order of raw netpbm samples when
// maxval is above 255. The value 1000 becomes 0x03 0xE8.
std::string raw16(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) {
        s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xff);
    }
    return s;
}

// Rasters with zero bytes are built with an explicit length, as the literal would otherwise stop
// at the first one. In raw_pbm_with_padding_bits a row of 10 pixels takes two bytes, and the first
// row, C0 3F, has its six spare bits set; a reader must skip them and start the next row at 55.
const PnmCase kPnmCases[] = {
    {"comment_straight_after_maxval", "P2 4 4 255# made by hand\n0 17 34 51\n68 85 102 119\n136 153 170 187\n204 221 238 255\n", true},
    {"comment_straight_after_height", "P2 4 2# the height\n255\n0 64 128 255\n255 128 64 0\n", true},
    {"comment_straight_after_width", "P2 3# the width\n2 15\n0 1 2\n3 4 15\n", true},
    {"comment_after_magic", "P2# magic\n3 1 255 10 20 30\n", true},
    {"comments_on_every_line", "P2\n# one\n3\n# two\n2\n# three\n15\n# four\n0 1 2\n3 4 15\n", true},
    {"comments_in_the_plain_raster", "P2\n3 2\n15\n0 1 # a comment among the samples\n2\n3 4 5\n", true},
    {"crlf_and_tabs", "P2\r\n3\t2\r\n255\r\n0\t100\t200\r\n50 150 250\r\n", true},
    {"plain_pbm_digits_run_together", "P1\n# bits\n5 3\n01010\n1010110101\n", true},
    {"plain_pbm_comment", "P1 4 2 1#x\n001 1 0 1 1 0\n", true},
    {"raw_pbm_with_padding_bits", std::string("P4\n# raw\n10 2\n") + "\xC0\x3F\x55\xC0", true},
    {"raw_pgm_comment_before_maxval", std::string("P5 3 1 #c\n255\n") + std::string("\x00\x80\xFF", 3), true},
    {"pgm_maxval_1", "P2 3 2 1\n0 1 0\n1 0 1\n", true},
    {"pgm_maxval_65535_plain", "P2 3 1 65535\n0 32768 65535\n", true},
    {"pgm_maxval_65535_raw", "P5 3 1 65535\n" + raw16({0, 1000, 65535}), true},
    {"ppm_plain", "P3 2 2 255\n255 0 0  0 255 0\n0 0 255  128 128 128\n", true},
    {"ppm_raw_maxval_65535", "P6 2 1 65535\n" + raw16({65535, 0, 0, 1234, 40000, 65535}), true},
    {"ppm_maxval_15", "P3 2 1 15\n15 0 7 1 2 3\n", true},
    {"pam_grey", std::string("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n") + std::string("\x00\x7F\xFF", 3), true},
    {"pam_grey_alpha", std::string("P7\n# comment\nWIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n") +
                           std::string("\x00\xFF\x00\x00\x00\x80", 6), true},
    {"pam_rgb_alpha", std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
                          std::string("\xFF\x00\x00\xFF\x00\x00\xFF\x40", 8), true},
    {"pam_rgb_alpha_16_bit", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                                 raw16({65535, 0, 0, 65535, 0, 30000, 65535, 20000}), true},
    {"pam_black_and_white", std::string("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n") +
                                std::string("\x00\x01\x00", 3), true},
    {"plain_value_above_maxval", "P2 2 1 3\n1 4\n", false},
    {"raw_value_above_maxval", std::string("P5 2 1 3\n") + "\x01\x04", false},
    {"plain_ppm_value_above_maxval", "P3 1 1 100\n0 101 0\n", false},
    {"maxval_zero", "P2 1 1 0\n0\n", false},
    {"maxval_above_65535", "P2 1 1 65536\n0\n", false},
    {"plain_pbm_bad_digit", "P1 2 1\n0 2\n", false},
};

class Pnm : public testing::TestWithParam<PnmCase> {};

// Runs each input through netpbm first and then through mpconv. The two must agree on whether the
// file can be read and, if it can, on every pixel.
TEST_P(Pnm, ReadsAsNetpbmDoes) {
    const PnmCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("in.pnm"), bytes_of(c.bytes));
    // netpbm's reading of it, handed over as a PNG that libpng reads back.
    const bool netpbm_reads = shell(dir, "pamtopng in.pnm > want.png") == 0;
    // Checks the table against the installed netpbm before mpconv is judged, so a wrong entry is
    // not mistaken for a reader's failure.
    ASSERT_EQ(netpbm_reads, c.reads) << "the case's own expectation is wrong: " << tool_errors(dir);
    Read have = read(dir.file("in.pnm"));
    if (!c.reads) {
        EXPECT_FALSE(have.ok);
        // Searched for anywhere in the message, because the words before it name the format, which
        // differs between the PBM, PGM and PPM cases.
        EXPECT_NE(have.error.find("data is damaged: "), std::string::npos) << have.error;
        return;
    }
    ASSERT_TRUE(have.ok) << have.error;
    Read want = read(dir.file("want.png"));
    ASSERT_TRUE(want.ok) << want.error;
    EXPECT_EQ(difference(have.image, want.image), "");
}

INSTANTIATE_TEST_SUITE_P(Readers, Pnm, testing::ValuesIn(kPnmCases),
                         [](const testing::TestParamInfo<PnmCase>& p) { return std::string(p.param.name); });

TEST(Readers, AValueAboveMaxvalIsNamedInTheMessage) {
    TempDir dir;
    write_file(dir.file("in.pgm"), bytes_of("P2 2 1 3\n1 4\n"));
    Read r = read(dir.file("in.pgm"));
    EXPECT_FALSE(r.ok);
    // rfind with position 0 can match only at the very start, so this is a "starts with" check.
    EXPECT_EQ(r.error.rfind("its PGM data is damaged: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("maxval"), std::string::npos) << r.error;
}

// ---- What is not read, and files cut short -------------------------------------------

TEST(Readers, TheListOfFormatsComesFromTheRegistry) { EXPECT_EQ(readable_formats(), "PNG, JPEG, GIF, WebP, TIFF, PBM/PGM/PPM/PAM"); }

// Covers inputs that share only a first letter or a container with a known format, such as a lone
// P or a RIFF file holding WAVE. Empty and one-byte files belong here too: they count as not a
// picture, not as cut short.
TEST(Readers, AnythingElseGetsOneMessage) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"macpaint_with_macbinary", macpaint_file(noise_picture(3), true)},
        {"macpaint_plain", macpaint_file(noise_picture(3), false)},
        {"text", bytes_of("hello, world\n")},
        {"empty", {}},
        {"one_byte", {'P'}},
        {"bmp", bytes_of("BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00")},
        {"riff_not_webp", bytes_of("RIFF\x10\x00\x00\x00WAVEfmt ")},
        {"pfm_is_not_pam", bytes_of("Pf\n1 1\n-1\n\0\0\0\0")},
    };
    for (const Case& c : cases) {
        write_file(dir.file(c.name), c.bytes);
        Read r = read(dir.file(c.name));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, kNotAPicture) << c.name;
    }
    // A path that does not exist has its own message, so it is not confused with a file of an
    // unknown format.
    Read missing = read(dir.file("no such"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "no such file");
}

// Each whole file is read first, so a failure on the shortened copy comes from the cut and not
// from the format. The fax TIFF is made from the 1-bit page, the others from the colour picture.
TEST(Readers, AFileCutShortSaysSo) {
    TempDir dir;
    write_colour_reference(dir.file("ref.ppm"));
    write_page_reference(dir.file("ref.pbm"));
    ASSERT_EQ(shell(dir, "pnmtopng ref.ppm > a.png && cjpeg ref.ppm > a.jpg && ppmtogif ref.ppm > a.gif && "
                         "cwebp -quiet -lossless ref.ppm -o a.webp && pamtotiff -truecolor ref.ppm > a.tif && "
                         "pamtotiff -g4 ref.pbm > g4.tif && cp ref.ppm a.ppm && pnmtoplainpnm ref.ppm > plain.ppm && "
                         "pamtopam < ref.ppm > a.pam"),
              0)
        << tool_errors(dir);
    for (const char* name : {"a.png", "a.jpg", "a.gif", "a.webp", "a.ppm", "plain.ppm", "a.pam", "a.tif", "g4.tif"}) {
        std::vector<uint8_t> whole = read_file(dir.file(name));
        ASSERT_FALSE(whole.empty()) << name;
        Read full = read(dir.file(name));
        ASSERT_TRUE(full.ok) << name << ": " << full.error;
        // TIFF writers put the directory last; cutting it off leaves a header pointing past the end.
        for (double keep : {0.6, 0.95}) {
            // The product is rounded down to whole bytes. The raw a.ppm has 13 header bytes and
            // 8601 of raster, so its 8614 bytes are cut to 5168 and 8183; its header survives both
            // cuts and only the raster runs short.
            std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(whole.size() * keep));
            write_file(dir.file("cut"), part);
            Read r = read(dir.file("cut"));
            EXPECT_FALSE(r.ok) << name << " cut to " << keep;
            EXPECT_EQ(r.error, kCutShort) << name << " cut to " << keep;
        }
    }
}

// Changes one byte in an otherwise good file and expects a message that starts with the format's
// name, followed by some reason that is not fixed here.
TEST(Readers, DamagedDataIsToldInWords) {
    TempDir dir;
    write_colour_reference(dir.file("ref.ppm"));
    ASSERT_EQ(shell(dir, "pnmtopng ref.ppm > a.png && cjpeg ref.ppm > a.jpg"), 0) << tool_errors(dir);
    struct Case {
        const char* name;
        std::vector<uint8_t> marker;  // the damage goes this far after it
        // Counted from the marker's last byte, so 1 is the byte right behind it.
        size_t after;
        uint8_t value;
        const char* starts;
    };
    // The PNG's IHDR width (its CRC then fails); the JPEG's sample precision.
    for (const Case& c : {Case{"a.png", {'I', 'H', 'D', 'R'}, 1, 0x7F, "its PNG data is damaged: "},
                          Case{"a.jpg", {0xFF, 0xC0}, 3, 3, "its JPEG data is damaged: "}}) {
        std::vector<uint8_t> bytes = read_file(dir.file(c.name));
        auto at = std::search(bytes.begin(), bytes.end(), c.marker.begin(), c.marker.end());
        // Has to stop the test when the marker is missing, as the next line writes relative to the
        // place found.
        ASSERT_NE(at, bytes.end()) << c.name;
        // For the PNG the index is 4 + 1 - 1 = 4, the top byte of the width. For the JPEG it is 2
        // + 3 - 1 = 4, which steps over the marker and the two length bytes to the precision.
        at[static_cast<long>(c.marker.size() + c.after - 1)] = c.value;
        write_file(dir.file("bad"), bytes);
        Read r = read(dir.file("bad"));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.rfind(c.starts, 0), 0u) << c.name << ": " << r.error;
    }
}

// ---- Large and odd sizes ----------------------------------------------------------------

TEST(Readers, ALargePictureIsAveragedOverBlocksAsItIsRead) {
    // 2305 x 3 reduces by 3: 768 whole blocks and a last one a column wide.
    TempDir dir;
    const int w = 2305, h = 3;
    std::vector<uint8_t> grey(static_cast<size_t>(w) * h);
    // Neighbouring samples differ by 239 modulo 256, so the blocks are far from flat, and skipping
    // samples or using the wrong block edges would change the averages.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>((i * 7919) % 256);
    write_pnm(dir.file("in.pgm"), "P5 2305 3 255\n", grey);
    Read r = read(dir.file("in.pgm"));
    ASSERT_TRUE(r.ok) << r.error;
    // 2305 / 1152 is just over 2, so the factor goes up to 3; a picture 2304 wide would still fit
    // at 2. The sides are rounded up, which gives 769 x 1.
    ASSERT_EQ(r.image.width, 769);
    ASSERT_EQ(r.image.height, 1);
    ASSERT_EQ(r.image.channels, 1);
    EXPECT_FALSE(r.image.bilevel);
    for (int X = 0; X < 769; ++X) {
        unsigned sum = 0, n = 0;
        for (int y = 0; y < h; ++y)
            for (int x = X * 3; x < std::min(w, X * 3 + 3); ++x, ++n) sum += grey[static_cast<size_t>(y) * w + x];
        // The average is over the samples really present, rounded to nearest. With n 9, a sum of
        // 13 gives (13 + 4) / 9 = 1 and a sum of 14 gives 2.
        ASSERT_EQ(r.image.pixels[X], (sum + n / 2) / n) << "block " << X;
    }
}

struct LargeCase {
    const char* name;
    const char* make;  // shell command writing `in`
    // Each side is divided by the reduction factor and rounded up, so a partly filled last block
    // still counts.
    int width, height; // of the reduced Image
    // A column (or row) where the black half gives way to white, and its value.
    int edge_at;
    int edge_value;  // -1: not checked exactly
    bool across;     // the halves are left and right (else top and bottom)
    bool encode;     // also through mpconv encode (the slow cases only read)
};

class Large : public testing::TestWithParam<LargeCase> {};

// Every source is black in one half and white in the other, so a single line across the reduced
// picture shows whether blocks were lost, shifted or averaged wrongly.
TEST_P(Large, IsReducedWhileReadAndEncodes) {
    const LargeCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(shell(dir, c.make), 0) << tool_errors(dir);
    Read r = read(dir.file("in"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.image.width, c.width);
    ASSERT_EQ(r.image.height, c.height);
    ASSERT_EQ(r.image.channels, 1);
    // Holds for the 1-bit sources as well, since averaging a block can give greys between black
    // and white.
    EXPECT_FALSE(r.image.bilevel);
    const int w = r.image.width, h = r.image.height;
    auto at = [&](int x, int y) { return static_cast<int>(r.image.pixels[static_cast<size_t>(y) * w + x]); };
    // Black before the edge, white after it, the mixed block in between.
    for (int i = 0; i < (c.across ? w : h); ++i) {
        // Looks at one line through the middle, at right angles to the edge. The picture is
        // uniform along the edge, so any such line would do.
        const int v = c.across ? at(i, h / 2) : at(w / 2, i);
        if (i < c.edge_at) {
            // The margin of 8 here, and the same margin below 255 on the white side, leaves room
            // for the small errors of JPEG.
            ASSERT_LE(v, 8) << "at " << i;
        } else if (i > c.edge_at) {
            ASSERT_GE(v, 247) << "at " << i;
        } else if (c.edge_value >= 0) {
            EXPECT_EQ(v, c.edge_value) << "at " << i;
        }
    }
    if (!c.encode) return;
    fs::path pbm = dir.file("back.pbm");
    // Runs the built program itself, with its path quoted for the shell in case it contains
    // spaces.
    ASSERT_EQ(shell(dir, std::string("'") + MPCONV_PATH + "' encode --dither none in -o out.mac > /dev/null"), 0)
        << tool_errors(dir);
    ASSERT_EQ(shell(dir, std::string("'") + MPCONV_PATH + "' decode out.mac -o back.pbm > /dev/null"), 0)
        << tool_errors(dir);
    const Picture page = from_pbm(read_file(pbm));
    int black = 0;
    // The page is packed eight pixels to a byte with set bits black, so counting bits counts black
    // pixels. Only a count above zero is asked for, which is enough to notice a strip one pixel
    // high or wide that vanished on the way.
    for (uint8_t b : page) black += __builtin_popcount(b);
    EXPECT_GT(black, 0) << "the black half is on the page";
}

// The factor f is the smallest whole number that brings the picture within 1152 x 1440. For 20000
// x 20000, 20000 / 1152 = 17.4 gives f = 18 and 1112 blocks a side. Block 555 covers columns 9990
// to 10007, 10 black and 8 white, so its average is (8 * 18 * 255 + 162) / 324 = 113, where 162 is
// half of 324 for rounding. In the JPEG case the black ends exactly where block 375 begins.
INSTANTIATE_TEST_SUITE_P(
    Readers, Large,
    testing::Values(
        // f = 57: 65537 / 57 rounds up to 1150; x 32768 is in block 574, 50 pixels black of 57.
        LargeCase{"strip_65537_by_1", "pbmmake -black 32768 1 > l.pbm && pbmmake -white 32769 1 > r.pbm && "
                                      "pnmcat -lr l.pbm r.pbm | pamdepth 255 > in",
                  1150, 1, 574, (255 * 7 + 28) / 57, true, true},
        // f = 46: 65537 / 46 rounds up to 1425; the edge block 712 holds 16 black rows of 46.
        LargeCase{"strip_1_by_65537", "pbmmake -black 1 32768 > t.pbm && pbmmake -white 1 32769 > b.pbm && "
                                      "pnmcat -tb t.pbm b.pbm | pamdepth 255 | pnmtopng > in",
                  1, 1425, 712, (255 * 30 + 23) / 46, false, true},
        // f = 18: the edge block 555 holds 10 black columns of 18.
        LargeCase{"png_20000_by_20000", "pbmmake -black 10000 20000 > l.pbm && pbmmake -white 10000 20000 > r.pbm && "
                                        "pnmcat -lr l.pbm r.pbm | pnmtopng > in && rm l.pbm r.pbm",
                  1112, 1112, 555, (8 * 18 * 255 + 162) / 324, true, true},
        // f = 11: the decoder takes 1/8 (1500 x 1125), the box the remaining 2.
        LargeCase{"jpeg_12000_by_9000", "pbmmake -black 6000 9000 > l.pbm && pbmmake -white 6000 9000 > r.pbm && "
                                        "pnmcat -lr l.pbm r.pbm | pamdepth 255 | cjpeg -grayscale > in && rm l.pbm r.pbm",
                  750, 563, 375, -1, true, true},
        LargeCase{"tiff_fax_20000_by_20000", "pbmmake -black 10000 20000 > l.pbm && pbmmake -white 10000 20000 > r.pbm && "
                                             "pnmcat -lr l.pbm r.pbm | pamtotiff -g4 > in && rm l.pbm r.pbm",
                  1112, 1112, 555, (8 * 18 * 255 + 162) / 324, true, false},
        LargeCase{"gif_interlaced_20000_by_8000", "pbmmake -black 10000 8000 > l.pbm && pbmmake -white 10000 8000 > r.pbm && "
                                                  "pnmcat -lr l.pbm r.pbm | ppmtogif -interlace > in && rm l.pbm r.pbm",
                  1112, 445, 555, (8 * 18 * 255 + 162) / 324, true, false}),
    [](const testing::TestParamInfo<LargeCase>& p) { return std::string(p.param.name); });

// The limit is on the pixel count, not on a side. 65537 x 65537 is just above it, and a product
// kept in 32 bits would wrap to 131073 and look small.
TEST(Readers, APictureAbove2To32PixelsIsRefusedFromItsHeader) {
    TempDir dir;
    // Headers alone: a reader that went for the pixels would say the file ends.
    write_file(dir.file("big.pgm"), bytes_of("P5 70000 70000 255\n"));
    write_file(dir.file("big.pam"), bytes_of("P7\nWIDTH 65537\nHEIGHT 65537\nDEPTH 1\nMAXVAL 255\nENDHDR\n"));
    for (const char* name : {"big.pgm", "big.pam"}) {
        Read r = read(dir.file(name));
        EXPECT_FALSE(r.ok) << name;
        EXPECT_NE(r.error.find("too large"), std::string::npos) << name << ": " << r.error;
        EXPECT_NE(r.error.find("2^32"), std::string::npos) << name << ": " << r.error;
    }
    // A PNG whose IHDR alone says 2^31 - 1 x 3 (no image data follows).
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3, 8, 0, 0, 0, 0};
    // A PNG chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes, starting
    // after the 8-byte signature and the 4-byte length. It has to be right, or the file could be
    // refused as damaged before its size is considered.
    const uLong crc = crc32(crc32(0, nullptr, 0), png.data() + 12, 17);
    // PNG stores the CRC high byte first.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(crc >> shift));
    write_file(dir.file("big.png"), png);
    Read big_png = read(dir.file("big.png"));
    EXPECT_FALSE(big_png.ok);
    // Asks for the size in the message, which shows that the width was read whole and not cut down
    // or turned negative.
    EXPECT_NE(big_png.error.find("2147483647 x 3 pixels"), std::string::npos) << big_png.error;
    // Exactly 2^32 pixels passes the header check and then finds no pixels.
    write_file(dir.file("edge.pgm"), bytes_of("P5 65536 65536 255\n"));
    Read edge = read(dir.file("edge.pgm"));
    EXPECT_FALSE(edge.ok);
    // Shows that the limit itself is still allowed: the reader goes past the size check and then
    // reports the absent raster. In 32 bits this product would wrap to 0.
    EXPECT_EQ(edge.error, kCutShort);
}

}  // namespace
