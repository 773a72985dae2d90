// The host library's C face, libmacpaint-host.so, as a host behind a foreign-
// function interface calls it: each answer the same as the C++ library's on
// the same bytes, the records it hands out, names through UTF-8, and arguments
// that make no picture.
#include "files.h"
#include "host_library.h"
#include "macpaint_host.h"
#include "macpaint_host_c.h"
#include "module.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using macpaint::Reason;

using OpenedRecord = std::unique_ptr<MacPaintOpened, decltype(&macpaint_opened_free)>;
using SavedRecord = std::unique_ptr<MacPaintSaved, decltype(&macpaint_saved_free)>;

// The record belongs to the returned pointer, whose deleter is macpaint_opened_free, so a test
// that stops early at an ASSERT still releases it. The same length goes in both size arguments, as
// in the C++ calls it is compared with.
OpenedRecord c_open(const Bytes& b, bool recover, bool named) {
    return {macpaint_open(b.data(), b.size(), b.size(), recover, named), macpaint_opened_free};
}

// Takes the bytes by value, so the caller's file stays whole and can be cut again at another
// length.
Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

struct Fixture {
    std::string name;
    Bytes bytes;
};

// Builds the inputs both open tests walk through: good files, damaged ones and bytes that are no
// MacPaint file. The corpus is optional: with an empty path for it, the nine built-in fixtures
// stand alone.
std::vector<Fixture> files() {
    const Picture drawn = drawn_picture();
    const Bytes plain = macpaint_file(drawn, false);
    Bytes garbage_version = plain;
    // This file has no MacBinary header in front, so byte 0 belongs to the MacPaint version
    // number, and the picture data after it is untouched.
    garbage_version[0] = 0x7F;
    std::vector<Fixture> out = {
        {"plain", plain},
        {"MacBinary", macpaint_file(noise_picture(3), true)},
        {"version 0", macpaint_file(drawn, false, 0)},
        {"runs across rows", file_with_rows(true, 2, stream_rows(drawn, 100))},
        {"cut short", cut(plain, row_offset(drawn, false, 300) + 5)},
        {"garbage version", garbage_version},
        {"too short", cut(plain, 200)},
        {"empty", {}},
        {"text", Bytes(3000, 'x')},
    };
    const fs::path corpus = corpus_directory();
    if (corpus.empty()) return out;
    for (const auto& entry : fs::directory_iterator(corpus))
        if (entry.path().extension() != ".md") out.push_back({entry.path().filename().string(), read_file(entry.path())});
    return out;
}

// Opens every fixture four ways, strict or recovering, named or not, and compares the two records
// field by field. The C++ answer is the reference, so this catches the two faces drifting apart,
// not a mistake they share.
TEST(HostC, OpenAnswersAsTheLibraryDoes) {
    for (const Fixture& f : files()) {
        for (bool recover : {false, true}) {
            for (bool named : {false, true}) {
                SCOPED_TRACE(f.name + (recover ? ", recovering" : ", strict") + (named ? ", named" : ""));
                const hostlib::Opened want = library().open(f.bytes.data(), f.bytes.size(), f.bytes.size(),
                                                            hostlib::OpenOptions{recover, named});
                const OpenedRecord have = c_open(f.bytes, recover, named);
                // Fatal, because the checks below read through the pointer.
                ASSERT_TRUE(have);
                EXPECT_EQ(have->reason, static_cast<int>(want.reason));
                // Both sides are C strings, so STREQ is needed to compare their text; EXPECT_EQ
                // would compare addresses.
                EXPECT_STREQ(have->reason_name, hostlib::reason_name(want.reason));
                EXPECT_EQ(have->probe, static_cast<int>(want.probe));
                EXPECT_EQ(have->rows, want.rows);
                EXPECT_EQ(have->recoverable, want.recoverable);
                EXPECT_EQ(have->rows_kept, want.rows_kept);
                // The C record carries its flags as integers, so the C++ bool is spelled out as 1
                // or 0.
                EXPECT_EQ(have->recovered, want.recovered ? 1 : 0);
                EXPECT_EQ(have->words, want.words);
                EXPECT_EQ(have->how, want.how);
                EXPECT_EQ(have->header.macbinary, want.layout.macbinary ? 1 : 0);
                EXPECT_EQ(have->header.name, want.layout.name);
                // A null bits pointer is how the C record says there is no picture. It must be
                // null exactly when the library has none, and a mismatch stops the test before the
                // pixels are read.
                ASSERT_EQ(have->bits != nullptr, want.picture());
                if (have->bits) {
                    EXPECT_TRUE(Bytes(have->bits, have->bits + kPictureBytes) == want.bits.rows);
                }
            }
        }
    }
    // No bytes at all is a file too short to be MacPaint, not a crash.
    const OpenedRecord none(macpaint_open(nullptr, 0, 0, 1, 1), macpaint_opened_free);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->reason, MACPAINT_TOO_SHORT);
    EXPECT_EQ(none->bits, nullptr);
}

