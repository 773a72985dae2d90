// The 1-bit PNGs `decode` writes: every picture and every --png-level read back
// by libpng pixel for pixel, taken apart chunk by chunk with zlib's CRC and
// inflate, and checked by pngcheck; and the pictures the writer turns away.
#include "files.h"
#include "pictures.h"
#include "writers.h"

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds pictures as packed 1-bit rows, encodes them with encode_png and checks the bytes that
// come back. A row of kPictures becomes a Bits in make_bits, encoded turns that into PNG bytes,
// and these go to read_with_libpng and first_difference, to chunks_of and stored_blocks, or to
// pngcheck through a temporary file. A set bit in Bits means black while grey 0 means black in a
// PNG, so the pixel checks expect opposite values. The tests share only constant tables, and the
// noise is seeded from the picture's size, so each test rebuilds the same pictures.
enum class Fill { white, black, checks, noise, drawn };

struct PictureCase {
    // Also becomes part of a file name inside single quotes in the pngcheck test, so it must hold
    // no quote or slash.
    const char* name;
    int width, height;
    Fill fill;
};

// Square pages, the MacPaint page itself, and widths that end inside a byte
// (their last byte's spare bits are noise for Fill::noise, which no reader may see).
const PictureCase kPictures[] = {
    {"white_page", 576, 720, Fill::white},  {"black_page", 576, 720, Fill::black},
    {"checks_page", 576, 720, Fill::checks}, {"noise_page", 576, 720, Fill::noise},
    {"drawn_page", 576, 720, Fill::drawn},  {"one_pixel", 1, 1, Fill::black},
    {"width_7", 7, 5, Fill::checks},        {"width_9", 9, 3, Fill::noise},
    {"width_13", 13, 17, Fill::noise},      {"width_577", 577, 4, Fill::noise},
    {"column_1_by_1000", 1, 1000, Fill::checks},
};

// Rounds up to whole bytes: 576 pixels take 72 bytes, 577 take 73. The width must not be negative,
// since the cast would turn it into a huge number.
size_t row_bytes_of(int width) { return (static_cast<size_t>(width) + 7) / 8; }

// The leftmost pixel is the high bit of its byte: x = 9 is looked up in byte 1 of the row with
// mask 0x40. Coordinates are not checked, so callers keep them inside the picture.
bool black_at(const Bits& bits, int x, int y) {
    return bits.rows[static_cast<size_t>(y) * row_bytes_of(bits.width) + static_cast<size_t>(x / 8)] & (0x80 >> (x % 8));
}

Bits make_bits(const PictureCase& c) {
    Bits bits{c.width, c.height, std::vector<uint8_t>(row_bytes_of(c.width) * static_cast<size_t>(c.height), 0)};
    // A drawn picture's rows are taken as they come, whatever c.width and c.height say, so a drawn
    // case must be given the drawing's own size.
    if (c.fill == Fill::drawn) {
        bits.rows = drawn_picture();
        return bits;
    }
    // A seed made from the size alone gives the same noise on every run, so a failure can be
    // repeated; std::mt19937's sequence is fixed by the C++ standard.
    std::mt19937 random(static_cast<uint32_t>(c.width * 7919 + c.height));
    for (int y = 0; y < c.height; ++y)
        for (size_t i = 0; i < row_bytes_of(c.width); ++i) {
            uint8_t& b = bits.rows[static_cast<size_t>(y) * row_bytes_of(c.width) + i];
            switch (c.fill) {
                case Fill::white: b = 0x00; break;
                // Sets the spare bits too: one_pixel gets 0xFF though only its top bit is a pixel.
                case Fill::black: b = 0xFF; break;
                // Row 0 is 01010101 and row 1 is 10101010, so a pixel is black exactly when x + y
                // is odd.
                case Fill::checks: b = (y % 2) ? 0xAA : 0x55; break;
                case Fill::noise: b = static_cast<uint8_t>(random()); break;
                // Not reached, as drawn pictures have already returned above.
                case Fill::drawn: break;
            }
        }
    return bits;
}

