// mpconv decode and info with and without --recover, run as a person would: the
// warning line, the hint, the exit status, and the pixels against netpbm's
// macptopbm where netpbm reads the file. Every case runs in a temporary folder.
#include "files.h"
#include "mpconv_run.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Blanks `row` and everything below it, 0 being white, and keeps the rows above. The picture is
// taken by value, so the caller's copy is untouched. With row 500 the fill starts at byte 500 * 72
// = 36000.
Picture white_from(Picture p, int row) {
    std::fill(p.begin() + static_cast<long>(static_cast<size_t>(row) * kRowBytes), p.end(), uint8_t{0});
    return p;
}

bool have_macptopbm() { return std::system("command -v macptopbm >/dev/null 2>&1") == 0; }

// One damaged file and what must be said of it. The decode and info tests share `failure` and
// `how`, so changing the words in one row changes what both expect.
struct Case {
    const char* name;
    Bytes file;
    Picture picture;       // what --recover reads
    std::string failure;   // the message without --recover, before the hint
    std::string how;       // the warning's words
    bool netpbm_reads;     // macptopbm reads it to the same picture
};

std::vector<Case> cases() {
    const Picture drawn = drawn_picture();
    const Bytes plain = macpaint_file(drawn, false);
    Bytes garbage = plain;
    // Only the first four bytes, the version field, are overwritten; the rows are as they were, so
    // the picture expected is the undamaged one.
    garbage[0] = 'J', garbage[1] = 'U', garbage[2] = 'N', garbage[3] = 'K';
    // The cut falls where row 500 begins, so rows 0 to 499 are whole and the first one lacking is
    // 500, counted from 0. The picture expected is therefore the drawn one, white from row 500 on.
    const Bytes cut(plain.begin(), plain.begin() + static_cast<long>(row_offset(drawn, false, 500)));
    return {
        {"stream.mac", file_with_rows(true, 2, stream_rows(dithered_picture(), 100)), dithered_picture(),
         "a compressed row is corrupt (its runs add up to more than 72 bytes); decoding stopped at row 0 of 720",
         "its rows run across row ends, read as one stream", true},
        {"cut.mac", cut, white_from(drawn, 500),
         "the file ends before its picture does; decoding stopped at row 500 of 720",
         "it ends after row 500; the rest is white", false},
        {"junk-version.mac", garbage, drawn, "not a MacPaint file", "its version field is not MacPaint's, ignored",
         true},
    };
}

TEST(MpconvRecover, DecodeSaysWhyThenReadsWhatItCan) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file(c.name), c.file);
        Ran strict = mpconv(std::string("decode ") + c.name + " -o strict.pbm", dir);
        EXPECT_EQ(strict.status, 1);
        EXPECT_EQ(strict.err, "mpconv: " + std::string(c.name) + ": " + c.failure + "; --recover reads what it can\n");
        // A decode that stops part-way must leave no output file, even for cut.mac, whose first
        // 500 rows can be read.
        EXPECT_FALSE(fs::exists(dir.file("strict.pbm")));

        Ran recovered = mpconv(std::string("decode --recover ") + c.name + " -o recovered.pbm", dir);
        EXPECT_EQ(recovered.status, 0);
        EXPECT_EQ(recovered.err, "mpconv: " + std::string(c.name) + ": recovered: " + c.how + "\n");
        EXPECT_TRUE(from_pbm(read_file(dir.file("recovered.pbm"))) == c.picture) << "have mpconv's pixels, want the picture";

        // Standard input reads the same.
        Ran piped = mpconv("decode --recover -f pbm - -o piped.pbm", dir, dir.file(c.name));
        EXPECT_EQ(piped.status, 0);
        EXPECT_EQ(piped.err, "mpconv: standard input: recovered: " + c.how + "\n");
        EXPECT_TRUE(read_file(dir.file("piped.pbm")) == read_file(dir.file("recovered.pbm")));

        // The comparison is passed over where macptopbm is not installed, so the test does not
        // depend on it; `netpbm_reads` leaves out cut.mac.
        if (c.netpbm_reads && have_macptopbm()) {
            ASSERT_EQ(std::system(("cd " + quoted(dir.path) + " && macptopbm " + c.name + " > netpbm.pbm 2>/dev/null").c_str()), 0);
            EXPECT_TRUE(read_file(dir.file("netpbm.pbm")) == read_file(dir.file("recovered.pbm")))
                << "have mpconv's pixels, want netpbm's";
        }
    }
}

