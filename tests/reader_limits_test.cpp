// What reading a PNG or JPEG may cost, and when it fails: what a header claims
// is checked against the memory budget before anything is allocated, a
// progressive JPEG's scans are capped, and damaged data fails the file in its
// library's own words, where djpeg or pngtopnm fail (or warn) on it too.
// Fixtures are bytes written by hand or by the peer tools and patched, inside a
// temporary folder; a refused file never gets as far as allocating what it claims.
#include "files.h"
#include "readers/reader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const char kCutShort[] = "the file ends before its picture does";
constexpr uint64_t kMB = uint64_t{1} << 20;

// Runs a shell command inside `dir`, with .tool-errors holding what this one
// command says there.
int shell_alone(const TempDir& dir, const std::string& command) {
    std::remove(dir.file(".tool-errors").c_str());
    return shell(dir, command);
}

// The file a shell command leaves in `dir` as `out`; empty, and a failure, when the command fails.
Bytes made_by(const TempDir& dir, const std::string& command) {
    if (shell_alone(dir, command) != 0) {
        ADD_FAILURE() << command << "\n" << tool_errors(dir);
        return {};
    }
    return read_file(dir.file("out"));
}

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

// The figure in "needs about N MB to decode, ..." (-1 when the words are not there).
long needed_megabytes(const std::string& error) {
    const std::string head = "needs about ", tail = " allowed (--max-memory)";
    if (error.rfind(head, 0) != 0 || error.find(" MB to decode, more than the ") == std::string::npos ||
        error.size() < tail.size() || error.compare(error.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    return std::strtol(error.c_str() + head.size(), nullptr, 10);
}

// ---- PNG by hand -------------------------------------------------------------------------

void put32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk: length, type, data, and the CRC of type and data (spoilt when `good_crc` is false).
Bytes png_chunk(const char* type, const Bytes& data, bool good_crc = true) {
    Bytes b;
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    uLong crc = crc32(crc32(0, nullptr, 0), b.data() + 4, static_cast<uInt>(b.size() - 4));
    put32(b, static_cast<uint32_t>(good_crc ? crc : crc ^ 1));
    return b;
}

Bytes ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type, uint8_t interlace = 0) {
    Bytes d;
    put32(d, width);
    put32(d, height);
    for (uint8_t v : {depth, colour_type, uint8_t{0}, uint8_t{0}, interlace}) d.push_back(v);
    return png_chunk("IHDR", d);
}

Bytes deflated(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// `rows` unfiltered rows of `row_bytes` bytes, a pattern of greys.
Bytes png_rows(size_t rows, size_t row_bytes) {
    Bytes raw;
    for (size_t y = 0; y < rows; ++y) {
        raw.push_back(0);
        for (size_t x = 0; x < row_bytes; ++x) raw.push_back(static_cast<uint8_t>(x * 16 + y * 8));
    }
    return raw;
}

// The rows deflated without the stream's end: every row is there, the end never comes.
Bytes deflated_unfinished(const Bytes& raw) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    Bytes out(compressBound(static_cast<uLong>(raw.size())) + 64);
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

Bytes png_file(std::initializer_list<Bytes> chunks) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& c : chunks) b.insert(b.end(), c.begin(), c.end());
    return b;
}

Bytes iend() { return png_chunk("IEND", {}); }