std::string case_name(const PictureCase& c, int level) { return std::string(c.name) + " at level " + std::to_string(level); }

// libpng's reading of a PNG as 8-bit grey, 0 black; empty if it refuses the file.
struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    // Callers tell success by this being empty; on failure the sizes stay 0 and the pixels empty.
    std::string error;
};

Grey read_with_libpng(const std::vector<uint8_t>& png) {
    Grey grey;
    png_image image;
    // libpng's simplified API wants the structure zeroed and its version set before reading
    // begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        grey.error = image.message;
        return grey;
    }
    // Must be set after the header is read and before PNG_IMAGE_SIZE, which works out the buffer
    // from format, width and height. In this format a pixel is one byte.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for rows packed without gaps, which first_difference relies on when
    // it indexes by width. No background colour is needed because there is no alpha to remove.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        grey.error = image.message;
        png_image_free(&image);
        return grey;
    }
    grey.width = static_cast<int>(image.width);
    grey.height = static_cast<int>(image.height);
    grey.pixels = std::move(pixels);
    return grey;
}

// The first pixel where libpng's reading differs from the picture, or "" if none does.
std::string first_difference(const Bits& bits, const Grey& grey) {
    // Compared first because the loops below index grey.pixels by the picture's own size; it also
    // catches a Grey left at 0 x 0.
    if (grey.width != bits.width || grey.height != bits.height)
        return "have " + std::to_string(grey.width) + " x " + std::to_string(grey.height) + ", want " +
               std::to_string(bits.width) + " x " + std::to_string(bits.height);
    for (int y = 0; y < bits.height; ++y)
        for (int x = 0; x < bits.width; ++x) {
            const int have = grey.pixels[static_cast<size_t>(y) * static_cast<size_t>(bits.width) + static_cast<size_t>(x)];
            const int want = black_at(bits, x, y) ? 0 : 255;
            if (have != want)
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + ": have " + std::to_string(have) +
                       ", want " + std::to_string(want);
        }
    return "";
}

// Each byte is widened before its shift, as a first byte of 0x80 or more would not fit a signed
// int once moved up 24 bits. Bytes 0, 0, 2, 0x40 give 576.
uint32_t big_endian_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    // A wrong CRC is recorded here and does not stop the walk, so a test can name the chunk it
    // belongs to.
    bool crc_matches;
};

// The chunks after the signature, as read by this test; `error` says where the
// file stops making sense.
std::vector<Chunk> chunks_of(const std::vector<uint8_t>& png, std::string& error) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<Chunk> chunks;
    if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) {
        error = "no PNG signature";
        return chunks;
    }
    for (size_t at = 8; at < png.size();) {
        // Twelve bytes are the least a chunk can take: length, type and CRC of four each. Passing
        // this check also keeps the subtraction in the next one from wrapping round.
        if (png.size() - at < 12) {
            error = "a chunk cut short at byte " + std::to_string(at);
            return chunks;
        }
        const uint32_t length = big_endian_u32(&png[at]);
        // Compares with what is left and not with at + length, so a huge claimed length cannot
        // overflow the sum.
        if (length > png.size() - at - 12) {
            error = "a chunk of " + std::to_string(length) + " bytes at byte " + std::to_string(at) + " runs past the end";
            return chunks;
        }
        const uint8_t* type = &png[at + 4];
        // The CRC covers the type and the data but not the length field.
        const uLong crc = crc32(0, type, static_cast<uInt>(4 + length));
        chunks.push_back({std::string(type, type + 4), std::vector<uint8_t>(type + 4, type + 4 + length),
                          crc == big_endian_u32(type + 4 + length)});
        // An IHDR of 13 data bytes at byte 8 puts the next chunk at byte 33.
        at += 12 + length;
    }
    // A bare signature gives no chunks and no error, so callers check the count as well.
    return chunks;
}

