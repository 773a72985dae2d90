// mpconv end to end: the built program run on files in a temporary folder, its
// outputs read back and their pixels checked.
#include "files.h"
#include "mpconv_run.h"
#include "readers/reader.h"
#include "writers.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A picture as mpconv would write it in a PGM: grey levels, 0 black.
std::vector<uint8_t> pgm(int width, int height, const std::vector<uint8_t>& grey) {
    // The header gives the size and the highest grey value, and the pixel bytes follow at once.
    // The caller must pass width * height of them, as nothing here checks it.
    std::string head = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), grey.begin(), grey.end());
    return out;
}

// Decodes a MacPaint file through mpconv to PBM and returns its picture.
Picture decoded(const fs::path& mac, const TempDir& dir) {
    fs::path pbm = dir.file("check.pbm");
    Ran r = mpconv("decode " + quoted(mac) + " -o " + quoted(pbm), dir);
    // EXPECT, since a function that returns a value cannot use ASSERT. A failed run is recorded
    // and the code goes on to read the output.
    EXPECT_EQ(r.status, 0) << r.err;
    Picture p = from_pbm(read_file(pbm));
    // Removed so that a later call in the same folder cannot pick up this picture.
    fs::remove(pbm);
    return p;
}

// A saved file's rows follow its two headers, then at most zero padding to a
// multiple of 128 bytes.
::testing::AssertionResult rows_then_padding(const std::vector<uint8_t>& file, const std::vector<uint8_t>& rows) {
    // 640 is the 128-byte MacBinary header plus the 512-byte MacPaint header. The size check must
    // come first, or the comparison after it could run past the end of the file.
    if (file.size() < 640 + rows.size()) return ::testing::AssertionFailure() << "have " << file.size() << " bytes";
    if (!std::equal(rows.begin(), rows.end(), file.begin() + 640)) return ::testing::AssertionFailure() << "other rows";
    size_t after = file.size() - 640 - rows.size();
    // 640 is itself a multiple of 128, so the padding depends on the rows alone. 720 blank rows of
    // two bytes make 1440, which is 32 past a multiple and needs 96 zeros. 128 or more would be a
    // needless block or leftover data.
    if (after >= 128 || !std::all_of(file.end() - static_cast<long>(after), file.end(), [](uint8_t b) { return b == 0; }))
        return ::testing::AssertionFailure() << after << " bytes after the rows, not all zero padding";
    return ::testing::AssertionSuccess();
}

int black_pixels(const Picture& p) {
    int n = 0;
    for (uint8_t b : p) n += __builtin_popcount(b);
    return n;
}

// The leftmost pixel is the highest bit of its byte: x = 10 is in byte 1 under mask 0x80 >> 2,
// which is 0x20. A set bit is black.
bool black_at(const Picture& p, int x, int y) { return p[static_cast<size_t>(y) * kRowBytes + x / 8] & (0x80 >> (x % 8)); }

// ---- The three commands ----------------------------------------------------------

TEST(Mpconv, InfoDescribesMacPaintAndTurnsOtherFilesAway) {
    TempDir dir;
    write_file(dir.file("drawn.mac"), macpaint_file(drawn_picture(), true));
    write_file(dir.file("notes.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
    Ran ok = mpconv("info " + quoted(dir.file("drawn.mac")), dir);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("drawn.mac: MacPaint, 576 x 720, 1 bit per pixel, Run Length compression"), std::string::npos)
        << ok.out;
    // The good file comes first and the bad ones after it, so the run must report all three: the
    // description on standard output, the complaints on standard error, and status 1 for the run
    // as a whole.
    Ran mixed = mpconv("info " + quoted(dir.file("drawn.mac")) + " " + quoted(dir.file("notes.txt")) + " " +
                           quoted(dir.file("missing.mac")),
                       dir);
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.out.find("drawn.mac: MacPaint"), std::string::npos);
    EXPECT_NE(mixed.err.find("notes.txt: not a MacPaint file"), std::string::npos) << mixed.err;
    EXPECT_NE(mixed.err.find("missing.mac: no such file"), std::string::npos) << mixed.err;
}

