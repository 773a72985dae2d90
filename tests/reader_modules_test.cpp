// mpconv's readers as modules of their own: each module reads what the
// linked-in reader reads, to the same picture or the same words, with the
// memory budget carried across; a run maps a reader's library only when it
// reads a file of that format (a decode maps none), as the dynamic loader's
// own trace (LD_DEBUG=libs) shows; and a module that is missing or broken
// fails its files in words while the others convert. Fixtures are made at test
// time, by the test or the peer tools, inside a temporary folder.
#include "files.h"
#include "pictures.h"
#include "readers/modules.h"
#include "readers/reader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) {
    auto b = read_file(p);
    return std::string(b.begin(), b.end());
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void write_pnm(const fs::path& path, const std::string& head, const std::vector<uint8_t>& raster) {
    std::vector<uint8_t> out = bytes_of(head);
    out.insert(out.end(), raster.begin(), raster.end());
    write_file(path, out);
}

// The pictures the fixtures are made from: colour of odd size (48 colours, few
// enough for GIF), a 1-bit page, colour with alpha, and a grey picture large
// enough to be reduced while it is read.
void write_references(const TempDir& dir) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 47; ++y)
        for (int x = 0; x < 61; ++x) {
            const int i = (x / 8 + (y / 6) * 8) % 48;
            for (int v : {i * 5, i % 3 == 0 ? i * 5 : 255 - i * 4, (i * 37) % 256}) rgb.push_back(static_cast<uint8_t>(v));
        }
    write_pnm(dir.file("ref.ppm"), "P6\n61 47\n255\n", rgb);
    write_pnm(dir.file("ref.pbm"), "P4\n576 720\n", noise_picture(11));
    std::vector<uint8_t> rgba;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x)
            for (int v : {x * 4 % 256, y * 16 % 256, x * y % 256, (x * 4 + y) % 256}) rgba.push_back(static_cast<uint8_t>(v));
    write_pnm(dir.file("ref.pam"), "P7\nWIDTH 64\nHEIGHT 16\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", rgba);
    std::vector<uint8_t> grey;
    for (int y = 0; y < 1500; ++y)
        for (int x = 0; x < 2300; ++x) grey.push_back(static_cast<uint8_t>((x * 7 + y * 3) % 256));
    write_pnm(dir.file("big.pgm"), "P5\n2300 1500\n255\n", grey);
}

struct Read {
    bool ok = false;
    Image image;
    std::string error;
};

// "" when the two reads came to the same: every field of the picture, or the same words.
std::string difference(const Read& have, const Read& want) {
    if (have.ok != want.ok || have.error != want.error)
        return "have " + std::string(have.ok ? "read" : "failed") + " '" + have.error + "', want " +
               (want.ok ? "read" : "failed") + " '" + want.error + "'";
    const Image &h = have.image, &w = want.image;
    auto shape = [](const Image& i) {
        return std::to_string(i.width) + " x " + std::to_string(i.height) + " x " + std::to_string(i.channels) +
               (i.bilevel ? " bilevel" : "") + ", " + std::to_string(i.pixels.size()) + " bytes";
    };
    if (h.width != w.width || h.height != w.height || h.channels != w.channels || h.bilevel != w.bilevel ||
        h.pixels.size() != w.pixels.size())
        return "have " + shape(h) + ", want " + shape(w);
    auto facts = [](const Image& i) {
        return "density " + std::to_string(i.density_x) + " x " + std::to_string(i.density_y) +
               (i.alpha_varies ? ", alpha varies" : "") + ", " + std::to_string(i.frames) +
               (i.pages ? " pages" : " frames");
    };
    if (h.density_x != w.density_x || h.density_y != w.density_y || h.alpha_varies != w.alpha_varies ||
        h.frames != w.frames || h.pages != w.pages)
        return "have " + facts(h) + ", want " + facts(w);
    const auto at = std::mismatch(h.pixels.begin(), h.pixels.end(), w.pixels.begin());
    if (at.first != h.pixels.end()) return "sample " + std::to_string(at.first - h.pixels.begin()) + " differs";
    return "";
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// ---- Each module against the reader linked in --------------------------------------------

struct ModuleCase {
    const char* name;
    const char* module;  // mpconv-reader-<module>.so
    const char* reader;  // its name in messages
    const char* make;    // shell command writing `in` from the references
    uint64_t budget;
    bool reads;  // else it fails, in the same words both ways
    // The other read options, each carried across to the module.
    Background background = Background::white;
    int frame = 0;
    bool reduce = true;
};

std::ostream& operator<<(std::ostream& os, const ModuleCase& c) { return os << c.name; }

class Modules : public testing::TestWithParam<ModuleCase> {};

TEST_P(Modules, ReadAsTheReaderLinkedIn) {
    const ModuleCase& c = GetParam();
    TempDir dir;
    write_references(dir);
    ASSERT_EQ(shell(dir, c.make), 0) << c.make << "\n" << text_of(dir.file(".tool-errors"));
    ReadLimits limits;
    limits.memory_bytes = c.budget;
    limits.background = c.background;
    limits.frame = c.frame;
    limits.reduce = c.reduce;

    Read want;
    want.ok = read_image(dir.file("in"), want.image, want.error, limits);
    Read have;
    set_reader_folder(MPCONV_READER_FOLDER);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(dir.file("in").c_str(), "rb"));
    ASSERT_TRUE(file);
    have.ok = read_with_module(c.module, c.reader, file.get(), have.image, have.error, limits);
    EXPECT_EQ(want.ok, c.reads) << want.error;
    EXPECT_EQ(difference(have, want), "");
    EXPECT_FALSE(reader_wanted_a_descriptor());
}