// The deflate blocks of a zlib stream that holds stored blocks only: their
// count, or -1 at the first block that is not stored.
int stored_blocks(const std::vector<uint8_t>& zlib) {
    int blocks = 0;
    // Starts past the two-byte zlib header. Stored data ends on a byte boundary, so each following
    // block header begins at the low bit of a fresh byte.
    for (size_t at = 2; at + 5 <= zlib.size();) {
        const uint8_t header = zlib[at];
        // Bit 0 marks the last block and bits 1 and 2 give its type, 0 being stored.
        if (((header >> 1) & 3) != 0) return -1;
        const unsigned length = zlib[at + 1] | zlib[at + 2] << 8, complement = zlib[at + 3] | zlib[at + 4] << 8;
        // The length is followed by its one's complement: 0x0005 must come with 0xFFFA, and the
        // two XOR to 0xFFFF.
        if ((length ^ complement) != 0xFFFF) return -1;
        ++blocks;
        at += 5 + length;
        if (header & 1) return at + 4 == zlib.size() ? blocks : -1;  // then the Adler-32
    }
    // Reached when the bytes run out before a block marked last, which includes a length that
    // jumps past the end.
    return -1;
}

std::vector<uint8_t> encoded(const Bits& bits, int level) {
    std::vector<uint8_t> png;
    std::string error;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and this
    // function has one to return. After a failure the callers go on with whatever png holds.
    EXPECT_TRUE(encode_png(bits, png, error, level)) << error;
    return png;
}

// ---- Pixels ---------------------------------------------------------------------------

TEST(PngWriter, EveryPictureAtEveryLevelReadsBackPixelForPixel) {
    for (const PictureCase& c : kPictures) {
        const Bits bits = make_bits(c);
        for (int level = 0; level <= kMostPngLevel; ++level) {
            const Grey grey = read_with_libpng(encoded(bits, level));
            ASSERT_EQ(grey.error, "") << case_name(c, level);
            EXPECT_EQ(first_difference(bits, grey), "") << case_name(c, level);
        }
    }
}

// ---- The file, chunk by chunk ---------------------------------------------------------

TEST(PngWriter, OneIhdrOneIdatOfUnfilteredInvertedRowsThenIend) {
    for (const PictureCase& c : kPictures) {
        const Bits bits = make_bits(c);
        for (int level : {0, 1, kDefaultPngLevel, kMostPngLevel}) {
            const std::string name = case_name(c, level);
            std::string error;
            const std::vector<Chunk> chunks = chunks_of(encoded(bits, level), error);
            ASSERT_EQ(error, "") << name;
            // Stops the test here, since the lines below index all three chunks.
            ASSERT_EQ(chunks.size(), 3u) << name;
            EXPECT_EQ(chunks[0].type + " " + chunks[1].type + " " + chunks[2].type, "IHDR IDAT IEND") << name;
            for (const Chunk& chunk : chunks) EXPECT_TRUE(chunk.crc_matches) << name << ": " << chunk.type << "'s CRC";
            EXPECT_TRUE(chunks[2].data.empty()) << name;

            const std::vector<uint8_t>& ihdr = chunks[0].data;
            ASSERT_EQ(ihdr.size(), 13u) << name;
            EXPECT_EQ(big_endian_u32(&ihdr[0]), static_cast<uint32_t>(c.width)) << name;
            EXPECT_EQ(big_endian_u32(&ihdr[4]), static_cast<uint32_t>(c.height)) << name;
            // Bit depth 1, grey, deflate, the one filter method, not interlaced.
            EXPECT_EQ(std::vector<uint8_t>(ihdr.begin() + 8, ihdr.end()), (std::vector<uint8_t>{1, 0, 0, 0, 0})) << name;

            const size_t row_bytes = row_bytes_of(c.width);
            // Each row has a filter byte in front, and one byte is spare at the end so that a
            // stream one byte too long shows up as a wrong count. For width_13 that is 17 * 3 + 1
            // = 52 bytes, of which 51 must be filled.
            std::vector<uint8_t> lines(static_cast<size_t>(c.height) * (row_bytes + 1) + 1);
            // Goes in as the room available and comes out as the bytes written.
            uLongf inflated = lines.size();
            ASSERT_EQ(uncompress(lines.data(), &inflated, chunks[1].data.data(), chunks[1].data.size()), Z_OK) << name;
            ASSERT_EQ(inflated, lines.size() - 1) << name << ": the scanlines' bytes";
            for (int y = 0; y < c.height; ++y) {
                const uint8_t* line = &lines[static_cast<size_t>(y) * (row_bytes + 1)];
                ASSERT_EQ(line[0], 0) << name << ": row " << y << "'s filter";
                for (int x = 0; x < c.width; ++x) {
                    const bool white = line[1 + x / 8] & (0x80 >> (x % 8));
                    // In 1-bit grey a set bit is white, so the two must differ. The loop ends at
                    // c.width and leaves the spare bits of the last byte unjudged.
                    ASSERT_NE(white, black_at(bits, x, y)) << name << ": pixel " << x << "," << y;
                }
            }
        }
    }
}

