// The host library, as mpconv and the page use it: open against the module's
// own results, each way of recovery on a file made for it, save, the facts;
// then against a peer, netpbm's macptopbm, on the files recovery is for.
#include "files.h"
#include "host_calls.h"
#include "krn_stand_in.h"
#include "host_library.h"
#include "macpaint_host.h"
#include "module.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using hostlib::Opened;
using hostlib::OpenOptions;
using macpaint::Reason;

// ---- Fixtures ------------------------------------------------------------------

Bytes cut(Bytes b, size_t size) {
    // A size past the end would pad with zeros instead of cutting, so callers pass at most the
    // file's own length. The bytes come in by value, so the caller's copy stays whole for its
    // other cases.
    b.resize(size);
    return b;
}

// Writes the value with its high byte first over bytes 0 to 3: 0xDEADBEEF becomes DE AD BE EF.
// That is the version field only in a plain file; a file with a MacBinary header has that header
// there. The file must hold at least four bytes.
Bytes with_version_bytes(Bytes b, uint32_t value) {
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
    return b;
}

// `p` with every row from `from` on white.
Picture white_from(Picture p, int from) {
    // A zero bit is white, so clearing bytes whitens the rows. A row is 72 bytes, so from row 431
    // the fill starts at byte 431 * 72 = 31032. This is the page recovery has to give for a file
    // whose rows stop at `from`.
    std::fill(p.begin() + static_cast<long>(static_cast<size_t>(from) * kRowBytes), p.end(), uint8_t{0});
    return p;
}

// Both results start as failures, so a file that cannot be opened for the probe counts as one the
// module refuses, not as a success left over from initialization.
struct Module {
    FilterResult probe = FLT_OPEN_FAILED;
    FilterResult load = FLT_OPEN_FAILED;
    size_t rows = 0;
    Picture picture;
};

// The module's own answers for a file, called directly as a host calls it.
Module module_reads(const fs::path& path) {
    // The probe and the load are separate calls here, as their answers may differ. The probe gets
    // an open file handle, which is closed before the load; the load gets the name and opens the
    // file by itself.
    Module m;
    const std::u16string name = host_name(path);
    const int32_t file = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    // -1 is the failed open. The probe is then skipped and keeps its initial failure, while the
    // load still runs and gives its own answer.
    if (file != -1) {
        FileInfoRecord info{};
        InfoRequest request{};
        request.file = file;
        request.info = &info;
        m.probe = module().info(&request);
        krnClose(file);
    }
    // The target has the page's fixed size, 576 by 720 with one bit a pixel. The recorder gathers
    // the rows as the load delivers them, so the bitmap can be freed before the results are read.
    // The number of calls recorded stands for the number of rows decoded, also when the load fails
    // part way.
    BitmapDescriptor target;
    EXPECT_EQ(krnCreateBitmap(&target, 576, 720, 1), 1);
    RowRecorder recorder;
    LoadRequest request = load_request(name, &target, &recorder);
    m.load = module().load(&request);
    krnFreeBitmap(&target);
    m.rows = recorder.calls.size();
    m.picture = recorder.picture;
    return m;
}

struct Fixture {
    std::string name;
    Bytes bytes;
};

// Files that load whole and files that do not, each a way a file goes wrong.
std::vector<Fixture> crafted_files() {
    // The file lengths are chosen to hit set places. "cut short" ends one byte into row 431, so
    // rows 0 to 430 are whole and 431 of them count. The stream uses runs of 100 bytes, which
    // cannot fit in a row of 72. Other tests look these fixtures up by name and rely on these
    // numbers, so change both together.
    const Picture drawn = drawn_picture();
    const Bytes plain = macpaint_file(drawn, false);
    const Bytes stream = file_with_rows(true, 2, stream_rows(drawn, 100));
    return {
        {"plain", plain},
        {"MacBinary", macpaint_file(noise_picture(4), true)},
        {"version 0", macpaint_file(drawn, false, 0)},
        {"version 3", macpaint_file(drawn, false, 3)},
        {"MacBinary, any version", macpaint_file(drawn, true, 0x12345678)},
        {"runs across rows", stream},
        {"runs across rows, cut short", cut(stream, stream.size() / 2)},
        {"cut short", cut(plain, row_offset(drawn, false, 431) + 1)},
        {"garbage version", with_version_bytes(plain, 0xDEADBEEF)},
        {"garbage version, cut short", with_version_bytes(cut(plain, plain.size() - 10), 0xDEADBEEF)},
        {"headers only", cut(plain, 512)},
        {"too short", cut(plain, 300)},
        {"text", Bytes(2000, 'a')},
        {"empty", {}},
    };
}