TEST(MpconvRecover, InfoSaysHowAndNeverIgnoresAVersion) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file(c.name), c.file);
        // The case is told by its name, so a new name in cases() must be matched here, or the
        // checks for a recovered file would run on it.
        const bool version = std::string(c.name) == "junk-version.mac";
        Ran strict = mpconv(std::string("info ") + c.name, dir);
        EXPECT_EQ(strict.status, 1);
        Ran recovered = mpconv(std::string("info --recover ") + c.name, dir);
        Ran json = mpconv(std::string("info --json --recover ") + c.name, dir);
        if (version) {
            // info tells what a file is: the module's probe turns it away either way.
            EXPECT_EQ(recovered.status, 1);
            EXPECT_EQ(recovered.err, "mpconv: " + std::string(c.name) + ": not a MacPaint file (its header is not MacPaint's)\n");
            EXPECT_NE(json.out.find("\"macpaint\":false"), std::string::npos) << json.out;
            continue;
        }
        // The reason sits inside a longer line on standard output, in the same words decode puts
        // on standard error, hence a search and not a comparison.
        EXPECT_NE(strict.out.find("; does not load: " + c.failure + "; --recover reads what it can\n"), std::string::npos)
            << strict.out;
        EXPECT_EQ(recovered.status, 0);
        EXPECT_NE(recovered.out.find("; does not load: " + c.failure + "; recovered: " + c.how + "\n"), std::string::npos)
            << recovered.out;
        EXPECT_EQ(recovered.err, "mpconv: " + std::string(c.name) + ": recovered: " + c.how + "\n");
        EXPECT_EQ(json.status, 0);
        // "loads" stays false under --recover: it speaks of the strict reading, and the recovery
        // is told in a field of its own.
        EXPECT_NE(json.out.find("\"loads\":false"), std::string::npos) << json.out;
        // The words are searched for unescaped, which works because no `how` in cases() holds a
        // double quote or a backslash.
        EXPECT_NE(json.out.find("\"recovered\":\"" + c.how + "\""), std::string::npos) << json.out;
    }
}

TEST(MpconvRecover, WholeAndHopelessFilesAreLeftAsTheyAre) {
    // An empty `message` marks a file that must decode without a warning; otherwise it is the
    // whole reason given, and no output may be written.
    struct Hopeless {
        const char* name;
        Bytes file;
        std::string message;
    };
    const Bytes whole = macpaint_file(drawn_picture(), true);
    // At 3000 bytes text.mac is long enough to be refused for its contents, while the 100 bytes of
    // short.mac are refused for their length.
    for (const Hopeless& c : {Hopeless{"whole.mac", whole, ""},
                              Hopeless{"text.mac", Bytes(3000, 'x'), "not a MacPaint file"},
                              Hopeless{"short.mac", Bytes(whole.begin(), whole.begin() + 100),
                                       "the file is too short to be a MacPaint picture"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file(c.name), c.file);
        Ran r = mpconv(std::string("decode --recover ") + c.name + " -o out.pbm", dir);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "") << "a whole file gets no warning";
            EXPECT_TRUE(from_pbm(read_file(dir.file("out.pbm"))) == drawn_picture());
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "mpconv: " + std::string(c.name) + ": " + c.message + "\n") << "no hint where nothing helps";
            EXPECT_FALSE(fs::exists(dir.file("out.pbm")));
        }
    }
}

}  // namespace