TEST(Mpconv, DecodeWritesPngOrPbmByExtension) {
    TempDir dir;
    const Picture p = drawn_picture();
    write_file(dir.file("in.mac"), macpaint_file(p, false));
    Ran png = mpconv("decode " + quoted(dir.file("in.mac")) + " -o " + quoted(dir.file("out.png")), dir);
    ASSERT_EQ(png.status, 0) << png.err;
    Image image;
    std::string error;
    ASSERT_TRUE(read_image(dir.file("out.png"), image, error)) << error;
    // The size and channel checks are ASSERTs because the loop below indexes the pixels on the
    // strength of them.
    ASSERT_EQ(image.width, 576);
    ASSERT_EQ(image.height, 720);
    ASSERT_EQ(image.channels, 1);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 576; ++x)
            ASSERT_EQ(image.pixels[static_cast<size_t>(y) * 576 + x], black_at(p, x, y) ? 0 : 255) << x << "," << y;

    Ran pbm = mpconv("decode " + quoted(dir.file("in.mac")) + " -o " + quoted(dir.file("out.pbm")), dir);
    ASSERT_EQ(pbm.status, 0) << pbm.err;
    EXPECT_EQ(from_pbm(read_file(dir.file("out.pbm"))), p);
}

TEST(Mpconv, DecodeSeveralIntoAFolderAndTheRestGoOnAfterAFailure) {
    TempDir dir;
    fs::create_directory(dir.file("pictures"));
    write_file(dir.file("a.mac"), macpaint_file(drawn_picture(), true));
    write_file(dir.file("b.mac"), macpaint_file(noise_picture(2), false));
    write_file(dir.file("bad.mac"), {1, 2, 3});
    // The bad file stands between the good ones, so b.pbm can only appear if the run goes on after
    // the failure. Each output takes its input's base name with the new extension.
    Ran r = mpconv("decode -f pbm " + quoted(dir.file("a.mac")) + " " + quoted(dir.file("bad.mac")) + " " +
                       quoted(dir.file("b.mac")) + " -d " + quoted(dir.file("pictures")),
                   dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(from_pbm(read_file(dir.file("pictures/a.pbm"))), drawn_picture());
    EXPECT_EQ(from_pbm(read_file(dir.file("pictures/b.pbm"))), noise_picture(2));
    EXPECT_FALSE(fs::exists(dir.file("pictures/bad.pbm")));
    EXPECT_NE(r.err.find("bad.mac: the file is too short to be a MacPaint picture"), std::string::npos) << r.err;
}

TEST(Mpconv, EncodeA576By720BitmapPixelForPixelWithItsOwnName) {
    TempDir dir;
    const Picture p = drawn_picture();
    write_file(dir.file("page.pbm"), to_pbm(p));
    Ran r = mpconv("encode " + quoted(dir.file("page.pbm")) + " -o " + quoted(dir.file("Page One.mac")), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> file = read_file(dir.file("Page One.mac"));
    ASSERT_GE(file.size(), 640u);
    // In a MacBinary header, byte 1 is the length of the name and the name starts at byte 2. "Page
    // One.mac" has 12 characters and so ends before byte 14. The type and creator codes, four
    // characters each, start at byte 65.
    EXPECT_EQ(file[1], 12);
    EXPECT_EQ(std::string(file.begin() + 2, file.begin() + 14), "Page One.mac");
    EXPECT_EQ(std::string(file.begin() + 65, file.begin() + 73), "PNTGMPNT");
    // The rows are compared as bytes as well as through the decoder, so an encoder and decoder
    // that shared a mistake would not pass.
    EXPECT_TRUE(rows_then_padding(file, encoded_rows(p)));
    EXPECT_EQ(decoded(dir.file("Page One.mac"), dir), p);
}

TEST(Mpconv, EncodeWithoutOutputWritesBesideTheInput) {
    TempDir dir;
    write_file(dir.file("page.pbm"), to_pbm(blank_picture()));
    Ran r = mpconv("encode " + quoted(dir.file("page.pbm")), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The exact listing checks the derived name and also that nothing else is left in the folder.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"page.mac", "page.pbm"}));
}