// Without a corpus the list is empty, and callers decide whether to skip or go on with their
// crafted files. Notes ending in .md are not pictures and are left out. Directory order is
// unspecified, so sorting keeps the order of checks the same from run to run.
std::vector<fs::path> corpus_files() {
    std::vector<fs::path> files;
    const fs::path corpus = corpus_directory();
    if (corpus.empty()) return files;
    for (const auto& entry : fs::directory_iterator(corpus))
        if (entry.path().extension() != ".md") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// ---- Open: the module's results ----------------------------------------------------

void expect_strict_as_module(const fs::path& path, const std::string& what) {
    // The module is asked once, and its answer must hold with recovery off and on: recovery may
    // add a picture, but may not change the probe, the reason or the count of rows. Only success
    // against failure is compared, because the library's reasons and the module's result codes are
    // different sets.
    const Module want = module_reads(path);
    for (bool recover : {false, true}) {
        SCOPED_TRACE(what + (recover ? ", recovering" : ", strict"));
        // The second option says the caller holds the file to be MacPaint. It is on in both
        // passes, so even the most permissive opening has to report the module's own verdict.
        const Opened have = library().open(path, OpenOptions{recover, true});
        EXPECT_EQ(have.probe == Reason::ok, want.probe == FLT_SUCCESS) << "probe: module says " << want.probe;
        EXPECT_EQ(have.reason == Reason::ok, want.load == FLT_SUCCESS) << "load: module says " << want.load;
        // This is the module's count of rows even when recovery kept more: a stream whose first
        // run crosses a row end still has 0 here, while `rows_kept` tells what recovery saved.
        EXPECT_EQ(static_cast<size_t>(have.rows), want.rows);
        if (want.load == FLT_SUCCESS) {
            EXPECT_TRUE(have.bits.rows == want.picture) << "have the library's pixels, want the module's";
            // A picture that loaded whole is never marked as recovered.
            EXPECT_FALSE(have.recovered);
            EXPECT_EQ(have.recoverable, macpaint::kRecoveredNone);
            EXPECT_EQ(have.how, "");
            EXPECT_EQ(have.words, "");
        } else {
            EXPECT_NE(have.words, "");
            // For a file the module refuses, there is a picture just when recovery was asked for
            // and a way to recover was found. The strict pass may name a way, but must not hand
            // out a picture.
            EXPECT_EQ(have.picture(), recover && have.recoverable != macpaint::kRecoveredNone);
        }
    }
    // The same from the bytes, as the page and standard input open them.
    const Bytes bytes = read_file(path);
    // Default options are used for both openings, so any difference between them comes from the
    // way the bytes arrived.
    const Opened from_path = library().open(path);
    const Opened from_bytes = library().open(bytes.data(), bytes.size(), bytes.size());
    EXPECT_EQ(from_bytes.reason, from_path.reason) << what;
    EXPECT_EQ(from_bytes.probe, from_path.probe) << what;
    EXPECT_EQ(from_bytes.words, from_path.words) << what;
    EXPECT_EQ(from_bytes.recoverable, from_path.recoverable) << what;
    EXPECT_TRUE(from_bytes.bits.rows == from_path.bits.rows) << what;
}

TEST(HostLibraryOpen, StrictResultsAreTheModulesOwn) {
    TempDir dir;
    for (const Fixture& f : crafted_files()) {
        // Each fixture is written under the same file name, so the fixture's own name goes along
        // to tell in a failure message which one it was.
        write_file(dir.file("f.mac"), f.bytes);
        expect_strict_as_module(dir.file("f.mac"), f.name);
    }
}

TEST(HostLibraryOpen, CorpusStrictResultsAreTheModulesOwn) {
    const auto files = corpus_files();
    if (files.empty()) GTEST_SKIP() << "no MacPaint corpus beside the project (../shared/corpus): skipped";
    for (const fs::path& f : files) expect_strict_as_module(f, f.filename().string());
}

TEST(HostLibraryOpen, FailuresSayWhyInTheModulesTerms) {
    struct Case {
        const char* name;
        Reason reason;
        Reason probe;
        std::string words;
    };
    // The exact wording is checked, with the row where decoding stopped. Runs of 100 bytes
    // overflow the first row of 72, hence row 0 of 720; the file cut one byte into row 431 stops
    // there. Probe and load are judged apart: the file of 300 bytes passes the probe and then
    // fails the load.
    const std::vector<Fixture> files = crafted_files();
    auto file = [&](const std::string& name) {
        for (const Fixture& f : files)
            if (f.name == name) return f.bytes;
        // A misspelt name is recorded as a failure here. Without that, the empty bytes returned
        // would look like the fixture "empty" and give a misleading message.
        ADD_FAILURE() << "no fixture " << name;
        return Bytes{};
    };
    const Case cases[] = {
        {"runs across rows", Reason::corrupt_row, Reason::ok,
         "a compressed row is corrupt (its runs add up to more than 72 bytes); decoding stopped at row 0 of 720"},
        {"cut short", Reason::truncated, Reason::ok,
         "the file ends before its picture does; decoding stopped at row 431 of 720"},
        {"garbage version", Reason::not_macpaint, Reason::header_not_macpaint, "not a MacPaint file"},
        {"too short", Reason::too_short, Reason::ok, "the file is too short to be a MacPaint picture"},
        {"empty", Reason::too_short, Reason::data_not_macpaint, "the file is too short to be a MacPaint picture"},
        {"text", Reason::not_macpaint, Reason::header_not_macpaint, "not a MacPaint file"},
    };
    for (const Case& c : cases) {
        const Bytes bytes = file(c.name);
        const Opened have = library().open(bytes.data(), bytes.size(), bytes.size());
        EXPECT_EQ(have.reason, c.reason) << c.name;
        EXPECT_EQ(have.probe, c.probe) << c.name;
        EXPECT_EQ(have.words, c.words) << c.name;
        EXPECT_FALSE(have.picture()) << c.name << ": nothing recovered unless asked";
    }
    // Only opening by path can fail this way, so this case stands outside the table, which opens
    // from bytes.
    const Opened missing = library().open(fs::path("/nonexistent/folder/x.mac"));
    EXPECT_EQ(missing.reason, Reason::cannot_open);
    EXPECT_EQ(missing.words, "cannot open the file");
}

// A plug-in sniffs a file by its first bytes: kProbeBytes of them must get the
// answer the whole file gets, and so must fewer when the file has no more.
TEST(HostLibraryOpen, TheProbeOfTheFirstBytesIsTheWholeFilesProbe) {
    std::vector<Fixture> files = crafted_files();
    for (const fs::path& f : corpus_files()) files.push_back({f.filename().string(), read_file(f)});
    // A blank version-0 header, then data the probe looks at just before its limit.
    Bytes zeros(hostlib::kProbeBytes + 200, 0);
    files.push_back({"blank header, rows begin with four zero bytes", zeros});
    zeros[macpaint::kMacPaintHeaderBytes + 3] = 1;
    files.push_back({"blank header, a set bit in the fourth byte of the rows", zeros});
    for (const Fixture& f : files) {
        const Reason whole = library().open(f.bytes.data(), f.bytes.size(), f.bytes.size()).probe;
        // A file shorter than the limit is passed whole, since the probe must not be told of more
        // bytes than the buffer holds.
        const size_t first = std::min(f.bytes.size(), hostlib::kProbeBytes);
        EXPECT_EQ(library().probe(f.bytes.data(), first), whole) << f.name << ": the first " << first << " bytes";
        EXPECT_EQ(library().probe(f.bytes.data(), f.bytes.size()), whole) << f.name << ": all of it";
    }
}

TEST(HostLibraryOpen, EveryReasonHasItsOwnNameAndWords) {
    // The list is written by hand, so a reason added to the enumeration is checked only once it is
    // added here too.
    const Reason reasons[] = {Reason::ok,           Reason::not_macpaint, Reason::header_not_macpaint,
                              Reason::data_not_macpaint, Reason::too_short, Reason::truncated,
                              Reason::corrupt_row,  Reason::cannot_open,  Reason::no_memory,
                              Reason::write_failed, Reason::create_failed, Reason::wrong_size,
                              Reason::bad_depth,    Reason::module_failed};
    std::set<std::string> names, texts;
    for (Reason r : reasons) {
        const std::string name = hostlib::reason_name(r), text = macpaint::words(r);
        // Inserting into a set reports false in `second` when the value is already there, which is
        // how a name or text shared by two reasons shows up.
        EXPECT_TRUE(names.insert(name).second) << "the name " << name << " twice";
        EXPECT_TRUE(texts.insert(text).second) << "the words " << text << " twice";
        for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << name << ": a name for programs";
    }
}

// ---- Open: recovery ------------------------------------------------------------------

TEST(HostLibraryOpen, EachRecoveryOnItsFile) {
    const Picture drawn = drawn_picture();
    const Bytes plain = macpaint_file(drawn, false);
    const Bytes stream = file_with_rows(true, 2, stream_rows(drawn, 100));
    // Inside the run of 100 bytes that holds the end of row 302: 217 runs of
    // 101 bytes make rows 0 to 300 and 28 bytes of row 301, which are not kept.
    const size_t stream_cut = 640 + 217 * 101 + 50;
    const Picture noise = noise_picture(6);
    const Bytes noise_file = macpaint_file(noise, false);
    struct Case {
        const char* name;
        Bytes file;
        bool named;
        // A mask, because two ways can be needed at once: a stream that is also cut short sets
        // both bits, and `how` then joins both descriptions.
        unsigned kind;
        int rows_kept;
        Picture picture;
        std::string how;
    };
    const Case cases[] = {
        {"runs across rows", stream, false, macpaint::kRecoveredStream, 720, drawn,
         "its rows run across row ends, read as one stream"},
        {"cut short in row 431", cut(noise_file, row_offset(noise, false, 431) + 40), false,
         macpaint::kRecoveredTruncated, 431, white_from(noise, 431), "it ends after row 431; the rest is white"},
        {"cut short after row 1", cut(plain, row_offset(drawn, false, 1)), false, macpaint::kRecoveredTruncated, 1,
         white_from(drawn, 1), "it ends after row 1; the rest is white"},
        {"MacBinary, cut short", cut(macpaint_file(drawn, true), row_offset(drawn, true, 600) + 3), false,
         macpaint::kRecoveredTruncated, 600, white_from(drawn, 600), "it ends after row 600; the rest is white"},
        {"runs across rows, cut short", cut(stream, stream_cut), false,
         macpaint::kRecoveredStream | macpaint::kRecoveredTruncated, 301, white_from(drawn, 301),
         "its rows run across row ends, read as one stream; it ends after row 301; the rest is white"},
        {"garbage version, named", with_version_bytes(plain, 0xDEADBEEF), true, macpaint::kRecoveredVersion, 720,
         drawn, "its version field is not MacPaint's, ignored"},
        {"version 1, named", with_version_bytes(plain, 1), true, macpaint::kRecoveredVersion, 720, drawn,
         "its version field is not MacPaint's, ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The strict opening comes first, to show that it already names the way and its
        // description without giving a picture. A caller can so tell the user what recovery would
        // do before asking for it.
        const Opened strict = library().open(c.file.data(), c.file.size(), c.file.size(), OpenOptions{false, c.named});
        EXPECT_NE(strict.reason, Reason::ok);
        EXPECT_FALSE(strict.picture());
        EXPECT_EQ(strict.recoverable, c.kind) << "strict, it says how recovery reads it";
        EXPECT_EQ(strict.how, c.how);
        const Opened have = library().open(c.file.data(), c.file.size(), c.file.size(), OpenOptions{true, c.named});
        // A recovered file still carries the reason it failed to load, so callers must look at
        // `picture()` or `recovered`, not at the reason alone, to know whether there is something
        // to show.
        EXPECT_EQ(have.reason, strict.reason) << "the module's reason stays";
        EXPECT_TRUE(have.recovered);
        EXPECT_EQ(have.recoverable, c.kind);
        EXPECT_EQ(have.rows_kept, c.rows_kept);
        EXPECT_EQ(have.how, c.how);
        // The size is asserted before the pixels, so that a wrong size ends the test with a plain
        // message.
        ASSERT_EQ(have.bits.width, 576);
        ASSERT_EQ(have.bits.height, 720);
        EXPECT_TRUE(have.bits.rows == c.picture) << "have the recovered pixels, want the picture";
    }
}

TEST(HostLibraryOpen, WhatRecoveryLeavesAlone) {
    const Picture drawn = drawn_picture();
    const Bytes plain = macpaint_file(drawn, false);
    struct Case {
        const char* name;
        Bytes file;
        bool named;
    };
    // The cases after the first are all named, so they show that naming a file is not enough by
    // itself. "headers only" marks the lower edge of the recovery of short files: with 512 bytes
    // no row is whole, while a file cut after its first row is recovered.
    const Case cases[] = {
        // Only a caller that holds the file to be MacPaint may ignore its version.
        {"garbage version, not named", with_version_bytes(plain, 0xDEADBEEF), false},
        // And only when every row then decodes whole, each inside its row.
        {"garbage version, cut short", with_version_bytes(cut(plain, plain.size() - 10), 0xDEADBEEF), true},
        {"garbage version, runs across rows", with_version_bytes(file_with_rows(false, 2, stream_rows(drawn, 100)), 7),
         true},
        {"headers only", cut(plain, 512), true},
        {"too short for its headers", cut(plain, 300), true},
        {"empty", {}, true},
        {"text", Bytes(5000, 'a'), true},
    };
    for (const Case& c : cases) {
        const Opened have = library().open(c.file.data(), c.file.size(), c.file.size(), OpenOptions{true, c.named});
        EXPECT_NE(have.reason, Reason::ok) << c.name;
        EXPECT_FALSE(have.picture()) << c.name;
        EXPECT_FALSE(have.recovered) << c.name;
        EXPECT_EQ(have.recoverable, macpaint::kRecoveredNone) << c.name;
        EXPECT_EQ(have.how, "") << c.name;
    }
}

TEST(HostLibraryOpen, RandomBytesAreNeverRecoveredIntoAPicture) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        // The standard fixes what mt19937 yields, so the seed in a failure message is enough to
        // make the same bytes again. The length is drawn first and runs from 0 to one less than
        // kInputBufferBytes. The file is opened as named and recovering, the options under which a
        // false picture is most likely.
        std::mt19937 rng(seed);
        Bytes bytes(rng() % macpaint::kInputBufferBytes);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        const Opened have = library().open(bytes.data(), bytes.size(), bytes.size(), OpenOptions{true, true});
        EXPECT_FALSE(have.picture()) << "seed " << seed << ", " << bytes.size() << " bytes: " << have.how;
        EXPECT_EQ(have.recoverable, macpaint::kRecoveredNone) << "seed " << seed;
    }
}