// A 16 x 8 grey PNG whose image data is `idat` (deflated rows unless given).
Bytes grey_png(const Bytes& idat, std::initializer_list<Bytes> before_idat = {}) {
    Bytes b = png_file({ihdr(16, 8, 8, 0)});
    for (const Bytes& c : before_idat) b.insert(b.end(), c.begin(), c.end());
    for (const Bytes& c : {png_chunk("IDAT", idat), iend()}) b.insert(b.end(), c.begin(), c.end());
    return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- JPEG patched ------------------------------------------------------------------------

struct Segment {
    uint8_t marker;
    size_t at, end;  // the marker's 0xFF, and past its segment (and a scan's data)
};

std::vector<Segment> jpeg_segments(const Bytes& d) {
    std::vector<Segment> out;
    size_t i = 2;
    while (i + 1 < d.size() && d[i] == 0xFF) {
        const uint8_t m = d[i + 1];
        if (m == 0xD9) {
            out.push_back({m, i, i + 2});
            break;
        }
        if (i + 3 >= d.size()) break;
        size_t j = i + 2 + (d[i + 2] << 8 | d[i + 3]);
        if (m == 0xDA)
            while (j + 1 < d.size() && !(d[j] == 0xFF && d[j + 1] != 0 && (d[j + 1] < 0xD0 || d[j + 1] > 0xD7))) ++j;
        out.push_back({m, i, j});
        i = j;
    }
    return out;
}

const Segment* find_segment(const std::vector<Segment>& segments, std::initializer_list<uint8_t> markers) {
    for (const Segment& s : segments)
        if (std::find(markers.begin(), markers.end(), s.marker) != markers.end()) return &s;
    ADD_FAILURE() << "no such marker";
    return nullptr;
}

// The frame header's size fields set to width x height; the scans stay those of the small picture.
Bytes with_size(Bytes jpeg, uint16_t width, uint16_t height) {
    const std::vector<Segment> segments = jpeg_segments(jpeg);
    if (const Segment* sof = find_segment(segments, {0xC0, 0xC1, 0xC2, 0xC9, 0xCA})) {
        jpeg[sof->at + 5] = static_cast<uint8_t>(height >> 8);
        jpeg[sof->at + 6] = static_cast<uint8_t>(height);
        jpeg[sof->at + 7] = static_cast<uint8_t>(width >> 8);
        jpeg[sof->at + 8] = static_cast<uint8_t>(width);
    }
    return jpeg;
}

// The first `keep` of the file, then an end-of-image marker.
Bytes cut_and_closed(const Bytes& jpeg, double keep) {
    Bytes b(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * keep));
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
}

Bytes inserted_before(const Bytes& jpeg, std::initializer_list<uint8_t> markers, const Bytes& what) {
    const std::vector<Segment> segments = jpeg_segments(jpeg);
    Bytes b = jpeg;
    if (const Segment* s = find_segment(segments, markers)) b.insert(b.begin() + static_cast<long>(s->at), what.begin(), what.end());
    return b;
}

// Entropy-coded bits, 0xFF stuffed with 0x00, the last byte padded with ones.
class BitWriter {
public:
    void put(uint32_t value, int bits) {
        for (int k = bits - 1; k >= 0; --k) {
            acc_ = static_cast<uint8_t>(acc_ << 1 | ((value >> k) & 1));
            if (++n_ == 8) flush_byte();
        }
    }
    Bytes finish() {
        while (n_ != 0) put(1, 1);
        return out_;
    }

private:
    void flush_byte() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0);
        acc_ = 0;
        n_ = 0;
    }
    Bytes out_;
    uint8_t acc_ = 0;
    int n_ = 0;
};

// An AC Huffman table (table 1) of the end-of-band runs EOB0 to EOB14, each a
// 4-bit code equal to its run's bit count.
Bytes eob_run_table() {
    Bytes b = {0xFF, 0xC4, 0, 34, 0x11};
    for (int length = 1; length <= 16; ++length) b.push_back(length == 4 ? 15 : 0);
    for (int r = 0; r < 15; ++r) b.push_back(static_cast<uint8_t>(r << 4));
    return b;
}

// A scan of component `id`'s AC band 1..63 at successive approximation Ah/Al
// that codes `blocks` blocks as end-of-band runs: it carries no data, yet the
// decoder goes over every block.
Bytes empty_scan(uint8_t id, uint64_t blocks, int ah, int al) {
    Bytes b = {0xFF, 0xDA, 0, 8, 1, id, 0x01, 1, 63, static_cast<uint8_t>(ah << 4 | al)};
    BitWriter bits;
    for (uint64_t left = blocks; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, 32767);
        int r = 0;
        while ((uint64_t{2} << r) <= n) ++r;
        bits.put(static_cast<uint32_t>(r), 4);
        bits.put(static_cast<uint32_t>(n - (uint64_t{1} << r)), r);
        left -= n;
    }
    const Bytes data = bits.finish();
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A progressive JPEG with `scans` scans after its own, each over the
// `blocks` blocks of its component `index`: a first scan of the (already
// complete) AC band, or, with `refine`, a first scan at Al 13 followed by its
// 13 refinements, over and over.
Bytes with_empty_scans(const Bytes& jpeg, int index, uint64_t blocks, int scans, bool refine) {
    const std::vector<Segment> segments = jpeg_segments(jpeg);
    const Segment* sof = find_segment(segments, {0xC2});
    const Segment* eoi = find_segment(segments, {0xD9});
    if (!sof || !eoi) return {};
    const uint8_t id = jpeg[sof->at + 10 + 3 * static_cast<size_t>(index)];
    Bytes more = eob_run_table();
    for (int n = 0; n < scans; ++n) {
        const int step = refine ? n % 14 : 0;  // 0: the first scan, then Ah 13 .. 1
        const Bytes s = step == 0 ? empty_scan(id, blocks, 0, refine ? 13 : 0) : empty_scan(id, blocks, 14 - step, 13 - step);
        more.insert(more.end(), s.begin(), s.end());
    }
    Bytes b(jpeg.begin(), jpeg.begin() + static_cast<long>(eoi->at));
    b.insert(b.end(), more.begin(), more.end());
    b.insert(b.end(), jpeg.begin() + static_cast<long>(eoi->at), jpeg.end());
    return b;
}