constexpr uint64_t kAmple = kDefaultMemoryBudget;

INSTANTIATE_TEST_SUITE_P(
    ReaderModules, Modules,
    testing::Values(ModuleCase{"png_colour", "png", "PNG", "pnmtopng ref.ppm > in", kAmple, true},
                    ModuleCase{"png_1_bit", "png", "PNG", "pnmtopng ref.pbm > in", kAmple, true},
                    ModuleCase{"png_alpha", "png", "PNG", "pamtopng ref.pam > in", kAmple, true},
                    ModuleCase{"png_reduced", "png", "PNG", "pnmtopng big.pgm > in", kAmple, true},
                    ModuleCase{"png_over_budget", "png", "PNG", "pnmtopng -interlace big.pgm > in", 1 << 20, false},
                    ModuleCase{"png_cut_short", "png", "PNG", "pnmtopng ref.ppm | head -c 150 > in", kAmple, false},
                    ModuleCase{"jpeg", "jpeg", "JPEG", "cjpeg ref.ppm > in", kAmple, true},
                    ModuleCase{"jpeg_progressive_over_budget", "jpeg", "JPEG", "cjpeg -progressive big.pgm > in", 1 << 20, false},
                    ModuleCase{"jpeg_cut_short", "jpeg", "JPEG", "cjpeg ref.ppm | head -c 300 > in", kAmple, false},
                    ModuleCase{"gif", "gif", "GIF", "ppmtogif ref.ppm > in", kAmple, true},
                    ModuleCase{"gif_cut_short", "gif", "GIF", "ppmtogif ref.ppm | head -c 200 > in", kAmple, false},
                    ModuleCase{"webp", "webp", "WebP", "pamtopng ref.pam > a.png && cwebp -quiet -lossless -exact a.png -o in",
                               kAmple, true},
                    ModuleCase{"webp_cut_short", "webp", "WebP",
                               "pnmtopng ref.ppm > a.png && cwebp -quiet -lossless a.png -o - | head -c 100 > in", kAmple, false},
                    ModuleCase{"tiff_fax", "tiff", "TIFF", "pamtotiff -g4 ref.pbm > in", kAmple, true},
                    ModuleCase{"tiff_colour", "tiff", "TIFF", "pamtotiff -truecolor -lzw ref.ppm > in", kAmple, true},
                    ModuleCase{"tiff_over_budget", "tiff", "TIFF", "pamtotiff big.pgm > in", 1 << 20, false},
                    ModuleCase{"pbm", "pnm", "netpbm", "cp ref.pbm in", kAmple, true},
                    ModuleCase{"pam_alpha", "pnm", "netpbm", "cp ref.pam in", kAmple, true},
                    ModuleCase{"pgm_reduced", "pnm", "netpbm", "cp big.pgm in", kAmple, true},
                    ModuleCase{"ppm_cut_short", "pnm", "netpbm", "head -c 2000 ref.ppm > in", kAmple, false},
                    ModuleCase{"png_alpha_on_black", "png", "PNG", "pamtopng ref.pam > in", kAmple, true,
                               Background::black},
                    ModuleCase{"tiff_fax_resolution", "tiff", "TIFF",
                               "pamtotiff -g4 -xresolution 204 -yresolution 98 ref.pbm > in", kAmple, true},
                    ModuleCase{"tiff_second_page", "tiff", "TIFF",
                               "pamtotiff ref.ppm > a.tif && pamtotiff -g4 ref.pbm > b.tif && tiffcp a.tif b.tif in",
                               kAmple, true, Background::white, 1},
                    ModuleCase{"pgm_not_reduced", "pnm", "netpbm", "cp big.pgm in", kAmple, true, Background::white,
                               0, false}),
    [](const testing::TestParamInfo<ModuleCase>& p) { return std::string(p.param.name); });