// ---- Dithering and fitting onto the page --------------------------------------------

TEST(Mpconv, DitheringKeepsTheMeanDarkness) {
    TempDir dir;
    // A smooth grey ramp with a soft wave, at the page's own size.
    std::vector<uint8_t> grey(576 * 720);
    double darkness = 0;
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 576; ++x) {
            // The ramp reaches 255 at x = 575 and the wave scales it by 0.5 to 1.0, so the value
            // stays within a byte.
            double v = 255.0 * x / 575.0 * (0.75 + 0.25 * std::sin(y / 50.0));
            grey[static_cast<size_t>(y) * 576 + x] = static_cast<uint8_t>(v);
            // Summed from the truncated byte, not from v, so that the expected mean is that of the
            // file mpconv reads.
            darkness += (255.0 - static_cast<uint8_t>(v)) / 255.0;
        }
    darkness /= 576.0 * 720.0;
    write_file(dir.file("ramp.pgm"), pgm(576, 720, grey));
    for (const char* dither : {"atkinson", "floyd-steinberg"}) {
        fs::path mac = dir.file(std::string(dither) + ".mac");
        Ran r = mpconv(std::string("encode --dither ") + dither + " " + quoted(dir.file("ramp.pgm")) + " -o " + quoted(mac), dir);
        ASSERT_EQ(r.status, 0) << r.err;
        double have = black_pixels(decoded(mac, dir)) / (576.0 * 720.0);
        // Dithering turns grey into a share of black pixels, so the share over the page should
        // equal the mean darkness. The margin of 0.03 leaves room for what the dither loses, for
        // instance at the edges.
        EXPECT_NEAR(have, darkness, 0.03) << dither;
    }
    // A threshold: black exactly where the grey is below the middle.
    Ran r = mpconv("encode --dither none " + quoted(dir.file("ramp.pgm")) + " -o " + quoted(dir.file("none.mac")), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Picture p = decoded(dir.file("none.mac"), dir);
    // Every 37th row is enough here, as a threshold treats each pixel alone. Grey 127 must come
    // out black and 128 white.
    for (int y = 0; y < 720; y += 37)
        for (int x = 0; x < 576; ++x)
            ASSERT_EQ(black_at(p, x, y), grey[static_cast<size_t>(y) * 576 + x] < 128) << x << "," << y;
}

// Where the black content of a decoded page lies.
struct Box {
    // Starts inside out, so the first black pixel sets all four edges. The edges are inclusive,
    // and a page without black keeps right below left.
    int left = 576, top = 720, right = -1, bottom = -1;
};
Box black_box(const Picture& p) {
    Box b;
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 576; ++x)
            if (black_at(p, x, y)) {
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
    return b;
}

