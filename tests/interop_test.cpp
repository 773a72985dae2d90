// Against independent implementations: Debian's netpbm (files it writes load to
// the pixels it reads back, and so do real files from elsewhere), and the
// MacBinary unpackers unar and macutils' macsave (files the module saves give
// back their whole data fork).
#include "files.h"
#include "host_calls.h"
#include "kernel_trace.h"
#include "krn_stand_in.h"
#include "module.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool have_tool(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; true when it exited 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

struct Loaded {
    FilterResult result;
    RowRecorder recorder;
};

Loaded load(const fs::path& path) {
    Loaded out;
    BitmapDescriptor target;
    EXPECT_EQ(krnCreateBitmap(&target, 576, 720, 1), 1);
    std::u16string name = host_name(path);
    LoadRequest request = load_request(name, &target, &out.recorder);
    const Held before = held();
    out.result = module().load(&request);
    EXPECT_EQ(held(), before) << describe(held());
    krnFreeBitmap(&target);
    return out;
}

// macptopbm's reading of a file, or an empty picture when it refuses it.
Picture netpbm_reads(const fs::path& mac, const TempDir& dir, std::string* warnings = nullptr) {
    fs::path pbm = dir.file("netpbm.pbm"), err = dir.file("netpbm.err");
    if (!run("macptopbm " + quoted(mac) + " > " + quoted(pbm) + " 2> " + quoted(err))) return {};
    if (warnings) {
        std::ifstream in(err);
        *warnings = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return from_pbm(read_file(pbm));
}

class Netpbm : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_tool("pbmtomacp") || !have_tool("macptopbm"))
            GTEST_SKIP() << "netpbm's pbmtomacp and macptopbm are not installed (apt-get install netpbm)";
    }
};

TEST_F(Netpbm, FilesItWritesLoadToThePixelsItReadsBack) {
    struct Case {
        const char* name;
        Picture picture;
        const char* options;
    };
    for (const Case& c : {Case{"blank", blank_picture(), ""}, Case{"drawn", drawn_picture(), ""},
                          Case{"noise", noise_picture(3), ""}, Case{"dithered", dithered_picture(), ""},
                          Case{"drawn_uncompressed", drawn_picture(), "-norle"}}) {
        TempDir dir;
        fs::path pbm = dir.file("in.pbm"), mac = dir.file("netpbm.mac");
        write_file(pbm, to_pbm(c.picture));
        ASSERT_TRUE(run("pbmtomacp " + std::string(c.options) + " " + quoted(pbm) + " > " + quoted(mac)))
            << c.name;
        Picture theirs = netpbm_reads(mac, dir);
        ASSERT_EQ(theirs.size(), kPictureBytes) << c.name;
        ASSERT_EQ(theirs, c.picture) << c.name << ": netpbm's own round trip";
        Loaded ours = load(mac);
        EXPECT_EQ(ours.result, FLT_SUCCESS) << c.name;
        EXPECT_EQ(ours.recorder.calls.size(), 720u) << c.name;
        EXPECT_EQ(ours.recorder.picture, theirs) << c.name;
    }
}

// Files from elsewhere, kept beside the project and never in it.
TEST_F(Netpbm, CorpusFilesLoadToTheSamePixels) {
    fs::path corpus = corpus_directory();
    if (corpus.empty()) GTEST_SKIP() << "no MacPaint corpus beside the project (../shared/corpus): skipped";
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        std::string ext = entry.path().extension().string();
        for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (ext != ".mac" && ext != ".pic") continue;
        SCOPED_TRACE(entry.path().filename().string());
        TempDir dir;
        std::string warnings;
        Picture theirs = netpbm_reads(entry.path(), dir, &warnings);
        if (theirs.empty()) continue;  // netpbm refuses it too
        ++checked;
        Loaded ours = load(entry.path());
        std::printf("%-45s result %d after %zu rows\n", entry.path().filename().string().c_str(), ours.result,
                    ours.recorder.calls.size());
        if (warnings.find("misaligned") == std::string::npos) {
            EXPECT_EQ(ours.result, FLT_SUCCESS);
            EXPECT_EQ(ours.recorder.calls.size(), 720u);
            EXPECT_EQ(ours.recorder.picture, theirs);
        } else {
            // Its writer let runs spill from one row into the next; netpbm reads the
            // data as one stream, this module keeps every run inside its row.
            EXPECT_EQ(ours.result, FLT_CORRUPT_ROW);
            for (size_t y = 0; y < ours.recorder.calls.size(); ++y)
                EXPECT_EQ(std::memcmp(row_of(ours.recorder.picture, static_cast<int>(y)),
                                      row_of(theirs, static_cast<int>(y)), kRowBytes),
                          0)
                    << "row " << y;
        }
    }
    EXPECT_GT(checked, 0) << "no file of the corpus was readable by netpbm";
}

