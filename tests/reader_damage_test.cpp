// mpconv's GIF, WebP, TIFF and netpbm readers on hostile files: a header that
// claims more memory than the budget allows is refused in the budget's words
// before anything is set aside, while a picture under a small budget still
// reads; damaged files fail in the library's words wherever the peer tool fails
// on them too; and PAM header errors are refused without a byte left held
// (LeakSanitizer checks this process at exit). Fixtures are made at test time,
// by the test or by the peer tools, inside a temporary folder.
#include "files.h"
#include "readers/reader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kCutShort[] = "the file ends before its picture does";
const char kOverBudget[] = "to decode, more than the ";

struct Read {
    bool ok = false;
    Image image;
    std::string error;
};

Read read(const fs::path& path, uint64_t budget = kDefaultMemoryBudget) {
    Read r;
    ReadLimits limits;
    limits.memory_bytes = budget;
    r.ok = read_image(path, r.image, r.error, limits);
    return r;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A GIF whose screen is screen_w x screen_h, holding one black pixel at
// (left, top) as its frame, in a black-and-white table.
std::vector<uint8_t> gif_with_screen(uint32_t screen_w, uint32_t screen_h, uint32_t left, uint32_t top) {
    std::vector<uint8_t> b = bytes_of("GIF89a");
    put16(b, screen_w);
    put16(b, screen_h);
    for (uint8_t v : {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}) b.push_back(v);
    b.push_back(',');
    put16(b, left);
    put16(b, top);
    put16(b, 1);
    put16(b, 1);
    // No local table; LZW of 2-bit codes: clear (4), index 0, end (5), 3 bits each.
    for (uint8_t v : {0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B}) b.push_back(v);  // then the trailer, ';'
    return b;
}

// An 8-bit grey TIFF of width x height, one strip of Deflate data: `raster`
// compressed, or when empty a few bytes that never get read.
std::vector<uint8_t> tiff_grey(uint32_t width, uint32_t height, bool tiled = false) {
    std::vector<uint8_t> data;
    if (!tiled && uint64_t{width} * height <= (uint64_t{64} << 20)) {
        std::vector<uint8_t> raster(static_cast<size_t>(width) * height, 0x80);
        uLongf size = compressBound(static_cast<uLong>(raster.size()));
        data.resize(size);
        compress2(data.data(), &size, raster.data(), static_cast<uLong>(raster.size()), 9);
        data.resize(size);
    } else {
        data = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    }
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    constexpr uint16_t kShort = 3, kLong = 4;
    std::vector<Entry> entries = {{256, kLong, width}, {257, kLong, height}, {258, kShort, 8}, {259, kShort, 8},
                                  {262, kShort, 1}, {277, kShort, 1}};
    const uint32_t data_at = 8;
    if (tiled) {
        for (Entry e : {Entry{322, kLong, width}, Entry{323, kLong, height}, Entry{324, kLong, data_at},
                        Entry{325, kLong, static_cast<uint32_t>(data.size())}})
            entries.push_back(e);
    } else {
        for (Entry e : {Entry{273, kLong, data_at}, Entry{278, kLong, height},
                        Entry{279, kLong, static_cast<uint32_t>(data.size())}})
            entries.push_back(e);
    }
    std::vector<uint8_t> b = bytes_of(std::string("II*\0", 4));
    put32(b, data_at + static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    put16(b, static_cast<uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        put16(b, e.tag);
        put16(b, e.type);
        put32(b, 1);
        if (e.type == kShort) {
            put16(b, e.value);
            put16(b, 0);
        } else {
            put32(b, e.value);
        }
    }
    put32(b, 0);
    return b;
}

// ---- Sizes past the budget, and under a small one ------------------------------------

constexpr uint64_t kMB = uint64_t{1} << 20;

struct BudgetCase {
    const char* name;
    std::vector<uint8_t> bytes;  // the file, or empty to make it with `make`
    std::string make;            // shell command writing `in`
    uint64_t budget;
    bool reads;                  // else refused in the budget's words
    int width, height;           // of the picture read (when it reads)
};

std::ostream& operator<<(std::ostream& os, const BudgetCase& c) { return os << c.name; }

class Budget : public testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, IsCheckedFromTheHeader) {
    const BudgetCase& c = GetParam();
    TempDir dir;
    if (c.bytes.empty()) {
        ASSERT_EQ(shell(dir, c.make), 0) << c.make << "\n" << tool_errors(dir);
    } else {
        write_file(dir.file("in"), c.bytes);
    }
    Read r = read(dir.file("in"), c.budget);
    if (!c.reads) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind("needs about ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find(kOverBudget + std::to_string(c.budget / kMB) + " MB allowed (--max-memory)"),
                  std::string::npos)
            << r.error;
        return;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.image.width, c.width);
    EXPECT_EQ(r.image.height, c.height);
}