TEST(PngWriter, LevelZeroStoresAndEveryOtherLevelCompresses) {
    for (const PictureCase& c : kPictures) {
        const Bits bits = make_bits(c);
        // The size before compression, filter bytes included: 73 * 720 = 52560 for a 576 x 720
        // page.
        const size_t scanlines = static_cast<size_t>(c.height) * (row_bytes_of(c.width) + 1);
        for (int level = 0; level <= kMostPngLevel; ++level) {
            std::string error;
            const std::vector<Chunk> chunks = chunks_of(encoded(bits, level), error);
            ASSERT_EQ(error, "") << case_name(c, level);
            ASSERT_EQ(chunks.size(), 3u) << case_name(c, level);
            const std::vector<uint8_t>& zlib = chunks[1].data;
            if (level == 0) {
                EXPECT_GT(stored_blocks(zlib), 0) << case_name(c, level);
                // Stored data can only grow, by 2 bytes of header, 5 for each block and 4 of
                // Adler-32.
                EXPECT_GT(zlib.size(), scanlines) << case_name(c, level);
            } else if (c.fill != Fill::noise && scanlines > 1000) {
                // Pages with any order in them shrink at every level above 0.
                EXPECT_EQ(stored_blocks(zlib), -1) << case_name(c, level);
                // The bound of 1000 scanline bytes above keeps out one_pixel and width_7, with 2
                // and 10 bytes, where the stream's fixed costs outweigh the data. column_1_by_1000
                // has 2000 and is tested.
                EXPECT_LT(zlib.size(), scanlines / 2) << case_name(c, level);
            }
        }
    }
}

TEST(PngWriter, HigherLevelsMakeNoLargerPages) {
    for (const PictureCase& c : kPictures) {
        // Leaves the white, black, checked and drawn pages.
        if (c.width != 576 || c.fill == Fill::noise) continue;
        const Bits bits = make_bits(c);
        const size_t stored = encoded(bits, 0).size(), fastest = encoded(bits, 1).size();
        const size_t standard = encoded(bits, kDefaultPngLevel).size(), smallest = encoded(bits, kMostPngLevel).size();
        // Only the step from stored to compressed must shrink the file; between the compressing
        // levels equal sizes pass.
        EXPECT_LT(fastest, stored) << c.name;
        EXPECT_LE(standard, fastest) << c.name;
        EXPECT_LE(smallest, standard) << c.name;
    }
}

// ---- Peers ------------------------------------------------------------------------------