// Each module's dynamic symbols, as nm lists them: its entry alone, and no
// copy of a C++ runtime or image library symbol another object could bind to.
TEST(ReaderModules, EachExportsItsEntryAlone) {
    TempDir dir;
    for (const char* module : {"png", "jpeg", "gif", "webp", "tiff", "pnm"}) {
        const fs::path path = fs::path(MPCONV_READER_FOLDER) / (std::string("mpconv-reader-") + module + ".so");
        ASSERT_EQ(shell(dir, "nm -D --defined-only " + quoted(path) + " | awk '{ print $NF }' > exports"), 0)
            << text_of(dir.file(".tool-errors"));
        EXPECT_EQ(text_of(dir.file("exports")), "mpconv_read_picture_2\n") << path;
    }
}

// ---- What a run maps ---------------------------------------------------------------------

// Runs mpconv inside `dir` under the dynamic loader's trace (standard input
// /dev/null unless `arguments` say otherwise); gives the file
// names of every object it initialised (its libraries and modules).
std::set<std::string> loaded_by(const std::string& arguments, const TempDir& dir, int& status) {
    fs::create_directory(dir.file("trace"));
    const std::string command = "cd " + quoted(dir.path) + " && LD_DEBUG=libs LD_DEBUG_OUTPUT=" +
                                quoted(dir.file("trace/ld")) + " '" + MPCONV_PATH + "' < /dev/null " + arguments +
                                " > .stdout 2> .stderr";
    const int raw = std::system(command.c_str());
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("trace"))) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("calling init: ");
            if (at != std::string::npos) names.insert(fs::path(line.substr(at + 14)).filename().string());
        }
    }
    fs::remove_all(dir.file("trace"));
    return names;
}

bool is_reader_library(const std::string& name) {
    for (const char* start : {"libpng", "libjpeg", "libgif", "libwebp", "libtiff", "libnetpbm", "libz.", "mpconv-reader-"})
        if (name.rfind(start, 0) == 0) return true;
    return false;
}