// Fills a 576 x 720 1-bit bitmap with a picture.
void paint(BitmapDescriptor& bitmap, const Picture& p) {
    for (int y = 0; y < kPictureRows; ++y) std::memcpy(krnBitmapRow(&bitmap, y), row_of(p, y), kRowBytes);
}

// The bytes of a picture saved by the module to the in-memory file `name`, on the
// real clock, with rows supplied with white as set bits when bits_as_is is 0;
// nothing when the save fails.
std::optional<std::vector<uint8_t>> saved_file(const Picture& picture, int32_t direct_rows, uint8_t bits_as_is = 1,
                                               const std::u16string& name = u"saved.mac") {
    BitmapDescriptor source;
    if (krnCreateBitmap(&source, 576, 720, 1) != 1) return std::nullopt;
    paint(source, picture);
    RowSupply supply;
    supply.bits_as_is = bits_as_is;
    krnMemFileAdd(name.c_str(), nullptr, 0);
    SaveRequest request = save_request(name, &source, &supply, direct_rows);
    const FilterResult result = module().save(&request);
    std::vector<uint8_t> bytes(static_cast<size_t>(krnMemFileGet(name.c_str(), nullptr, 0)));
    krnMemFileGet(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    krnMemFileRemove(name.c_str());
    release_supply(&supply);
    krnFreeBitmap(&source);
    if (result != FLT_SUCCESS) return std::nullopt;
    return bytes;
}

TEST_F(Netpbm, FilesTheModuleSavesDecodeToTheSavedPixels) {
    struct Case {
        const char* name;
        Picture picture;
        int32_t direct_rows;
        uint8_t bits_as_is;
    };
    for (const Case& c : {Case{"blank", blank_picture(), 1, 1}, Case{"drawn", drawn_picture(), 1, 0},
                          Case{"noise", noise_picture(9), 0, 1}, Case{"dithered", dithered_picture(), 0, 0},
                          Case{"worst_case", worst_case_picture(), 1, 1}}) {
        const auto bytes = saved_file(c.picture, c.direct_rows, c.bits_as_is);
        ASSERT_TRUE(bytes) << c.name << ": the module did not save the picture";

        TempDir dir;
        write_file(dir.file("saved.mac"), *bytes);
        std::string warnings;
        Picture theirs = netpbm_reads(dir.file("saved.mac"), dir, &warnings);
        ASSERT_EQ(theirs.size(), kPictureBytes) << c.name << ": netpbm refused the file";
        EXPECT_EQ(theirs, c.picture) << c.name;
        EXPECT_EQ(warnings.find("misaligned"), std::string::npos) << c.name << ": " << warnings;
    }
}

// What the MacBinary header says the data fork is: the bytes after the header
// that belong to the file, without the padding.
std::vector<uint8_t> data_fork_of(const std::vector<uint8_t>& file) {
    const uint32_t length = (uint32_t{file[83]} << 24) | (uint32_t{file[84]} << 16) | (uint32_t{file[85]} << 8) | file[86];
    if (file.size() < 128 + static_cast<size_t>(length)) return {};
    return {file.begin() + 128, file.begin() + 128 + length};
}

// The simplest reader there is: the rows from offset 640, one run after another.
Picture plain_reading_at_640(const std::vector<uint8_t>& file) {
    Picture p;
    size_t at = 640;
    while (p.size() < kPictureBytes && at < file.size()) {
        const int n = static_cast<int8_t>(file[at++]);
        if (n >= 0) {
            for (int i = 0; i <= n && at < file.size(); ++i) p.push_back(file[at++]);
        } else if (at < file.size()) {
            p.insert(p.end(), static_cast<size_t>(1 - n), file[at++]);
        }
    }
    return p;
}

class MacBinaryTools : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_tool("unar") || !have_tool("macsave") || !have_tool("macptopbm"))
            GTEST_SKIP() << "unar, macutils' macsave or netpbm is not installed (apt-get install unar macutils netpbm)";
    }
};