// A 16 x 16 picture as a JPEG made by cjpeg, grey and progressive unless `options` say otherwise.
Bytes small_progressive(const TempDir& dir, const char* options = "-progressive -grayscale") {
    std::string ppm = "P6 16 16 255\n";
    for (int i = 0; i < 16 * 16 * 3; ++i) ppm += static_cast<char>(i * 7);
    write_file(dir.file("small.ppm"), text(ppm));
    return made_by(dir, std::string("cjpeg ") + options + " small.ppm > out");
}

// ---- The memory budget -------------------------------------------------------------------

struct BudgetCase {
    const char* name;
    std::function<Bytes(const TempDir&)> make;
    uint64_t budget;
    bool converts;
    // Refused: the least the figure must be, from what the header asks for
    // (mpconv's own rows, the decoder's coefficients); the figure may add the
    // rest of what decoding takes, at most as much again.
    uint64_t need_at_least;
};

std::ostream& operator<<(std::ostream& os, const BudgetCase& c) { return os << c.name; }

// Blocks of 8 x 8 in a grey picture, and a YCbCr one sampled 2 x 2 (chroma at half size, rounded to MCUs of 16 x 16).
uint64_t grey_blocks(uint64_t w, uint64_t h) { return ((w + 7) / 8) * ((h + 7) / 8); }
uint64_t colour_420_blocks(uint64_t w, uint64_t h) {
    const uint64_t mw = (w + 15) / 16, mh = (h + 15) / 16;
    return mw * mh * 4 + 2 * mw * mh;
}