TEST(ReaderModules, ARunMapsOnlyTheReadersOfWhatItReads) {
    struct Case {
        const char* arguments;
        std::vector<const char*> loads;  // beside these, no image library and no other reader
    };
    const Case cases[] = {
        {"decode pic.mac -o out.pbm", {}},
        {"decode pic.mac -o out.png", {}},
        {"decode -f pbm - -o out2.pbm < pic.mac", {}},
        {"info pic.mac", {}},
        {"decode --recover pic.mac -o out3.pbm", {}},
        {"encode pic.png -o png.mac", {"mpconv-reader-png.so", "libpng16.so.16"}},
        {"encode pic.jpg -o jpg.mac", {"mpconv-reader-jpeg.so", "libjpeg.so.62"}},
        {"encode pic.gif -o gif.mac", {"mpconv-reader-gif.so", "libgif.so.7"}},
        {"encode pic.webp -o webp.mac", {"mpconv-reader-webp.so", "libwebp.so.7"}},
        {"encode pic.tif -o tif.mac", {"mpconv-reader-tiff.so", "libtiff.so.6"}},
        {"encode pic.pbm -o pbm.mac", {"mpconv-reader-pnm.so", "libnetpbm.so.11"}},
        {"encode pic.png page.pbm -d both", {"mpconv-reader-png.so", "libpng16.so.16", "mpconv-reader-pnm.so"}},
    };
    TempDir dir;
    write_file(dir.file("pic.mac"), macpaint_file(drawn_picture(), true));
    write_references(dir);
    ASSERT_EQ(shell(dir, "cp ref.pbm pic.pbm && cp ref.pbm page.pbm && pnmtopng ref.ppm > pic.png && cjpeg ref.ppm > pic.jpg && "
                         "ppmtogif ref.ppm > pic.gif && cwebp -quiet -lossless pic.png -o pic.webp && "
                         "pamtotiff -g4 ref.pbm > pic.tif"),
              0)
        << text_of(dir.file(".tool-errors"));
    for (const Case& c : cases) {
        int status = -1;
        const std::set<std::string> names = loaded_by(c.arguments, dir, status);
        EXPECT_EQ(status, 0) << c.arguments << "\n" << text_of(dir.file(".stderr"));
        EXPECT_TRUE(names.count("mac.so")) << c.arguments << ": the trace shows the MacPaint module";
        for (const char* name : c.loads) EXPECT_TRUE(names.count(name)) << c.arguments << ": loads " << name;
        for (const std::string& name : names) {
            if (!is_reader_library(name)) continue;
            const bool reader = name.rfind("mpconv-reader-", 0) == 0;
            const bool listed = std::any_of(c.loads.begin(), c.loads.end(), [&](const char* n) { return name == n; });
            // A reader's library may bring its own (libtiff brings libjpeg and libz).
            if (reader || c.loads.empty()) {
                EXPECT_TRUE(listed) << c.arguments << ": loads " << name;
            }
        }
    }
}

// ---- A module missing or broken ------------------------------------------------------------

TEST(ReaderModules, AMissingOrBrokenModuleFailsItsFilesInWords) {
    const fs::path built = fs::path(MPCONV_PATH).parent_path();
    struct Case {
        const char* name;
        const char* png_module;  // what readers/mpconv-reader-png.so is: "none", "text", "other library"
        std::string says;        // after "cannot load the PNG reader: <path>: "
    };
    const Case cases[] = {
        {"missing", "none", "cannot open shared object file: No such file or directory"},
        {"not a library", "text", "invalid ELF header"},
        {"another library", "other library", "undefined symbol: mpconv_read_picture_2"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_references(dir);
        ASSERT_EQ(shell(dir, "pnmtopng ref.ppm > pic.png && cp ref.pbm page.pbm"), 0);
        // mpconv, its kernel and its module copied, with the netpbm reader and no working PNG one.
        fs::create_directories(dir.file("bin/readers"));
        for (const char* f : {"mpconv", "mac.so", "krn.so"}) fs::copy_file(built / f, dir.file("bin") / f);
        fs::copy_file(built / "readers/mpconv-reader-pnm.so", dir.file("bin/readers/mpconv-reader-pnm.so"));
        const fs::path png = dir.file("bin/readers/mpconv-reader-png.so");
        if (std::string(c.png_module) == "text") write_file(png, bytes_of(std::string(200, 'x')));
        if (std::string(c.png_module) == "other library") fs::copy_file(built / "krn.so", png);

        const std::string command = "cd " + quoted(dir.path) + " && bin/mpconv encode pic.png page.pbm -d out" +
                                    " < /dev/null > .stdout 2> .stderr";
        const int raw = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << c.name;
        EXPECT_EQ(text_of(dir.file(".stderr")), "mpconv: pic.png: cannot load the PNG reader: " + png.string() + ": " +
                                                    c.says + "\n1 converted, 1 failed, 0 skipped\n")
            << c.name;
        EXPECT_TRUE(fs::exists(dir.file("out/page.mac"))) << c.name << ": the PBM still converts";
        EXPECT_FALSE(fs::exists(dir.file("out/pic.mac"))) << c.name;
    }
}

}  // namespace