// The animation from img2webp with its canvas (VP8X, bytes 24 to 29, each side
// less one) made w x h: the canvas alone is what the decoder would allocate.
std::string webp_canvas(int w, int h) {
    auto le24 = [](int v) {  // as printf's octal escapes
        std::string s;
        for (int i = 0; i < 3; ++i) {
            const int b = (v >> (8 * i)) & 0xFF;
            s += "\\" + std::to_string(b >> 6) + std::to_string((b >> 3) & 7) + std::to_string(b & 7);
        }
        return s;
    };
    return "ppmpat -gingham2 -randomseed=2 16 16 | pnmtopng > a.png && ppmpat -madras -randomseed=3 16 16 | pnmtopng > b.png && "
           "img2webp -lossless a.png b.png -o anim.webp > /dev/null 2>&1 && "
           "{ head -c 24 anim.webp; printf '" + le24(w - 1) + le24(h - 1) + "'; tail -c +31 anim.webp; } > in";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, Budget,
    testing::Values(
        // The reduced 1150 x 1150 screen alone is more than 1 MB.
        BudgetCase{"gif_screen_65535_square", gif_with_screen(65535, 65535, 0, 0), "", kMB, false, 0, 0},
        BudgetCase{"gif_screen_800_square", gif_with_screen(800, 800, 400, 300), "", kMB, true, 800, 800},
        // Two 16384 x 16384 canvases of 4 bytes a pixel: 2 GB, from 200 bytes.
        BudgetCase{"webp_animation_canvas_16384", {}, webp_canvas(16384, 16384), 256 * kMB, false, 0, 0},
        BudgetCase{"webp_animation_canvas_200", {}, webp_canvas(200, 200), kMB, true, 200, 200},
        // A lossless picture is decoded whole at 4 bytes a pixel: 16 MB.
        BudgetCase{"webp_lossless_2000_square", {}, "pbmmake -white 2000 2000 | pnmtopng > w.png && cwebp -quiet -lossless w.png -o in",
                   8 * kMB, false, 0, 0},
        BudgetCase{"webp_lossless_2000_square_in_32_mb", {}, "pbmmake -white 2000 2000 | pnmtopng > w.png && cwebp -quiet -lossless w.png -o in",
                   32 * kMB, true, 1000, 1000},
        // libtiff's row of 20 MB, from 20 KB of Deflate; then a tile of 4 GB.
        BudgetCase{"tiff_row_20_million_wide", tiff_grey(20000000, 1), "", 8 * kMB, false, 0, 0},
        BudgetCase{"tiff_row_20_million_wide_in_32_mb", tiff_grey(20000000, 1), "", 32 * kMB, true, 1152, 1},
        BudgetCase{"tiff_tile_65536_square", tiff_grey(65536, 65535, true), "", 256 * kMB, false, 0, 0},
        BudgetCase{"tiff_4000_by_3", tiff_grey(4000, 3), "", kMB, true, 1000, 1},
        // libnetpbm's row of tuples: 16 bytes a pixel and more, from the header alone.
        BudgetCase{"pgm_row_100_million_wide", bytes_of("P5 100000000 1 255\n"), "", 256 * kMB, false, 0, 0},
        BudgetCase{"pam_depth_10000", bytes_of("P7\nWIDTH 10000\nHEIGHT 1\nDEPTH 10000\nMAXVAL 255\nENDHDR\n"), "",
                   256 * kMB, false, 0, 0},
        BudgetCase{"pgm_4000_by_2", bytes_of("P5 4000 2 255\n" + std::string(8000, '\x40')), "", kMB, true, 1000, 1}),
    [](const testing::TestParamInfo<BudgetCase>& p) { return std::string(p.param.name); });