const BudgetCase kBudgetCases[] = {
    // mpconv's row, its row on the page, libpng's two rows: 1e9 bytes each.
    {"png_1e9_by_1", [](const TempDir&) {
         return png_file({ihdr(1000000000, 1, 8, 0), png_chunk("IDAT", deflated(png_rows(1, 16))), iend()});
     }, kDefaultMemoryBudget, false, 4000000000},
    {"png_rgb_16_bit_100000000_by_1", [](const TempDir&) {
         return png_file({ihdr(100000000, 1, 16, 2), png_chunk("IDAT", deflated(png_rows(1, 16))), iend()});
     }, kDefaultMemoryBudget, false, 6 * 100000000ull * 3},
    // 4 rows of 300000 bytes: 1.2 MB.
    {"png_300000_by_2_in_1_mb", [](const TempDir&) {
         return png_file({ihdr(300000, 2, 8, 0), png_chunk("IDAT", deflated(png_rows(2, 300000))), iend()});
     }, 1 * kMB, false, 4 * 300000},
    {"png_300000_by_2_in_2_mb", [](const TempDir&) {
         return png_file({ihdr(300000, 2, 8, 0), png_chunk("IDAT", deflated(png_rows(2, 300000))), iend()});
     }, 2 * kMB, true, 0},
    // Interlaced rows come in any order, so the Reducer keeps a sum for every
    // reduced sample (577 x 721 x 3 of 4 bytes) where plain rows need one row of them.
    {"png_interlaced_1153_by_1441_in_4_mb", [](const TempDir&) {
         return png_file({ihdr(1153, 1441, 8, 2, 1), png_chunk("IDAT", deflated(png_rows(1, 16))), iend()});
     }, 4 * kMB, false, 577 * 721 * 3 * 4},
    {"png_plain_1153_by_1441_in_4_mb", [](const TempDir&) {
         return png_file({ihdr(1153, 1441, 8, 2), png_chunk("IDAT", deflated(png_rows(1441, 3459))), iend()});
     }, 4 * kMB, true, 0},
    // The coefficients of every block, 128 bytes each, held until the last scan.
    {"jpeg_progressive_20000_by_20000", [](const TempDir& dir) { return with_size(small_progressive(dir), 20000, 20000); },
     kDefaultMemoryBudget, false, grey_blocks(20000, 20000) * 128},
    {"jpeg_progressive_65500_by_65500", [](const TempDir& dir) { return with_size(small_progressive(dir), 65500, 65500); },
     kDefaultMemoryBudget, false, grey_blocks(65500, 65500) * 128},
    {"jpeg_progressive_colour_65500_by_65500",
     [](const TempDir& dir) { return with_size(small_progressive(dir, "-progressive"), 65500, 65500); },
     kDefaultMemoryBudget, false, colour_420_blocks(65500, 65500) * 128},
    {"jpeg_progressive_2000_by_2000_in_4_mb", [](const TempDir& dir) { return with_size(small_progressive(dir), 2000, 2000); },
     4 * kMB, false, grey_blocks(2000, 2000) * 128},
    // One component a scan needs the whole picture held as well.
    {"jpeg_component_a_scan_20000_by_20000",
     [](const TempDir& dir) {
         write_file(dir.file("scans"), text("0;\n1;\n2;\n"));
         return with_size(small_progressive(dir, "-scans scans"), 20000, 20000);
     },
     kDefaultMemoryBudget, false, colour_420_blocks(20000, 20000) * 128},
    // 2048 x 2048 grey: 8 MB of coefficients, and about 1 MB more for the rest.
    {"jpeg_progressive_2048_by_2048_in_8_mb",
     [](const TempDir& dir) { return made_by(dir, "pgmramp -diagonal 2048 2048 | cjpeg -progressive -grayscale > out"); },
     8 * kMB, false, 8 * kMB},
    {"jpeg_progressive_2048_by_2048_in_10_mb",
     [](const TempDir& dir) { return made_by(dir, "pgmramp -diagonal 2048 2048 | cjpeg -progressive -grayscale > out"); },
     10 * kMB, true, 0},
    // A baseline JPEG is decoded a row of blocks at a time: its size alone costs nothing.
    {"jpeg_baseline_2048_by_2048_in_2_mb",
     [](const TempDir& dir) { return made_by(dir, "pgmramp -diagonal 2048 2048 | cjpeg -grayscale > out"); }, 2 * kMB,
     true, 0},
};

class Budget : public testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, WhatTheHeaderAsksForIsCheckedBeforeItIsAllocated) {
    const BudgetCase& c = GetParam();
    TempDir dir;
    const Bytes bytes = c.make(dir);
    ASSERT_FALSE(bytes.empty());
    write_file(dir.file("in"), bytes);
    const Read r = read(dir.file("in"), c.budget);
    if (c.converts) {
        EXPECT_TRUE(r.ok) << r.error;
        return;
    }
    EXPECT_FALSE(r.ok);
    const long have = needed_megabytes(r.error);
    ASSERT_GE(have, 0) << "have \"" << r.error << "\", want fits_budget's words";
    EXPECT_NE(r.error.find("more than the " + std::to_string(c.budget >> 20) + " MB allowed"), std::string::npos)
        << r.error;
    const long least = static_cast<long>(c.need_at_least >> 20);
    EXPECT_GE(have, least) << r.error;
    EXPECT_LE(have, 2 * least + 8) << r.error;
}

INSTANTIATE_TEST_SUITE_P(Readers, Budget, testing::ValuesIn(kBudgetCases),
                         [](const testing::TestParamInfo<BudgetCase>& p) { return std::string(p.param.name); });

TEST(Budget, APngsOtherChunksAreReadPastNeverHeld) {
    TempDir dir;
    // Signature, IHDR, and a text chunk that claims 2 GB and then ends: 44 bytes.
    Bytes claim = png_file({ihdr(1, 1, 8, 0)});
    put32(claim, 0x7FFFFFFF);
    for (char ch : std::string("tEXtabc")) claim.push_back(static_cast<uint8_t>(ch));
    ASSERT_EQ(claim.size(), 44u);
    write_file(dir.file("claim.png"), claim);
    const Read cut = read(dir.file("claim.png"), kMB);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.error, kCutShort);
    // 3 MB of text, a profile and an unknown chunk, whole, around a small picture: it reads in a 1 MB budget as it
    // does without them.
    const Bytes rows = deflated(png_rows(8, 16));
    const Bytes big(3 * kMB, 'x');
    Bytes comment = text("Comment");
    comment.push_back(0);
    comment.insert(comment.end(), big.begin(), big.end());
    write_file(dir.file("plain.png"), grey_png(rows));
    write_file(dir.file("chunks.png"), grey_png(rows, {png_chunk("tEXt", comment), png_chunk("iCCP", big),
                                                        png_chunk("prVt", big)}));
    const Read plain = read(dir.file("plain.png"), kMB);
    ASSERT_TRUE(plain.ok) << plain.error;
    const Read chunks = read(dir.file("chunks.png"), kMB);
    ASSERT_TRUE(chunks.ok) << chunks.error;
    EXPECT_EQ(chunks.image.pixels, plain.image.pixels);
}