TEST_F(MacBinaryTools, UnpackSavedFilesToTheirWholeDataFork) {
    struct Case {
        const char* name;
        Picture picture;
        int32_t direct_rows;
    };
    for (const Case& c : {Case{"blank", blank_picture(), 1}, Case{"drawn", drawn_picture(), 0},
                          Case{"dithered", dithered_picture(), 1}, Case{"worst_case", worst_case_picture(), 1}}) {
        TempDir dir;
        const auto saved = saved_file(c.picture, c.direct_rows);
        ASSERT_TRUE(saved) << c.name << ": the module did not save the picture";
        const std::vector<uint8_t>& file = *saved;
        ASSERT_EQ(file.size() % 128, 0u) << c.name << ": forks are laid out in 128-byte blocks";
        const std::vector<uint8_t> fork = data_fork_of(file);
        ASSERT_FALSE(fork.empty()) << c.name;
        write_file(dir.file("saved.bin"), file);

        ASSERT_TRUE(run("unar -q -o " + quoted(dir.file("unar")) + " " + quoted(dir.file("saved.bin")) + " > /dev/null"))
            << c.name << ": unar refused the file";
        EXPECT_EQ(read_file(dir.file("unar") / "saved.mac"), fork) << c.name << ": unar's data fork";

        fs::create_directory(dir.file("macsave"));
        ASSERT_TRUE(run("cd " + quoted(dir.file("macsave")) + " && macsave -d < " + quoted(dir.file("saved.bin")) +
                        " > /dev/null 2>&1"))
            << c.name << ": macsave refused the file";
        EXPECT_EQ(read_file(dir.file("macsave") / "saved.mac.data"), fork) << c.name << ": macsave's data fork";

        // The unpacked fork is a plain MacPaint file, the saved one a MacBinary
        // file: netpbm and a reader that skips 640 bytes see the picture in both.
        write_file(dir.file("fork.mac"), fork);
        EXPECT_EQ(netpbm_reads(dir.file("fork.mac"), dir), c.picture) << c.name << ": netpbm on the data fork";
        EXPECT_EQ(netpbm_reads(dir.file("saved.bin"), dir), c.picture) << c.name << ": netpbm on the saved file";
        EXPECT_EQ(plain_reading_at_640(file), c.picture) << c.name;
        Loaded ours = load(dir.file("saved.bin"));
        EXPECT_EQ(ours.result, FLT_SUCCESS) << c.name << ": the padded file loads";
        EXPECT_EQ(ours.recorder.picture, c.picture) << c.name;
    }
}

// Both unpackers name the file they unpack after the stored name, so a path of
// any system stores its base name and nothing of its folders.
TEST_F(MacBinaryTools, UnpackUnderTheBaseNameOfThePathSavedTo) {
    struct Case {
        std::u16string saved_to;
        const char* unpacked;
    };
    for (const Case& c : {Case{u"/home/u/holiday/scans/beach.mac", "beach.mac"}, Case{u"C:/dir/pic.mac", "pic.mac"},
                          Case{u"C:\\dir\\pic.mac", "pic.mac"}, Case{u"dir\\sub/pic.mac", "pic.mac"}}) {
        SCOPED_TRACE(c.unpacked);
        TempDir dir;
        const auto saved = saved_file(drawn_picture(), 1, 1, c.saved_to);
        ASSERT_TRUE(saved) << "the module did not save the picture";
        write_file(dir.file("saved.bin"), *saved);
        ASSERT_TRUE(run("unar -q -o " + quoted(dir.file("unar")) + " " + quoted(dir.file("saved.bin")) + " > /dev/null"));
        std::vector<std::string> unpacked;
        for (const auto& entry : fs::recursive_directory_iterator(dir.file("unar")))
            unpacked.push_back(fs::relative(entry.path(), dir.file("unar")).string());
        EXPECT_EQ(unpacked, std::vector<std::string>{c.unpacked}) << "unar";
        fs::create_directory(dir.file("macsave"));
        ASSERT_TRUE(run("cd " + quoted(dir.file("macsave")) + " && macsave -d < " + quoted(dir.file("saved.bin")) +
                        " > /dev/null 2>&1"));
        EXPECT_TRUE(fs::exists(dir.file("macsave") / (std::string(c.unpacked) + ".data"))) << "macsave";
        EXPECT_EQ(read_file(dir.file("macsave") / (std::string(c.unpacked) + ".data")), data_fork_of(*saved));
    }
}

}  // namespace