TEST(Readers, AGifScreenAroundItsFrameIsWhiteAndTheFrameIsWhereItSays) {
    TempDir dir;
    write_file(dir.file("in.gif"), gif_with_screen(800, 800, 400, 300));
    Read r = read(dir.file("in.gif"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.image.channels, 1);
    EXPECT_TRUE(r.image.bilevel);
    int black = 0;
    for (size_t i = 0; i < r.image.pixels.size(); ++i)
        if (r.image.pixels[i] != 255) {
            ++black;
            EXPECT_EQ(i, size_t{300} * 800 + 400) << "have a dark pixel at " << i;
            EXPECT_EQ(r.image.pixels[i], 0);
        }
    EXPECT_EQ(black, 1);
    // Reduced by 3 (2401 wide), a pixel in the last block column, one wide: one black of three.
    write_file(dir.file("reduced.gif"), gif_with_screen(2401, 2400, 2400, 500));
    Read reduced = read(dir.file("reduced.gif"));
    ASSERT_TRUE(reduced.ok) << reduced.error;
    ASSERT_EQ(reduced.image.width, 801);
    ASSERT_EQ(reduced.image.height, 800);
    EXPECT_FALSE(reduced.image.bilevel);
    const size_t at = size_t{500 / 3} * 801 + 800;
    for (size_t i = 0; i < reduced.image.pixels.size(); ++i)
        ASSERT_EQ(reduced.image.pixels[i], i == at ? (255 * 2 + 1) / 3 : 255) << "at " << i;
    // The largest screen, its frame low on it, reads as white around the frame.
    write_file(dir.file("big.gif"), gif_with_screen(65535, 65535, 0, 65534));
    Read big = read(dir.file("big.gif"));
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(big.image.width, 1150);
    EXPECT_EQ(big.image.height, 1150);
    EXPECT_EQ(std::count(big.image.pixels.begin(), big.image.pixels.end(), 255),
              static_cast<long>(big.image.pixels.size()));
}

// ---- Damaged files, against the peer that reads each -------------------------------------

struct DamageCase {
    const char* name;
    std::string make;   // shell command writing `in`
    const char* peer;   // which must fail on `in` too
    const char* starts; // our message
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

class Damage : public testing::TestWithParam<DamageCase> {};

TEST_P(Damage, FailsInTheLibrarysWordsAsThePeerFails) {
    const DamageCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(shell(dir, "ppmpat -anticamo -randomseed=1 64 48 > c.ppm && ppmtopgm c.ppm | pamthreshold > b.pbm && " +
                             std::string(c.make)),
              0)
        << c.make << "\n" << tool_errors(dir);
    EXPECT_NE(shell(dir, std::string(c.peer) + " > /dev/null"), 0) << "the peer reads it: " << c.peer;
    Read r = read(dir.file("in"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(c.starts, 0), 0u) << "have \"" << r.error << "\", want it to start \"" << c.starts << "\"";
}

// Sets the first StripByteCounts value of `in` (one strip, a LONG in the
// directory entry) to half of what it was: the strip reads short.
constexpr const char kHalveStrip[] =
    " && /usr/bin/python3 -c \"import struct; b = bytearray(open('in','rb').read()); i = struct.unpack('<I', b[4:8])[0]; "
    "n = struct.unpack('<H', b[i:i+2])[0]; e = [i + 2 + 12 * k for k in range(n) if struct.unpack('<H', b[i+2+12*k:i+4+12*k])[0] == 279][0]; "
    "v = struct.unpack('<I', b[e+8:e+12])[0]; b[e+8:e+12] = struct.pack('<I', v // 2); open('in','wb').write(b)\"";

// Two-colour GIFs by hand, 2 x 2, 3-bit LZW codes packed low bit first.
constexpr const char kGifHead[] = "printf 'GIF89a\\002\\000\\002\\000\\200\\000\\000\\000\\000\\000\\377\\377\\377,"
                                  "\\000\\000\\000\\000\\002\\000\\002\\000\\000\\002";

INSTANTIATE_TEST_SUITE_P(
    Readers, Damage,
    testing::Values(
        DamageCase{"gif_cut_in_its_image_data", "pnmquant 64 c.ppm | ppmtogif > a.gif && head -c $(( $(stat -c %s a.gif) - 30 )) a.gif > in",
                   "giftopnm in", kCutShort},
        // Codes: clear, 0, 1, end: two pixels of four.
        DamageCase{"gif_image_data_ending_early", std::string(kGifHead) + "\\002\\104\\012\\000;' > in",
                   "giftopnm in", "its GIF data is damaged: Image EOF detected before image complete"},
        // Codes: clear, 0, 1, 3, 1, end: index 3 of a two-colour table.
        DamageCase{"gif_index_past_its_table", std::string(kGifHead) + "\\003\\104\\226\\002\\000;' > in",
                   "giftopnm in", "its GIF data is damaged: colour index 3 is past its table of 2"},
        DamageCase{"tiff_lzw_strip_read_short", std::string("pamtotiff -truecolor -lzw -rowsperstrip 48 c.ppm > in") + kHalveStrip,
                   "tiffinfo -D in", "its TIFF data is damaged: LZWDecode: "},
        DamageCase{"tiff_packbits_strip_read_short",
                   std::string("pamtotiff -truecolor -packbits -rowsperstrip 48 c.ppm > in") + kHalveStrip,
                   "tiffinfo -D in", "its TIFF data is damaged: PackBitsDecode: Not enough data"},
        // libtiff only warns of a fax strip that ends early, and fills the rest white.
        DamageCase{"tiff_fax_strip_read_short", std::string("pamtotiff -g3 -rowsperstrip 48 b.pbm > in") + kHalveStrip,
                   "tiff2pdf -o out.pdf in", "its TIFF data is damaged: Fax3Decode1D: Premature EOL"},
        DamageCase{"webp_cut_short", "pnmtopng c.ppm > c.png && cwebp -quiet c.png -o a.webp && head -c $(( $(stat -c %s a.webp) / 2 )) a.webp > in",
                   "dwebp in -o out.png", kCutShort},
        // A byte of the lossless bitstream's transform bits, past its header.
        DamageCase{"webp_lossless_bitstream_damaged",
                   "pnmtopng c.ppm > c.png && cwebp -quiet -lossless c.png -o in && printf '\\377\\377\\377\\377' | "
                   "dd of=in bs=1 seek=30 conv=notrunc status=none",
                   "dwebp in -o out.png", "its WebP data is damaged: BITSTREAM_ERROR"}),
    [](const testing::TestParamInfo<DamageCase>& p) { return std::string(p.param.name); });

// ---- PAM headers ---------------------------------------------------------------------

struct PamCase {
    const char* name;
    std::string bytes;
    bool reads;                  // netpbm reads its header (and so must we)
    std::vector<uint8_t> pixels = {0, 0x80, 0xFF};  // then the grey picture read
};

std::ostream& operator<<(std::ostream& os, const PamCase& c) { return os << c.name; }

const std::string kPamSize = "WIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n";
const std::string kRaster = std::string("\x00\x80\xFF", 3);

const PamCase kPamCases[] = {
    {"unknown_line", "P7\n" + kPamSize + "BOGUS 1\nENDHDR\n" + kRaster, false},
    {"no_endhdr", "P7\n" + kPamSize, false},
    {"comment_of_100_kb", "P7\n#" + std::string(100000, 'x') + "\n" + kPamSize + "ENDHDR\n" + kRaster, false},
    {"many_comments_then_no_endhdr", "P7\n" + [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "#" + std::string(250, 'c') + "\n";
         return s;
     }() + kPamSize, false},
    {"width_not_a_number", "P7\nWIDTH 3x\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + kRaster, false},
    {"width_negative", "P7\nWIDTH -3\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + kRaster, false},
    {"width_past_32_bits", "P7\nWIDTH 4294967296\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + kRaster, false},
    {"depth_missing", "P7\nWIDTH 3\nHEIGHT 1\nMAXVAL 255\nENDHDR\n" + kRaster, false},
    {"height_zero", "P7\nWIDTH 3\nHEIGHT 0\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + kRaster, false},
    {"maxval_65536", "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 65536\nENDHDR\n" + kRaster, false},
    {"tupltype_empty", "P7\n" + kPamSize + "TUPLTYPE\nENDHDR\n" + kRaster, false},
    {"tupltype_of_256", "P7\n" + kPamSize + "TUPLTYPE " + std::string(200, 'A') + "\nTUPLTYPE " + std::string(55, 'B') +
                            "\nENDHDR\n" + kRaster, false},
    {"comment_indented", "P7\n  # c\n" + kPamSize + "ENDHDR\n" + kRaster, false},
    {"label_in_lower_case", "P7\nwidth 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + kRaster, false},
    {"line_of_256_split_by_netpbm", "P7\nWIDTH " + std::string(248, '0') + "3\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + kRaster,
     false},
    // What netpbm reads, read alike.
    {"comment_of_254", "P7\n#" + std::string(254, 'x') + "\n" + kPamSize + "ENDHDR\n" + kRaster, true},
    {"tupltype_of_255_on_two_lines", "P7\n" + kPamSize + "TUPLTYPE " + std::string(200, 'A') + "\nTUPLTYPE " +
                                         std::string(54, 'B') + "\nENDHDR\n" + kRaster, true},
    {"numbers_signed_and_padded", "P7\nWIDTH +03\n\tHEIGHT\t1 \r\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + kRaster, true},
    {"last_width_wins_and_blank_lines", "P7 rest of the line\nWIDTH 9\n\n   \n" + kPamSize + "ENDHDR and more\n" + kRaster,
     true},
    {"grey_alpha", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
                       std::string("\x00\xFF\x00\x40", 4), true, {0, 191}},
};

class PamHeader : public testing::TestWithParam<PamCase> {};

TEST_P(PamHeader, IsReadAsNetpbmReadsIt) {
    const PamCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("in.pam"), bytes_of(c.bytes));
    const bool netpbm_reads = shell(dir, "pamfile in.pam > /dev/null") == 0;
    ASSERT_EQ(netpbm_reads, c.reads) << "the case's own expectation is wrong: " << tool_errors(dir);
    Read have = read(dir.file("in.pam"));
    if (!c.reads) {
        EXPECT_FALSE(have.ok);
        EXPECT_TRUE(have.error.rfind("its PAM data is damaged: ", 0) == 0 || have.error == kCutShort) << have.error;
        return;
    }
    ASSERT_TRUE(have.ok) << have.error;
    EXPECT_EQ(have.image.width, static_cast<int>(c.pixels.size()));
    EXPECT_EQ(have.image.height, 1);
    EXPECT_EQ(have.image.channels, 1);
    EXPECT_EQ(have.image.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Readers, PamHeader, testing::ValuesIn(kPamCases),
                         [](const testing::TestParamInfo<PamCase>& p) { return std::string(p.param.name); });

TEST(Readers, APamHeaderErrorSaysWhatIsWrong) {
    TempDir dir;
    const struct {
        std::string bytes, want;
    } cases[] = {
        {"P7\n" + kPamSize + "BOGUS 1\nENDHDR\n", "its PAM data is damaged: its header has a line netpbm does not know: 'BOGUS'"},
        {"P7\n" + kPamSize, kCutShort},
        {"P7\nWIDTH 3\nHEIGHT 1\nMAXVAL 255\nENDHDR\n", "its PAM data is damaged: its header has no DEPTH line"},
        {"P7\nWIDTH -3\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "its PAM data is damaged: its header's WIDTH is negative: '-3'"},
        {"P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 70000\nENDHDR\n", "its PAM data is damaged: its header's MAXVAL is above 65535: 70000"},
    };
    for (const auto& c : cases) {
        write_file(dir.file("in.pam"), bytes_of(c.bytes));
        Read r = read(dir.file("in.pam"));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.want);
    }
}

}  // namespace