TEST(Mpconv, LargerPicturesShrinkKeepingTheirShapeSmallerOnesAreCentred) {
    struct Case {
        int width, height;
        Box want;
    };
    // The scale is the smaller of 576 / width and 720 / height, but at most 1. For 600 x 1440
    // these are 0.96 and 0.5, so the picture becomes 300 x 720 and starts at (576 - 300) / 2 =
    // 138. 100 x 50 keeps its size and starts at 238, 335.
    for (const Case& c : {Case{1152, 720, {0, 180, 575, 539}},   // twice as wide: halved, centred
                          Case{600, 1440, {138, 0, 437, 719}},    // tall: fits the height
                          Case{100, 50, {238, 335, 337, 384}},    // small: never enlarged
                          Case{576, 720, {0, 0, 575, 719}}}) {     // grey at page size
        TempDir dir;
        // Wholly black input, so the box of black pixels on the page is exactly where the picture
        // was put.
        write_file(dir.file("in.pgm"), pgm(c.width, c.height, std::vector<uint8_t>(static_cast<size_t>(c.width) * c.height, 0)));
        Ran r = mpconv("encode --dither none " + quoted(dir.file("in.pgm")) + " -o " + quoted(dir.file("out.mac")), dir);
        ASSERT_EQ(r.status, 0) << r.err;
        Picture p = decoded(dir.file("out.mac"), dir);
        Box b = black_box(p);
        EXPECT_EQ(b.left, c.want.left) << c.width << "x" << c.height;
        EXPECT_EQ(b.top, c.want.top) << c.width << "x" << c.height;
        EXPECT_EQ(b.right, c.want.right) << c.width << "x" << c.height;
        EXPECT_EQ(b.bottom, c.want.bottom) << c.width << "x" << c.height;
        // The edges are inclusive, hence the + 1. For 1152 x 720 this is 576 * 360 = 207360; a gap
        // inside the box would make the count smaller.
        int area = (b.right - b.left + 1) * (b.bottom - b.top + 1);
        EXPECT_EQ(black_pixels(p), area) << "the content is solid and the page around it white";
    }
}

TEST(Mpconv, ColourPngBecomesGreyThenBlackAndWhite) {
    TempDir dir;
    Image colour;
    colour.width = 300;
    colour.height = 200;
    colour.channels = 3;
    colour.pixels.resize(300 * 200 * 3);
    for (size_t i = 0; i < colour.pixels.size(); i += 3) {
        colour.pixels[i] = 255;  // pure red: luminance 76, darkness 0.70
        colour.pixels[i + 1] = 0;
        colour.pixels[i + 2] = 0;
    }
    std::vector<uint8_t> png;
    std::string error;
    ASSERT_TRUE(encode_png(colour, png, error)) << error;
    write_file(dir.file("red.png"), png);
    Ran r = mpconv("encode " + quoted(dir.file("red.png")) + " -o " + quoted(dir.file("red.mac")), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Picture p = decoded(dir.file("red.mac"), dir);
    Box b = black_box(p);
    EXPECT_EQ(b.left, 138);
    EXPECT_EQ(b.top, 260);
    // Measured over the picture's own 300 x 200 pixels, not the page, since the white margin would
    // dilute it. Red read as blue would have luminance 29 and darkness 0.89, outside the margin.
    double darkness = black_pixels(p) / (300.0 * 200.0);
    EXPECT_NEAR(darkness, 1.0 - 76.0 / 255.0, 0.05);
}

// ---- What goes wrong --------------------------------------------------------------------

TEST(Mpconv, BadInputsSayWhyAndLeaveNoOutput) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;  // empty: the file does not exist
        const char* message;
    };
    std::vector<uint8_t> whole = macpaint_file(drawn_picture(), true);
    // The cut leaves the first byte of row 300 but not the data after it, so rows 0 to 299 decode
    // and the error must name row 300.
    std::vector<uint8_t> truncated(whole.begin(), whole.begin() + static_cast<long>(row_offset(drawn_picture(), true, 300) + 1));
    std::vector<uint8_t> corrupt = whole;
    // 0x80 is a header that no valid row contains. Put at the start of row 42, it lets the rows
    // before it decode and fixes the row the message must name.
    corrupt[row_offset(drawn_picture(), true, 42)] = 0x80;
    std::vector<uint8_t> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Padded because a very short file gets the message about its length instead, as the
    // three-byte bad.mac does. At 3000 bytes it has to be refused for its content.
    png_signature.resize(3000, 0);
    for (const Case& c : {Case{"missing.mac", {}, "missing.mac: no such file"},
                          Case{"folder.mac", {}, "folder.mac: not a regular file"},
                          Case{"picture.png", png_signature, "picture.png: not a MacPaint file"},
                          Case{"truncated.mac", truncated, "truncated.mac: the file ends before its picture does; decoding stopped at row 300 of 720"},
                          Case{"corrupt.mac", corrupt, "corrupt.mac: a compressed row is corrupt (its runs add up to more than 72 bytes); decoding stopped at row 42 of 720"}}) {
        // A new folder for each case, so the listing at the end shows only what this run left.
        TempDir dir;
        const bool folder = std::string(c.name) == "folder.mac";
        if (folder) fs::create_directory(dir.file(c.name));
        if (!c.bytes.empty()) write_file(dir.file(c.name), c.bytes);
        Ran r = mpconv(std::string("decode ") + quoted(dir.file(c.name)) + " -o " + quoted(dir.file("out.png")), dir);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "have: " << r.err;
        EXPECT_FALSE(fs::exists(dir.file("out.png"))) << c.name;
        std::vector<std::string> want;
        // Only the input itself may remain; for the missing file the folder must be empty.
        if (!c.bytes.empty() || folder) want.push_back(c.name);
        EXPECT_EQ(listing(dir), want) << "no temporary file is left";
    }
}

