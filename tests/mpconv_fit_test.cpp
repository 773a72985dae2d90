// mpconv encode's fit and tone, end to end: the built program run on pictures
// made here, its MacPaint files read back through mpconv decode.
#include "files.h"
#include "mpconv_run.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> pgm(int width, int height, const std::vector<uint8_t>& grey) {
    std::string head = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), grey.begin(), grey.end());
    return out;
}

// A horizontal ramp from `from` (left) to `to` (right).
std::vector<uint8_t> ramp(int width, int height, int from, int to) {
    std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grey[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(from + (to - from) * x / (width - 1));
    return grey;
}

Picture decoded(const fs::path& mac, const TempDir& dir) {
    const fs::path pbm = dir.file("check.pbm");
    const Ran r = mpconv("decode --force " + quoted(mac) + " -o " + quoted(pbm), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return from_pbm(read_file(pbm));
}

bool black_at(const Picture& p, int x, int y) { return p[static_cast<size_t>(y) * kRowBytes + x / 8] & (0x80 >> (x % 8)); }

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
    const Case cases[] = {
        {256, 256, "", {160, 232, 415, 487}},
        {256, 256, "shrink", {160, 232, 415, 487}},
        {256, 256, "page", {0, 72, 575, 647}},
        {256, 256, "none", {160, 232, 415, 487}},
        {1000, 1000, "shrink", {0, 72, 575, 647}},
        {1000, 1000, "page", {0, 72, 575, 647}},
        {1000, 1000, "none", {0, 0, 575, 719}},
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
    write_file(dir.file("dark.pgm"), pgm(576, 720, ramp(576, 720, 0, 28)));
    for (const Case& c : cases) {
        const Ran r = mpconv(std::string("encode --force ") + c.options + " dark.pgm -o dark.mac", dir);
        ASSERT_EQ(r.status, 0) << c.options << ": " << r.err;
        const Picture p = decoded(dir.file("dark.mac"), dir);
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

TEST(MpconvFit, UsageErrors) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"encode --fit stretch a.pgm", "mpconv: --fit takes shrink, page or none, not 'stretch'\n"},
        {"encode --fit= a.pgm", "mpconv: --fit takes shrink, page or none, not ''\n"},
        {"encode --fit page --fit none a.pgm", "mpconv: --fit is given more than once\n"},
        {"decode --fit page a.mac", "mpconv: decode does not take --fit\n"},
        {"decode --normalize a.mac", "mpconv: decode does not take --normalize\n"},
        {"info --normalize a.mac", "mpconv: info does not take --normalize\n"},
        {"encode --normalize=yes a.pgm", "mpconv: option --normalize takes no value\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const Ran r = mpconv(c.arguments, dir);
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_EQ(r.err, std::string(c.message) + "Try 'mpconv --help'.\n") << c.arguments;
        EXPECT_EQ(listing(dir), std::vector<std::string>{}) << c.arguments;
    }
}

}  // namespace