// ---- Palettes and greys of fewer than 8 bits ---------------------------------------------

struct IndexedCase {
    const char* name;
    uint8_t colour_type;  // 3 palette, 0 grey
    uint8_t depth;
    bool trns;
    bool interlaced;
    uint32_t width, height;
    int listed;  // palette entries (fewer than the depth allows: an index past them is opaque black)
};

std::ostream& operator<<(std::ostream& os, const IndexedCase& c) { return os << c.name; }

// Rows of `bits`-bit pixels packed first pixel highest, each after a filter byte of 0:
// the whole picture, or its 7 interlaced passes one after another.
Bytes packed_rows(uint32_t width, uint32_t height, int bits, bool interlaced,
                  const std::function<uint32_t(uint32_t, uint32_t)>& pixel) {
    struct Pass {
        uint32_t x0, y0, dx, dy;
    };
    const std::vector<Pass> passes = interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                                : std::vector<Pass>{{0, 0, 1, 1}};
    Bytes raw;
    for (const Pass& p : passes) {
        if (p.x0 >= width || p.y0 >= height) continue;
        for (uint32_t y = p.y0; y < height; y += p.dy) {
            raw.push_back(0);
            uint64_t acc = 0;
            int n = 0;
            for (uint32_t x = p.x0; x < width; x += p.dx) {
                acc = acc << bits | pixel(x, y);
                n += bits;
                while (n >= 8) {
                    raw.push_back(static_cast<uint8_t>(acc >> (n - 8)));
                    n -= 8;
                }
            }
            if (n > 0) raw.push_back(static_cast<uint8_t>(acc << (8 - n)));
        }
    }
    return raw;
}

class Indexed : public testing::TestWithParam<IndexedCase> {};

TEST_P(Indexed, ReadAsTheirRgbaTwin) {
    const IndexedCase& c = GetParam();
    TempDir dir;
    const uint32_t entries = 1u << c.depth;
    auto index = [&](uint32_t x, uint32_t y) { return (x * 7 + y * 3 + x / 5) % entries; };
    // Each entry's colour and alpha (grey: its level, and tRNS on one of them).
    std::vector<uint8_t> rgba;
    for (uint32_t i = 0; i < entries; ++i) {
        const bool listed = c.colour_type == 0 || static_cast<int>(i) < c.listed;
        const uint8_t grey = static_cast<uint8_t>(i * (255 / (entries - 1)));
        rgba.push_back(!listed ? 0 : c.colour_type == 0 ? grey : static_cast<uint8_t>(i * 37));
        rgba.push_back(!listed ? 0 : c.colour_type == 0 ? grey : static_cast<uint8_t>(255 - i * 11));
        rgba.push_back(!listed ? 0 : c.colour_type == 0 ? grey : static_cast<uint8_t>(i * 91));
        const bool clear = c.colour_type == 0 ? i == entries / 2 : static_cast<int>(i) < c.listed;
        rgba.push_back(c.trns && clear ? static_cast<uint8_t>(c.colour_type == 0 ? 0 : i * 50 % 256) : 255);
    }
    std::vector<Bytes> chunks = {ihdr(c.width, c.height, c.depth, c.colour_type, c.interlaced ? 1 : 0)};
    if (c.colour_type == 3) {
        Bytes plte, alpha;
        for (int i = 0; i < c.listed; ++i) {
            plte.insert(plte.end(), rgba.begin() + 4 * i, rgba.begin() + 4 * i + 3);
            alpha.push_back(rgba[4 * static_cast<size_t>(i) + 3]);
        }
        chunks.push_back(png_chunk("PLTE", plte));
        if (c.trns) chunks.push_back(png_chunk("tRNS", alpha));
    } else if (c.trns) {
        chunks.push_back(png_chunk("tRNS", {0, static_cast<uint8_t>(entries / 2)}));
    }
    chunks.push_back(png_chunk("IDAT", deflated(packed_rows(c.width, c.height, c.depth, c.interlaced, index))));
    Bytes indexed = png_file({});
    for (const Bytes& chunk : chunks) indexed.insert(indexed.end(), chunk.begin(), chunk.end());
    const Bytes end = iend();
    indexed.insert(indexed.end(), end.begin(), end.end());
    write_file(dir.file("indexed.png"), indexed);
    const Bytes twin_rows = packed_rows(c.width, c.height, 32, false, [&](uint32_t x, uint32_t y) {
        const uint8_t* p = rgba.data() + 4 * static_cast<size_t>(index(x, y));
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    });
    write_file(dir.file("twin.png"), png_file({ihdr(c.width, c.height, 8, 6), png_chunk("IDAT", deflated(twin_rows)), iend()}));
    const Read want = read(dir.file("twin.png"));
    ASSERT_TRUE(want.ok) << want.error;
    const Read have = read(dir.file("indexed.png"));
    ASSERT_TRUE(have.ok) << have.error;
    ASSERT_EQ(have.image.width, want.image.width);
    ASSERT_EQ(have.image.height, want.image.height);
    ASSERT_EQ(have.image.channels, want.image.channels);
    size_t wrong = 0, first = 0;
    for (size_t i = have.image.pixels.size(); i-- > 0;)
        if (have.image.pixels[i] != want.image.pixels[i]) ++wrong, first = i;
    EXPECT_EQ(wrong, 0u) << "first at sample " << first << ": have " << int{have.image.pixels[first]} << ", want "
                         << int{want.image.pixels[first]};
}

