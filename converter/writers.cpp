// A 1-bit grey PNG, written here directly:
//
//   signature  89 50 4E 47 0D 0A 1A 0A
//   chunks     length (u32, big-endian), type (4 letters), data, CRC-32 of type and data
//     IHDR     width, height (u32 each), bit depth 1, colour type 0 (grey),
//              compression 0, filter method 0, interlace 0: 13 bytes
//     IDAT     one zlib stream of the scanlines: each a filter byte (0, None)
//              then (width + 7) / 8 bytes, most significant bit leftmost, 1 white
//     IEND     empty
//
// libdeflate makes the zlib stream and the CRCs. The 8-bit pictures (grey or
// RGB) go through libpng, in colour_png.cpp, which mpconv does not link.
#include "writers.h"

#include <libdeflate.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kIhdrBytes = 13;
// A chunk's length, type and CRC around its data.
constexpr size_t kChunkFrame = 12;
constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kGreyColourType = 0;
// PNG's widths, heights and chunk lengths stop at 2^31 - 1.
constexpr uint64_t kMostPngValue = 0x7FFFFFFF;

// The libdeflate level behind each --png-level. libdeflate's levels 2 and 3
// make larger MacPaint pages than its level 1 and are skipped, and so is 11
// (within 0.2 % of 12); every step up makes the corpus's files smaller.
constexpr std::array<int, kMostPngLevel + 1> kDeflateLevels = {0, 1, 4, 5, 6, 7, 8, 9, 10, 12};

void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Fills in the frame of the chunk whose type starts at `type` and whose data
// (`length` bytes) follows it.
void close_chunk(uint8_t* type, uint32_t length) {
    put_u32(type - 4, length);
    put_u32(type + 4 + length, libdeflate_crc32(0, type, 4 + static_cast<size_t>(length)));
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
// A compressor a picture: keeping one a thread was measured and saved nothing
// (the allocator hands back the same blocks, already faulted in).
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

bool write_bits_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error, int level) {
    if (level < 0 || level > kMostPngLevel) {
        error = "cannot make the PNG: level " + std::to_string(level) + " is not from 0 to " +
                std::to_string(kMostPngLevel);
        return false;
    }
    if (bits.width <= 0 || bits.height <= 0 || static_cast<uint64_t>(bits.width) > kMostPngValue ||
        static_cast<uint64_t>(bits.height) > kMostPngValue) {
        error = "cannot make the PNG: a picture of " + std::to_string(bits.width) + " x " +
                std::to_string(bits.height) + " pixels";
        return false;
    }
    const size_t row_bytes = (static_cast<size_t>(bits.width) + 7) / 8;
    const size_t rows = static_cast<size_t>(bits.height);
    if (rows > std::numeric_limits<size_t>::max() / (row_bytes + 1)) {
        error = "out of memory";
        return false;
    }
    if (bits.rows.size() != rows * row_bytes) {
        error = "cannot make the PNG: the rows hold " + std::to_string(bits.rows.size()) + " bytes, not " +
                std::to_string(row_bytes) + " for each of " + std::to_string(rows);
        return false;
    }
    const Compressor compressor(libdeflate_alloc_compressor(kDeflateLevels[static_cast<size_t>(level)]));
    if (!compressor) {
        error = "out of memory";
        return false;
    }

    // The scanlines: a filter byte, then the row inverted, since a set bit is
    // black in the picture and white in a grey PNG. Every filter but None made
    // the corpus's files 12 to 23 % larger: a byte holds eight pixels, so
    // predicting it from its neighbours finds nothing deflate does not.
    std::vector<uint8_t> scanlines(rows * (row_bytes + 1));
    const uint8_t* in = bits.rows.data();
    uint8_t* line = scanlines.data();
    for (size_t y = 0; y < rows; ++y, in += row_bytes, line += row_bytes + 1) {
        line[0] = kFilterNone;
        for (size_t i = 0; i < row_bytes; ++i) line[1 + i] = static_cast<uint8_t>(~in[i]);
    }

    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), scanlines.size());
    const size_t idat_type = sizeof kPngSignature + kChunkFrame + kIhdrBytes + 4;
    out.resize(idat_type + 4 + bound + 4 + kChunkFrame);
    uint8_t* p = out.data();
    std::memcpy(p, kPngSignature, sizeof kPngSignature);

    uint8_t* ihdr = p + sizeof kPngSignature + 4;
    std::memcpy(ihdr, "IHDR", 4);
    put_u32(ihdr + 4, static_cast<uint32_t>(bits.width));
    put_u32(ihdr + 8, static_cast<uint32_t>(bits.height));
    const uint8_t depth_and_methods[5] = {1, kGreyColourType, 0, 0, 0};
    std::memcpy(ihdr + 12, depth_and_methods, sizeof depth_and_methods);
    close_chunk(ihdr, kIhdrBytes);

    uint8_t* idat = p + idat_type;
    std::memcpy(idat, "IDAT", 4);
    const size_t stream = libdeflate_zlib_compress(compressor.get(), scanlines.data(), scanlines.size(), idat + 4, bound);
    if (stream == 0 || stream > kMostPngValue) {
        out.clear();
        error = stream == 0 ? "cannot make the PNG: libdeflate could not compress its rows"
                            : "cannot make the PNG: its rows compress to " + std::to_string(stream) +
                                  " bytes, more than one chunk holds";
        return false;
    }
    close_chunk(idat, static_cast<uint32_t>(stream));

    uint8_t* iend = idat + 4 + stream + 4 + 4;
    std::memcpy(iend, "IEND", 4);
    close_chunk(iend, 0);
    out.resize(static_cast<size_t>(iend + 4 + 4 - p));
    return true;
}

}  // namespace

bool encode_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error, int level) {
    try {
        return write_bits_png(bits, out, error, level);
    } catch (const std::bad_alloc&) {
        out.clear();
        error = "out of memory";
        return false;
    }
}

std::vector<uint8_t> encode_pbm(const Bits& bits) {
    std::string head = "P4\n" + std::to_string(bits.width) + " " + std::to_string(bits.height) + "\n";
    std::vector<uint8_t> out;
    out.reserve(head.size() + bits.rows.size());
    out.assign(head.begin(), head.end());
    out.insert(out.end(), bits.rows.begin(), bits.rows.end());
    return out;
}