TEST(HostC, ProbeOfTheFirstBytesAndWhatTheHeadersSay) {
    for (const Fixture& f : files()) {
        SCOPED_TRACE(f.name);
        const hostlib::Opened want = library().open(f.bytes.data(), f.bytes.size(), f.bytes.size());
        // Left uninitialised, so the comparisons below rest on what macpaint_probe writes, for
        // refused files as well as good ones.
        MacPaintHeader header;
        // The probe gets at most MACPAINT_PROBE_BYTES, while the expected answer comes from
        // opening the whole file: the first bytes alone have to lead to the same verdict and
        // header.
        const size_t first = std::min<size_t>(f.bytes.size(), MACPAINT_PROBE_BYTES);
        EXPECT_EQ(macpaint_probe(f.bytes.data(), first, &header), want.probe == Reason::ok ? 1 : 0);
        EXPECT_EQ(header.macbinary, want.layout.macbinary ? 1 : 0);
        EXPECT_EQ(header.version, want.layout.version);
        EXPECT_EQ(header.name, want.layout.name);
        EXPECT_EQ(macpaint_probe(f.bytes.data(), first, nullptr), want.probe == Reason::ok ? 1 : 0) << "no header";
    }
    MacPaintHeader header;
    // Here the whole file is passed, more than a probe needs, and the name comes out of its
    // MacBinary header.
    const Bytes named = macpaint_file(drawn_picture(), true);
    ASSERT_EQ(macpaint_probe(named.data(), named.size(), &header), 1);
    EXPECT_STREQ(header.name, "test");
    EXPECT_EQ(macpaint_probe(nullptr, 0, &header), 0);
}

// A picture of `channels` samples a pixel, rows padded to a multiple of 8 bytes.
struct Samples {
    int width, height, channels;
    size_t stride;
    Bytes pixels;
};

// Rounds the row length up to 8 bytes: 33 RGB pixels take 99 bytes and get a stride of 104, while
// 576 RGBA pixels take 2304 and need no padding.
Samples ramp(int width, int height, int channels) {
    Samples s{width, height, channels, (static_cast<size_t>(width) * channels + 7) / 8 * 8, {}};
    // Whatever the loops below don't overwrite is row padding. It keeps 0xEE, so code that took it
    // for pixels would give a different picture.
    s.pixels.assign(s.stride * height, 0xEE);
    // Levels rise with x, shift by 40 a channel and by 1 a row, and wrap at 256. At width 300, x
    // 150 and y 10, channel 0 is 127 + 10 = 137 and channel 1 is 177.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                s.pixels[y * s.stride + x * channels + c] = static_cast<uint8_t>((x * 255 / width + 40 * c + y) & 255);
    return s;
}