TEST(PngWriter, PngcheckFindsNoErrorsAtAnyLevel) {
    if (std::system("command -v pngcheck >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pngcheck is not installed (Debian's pngcheck; scripts/setup installs it)";
    TempDir dir;
    for (const PictureCase& c : kPictures) {
        const Bits bits = make_bits(c);
        for (int level = 0; level <= kMostPngLevel; ++level) {
            const auto file = dir.file(std::string(c.name) + "-" + std::to_string(level) + ".png");
            write_file(file, encoded(bits, level));
            const std::string command = "pngcheck -q '" + file.string() + "' >/dev/null 2>&1";
            // std::system returns a wait status, so the exit code counts only once WIFEXITED says
            // the shell ended normally.
            const int status = std::system(command.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << case_name(c, level) << ": pngcheck says no";
        }
    }
}

// ---- Threads and levels ---------------------------------------------------------------------

TEST(PngWriter, TheSameBytesWhateverLevelCameBeforeAndOnWhicheverThread) {
    const Bits drawn = make_bits({"drawn_page", 576, 720, Fill::drawn});
    std::vector<std::vector<uint8_t>> alone;
    // Filled in level order, so alone[level] is the reference for that level.
    for (int level = 0; level <= kMostPngLevel; ++level) alone.push_back(encoded(drawn, level));
    // Down the levels and back up on this thread, then every level on threads of their own at once.
    for (int level = kMostPngLevel; level >= 0; --level)
        EXPECT_EQ(encoded(drawn, level), alone[static_cast<size_t>(level)]) << "level " << level << " after " << level + 1;
    // Sized before any thread starts and never resized after, so each thread can write its own
    // element without a lock. The drawn picture is only read.
    std::vector<std::vector<uint8_t>> threaded(alone.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < threaded.size(); ++t)
        threads.emplace_back([&, t] {
            std::string error;
            // Thread t encodes level t, then the next level into the same vector, wrapping to 0
            // after the last. What remains is level t + 1, which the comparison below expects.
            for (int round = 0; round < 2; ++round)
                if (!encode_png(drawn, threaded[t], error, static_cast<int>((t + static_cast<size_t>(round)) % threaded.size())))
                    threaded[t].clear();
        });
    // All threads must be joined before their results are read.
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < threaded.size(); ++t)
        EXPECT_EQ(threaded[t], alone[(t + 1) % alone.size()]) << "the thread that ended at level " << (t + 1) % alone.size();
}

// ---- Refusals -------------------------------------------------------------------------------

TEST(PngWriter, PicturesAndLevelsItCannotWriteAreRefusedInWords) {
    struct Case {
        const char* name;
        Bits bits;
        int level;
        const char* error;
    };
    // Each case breaks one rule. Nine pixels need 2 bytes a row, so two rows want 4 and 3 is
    // short; eight pixels need 1, so 3 is too many. The level cases carry a sound 8 x 1 picture,
    // leaving the level as the only reason to refuse.
    const Case cases[] = {
        {"no columns", {0, 720, {}}, kDefaultPngLevel, "cannot make the PNG: a picture of 0 x 720 pixels"},
        {"no rows", {576, 0, {}}, kDefaultPngLevel, "cannot make the PNG: a picture of 576 x 0 pixels"},
        {"negative width", {-8, 2, {}}, kDefaultPngLevel, "cannot make the PNG: a picture of -8 x 2 pixels"},
        {"rows short by a byte", {9, 2, std::vector<uint8_t>(3)}, kDefaultPngLevel,
         "cannot make the PNG: the rows hold 3 bytes, not 2 for each of 2"},
        {"rows a byte too many", {8, 2, std::vector<uint8_t>(3)}, kDefaultPngLevel,
         "cannot make the PNG: the rows hold 3 bytes, not 1 for each of 2"},
        {"level below 0", {8, 1, std::vector<uint8_t>(1)}, -1, "cannot make the PNG: level -1 is not from 0 to 9"},
        {"level above 9", {8, 1, std::vector<uint8_t>(1)}, 10, "cannot make the PNG: level 10 is not from 0 to 9"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> png = {1, 2, 3};
        std::string error;
        EXPECT_FALSE(encode_png(c.bits, png, error, c.level)) << c.name;
        // The whole message is compared, so a change to encode_png's wording has to be made in the
        // table too.
        EXPECT_EQ(error, c.error) << c.name;
    }
}

}  // namespace