TEST(Mpconv, AFailedEncodeLeavesTheExistingOutputAsItWas) {
    TempDir dir;
    const std::vector<uint8_t> old = macpaint_file(noise_picture(4), true);
    write_file(dir.file("out.mac"), old);
    // A PGM that ends within its header, a PNG that ends after the length of its first chunk, and
    // a bare GIF signature: each fails while the input is read, when out.mac already exists.
    for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{'P', '5', '\n', '9', '9'},
                                            std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13},
                                            std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a'}}) {
        write_file(dir.file("in.img"), bad);
        Ran r = mpconv("encode " + quoted(dir.file("in.img")) + " -o " + quoted(dir.file("out.mac")), dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("in.img: "), std::string::npos) << r.err;
        // Equal bytes show that the old file was neither emptied nor partly overwritten, and the
        // listing shows that no half-written file stays beside it.
        EXPECT_EQ(read_file(dir.file("out.mac")), old);
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"in.img", "out.mac"}));
    }
    // A successful one replaces it whole.
    write_file(dir.file("in.pbm"), to_pbm(blank_picture()));
    Ran r = mpconv("encode " + quoted(dir.file("in.pbm")) + " -o " + quoted(dir.file("out.mac")), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // This also catches a tail of the old file, as 128 or more bytes after the new rows are
    // refused.
    EXPECT_TRUE(rows_then_padding(read_file(dir.file("out.mac")), encoded_rows(blank_picture())));
}

TEST(Mpconv, UsageErrorsGiveStatus2) {
    TempDir dir;
    // None of the named files exist in the folder. Status 2 instead of 1 therefore shows that the
    // arguments are judged before any file is opened.
    for (const char* args : {"", "--bogus info x.mac", "convert x.mac", "decode", "decode a.mac b.mac -o c.png",
                             "encode x.png --dither ordered", "decode x.mac -o a.png -d .", "decode x.mac -o ''",
                             "info x.mac -o y", "decode x.mac -f gif", "decode x.mac -o"}) {
        Ran r = mpconv(args, dir);
        EXPECT_EQ(r.status, 2) << args;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(r.err.rfind("mpconv: ", 0), 0u) << args << "\nhave: " << r.err;
        EXPECT_NE(r.err.find("\nTry 'mpconv --help'.\n"), std::string::npos) << args << "\nhave: " << r.err;
    }
    // Help and version are requests, not errors: status 0, with the text on standard output.
    Ran help = mpconv("--help", dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("encode FILE..."), std::string::npos);
    Ran version = mpconv("--version", dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("mpconv ", 0), 0u);
}

TEST(Mpconv, AMissingModuleIsReported) {
    TempDir dir;
    // A valid picture, so that the module is the only thing that can fail.
    write_file(dir.file("a.mac"), macpaint_file(blank_picture(), true));
    Ran r = mpconv("--module " + quoted(dir.file("nothing.so")) + " info " + quoted(dir.file("a.mac")), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load the MacPaint module"), std::string::npos) << r.err;
}

}  // namespace