TEST(HostC, SaveIsTheLibrarysSaveOfThePictureOnWhite) {
    // The two saves are compared byte for byte, so both take their time from this variable.
    // Otherwise the clock could tick between them and change the file.
    ScopedEnvironment fixed_time("SOURCE_DATE_EPOCH", kFixedSaveTime);
    // The dithering is held twice, as the C constant and as the C++ enumerator, so the case also
    // checks that the C face maps one to the other.
    struct Case {
        const char* name;
        Samples samples;
        bool bilevel;
        int dither;
        hostlib::Dither want_dither;
    };
    Samples page{576, 720, 1, 576, Bytes(576 * 720, 255)};
    const Picture noise = noise_picture(9);
    // Unpacks one bit a pixel to one byte a pixel, a set bit being black. Pixel 10 is bit 5 of
    // byte 1. The flat index works because 576 pixels fill 72 bytes with no padding at the row's
    // end.
    for (size_t i = 0; i < page.pixels.size(); ++i)
        if ((noise[i / 8] >> (7 - i % 8)) & 1) page.pixels[i] = 0;
    // One case for each channel count from 1 to 4, plus the bilevel page. The sizes include one
    // wider than the page (801) and one taller (1000), and three of the ramps have padded rows.
    const Case cases[] = {
        {"the page in black and white", page, true, MACPAINT_DITHER_ATKINSON, hostlib::Dither::atkinson},
        {"grey", ramp(300, 200, 1), false, MACPAINT_DITHER_ATKINSON, hostlib::Dither::atkinson},
        {"grey and alpha", ramp(801, 90, 2), false, MACPAINT_DITHER_FLOYD_STEINBERG, hostlib::Dither::floyd_steinberg},
        {"RGB", ramp(33, 1000, 3), false, MACPAINT_DITHER_NONE, hostlib::Dither::none},
        {"RGBA", ramp(576, 720, 4), false, MACPAINT_DITHER_ATKINSON, hostlib::Dither::atkinson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Samples& s = c.samples;
        // The C face takes raw samples and a stride, so the reference does the composing as a
        // separate step. The bilevel flag is then set by hand to match the argument passed to the
        // C call.
        Image image = hostlib::compose_on_white(s.pixels.data(), s.width, s.height, s.stride, s.channels);
        image.bilevel = c.bilevel;
        const hostlib::Saved want = library().save(image, u"Caf\u00e9 \u2603", c.want_dither);
        ASSERT_EQ(want.reason, Reason::ok);
        const SavedRecord have(macpaint_save(s.pixels.data(), s.width, s.height, s.stride, s.channels, c.bilevel,
                                             "Caf\xC3\xA9 \xE2\x98\x83", c.dither),
                               macpaint_saved_free);
        ASSERT_TRUE(have);
        EXPECT_EQ(have->reason, MACPAINT_OK);
        EXPECT_STREQ(have->reason_name, "ok");
        EXPECT_STREQ(have->words, "");
        // Sizes first: with equal lengths, a failure on the next line means that the contents
        // differ.
        ASSERT_EQ(have->size, want.file.size());
        EXPECT_TRUE(Bytes(have->file, have->file + have->size) == want.file) << "have the C face's file, want the library's";
        // The name through UTF-8: é in Mac OS Roman, and '?' for the snowman it lacks.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(have->file) + 2, have->file[1]), "Caf\x8E ?");
    }
}

// Each case breaks one rule and keeps the other arguments plausible, so the refusal can be laid to
// that rule.
TEST(HostC, ArgumentsThatMakeNoPictureAreRefusedInWords) {
    const Bytes pixels(64, 0);
    struct Case {
        const char* name;
        const uint8_t* pixels;
        int width, height;
        size_t stride;
        int channels, dither;
    };
    // The strides are chosen with care. Five samples come with a stride of 10, enough for two
    // pixels, so just the channel count is wrong; four RGB pixels need 12 bytes and get 11.
    const Case cases[] = {
        {"no pixels", nullptr, 4, 4, 4, 1, 0},
        {"no width", pixels.data(), 0, 4, 4, 1, 0},
        {"negative height", pixels.data(), 4, -1, 4, 1, 0},
        {"five samples a pixel", pixels.data(), 2, 2, 10, 5, 0},
        {"no samples", pixels.data(), 2, 2, 2, 0, 0},
        {"rows shorter than their pixels", pixels.data(), 4, 4, 11, 3, 0},
        {"an unknown dithering", pixels.data(), 4, 4, 4, 1, 3},
    };
    for (const Case& c : cases) {
        const SavedRecord have(macpaint_save(c.pixels, c.width, c.height, c.stride, c.channels, 0, "x", c.dither),
                               macpaint_saved_free);
        // A refusal still hands back a record that holds the reason and has to be freed, not a
        // null pointer.
        ASSERT_TRUE(have) << c.name;
        EXPECT_EQ(have->reason, MACPAINT_INVALID_ARGUMENT) << c.name;
        EXPECT_STREQ(have->reason_name, "invalid_argument") << c.name;
        EXPECT_NE(std::string(have->words), "") << c.name;
        EXPECT_EQ(have->file, nullptr) << c.name;
    }
    // A null name stores an empty one.
    const SavedRecord unnamed(macpaint_save(pixels.data(), 8, 8, 8, 1, 0, nullptr, 0), macpaint_saved_free);
    ASSERT_TRUE(unnamed);
    ASSERT_EQ(unnamed->reason, MACPAINT_OK);
    EXPECT_EQ(unnamed->file[1], 0);
}

// Malformed UTF-8 doesn't fail the save: what can't be stored becomes '?', and the file is
// written.
TEST(HostC, NamesInUtf8ThatAreNotWellFormed) {
    struct Case {
        const char* name;
        const char* utf8;
        std::string stored;  // Mac OS Roman
    };
    // A bad sequence gives one '?' however many bytes it has: the two bytes of E2 98 give one, and
    // so do the three of the surrogate. Literals are split before "b" because b is a hex digit and
    // would be read as part of the escape.
    const Case cases[] = {
        {"ASCII", "Picture", "Picture"},
        {"two-byte characters", "\xC3\xA9t\xC3\xA9", "\x8Et\x8E"},
        {"a character beyond the BMP", "a\xF0\x9F\x98\x80" "b", "a?b"},
        {"a lone continuation byte", "a\x80" "b", "a?b"},
        {"a sequence cut short", "a\xE2\x98", "a?"},
        {"an encoded surrogate", "a\xED\xA0\x80" "b", "a?b"},
        {"folders before the name", "disk:folder/Pic", "Pic"},
    };
    const Bytes pixels(16, 128);
    for (const Case& c : cases) {
        const SavedRecord have(macpaint_save(pixels.data(), 4, 4, 4, 1, 0, c.utf8, 0), macpaint_saved_free);
        ASSERT_TRUE(have) << c.name;
        ASSERT_EQ(have->reason, MACPAINT_OK) << c.name;
        // The stored name is read by its length byte at offset 1, with the text from offset 2, so
        // a wrong length fails as well as wrong letters.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(have->file) + 2, have->file[1]), c.stored) << c.name;
    }
}

}  // namespace