// 61 x 47 is read whole; 2500 wide reduces by 3 (blocks of 3 bits across byte
// edges), 65537 by 57 (blocks of 57 bits, the widest one window holds).
INSTANTIATE_TEST_SUITE_P(
    Readers, Indexed,
    testing::Values(IndexedCase{"palette_1_bit", 3, 1, false, false, 61, 47, 2},
                    IndexedCase{"palette_1_bit_reduced", 3, 1, false, false, 2500, 7, 2},
                    IndexedCase{"palette_1_bit_65537_wide", 3, 1, true, false, 65537, 2, 2},
                    IndexedCase{"palette_2_bit_alpha", 3, 2, true, false, 61, 47, 4},
                    IndexedCase{"palette_4_bit_alpha_reduced", 3, 4, true, false, 2500, 7, 16},
                    IndexedCase{"palette_8_bit_index_past_palette_reduced", 3, 8, true, false, 2500, 7, 200},
                    IndexedCase{"palette_4_bit_interlaced", 3, 4, true, true, 61, 47, 16},
                    IndexedCase{"palette_1_bit_interlaced_reduced", 3, 1, false, true, 2500, 30, 2},
                    IndexedCase{"grey_1_bit_interlaced_reduced", 0, 1, true, true, 2500, 30, 0},
                    IndexedCase{"grey_1_bit_transparent_black", 0, 1, true, false, 61, 47, 0},
                    IndexedCase{"grey_2_bit_reduced", 0, 2, false, false, 2500, 7, 0},
                    IndexedCase{"grey_4_bit_transparent_reduced", 0, 4, true, false, 2500, 7, 0},
                    IndexedCase{"grey_2_bit_interlaced", 0, 2, true, true, 61, 47, 0}),
    [](const testing::TestParamInfo<IndexedCase>& p) { return std::string(p.param.name); });

// ---- Damaged data ------------------------------------------------------------------------

enum class Peer { fails, warns, reads };