// ---- Save and describe --------------------------------------------------------------------

Image page_image(const Picture& p) {
    Image image;
    image.width = 576;
    image.height = 720;
    image.bilevel = true;
    image.pixels.resize(576 * 720);
    // A set bit is black, so it becomes sample 0 and a clear bit 255. Pixel 10 is in byte 1,
    // shifted right by 7 - 2 = 5. One index can run over the whole page because 576 pixels fill
    // exactly 72 bytes, with no padding between rows.
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = (p[i / 8] >> (7 - i % 8)) & 1 ? 0 : 255;
    return image;
}

// The same page with three samples a pixel, still said to be black and white.
Image as_rgb(Image image) {
    std::vector<uint8_t> rgb;
    // The samples are collected in a second buffer, since the loop still reads the old ones; the
    // image takes them over only afterwards.
    for (uint8_t v : image.pixels) rgb.insert(rgb.end(), {v, v, v});
    image.pixels = std::move(rgb);
    image.channels = 3;
    return image;
}

// A ramp from black at the left to nearly white at the right, the same in every row: at a width of
// 50 the last column is 49 * 255 / 50 = 249. The image is not marked as black and white, so saving
// has to dither it.
Image grey_image(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x * 255 / width);
    return image;
}

TEST(HostLibrarySave, SavesAndSaysWhyNot) {
    struct Case {
        const char* name;
        Image image;
        hostlib::Fit fit;
        Reason reason;
        bool direct_rows;
    };
    const Case cases[] = {
        {"the page in black and white", page_image(drawn_picture()), hostlib::Fit::shrink, Reason::ok, true},
        {"the page, exactly", page_image(noise_picture(8)), hostlib::Fit::exact, Reason::ok, true},
        // Only one sample a pixel goes to the module as rows; three are dithered, to the same page.
        {"the page in black and white, as RGB", as_rgb(page_image(drawn_picture())), hostlib::Fit::shrink, Reason::ok,
         false},
        {"grey, larger than the page", grey_image(900, 300), hostlib::Fit::shrink, Reason::ok, false},
        {"grey, smaller than the page", grey_image(50, 40), hostlib::Fit::shrink, Reason::ok, false},
        {"grey, exactly", grey_image(576, 720), hostlib::Fit::exact, Reason::wrong_size, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What is saved is opened again below, so each successful case checks the whole way out
        // and back. The name has letters outside ASCII to show that it is converted and not
        // copied.
        const hostlib::Saved saved = library().save(c.image, u"Picture \u00e9t\u00e9", hostlib::Dither::atkinson, c.fit);
        EXPECT_EQ(saved.reason, c.reason);
        EXPECT_EQ(saved.direct_rows, c.direct_rows);
        if (c.reason != Reason::ok) {
            EXPECT_TRUE(saved.file.empty());
            EXPECT_EQ(saved.words, macpaint::words(c.reason));
            // A refused save has no file, so there is nothing to open again.
            continue;
        }
        EXPECT_EQ(saved.words, "");
        // The checks below index into the file, so its length is asserted first. More than 640
        // bytes means that there are rows after the two headers. Byte 1 of the MacBinary header is
        // the length of the name, which starts at byte 2.
        ASSERT_GT(saved.file.size(), 640u);
        // The stored name is the one given, in Mac OS Roman.
        const Bytes want_name = {'P', 'i', 'c', 't', 'u', 'r', 'e', ' ', 0x8E, 't', 0x8E};
        EXPECT_TRUE(Bytes(saved.file.begin() + 2, saved.file.begin() + 2 + saved.file[1]) == want_name);
        const Opened back = library().open(saved.file.data(), saved.file.size(), saved.file.size());
        EXPECT_EQ(back.reason, Reason::ok);
        if (c.image.bilevel) {
            Picture want(kPictureBytes, 0);
            // The index steps over samples, so dividing by the channels gives the pixel. In the
            // RGB image sample 30 is pixel 10: byte 1, bit 0x80 >> 2 = 0x20. Reading the first
            // sample is enough, as all three are equal.
            for (size_t i = 0; i < c.image.pixels.size(); i += c.image.channels)
                if (c.image.pixels[i] == 0) want[i / c.image.channels / 8] |= static_cast<uint8_t>(0x80 >> (i / c.image.channels % 8));
            EXPECT_TRUE(back.bits.rows == want) << "saved pixel for pixel";
        } else {
            // The ramp dithered: black and white both, and a white page around it.
            size_t black = 0;
            for (uint8_t b : back.bits.rows) black += static_cast<size_t>(__builtin_popcount(b));
            EXPECT_GT(black, 0u);
            EXPECT_LT(black, kPictureBytes * 8 / 2);
            EXPECT_EQ(back.bits.rows[0], 0) << "the top left corner is white";
            EXPECT_EQ(back.bits.rows.back(), 0) << "the bottom right corner is white";
        }
    }
}

TEST(HostLibrarySave, AlphaIsComposedOntoWhite) {
    struct Case {
        const char* name;
        int channels;
        Bytes pixel;     // one pixel's samples
        int colours;     // samples a pixel after composing
        Bytes want;
    };
    // Each sample becomes (sample * alpha + 255 * (255 - alpha)) / 255, rounded, and the alpha is
    // dropped. In the half clear RGBA pixel, 64 gives (64 * 128 + 255 * 127) / 255 = 159.1, so
    // 159, while 255 stays 255.
    const Case cases[] = {
        {"grey", 1, {77}, 1, {77}},
        {"RGB", 3, {10, 20, 30}, 3, {10, 20, 30}},
        {"grey, opaque", 2, {0, 255}, 1, {0}},
        {"grey, clear", 2, {0, 0}, 1, {255}},
        {"grey, half clear", 2, {0, 128}, 1, {127}},        // 255 * 127 / 255, rounded
        {"grey, a little clear", 2, {100, 200}, 1, {133}},  // (100 * 200 + 255 * 55) / 255 = 133.4
        {"RGBA, half clear", 4, {255, 0, 64, 128}, 3, {255, 127, 159}},
        {"RGBA, clear", 4, {0, 0, 0, 0}, 3, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        // Three pixels a row and two rows, each row padded to 16 bytes as hosts pad them.
        const int width = 3, height = 2;
        const size_t stride = 16;
        // Three pixels take at most 12 bytes, so at least four bytes of padding follow in each
        // row. They hold 0xAB, which would turn up in the result if the stride were ignored.
        Bytes pixels(stride * height, 0xAB);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                std::copy(c.pixel.begin(), c.pixel.end(), pixels.begin() + static_cast<long>(y * stride + x * c.channels));
        const Image have = hostlib::compose_on_white(pixels.data(), width, height, stride, c.channels);
        EXPECT_EQ(have.width, width) << c.name;
        EXPECT_EQ(have.height, height) << c.name;
        EXPECT_EQ(have.channels, c.colours) << c.name;
        Bytes want;
        // The composed image has no padding: its six pixels follow each other directly, whatever
        // the stride of the input was.
        for (int i = 0; i < width * height; ++i) want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_TRUE(have.pixels == want) << c.name << ": have " << int(have.pixels[0]) << ", want " << int(want[0]);
    }
    // The pointer is null in both calls, so the arguments must be refused before a pixel is read.
    // The answer is an image without pixels.
    EXPECT_TRUE(hostlib::compose_on_white(nullptr, 3, 2, 16, 5).pixels.empty()) << "five samples a pixel";
    EXPECT_TRUE(hostlib::compose_on_white(nullptr, 0, 2, 16, 1).pixels.empty()) << "no pixels";
}

TEST(HostLibraryDescribe, TheFactsOfAFile) {
    const Picture drawn = drawn_picture();
    Bytes macbinary = macpaint_file(drawn, true, 3);
    const size_t rows_end = macbinary.size();
    // The zeros lie after the last row, so all 720 rows still decode and the 100 bytes must be
    // reported as bytes after the picture.
    macbinary.resize(rows_end + 100, 0);
    struct Case {
        const char* name;
        Bytes file;
        bool is_macbinary;
        std::string stored;
        uint32_t version;
        size_t data_offset;
        int rows;
        bool row_corrupt;
        uint64_t bytes_after;
    };
    // `rows` counts whole rows. A corrupt first row gives 0 with `row_corrupt` set; a file cut one
    // byte into row 10 gives 10 without it, and that stray byte belongs to an unfinished row, so
    // it is not counted in `bytes_after`.
    const Case cases[] = {
        {"MacBinary, version 3, 100 bytes after", macbinary, true, "test", 3, 640, 720, false, 100},
        {"plain", macpaint_file(drawn, false), false, "", 2, 512, 720, false, 0},
        {"runs across rows", file_with_rows(false, 2, stream_rows(drawn, 100)), false, "", 2, 512, 0, true, 0},
        {"cut short", cut(macpaint_file(drawn, false), row_offset(drawn, false, 10) + 1), false, "", 2, 512, 10,
         false, 0},
    };
    for (const Case& c : cases) {
        const hostlib::Layout l = hostlib::describe(c.file.data(), c.file.size(), c.file.size());
        EXPECT_EQ(l.macbinary, c.is_macbinary) << c.name;
        EXPECT_EQ(l.name, c.stored) << c.name;
        EXPECT_EQ(l.version, c.version) << c.name;
        EXPECT_EQ(l.data_offset, c.data_offset) << c.name;
        EXPECT_EQ(l.rows, c.rows) << c.name;
        EXPECT_EQ(l.row_corrupt, c.row_corrupt) << c.name;
        EXPECT_EQ(l.bytes_after, c.bytes_after) << c.name;
        EXPECT_TRUE(l.header_complete) << c.name;
        // open gives the same facts.
        const Opened opened = library().open(c.file.data(), c.file.size(), c.file.size());
        EXPECT_EQ(opened.layout.rows, l.rows) << c.name;
        EXPECT_EQ(opened.layout.data_bytes, l.data_bytes) << c.name;
    }
}

// ---- Against netpbm ------------------------------------------------------------------------

bool have_tool(const char* name) {
    // The shell's `command -v` exits with 0 when it finds the tool. Its output is thrown away,
    // since only the exit status counts.
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// macptopbm's reading of a file, or an empty picture when it refuses it.
Picture netpbm_reads(const fs::path& mac, const TempDir& dir) {
    // Each call writes over the same output file, so the picture is read back before the next file
    // is converted. A refusal shows as a nonzero exit status, and the caller tells it from a
    // picture by the empty size.
    const fs::path pbm = dir.file("netpbm.pbm");
    if (std::system(("macptopbm " + quoted(mac) + " > " + quoted(pbm) + " 2> /dev/null").c_str()) != 0) return {};
    return from_pbm(read_file(pbm));
}

class Netpbm : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test's body from running, so a machine without the tool
        // reports a skip instead of a failure.
        if (!have_tool("macptopbm")) GTEST_SKIP() << "netpbm's macptopbm is not installed (apt-get install netpbm)";
    }
};

TEST_F(Netpbm, RecoveredFilesReadAsNetpbmReadsThem) {
    TempDir dir;
    struct Case {
        std::string name;
        fs::path file;
        unsigned kind;
    };
    std::vector<Case> cases;
    // A MacPaint 2.0 file whose first four bytes are garbage: a plain file with
    // bytes 0 to 3 replaced.
    write_file(dir.file("garbage-version.mac"), with_version_bytes(macpaint_file(drawn_picture(), false), 0x4D504E54));
    cases.push_back({"garbage version", dir.file("garbage-version.mac"), macpaint::kRecoveredVersion});
    // Runs of 37 bytes are each shorter than a row and still cross its end: the second one covers
    // bytes 37 to 73, past the 72 of the first row. This complements the runs of 100 bytes, which
    // are too long for any row.
    write_file(dir.file("stream.mac"), file_with_rows(true, 2, stream_rows(dithered_picture(), 37)));
    cases.push_back({"runs across rows", dir.file("stream.mac"), macpaint::kRecoveredStream});
    const fs::path corpus = corpus_directory();
    if (corpus.empty()) {
        // A printed note and not a skip, because the two files made above can be compared without
        // the corpus.
        std::printf("no MacPaint corpus beside the project (../shared/corpus): its two files whose runs cross rows "
                    "are not checked\n");
    } else {
        for (const char* f : {"macpaint_png__DonHo_4.mac", "macpaint_png__pixarpict.mac"})
            cases.push_back({f, corpus / f, macpaint::kRecoveredStream});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture theirs = netpbm_reads(c.file, dir);
        // An empty picture means that netpbm gave no reading to compare with. The assertion then
        // ends the whole test, so the cases after it are not run.
        ASSERT_EQ(theirs.size(), kPictureBytes) << "netpbm refused the file";
        // Named has to be on for the file with the garbage version, whose version is ignored only
        // on the caller's word. The streams are recovered with or without it.
        const Opened ours = library().open(c.file, OpenOptions{true, true});
        EXPECT_NE(ours.reason, Reason::ok);
        EXPECT_TRUE(ours.recovered);
        EXPECT_EQ(ours.recoverable, c.kind);
        EXPECT_TRUE(ours.bits.rows == theirs) << "have the recovered pixels, want netpbm's";
    }
}

}  // namespace
