// mpconv encode's fit and tone, end to end: the built program run on pictures
// made here, its MacPaint files read back through mpconv decode.
#include "files.h"
#include "mpconv_run.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds a binary PGM in memory: a text header, then one raw byte per pixel, 0 black to 255 white.
// `grey` must hold exactly width * height bytes in row order; nothing here checks that they agree.
std::vector<uint8_t> pgm(int width, int height, const std::vector<uint8_t>& grey) {
    std::string head = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), grey.begin(), grey.end());
    return out;
}

// A horizontal ramp from `from` (left) to `to` (right).
std::vector<uint8_t> ramp(int width, int height, int from, int to) {
    std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
    // Dividing by width - 1 makes both end columns exact, so `width` must be at least 2. The
    // division truncates: from 0 to 28 over 576 columns, column 20 gives 560 / 575 = 0, column 21
    // gives 588 / 575 = 1, and column 575 gives 28.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grey[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(from + (to - from) * x / (width - 1));
    return grey;
}

// Reads a MacPaint file back through mpconv decode, by way of check.pbm in the test's folder.
// --force lets a loop write that same name again. A failed decode is recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value.
Picture decoded(const fs::path& mac, const TempDir& dir) {
    const fs::path pbm = dir.file("check.pbm");
    const Ran r = mpconv("decode --force " + quoted(mac) + " -o " + quoted(pbm), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return from_pbm(read_file(pbm));
}

// Rows are packed eight pixels to a byte, leftmost in the highest bit, and a set bit is black.
// Pixel x = 10 is in byte 1 of its row, under the mask 0x80 >> 2 = 0x20.
bool black_at(const Picture& p, int x, int y) { return p[static_cast<size_t>(y) * kRowBytes + x / 8] & (0x80 >> (x % 8)); }

// A rectangle of pixels with inclusive edges, so its width is right - left + 1. The default is
// inside out (right and bottom at -1), so the first black pixel sets all four edges, and a page
// without black stays equal to Box{}.
struct Box {
    int left = kPictureWidth, top = kPictureRows, right = -1, bottom = -1;
    bool operator==(const Box&) const = default;
};

std::string text(const Box& b) {
    return "(" + std::to_string(b.left) + "," + std::to_string(b.top) + ")-(" + std::to_string(b.right) + "," +
           std::to_string(b.bottom) + ")";
}

Box black_box(const Picture& p) {
    Box b;
    for (int y = 0; y < kPictureRows; ++y)
        for (int x = 0; x < kPictureWidth; ++x)
            if (black_at(p, x, y)) {
                b.left = std::min(b.left, x), b.right = std::max(b.right, x);
                b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
            }
    return b;
}

TEST(MpconvFit, EachFitPutsABlackPictureInItsBox) {
    struct Case {
        int width, height;
        const char* fit;  // "" for the default
        Box want;
    };
    // The page is 576 x 720. Under page, 1920 x 1080 scales by 0.3 to 576 x 324; the 396 rows left
    // over put it at rows 198 to 521. 300 x 1000 is held by its height and becomes 216 wide,
    // columns 180 to 395. 7 x 3 gives 576 * 3 / 7 = 246.9, rounded to 247 rows, with 236 white
    // rows above and 237 below.
    const Case cases[] = {
        {256, 256, "", {160, 232, 415, 487}},
        {256, 256, "shrink", {160, 232, 415, 487}},
        {256, 256, "page", {0, 72, 575, 647}},
        {256, 256, "none", {160, 232, 415, 487}},
        {1000, 1000, "shrink", {0, 72, 575, 647}},
        {1000, 1000, "page", {0, 72, 575, 647}},
        {1000, 1000, "none", {0, 0, 575, 719}},
        // Read one pixel for one pixel, not reduced while read as a larger picture is for the other fits.
        {1920, 1080, "none", {0, 0, 575, 719}},
        {2400, 300, "none", {0, 210, 575, 509}},
        {1920, 1080, "page", {0, 198, 575, 521}},
        {100, 50, "page", {0, 216, 575, 503}},
        {300, 1000, "page", {180, 0, 395, 719}},
        {7, 3, "page", {0, 236, 575, 482}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " --fit " + c.fit;
        write_file(dir.file("in.pgm"), pgm(c.width, c.height, std::vector<uint8_t>(static_cast<size_t>(c.width) * c.height, 0)));
        const std::string fit = *c.fit ? std::string(" --fit ") + c.fit : std::string();
        const Ran r = mpconv("encode --force" + fit + " in.pgm -o out.mac", dir);
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        // No warning is expected even where black covers the whole page, as with 1000 x 1000 under
        // none: the picture was black to begin with and lost no tones.
        EXPECT_EQ(r.err, "") << label;
        const Box have = black_box(decoded(dir.file("out.mac"), dir));
        EXPECT_EQ(have, c.want) << label << ": have " << text(have) << ", want " << text(c.want);
    }
}

// A dark ramp that fills the page: Atkinson's dropped error leaves it all black.
TEST(MpconvFit, NormalizeTakesADarkPictureToBothEnds) {
    struct Case {
        const char* options;
        bool white, black, warned;
    };
    const Case cases[] = {
        {"", false, true, true},
        {"--normalize", true, true, false},
        {"--normalize --dither floyd-steinberg", true, true, false},
        {"--normalize --dither none", true, true, false},
        {"--dither none", false, true, true},
    };
    TempDir dir;
    // 576 x 720 is the page's own size, so no white margin surrounds the picture; a margin would
    // make `white` true whatever became of the tones.
    write_file(dir.file("dark.pgm"), pgm(576, 720, ramp(576, 720, 0, 28)));
    for (const Case& c : cases) {
        const Ran r = mpconv(std::string("encode --force ") + c.options + " dark.pgm -o dark.mac", dir);
        ASSERT_EQ(r.status, 0) << c.options << ": " << r.err;
        const Picture p = decoded(dir.file("dark.mac"), dir);
        // A byte holds eight pixels with 1 for black, so a byte other than 0xFF has a white pixel
        // in it, and one other than 0 has a black one.
        const bool white = std::any_of(p.begin(), p.end(), [](uint8_t b) { return b != 0xFF; });
        const bool black = std::any_of(p.begin(), p.end(), [](uint8_t b) { return b != 0; });
        EXPECT_EQ(white, c.white) << c.options;
        EXPECT_EQ(black, c.black) << c.options;
        const std::string warning =
            "mpconv: dark.pgm: warning: the picture came out all black: its tones are too dark for the dithering "
            "(--normalize stretches them)\n";
        EXPECT_EQ(r.err, c.warned ? warning : "") << c.options;
    }
}

TEST(MpconvFit, AWarningIsNoFailureAndComesBeforeTheVerboseLine) {
    TempDir dir;
    // The light ramp loses its tones and the full one does not, so a single run shows that the
    // warning names its own file, stands before that file's -v line, and leaves the file counted
    // as converted.
    write_file(dir.file("light.pgm"), pgm(100, 20, ramp(100, 20, 230, 255)));
    write_file(dir.file("ramp.pgm"), pgm(100, 20, ramp(100, 20, 0, 255)));
    const Ran r = mpconv("encode -v light.pgm ramp.pgm -d out", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "mpconv: light.pgm: warning: the picture came out all white: its tones are too light for the dithering "
              "(--normalize stretches them)\n"
              "light.pgm -> out/light.mac\n"
              "ramp.pgm -> out/ramp.mac\n"
              "2 converted, 0 failed, 0 skipped\n");
    EXPECT_TRUE(fs::exists(dir.file("out/light.mac")));
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A circle of 1.8 inches across drawn on a 204 x 98 dpi fax page (each pixel
// twice as tall as it is wide), black on white.
std::vector<uint8_t> fax_circle() {
    // The page is 400 / 204 = 1.96 inches by 196 / 98 = 2 inches, so the circle fits with white
    // around it. In pixels it is about 367 wide and 176 high, the ratio of 2.08 that shows when
    // the resolution plays no part.
    constexpr int kWidth = 400, kHeight = 196;
    std::vector<uint8_t> grey(static_cast<size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Distances run from the pixel's centre (+ 0.5) to the middle of the page, in inches,
            // each axis by its own resolution. 0.81 is the square of the 0.9 inch radius.
            const double across = (x + 0.5 - kWidth / 2.0) / 204, down = (y + 0.5 - kHeight / 2.0) / 98;
            grey[static_cast<size_t>(y) * kWidth + x] = across * across + down * down <= 0.81 ? 0 : 255;
        }
    return pgm(kWidth, kHeight, grey);
}

TEST(MpconvFit, AFaxCircleStaysACircle) {
    struct Case {
        const char* name;
        const char* make;  // from fax.pgm into the file named
        const char* file;
        const char* options;
        double aspect;  // the circle's width over its height on the page
    };
    // pHYs counts pixels per metre: 204 / 0.0254 is about 8031 and 98 / 0.0254 about 3858, and the
    // final 1 makes the metre the unit. An aspect of 2.08 is expected where pixels are copied one
    // for one or the file gives no resolution.
    const Case cases[] = {
        {"tiff at 204 x 98 dpi", "pamtotiff -xresolution=204 -yresolution=98 fax.pgm > fax.tif", "fax.tif", "", 1.0},
        {"png with pHYs", "pnmtopng -size='8031 3858 1' fax.pgm > fax.png", "fax.png", "", 1.0},
        {"jpeg with JFIF density", "pnmtojpeg -density=204x98dpi fax.pgm > fax.jpg", "fax.jpg", "", 1.0},
        {"tiff filling the page", "pamtotiff -xresolution=204 -yresolution=98 fax.pgm > fax.tif", "fax.tif",
         "--fit page", 1.0},
        {"tiff one for one", "pamtotiff -xresolution=204 -yresolution=98 fax.pgm > fax.tif", "fax.tif", "--fit none",
         2.08},
        {"tiff without a resolution", "pamtotiff fax.pgm > fax.tif", "fax.tif", "", 2.08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("fax.pgm"), fax_circle());
        ASSERT_EQ(shell(dir, c.make), 0) << c.make;
        const Ran r = mpconv(std::string("encode --dither none ") + c.options + " " + c.file + " -o fax.mac", dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const Box b = black_box(decoded(dir.file("fax.mac"), dir));
        const double width = b.right - b.left + 1, height = b.bottom - b.top + 1;
        // One pixel more or less in a height of 176 moves 2.08 by about 0.012, so 0.03 allows for
        // rounding at the edges but not for a wrong scale.
        EXPECT_NEAR(width / height, c.aspect, 0.03) << text(b);
        // Centred on the page.
        EXPECT_NEAR(b.left, kPictureWidth - 1 - b.right, 1) << text(b);
        EXPECT_NEAR(b.top, kPictureRows - 1 - b.bottom, 1) << text(b);
    }
}

// White art on a transparent background, or on a palette colour tRNS makes
// transparent: on the white page it vanishes, and mpconv says so.
TEST(MpconvFit, ArtInTheTransparencyWarnsAndShowsOnBlack) {
    std::string rgba, rgb;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            // A disc of radius 20 around (32, 32). It spans 13 to 51 on both axes, clear of the
            // edges, so background remains on all four sides and the black box below is the full
            // 64 x 64.
            const bool inside = (x - 32) * (x - 32) + (y - 32) * (y - 32) < 400;
            rgba += inside ? std::string("\xff\xff\xff\xff") : std::string(4, '\0');
            rgb += inside ? std::string("\xff\xff\xff") : std::string(3, '\0');
        }
    struct Case {
        const char* name;
        const char* make;  // from art.pam (RGBA) or art.ppm (white on black) into art.*
        const char* file;
    };
    const Case cases[] = {
        {"png alpha", "pamtopng art.pam > art.png", "art.png"},
        {"indexed png", "pnmtopng -transparent=black art.ppm > art.png", "art.png"},
        {"pam alpha", "true", "art.pam"},
        {"gif transparency", "ppmtogif -transparent=black art.ppm > art.gif", "art.gif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("art.pam"),
                   bytes_of("P7\nWIDTH 64\nHEIGHT 64\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + rgba));
        write_file(dir.file("art.ppm"), bytes_of("P6\n64 64\n255\n" + rgb));
        ASSERT_EQ(shell(dir, c.make), 0) << c.make;
        const Ran white = mpconv(std::string("encode ") + c.file + " -o white.mac", dir);
        EXPECT_EQ(white.status, 0) << white.err;
        EXPECT_EQ(white.err, std::string("mpconv: ") + c.file +
                                 ": warning: the picture came out all white: its shape is only in its transparency, "
                                 "which became white (--background black shows it)\n");
        EXPECT_EQ(black_box(decoded(dir.file("white.mac"), dir)), Box{}) << "no black pixel";
        const Ran black = mpconv(std::string("encode --background black ") + c.file + " -o black.mac", dir);
        EXPECT_EQ(black.status, 0) << black.err;
        EXPECT_EQ(black.err, "") << "the art shows";
        // The black square around the white disc fills the picture's place.
        EXPECT_EQ(black_box(decoded(dir.file("black.mac"), dir)), (Box{256, 328, 319, 391}));
    }
}

TEST(MpconvFit, FrameTakesAnotherFrameAndVerboseSaysHowMany) {
    // Two frames of 8 x 8: all black, then white over the left half (the rest transparent).
    std::string rows1, rows2;
    for (int y = 0; y < 8; ++y) rows1 += "00000000\n", rows2 += "1111\n";
    // Disposal mode 1 leaves the first image in place while the second is drawn over it, so frame
    // 2 shows white in columns 0 to 3 and the first frame's black in columns 4 to 7.
    const std::string gif = "screen width 8\nscreen height 8\nscreen colors 2\nscreen background 0\n\n"
                            "screen map\n\trgb 000 000 000 is 0\n\trgb 255 255 255 is 1\nend\n\n"
                            "image # 1\nimage left 0\nimage top 0\nimage bits 8 by 8\n" + rows1 +
                            "\ngraphics control\n\tdisposal mode 1\n\tuser input flag off\n\tdelay 10\nend\n\n"
                            "image # 2\nimage left 0\nimage top 0\nimage bits 4 by 8\n" + rows2;
    struct Case {
        const char* options;
        int status;
        Box want;
        const char* err;
    };
    // An 8 x 8 picture is centred from (284, 356), so frame 1 spans columns 284 to 291, and the
    // black of frame 2 starts four columns later, at 288. The empty box of the --frame 3 row is
    // not compared, since that run must fail.
    const Case cases[] = {
        {"", 0, {284, 356, 291, 363}, ""},
        {"-v", 0, {284, 356, 291, 363},
         "mpconv: two.gif: 2 frames; the first is taken (--frame N chooses another)\n"
         "two.gif -> two.mac\n1 converted, 0 failed, 0 skipped\n"},
        {"--frame 1", 0, {284, 356, 291, 363}, ""},
        {"--frame 2", 0, {288, 356, 291, 363}, ""},
        {"-v --frame=2", 0, {288, 356, 291, 363},
         "mpconv: two.gif: 2 frames; frame 2 is taken\ntwo.gif -> two.mac\n1 converted, 0 failed, 0 skipped\n"},
        {"--frame 3", 1, {}, "mpconv: two.gif: it has 2 frames, so there is no frame 3\n"},
    };
    TempDir dir;
    write_file(dir.file("two.txt"), bytes_of(gif));
    ASSERT_EQ(shell(dir, "gifbuild two.txt > two.gif"), 0);
    for (const Case& c : cases) {
        // The output is removed first because this encode has no --force, and because a file from
        // the case before would upset the check that a failed run leaves none.
        fs::remove(dir.file("two.mac"));
        const Ran r = mpconv(std::string("encode --dither none ") + c.options + " two.gif -o two.mac", dir);
        EXPECT_EQ(r.status, c.status) << c.options << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.options;
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(dir.file("two.mac"))) << c.options;
            continue;
        }
        EXPECT_EQ(black_box(decoded(dir.file("two.mac"), dir)), c.want) << c.options;
    }
    // A one-frame picture says nothing of frames, and has no second.
    write_file(dir.file("one.pgm"), pgm(8, 8, std::vector<uint8_t>(64, 0)));
    const Ran one = mpconv("encode -v one.pgm -o one.mac", dir);
    EXPECT_EQ(one.err, "one.pgm -> one.mac\n1 converted, 0 failed, 0 skipped\n");
    const Ran second = mpconv("encode --frame 2 one.pgm -o two.mac", dir);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "mpconv: one.pgm: it has 1 frame, so there is no frame 2\n");
}

TEST(MpconvFit, UsageErrors) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    // The files named here are not created, so the expected messages also show that the options
    // are judged before a missing input is reported.
    const Case cases[] = {
        {"encode --fit stretch a.pgm", "mpconv: --fit takes shrink, page or none, not 'stretch'\n"},
        {"encode --fit= a.pgm", "mpconv: --fit takes shrink, page or none, not ''\n"},
        {"encode --fit page --fit none a.pgm", "mpconv: --fit is given more than once\n"},
        {"decode --fit page a.mac", "mpconv: decode does not take --fit\n"},
        {"decode --normalize a.mac", "mpconv: decode does not take --normalize\n"},
        {"info --normalize a.mac", "mpconv: info does not take --normalize\n"},
        {"encode --normalize=yes a.pgm", "mpconv: option --normalize takes no value\n"},
        {"encode --background grey a.pgm", "mpconv: --background takes white or black, not 'grey'\n"},
        {"decode --background black a.mac", "mpconv: decode does not take --background\n"},
        {"encode --frame 0 a.gif", "mpconv: --frame takes a frame number from 1, not '0'\n"},
        {"encode --frame two a.gif", "mpconv: --frame takes a frame number from 1, not 'two'\n"},
        {"encode --frame 1 --frame 2 a.gif", "mpconv: --frame is given more than once\n"},
        {"info --frame 2 a.gif", "mpconv: info does not take --frame\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const Ran r = mpconv(c.arguments, dir);
        // Status 2 is for a command line that cannot be used; a picture that cannot be converted
        // gives 1, as with --frame 3 above.
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_EQ(r.err, std::string(c.message) + "Try 'mpconv --help'.\n") << c.arguments;
        // The listing leaves out .stdout and .stderr, which the test's own redirection makes, so
        // an empty list means mpconv created nothing.
        EXPECT_EQ(listing(dir), std::vector<std::string>{}) << c.arguments;
    }
}

}  // namespace