struct DamageCase {
    const char* name;
    std::function<Bytes(const TempDir&)> make;
    const char* peer;  // command reading `in`
    Peer verdict;      // what the peer makes of it
    const char* starts;  // our message starts so, then the peer's words; null: the file converts
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

// The library's words in a peer's standard error: after "fatal libpng error: "
// or "libpng warning: ", else djpeg's first line.
std::string peer_words(const std::string& errors) {
    for (const std::string head : {"fatal libpng error: ", "libpng warning: "}) {
        const size_t at = errors.find(head);
        if (at != std::string::npos) return errors.substr(at + head.size(), errors.find('\n', at) - at - head.size());
    }
    return errors.substr(0, errors.find('\n'));
}

Bytes colour_jpeg(const TempDir& dir, const char* options) {
    std::string ppm = "P6 64 48 255\n";
    for (int i = 0; i < 64 * 48 * 3; ++i) ppm += static_cast<char>((i * 37) % 251);
    write_file(dir.file("c.ppm"), text(ppm));
    return made_by(dir, std::string("cjpeg ") + options + " c.ppm > out");
}

const DamageCase kDamageCases[] = {
    {"jpeg_cut_at_a_third_and_closed",
     [](const TempDir& dir) { return cut_and_closed(colour_jpeg(dir, "-quality 90"), 0.33); }, "djpeg in", Peer::fails,
     "its JPEG data is damaged: "},
    {"jpeg_progressive_cut_at_a_third_and_closed",
     [](const TempDir& dir) { return cut_and_closed(colour_jpeg(dir, "-progressive"), 0.33); }, "djpeg in", Peer::fails,
     "its JPEG data is damaged: "},
    {"jpeg_extraneous_bytes_before_a_marker",
     [](const TempDir& dir) { return inserted_before(colour_jpeg(dir, ""), {0xC0}, {0x00, 0x11, 0x22}); }, "djpeg in",
     Peer::fails, "its JPEG data is damaged: "},
    // A refinement of coefficients never sent.
    {"jpeg_bogus_progression",
     [](const TempDir& dir) {
         const Bytes jpeg = small_progressive(dir);
         Bytes scan = eob_run_table();
         const Bytes s = empty_scan(1, 4, 6, 5);
         scan.insert(scan.end(), s.begin(), s.end());
         return inserted_before(jpeg, {0xD9}, scan);
     },
     "djpeg in", Peer::fails, "its JPEG data is damaged: "},
    {"png_idat_crc", [](const TempDir&) {
         const Bytes idat = deflated(png_rows(8, 16));
         Bytes b = png_file({ihdr(16, 8, 8, 0), png_chunk("IDAT", idat, false), iend()});
         return b;
     }, "pngtopnm in", Peer::fails, "its PNG data is damaged: "},
    {"png_not_enough_image_data", [](const TempDir&) { return grey_png(deflated(png_rows(7, 16))); }, "pngtopnm in",
     Peer::fails, "its PNG data is damaged: "},
    {"png_zlib_stream_never_ends", [](const TempDir&) { return grey_png(deflated_unfinished(png_rows(8, 16))); },
     "pngtopnm in", Peer::fails, "its PNG data is damaged: "},
    {"png_adler_32_wrong", [](const TempDir&) {
         Bytes rows = deflated(png_rows(8, 16));
         rows.back() ^= 0xFF;
         return grey_png(rows);
     }, "pngtopnm in", Peer::fails, "its PNG data is damaged: "},
    {"png_too_much_image_data", [](const TempDir&) { return grey_png(deflated(png_rows(9, 16))); }, "pngtopnm in",
     Peer::warns, "its PNG data is damaged: "},
    {"png_extra_compressed_data", [](const TempDir&) {
         Bytes rows = deflated(png_rows(8, 16));
         for (uint8_t v : {1, 2, 3}) rows.push_back(v);
         return grey_png(rows);
     }, "pngtopnm in", Peer::warns, "its PNG data is damaged: "},
    // Warnings about chunks that carry no pixels pass.
    {"png_text_crc", [](const TempDir&) {
         return grey_png(deflated(png_rows(8, 16)), {png_chunk("tEXt", text(std::string("Comment\0hi", 10)), false)});
     }, "pngtopnm in", Peer::warns, nullptr},
    {"png_gamma_out_of_range", [](const TempDir&) {
         return grey_png(deflated(png_rows(8, 16)), {png_chunk("gAMA", {0, 0, 0, 0})});
     }, "pngtopnm in", Peer::warns, nullptr},
};

class Damage : public testing::TestWithParam<DamageCase> {};

TEST_P(Damage, FailsTheFileInTheLibrarysWords) {
    const DamageCase& c = GetParam();
    TempDir dir;
    const Bytes bytes = c.make(dir);
    ASSERT_FALSE(bytes.empty());
    write_file(dir.file("in"), bytes);
    const int peer = shell_alone(dir, std::string(c.peer) + " > /dev/null");
    const std::string words = peer_words(tool_errors(dir));
    switch (c.verdict) {
        case Peer::fails: ASSERT_NE(peer, 0) << c.peer << " reads it: the case is wrong"; break;
        case Peer::warns:
            ASSERT_EQ(peer, 0) << tool_errors(dir);
            ASSERT_NE(tool_errors(dir).find("warning"), std::string::npos) << c.peer << " does not warn";
            break;
        case Peer::reads: ASSERT_EQ(peer, 0) << tool_errors(dir); break;
    }
    const Read r = read(dir.file("in"));
    if (!c.starts) {
        EXPECT_TRUE(r.ok) << r.error;
        return;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.starts + words);
}

INSTANTIATE_TEST_SUITE_P(Readers, Damage, testing::ValuesIn(kDamageCases),
                         [](const testing::TestParamInfo<DamageCase>& p) { return std::string(p.param.name); });

// ---- A progressive JPEG's scans ----------------------------------------------------------

struct ScanCase {
    const char* name;
    const char* cjpeg;  // options for a 64 x 64 picture
    int component;      // the extra scans' component, and its blocks
    uint64_t blocks;
    int scans;
    bool refine;
    const char* refused;  // words of the refusal; null: converts as djpeg decodes it
};

std::ostream& operator<<(std::ostream& os, const ScanCase& c) { return os << c.name; }

class Scans : public testing::TestWithParam<ScanCase> {};

TEST_P(Scans, AreCappedByWhatTheyCost) {
    const ScanCase& c = GetParam();
    TempDir dir;
    // Grey blocks of one level each, so that no block has AC coefficients for a refinement to correct.
    Bytes ppm = text("P6 64 64 255\n");
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int sample = 0; sample < 3; ++sample) ppm.push_back(static_cast<uint8_t>(40 + 20 * ((x / 8 + 3 * (y / 8)) % 8)));
    write_file(dir.file("in.ppm"), ppm);
    const Bytes jpeg = made_by(dir, std::string("cjpeg ") + c.cjpeg + " in.ppm > out");
    ASSERT_FALSE(jpeg.empty());
    write_file(dir.file("in.jpg"), with_empty_scans(jpeg, c.component, c.blocks, c.scans, c.refine));
    const Read r = read(dir.file("in.jpg"));
    if (c.refused) {
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.refused), std::string::npos) << r.error;
        return;
    }
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(shell_alone(dir, "djpeg -pnm in.jpg > want.pgm"), 0) << tool_errors(dir);
    const Read want = read(dir.file("want.pgm"));
    ASSERT_TRUE(want.ok) << want.error;
    EXPECT_EQ(r.image.pixels, want.image.pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, Scans,
    // Grey, 64 blocks; colour sampled 2 x 2, 96 blocks of which 16 are Cb's.
    testing::Values(ScanCase{"a_few_scans_more", "-progressive -grayscale", 0, 64, 20, false, nullptr},
                    ScanCase{"refinements_over_and_over", "-progressive -grayscale", 0, 64, 56, true,
                             "its scans would take more than 6 passes over the picture"},
                    ScanCase{"luma_scans_over_and_over", "-progressive", 0, 64, 60, false,
                             "its scans would take more than 6 passes over the picture"},
                    ScanCase{"two_hundred_chroma_scans", "-progressive", 1, 16, 200, false,
                             "it has more than 100 scans, more than any encoder writes"}),
    [](const testing::TestParamInfo<ScanCase>& p) { return std::string(p.param.name); });

// Arithmetic coding says a white picture's every block in next to no bits:
// its cost is capped by the file's size, where a Huffman-coded block costs at
// least 2 bits and a patched one runs out of data at once.
TEST(Scans, WhatAPictureCostsIsCappedByTheFilesSize) {
    struct Case {
        const char* name;
        const char* cjpeg;
        uint16_t width, height;
        const char* words;
    };
    const Case cases[] = {
        {"arithmetic_grey_65500_by_65500", "-arithmetic -grayscale", 65500, 65500,
         "decoding it would take over a second, far more than its "},
        {"arithmetic_colour_65500_by_40000", "-arithmetic", 65500, 40000,
         "decoding it would take over a second, far more than its "},
        {"huffman_grey_65500_by_65500", "-grayscale", 65500, 65500,
         "its JPEG data is damaged: Corrupt JPEG data: premature end of data segment"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const Bytes jpeg = with_size(small_progressive(dir, c.cjpeg), c.width, c.height);
        ASSERT_FALSE(jpeg.empty()) << c.name;
        write_file(dir.file("in.jpg"), jpeg);
        const Read r = read(dir.file("in.jpg"));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.rfind(c.words, 0), 0u) << c.name << ": " << r.error;
    }
}

}  // namespace
