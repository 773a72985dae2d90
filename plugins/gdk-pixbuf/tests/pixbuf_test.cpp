// The gdk-pixbuf loader as a GNOME host meets it: the build installed into a
// temporary prefix, the prefix moved, a loaders cache made by
// gdk-pixbuf-query-loaders and a MIME database by update-mime-database, then
// GdkPixbuf in this process, gdk-pixbuf-thumbnailer and gio on files the test
// makes (and the corpus, when it is there), against netpbm's macptopbm.
//
// This program links neither the kernel nor the host library: what it loads
// comes from the moved tree, through the loader, as in a viewer.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "mac_format.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kWidth = macpaint::kWidth, kRows = macpaint::kRows, kRowBytes = macpaint::kRowBytes;

// ---- Files and processes ---------------------------------------------------------------

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    // The stream closes on return, so programs started afterwards see the whole file; an older
    // file of that name is replaced.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A status of -1 also covers a program that could not be started; err then holds run()'s own
// message and not the program's output.
struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit (a signal)
    Bytes out;
    std::string err;
};

using Environment = std::map<std::string, std::string>;

// Runs `argv` with this process's environment changed by `env` (an empty value
// unsets), its outputs caught in files inside `dir`.
Ran run(const std::vector<std::string>& argv, const Environment& env, const fs::path& dir) {
    // The child's environment is built in three steps: this process's variables, then the changes
    // from `env`, then "name=value" strings again. The map keeps one value for each name, so a
    // change replaces the inherited value instead of standing beside it.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Split at the first '=', since a value may hold more of them: A=b=c gives the name A and
        // the value b=c.
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v.empty()) {
            all.erase(k);
        } else {
            all[k] = v;
        }
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
    // envp and args point into `entries` and `copy`, so each of those is filled completely before
    // the first pointer into it is taken, and both live until the child has been started. Both
    // pointer lists end with a null, as posix_spawnp requires.
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);

    // Files rather than pipes: a child with much to say on both outputs cannot block while this
    // process waits for it. The names are fixed, so two runs must not share `dir` at the same
    // time.
    const fs::path out = dir / ".stdout", err = dir / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Ran ran;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ran.err = "cannot run " + argv[0];
        return ran;
    }
    int status = 0;
    // Waiting first makes sure the outputs are complete when they are read; they are then removed,
    // so that `dir` holds no leftovers of the run.
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = read_bytes(out);
    ran.err = text(read_bytes(err));
    fs::remove(out);
    fs::remove(err);
    return ran;
}

// ---- The moved install and the hosts' environment --------------------------------------

struct Setup {
    // Filled once by prepare() and read by the tests afterwards. The paths lie under root, which
    // main() removes at the end, and those of installed files point into the tree after its move.
    fs::path root;       // the temporary folder everything is made in
    fs::path prefix;     // the moved install tree
    fs::path work;       // where tests put their files
    fs::path loader, module, kernel, mpconv, thumbnailer, cache;
    Environment hosts;   // for any host program: the moved tree's share/, the loaders cache, no real XDG folder
    Environment loads;   // for a host program that loads the loader
    std::string error;
};
Setup setup;

// Each test's own folder under the work folder, emptied for it.
fs::path folder(const std::string& name) {
    fs::path p = setup.work / name;
    // Removing what is there first means a test that runs for several cases does not see an
    // earlier case's files. Calling this twice with one name inside a test would empty the folder
    // again.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

bool prepare() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/pixbuf_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) return setup.error = "cannot make a temporary folder", false;
    setup.root = made;
    setup.work = setup.root / "work";
    fs::create_directories(setup.work);
    const fs::path installed = setup.root / "installed";
    // The steps from here on depend on their order: install, move, list the loader in a cache,
    // build the MIME database, and then point this process at the results. The status of each
    // command is checked, and its error output goes into setup.error.
    Ran r = run({MAC_CMAKE_COMMAND, "--install", MAC_BINARY_DIR, "--prefix", installed.string()}, {}, setup.root);
    if (r.status != 0) return setup.error = "cmake --install failed: " + r.err, false;
    setup.prefix = setup.root / "moved";
    // A rename inside root. Nothing is left at the first prefix, so a path fixed at install time
    // would lead nowhere and the tests would show it.
    fs::rename(installed, setup.prefix);
    setup.loader = setup.prefix / MAC_LOADER_DIR / "libpixbufloader-macpaint.so";
    setup.module = setup.prefix / MAC_MODULE_DIR / "mac.so";
    setup.kernel = setup.prefix / MAC_MODULE_DIR / "krn.so";
    setup.mpconv = setup.prefix / MAC_BIN_DIR / "mpconv";
    setup.thumbnailer = setup.prefix / MAC_THUMBNAILER_DIR / "macpaint.thumbnailer";
    setup.cache = setup.root / "loaders.cache";
    const fs::path share = setup.prefix / MAC_SHARE_DIR;
    // Empty folders in place of the user's own, so personal MIME settings and caches do not sway
    // the results.
    for (const char* dir : {"data", "config", "cache", "home"}) fs::create_directories(setup.root / dir);
    // The moved share folder comes before /usr/share, whose types remain available.
    // GDK_PIXBUF_MODULE_FILE makes gdk-pixbuf use the cache written below in place of the system's
    // list; the file does not exist yet when this map is built.
    setup.hosts = {{"XDG_DATA_DIRS", share.string() + ":/usr/share"},
                   {"XDG_DATA_HOME", (setup.root / "data").string()},
                   {"XDG_CONFIG_HOME", (setup.root / "config").string()},
                   {"XDG_CACHE_HOME", (setup.root / "cache").string()},
                   {"HOME", (setup.root / "home").string()},
                   {"GIO_USE_VFS", "local"},
                   {"GDK_PIXBUF_MODULE_FILE", setup.cache.string()}};
    // Kept apart from `hosts` because the preload is meant for programs that load the loader, not
    // for others such as gio or update-mime-database.
    setup.loads = setup.hosts;
    if (std::strlen(MAC_SANITIZER_PRELOAD) > 0) {
        // gdk-pixbuf-thumbnailer leaks its option context; nothing else is let off.
        const fs::path suppressions = setup.root / "lsan.supp";
        write_bytes(suppressions, Bytes{'l', 'e', 'a', 'k', ':', 'g', '_', 'o', 'p', 't', 'i', 'o', 'n', '_', 'c',
                                        'o', 'n', 't', 'e', 'x', 't', '_', 'n', 'e', 'w', '\n'});
        setup.loads["LD_PRELOAD"] = MAC_SANITIZER_PRELOAD;
        setup.loads["LSAN_OPTIONS"] = "suppressions=" + suppressions.string();
        // Frames through code built without frame pointers, for the suppression to match.
        setup.loads["ASAN_OPTIONS"] = "fast_unwind_on_malloc=0";
    }

    // The program loads the loader to ask what it handles, and prints the cache on its standard
    // output, which becomes the cache file as it stands. It therefore needs `loads`, which carries
    // the preload when there is one.
    r = run({MAC_QUERY_LOADERS, setup.loader.string()}, setup.loads, setup.root);
    if (r.status != 0) return setup.error = "gdk-pixbuf-query-loaders failed: " + r.err, false;
    write_bytes(setup.cache, r.out);
    r = run({MAC_UPDATE_MIME_DATABASE, (share / "mime").string()}, setup.hosts, setup.root);
    if (r.status != 0) return setup.error = "update-mime-database failed: " + r.err, false;

    // This process is a host too: the same cache and MIME database, and saved
    // files dated alike.
    for (const auto& [k, v] : setup.hosts) setenv(k.c_str(), v.c_str(), 1);
    // SavingWhatWasLoadedKeepsThePicture compares two saves byte for byte, which needs a fixed
    // date. run() copies this process's environment, so programs started later get the same value.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    return true;
}

// ---- MacPaint files the test writes itself ---------------------------------------------

using Picture = std::vector<uint8_t>;  // 720 rows of 72 bytes, a set bit black

Picture drawn() {
    // Mixes column and row, so that a picture shifted by a byte or a row is unlikely to pass; the
    // cast keeps the low eight bits. At x = 0, y = 9 the byte is 99 ^ 5 = 102.
    Picture p(macpaint::kPictureBytes);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kRowBytes; ++x)
            p[static_cast<size_t>(y) * kRowBytes + x] = static_cast<uint8_t>((x * 37 + y * 11) ^ (y / 9 * 5));
    return p;
}

// Black on the left half, white on the right: what a thumbnail keeps.
Picture halves() {
    Picture p(macpaint::kPictureBytes, 0);
    // 36 bytes of 0xFF make 288 black pixels, so the edge falls in the middle of the page.
    for (int y = 0; y < kRows; ++y) std::fill_n(p.begin() + y * kRowBytes, kRowBytes / 2, uint8_t{0xFF});
    return p;
}

// Every row one literal run of 72 bytes.
Bytes rows_of(const Picture& p) {
    Bytes out;
    for (int y = 0; y < kRows; ++y) {
        // The count byte is one less than the run: 71 announces 72 literal bytes. A coded row
        // takes 73 bytes and no run reaches into the next row, so the module reads such a file
        // without recovery.
        out.push_back(kRowBytes - 1);
        out.insert(out.end(), p.begin() + y * kRowBytes, p.begin() + (y + 1) * kRowBytes);
    }
    return out;
}

// The picture as one stream of 128-byte literals, whose runs cross row ends.
Bytes stream_of(const Picture& p) {
    Bytes out;
    for (size_t at = 0; at < p.size(); at += 128) {
        // A full picture is 51840 bytes, or 405 runs of 128, each with the count byte 127. The
        // first run holds row 0 and 56 bytes of row 1, so a reader that starts afresh at each row
        // goes wrong there.
        const size_t n = std::min<size_t>(128, p.size() - at);
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + n));
    }
    return out;
}

Bytes plain(uint32_t version, const Bytes& rows) {
    // The version fills the first four bytes, high byte first; the rest of the header stays zero,
    // which a version-0 file needs to be taken for MacPaint.
    Bytes out(macpaint::kMacPaintHeaderBytes, 0);
    macpaint::put_big_endian_u32(out.data(), version);
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

Bytes macbinary(const std::string& name, const Bytes& data_fork) {
    Bytes out(macpaint::kMacBinaryBytes, 0);
    // One byte of length and then the text, copied as it is, so callers pass short names already
    // in the file's encoding.
    out[macpaint::kNameLengthAt] = static_cast<uint8_t>(name.size());
    std::memcpy(out.data() + macpaint::kNameAt, name.data(), name.size());
    // File type PNTG followed by creator MPNT, which sits right after it in the header.
    std::memcpy(out.data() + macpaint::kTypeAt, "PNTGMPNT", 8);
    macpaint::put_big_endian_u32(out.data() + macpaint::kDataForkLengthAt, static_cast<uint32_t>(data_fork.size()));
    out.insert(out.end(), data_fork.begin(), data_fork.end());
    // Rounds the file up to whole 128-byte blocks, as MacBinary lays forks out: 129 bytes become
    // 256, while 128 stay 128.
    out.resize((out.size() + 127) / 128 * 128, 0);
    return out;
}

Bytes cut(Bytes b, size_t size) {
    // Taken by value, so the caller's bytes stay whole. A size above the present one would add
    // zero bytes instead of cutting.
    b.resize(size);
    return b;
}

Bytes random_bytes(size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on each run, and the standard fixes what mt19937 produces,
    // so a failing case can be repeated elsewhere.
    std::mt19937 gen(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

std::string truncated_words(int rows) {
    // sizeof counts the format with its terminator; the 16 more bytes leave room for the row
    // number. The words must match the loader's option to the letter.
    char words[sizeof macpaint::kRecoveredTruncatedWords + 16];
    std::snprintf(words, sizeof words, macpaint::kRecoveredTruncatedWords, rows);
    return words;
}

// ---- Pictures as the peers and gdk-pixbuf give them ------------------------------------

// netpbm's reading of a MacPaint file, as 1-bit rows; empty when it cannot.
Picture macptopbm(const fs::path& file) {
    // In the test's own folder: its output files must not land beside `file`.
    Ran r = run({MAC_MACPTOPBM, file.string()}, {}, setup.root);
    // A raw PBM: this text, then 72 bytes a row with a set bit black, the same layout as Picture,
    // so the data needs no conversion. The length is checked before the header is cut out, which
    // keeps the iterators within the output.
    const std::string header = "P4\n576 720\n";
    if (r.status != 0 || r.out.size() != header.size() + macpaint::kPictureBytes ||
        text(Bytes(r.out.begin(), r.out.begin() + static_cast<long>(header.size()))) != header)
        return {};
    return Picture(r.out.begin() + static_cast<long>(header.size()), r.out.end());
}

// A pixbuf the loader made as 1-bit rows; empty unless it is 576 x 720, RGB,
// and every pixel pure black or white.
Picture bits_of(GdkPixbuf* pixbuf) {
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != kWidth || gdk_pixbuf_get_height(pixbuf) != kRows ||
        gdk_pixbuf_get_n_channels(pixbuf) != 3 || gdk_pixbuf_get_has_alpha(pixbuf))
        return {};
    Picture p(macpaint::kPictureBytes, 0);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const guint8* px = pixels + y * stride + 3 * x;
            // A grey or coloured pixel gives up on the whole picture, so a wrong value cannot be
            // rounded to black or white and pass.
            if (px[0] != px[1] || px[0] != px[2] || (px[0] != 0 && px[0] != 255)) return {};
            // The reverse of the loader's own unpacking: x = 9 falls in byte 1 under the mask 0x80
            // >> 1 = 0x40.
            if (px[0] == 0) p[static_cast<size_t>(y) * kRowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    return p;
}

// Where two pictures first differ, for a message.
std::string first_difference(const Picture& a, const Picture& b) {
    // A reader that failed gives an empty picture, which shows here as sizes 0 and 51840.
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    auto m = std::mismatch(a.begin(), a.end(), b.begin());
    if (m.first == a.end()) return "none";
    const long at = m.first - a.begin();
    return "row " + std::to_string(at / kRowBytes) + ", byte " + std::to_string(at % kRowBytes);
}

const char* option(GdkPixbuf* pixbuf, const char* key) { return pixbuf ? gdk_pixbuf_get_option(pixbuf, key) : nullptr; }

// Holds one GObject reference. What gdk_pixbuf_loader_get_pixbuf returns is borrowed from the
// loader, so it needs a g_object_ref before it goes into a PixbufPtr.
struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, Unref>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, Unref>;

struct ErrorPtr {
    // Passed as &error.e, and must still be null at that point: GLib expects an error location to
    // be empty. Tests that reuse one do so after calls that succeeded.
    GError* e = nullptr;
    ~ErrorPtr() {
        if (e) g_error_free(e);
    }
    std::string message() const { return e ? e->message : "(no error)"; }
};

// The moved tree's kernel, as the loader loaded it, for its counts of what is held.
void* loaded_kernel() { return dlopen(setup.kernel.c_str(), RTLD_NOW | RTLD_NOLOAD); }

// Every test ends with nothing held in the kernel the loader uses.
class PixbufTest : public ::testing::Test {
  protected:
    // The test body's own pixbufs and loaders are gone when this runs, so a live count above zero
    // is something the loader or module kept. Bad releases are checked the same way.
    void TearDown() override {
        void* kernel = loaded_kernel();
        // A test that did not make gdk-pixbuf load the plugin may find no kernel in the process,
        // and then has nothing to count.
        if (!kernel) return;
        for (const char* count : {"krnTestLiveBlocks", "krnTestLiveHandles", "krnTestLiveBitmaps", "krnTestBadReleases"}) {
            auto f = reinterpret_cast<int32_t (*)()>(dlsym(kernel, count));
            ASSERT_NE(f, nullptr) << count;
            EXPECT_EQ(f(), 0) << count << " after the test";
        }
        // loaded_kernel() finds a library already loaded and adds a reference to it; this gives
        // that reference back.
        dlclose(kernel);
    }
};

// ---- The files most tests use -----------------------------------------------------------

struct Sample {
    std::string name;       // file name (its suffix, if any, is part of the case)
    Bytes bytes;
    Picture want;           // the picture the loader must give
    std::string recovered;  // the "recovered" option it must carry; "" for none
    bool peer = true;       // macptopbm reads the file to the same picture
};

// The order is part of the contract: Chunks, ASizeAskedForIsGiven and the round trip pick entries
// by index (0, 2 and 4), so new ones belong at the end.
std::vector<Sample> samples() {
    const Picture d = drawn();
    Picture head(d);
    // What the cut file still yields. The cut leaves 300 coded rows of 73 bytes and 40 bytes of
    // the next; that broken row is not kept, so white starts at row 300.
    std::fill(head.begin() + 300 * kRowBytes, head.end(), uint8_t{0});
    const Bytes v2 = plain(2, rows_of(d));
    return {
        {"plain-v2", v2, d, ""},
        {"plain-v3", plain(3, rows_of(d)), d, ""},
        {"macbinary", macbinary("Drawn", plain(0, rows_of(d))), d, ""},
        {"version0.MAC", plain(0, rows_of(d)), d, ""},
        {"crossing.mac", plain(2, stream_of(d)), d, macpaint::kRecoveredStreamWords},
        {"truncated.mac", cut(v2, macpaint::kMacPaintHeaderBytes + 300 * (kRowBytes + 1) + 40), head,
         truncated_words(300), false},
        {"version9.pntg", plain(9, rows_of(d)), d, macpaint::kRecoveredVersionWords, false},
    };
}

// ---- The install ------------------------------------------------------------------------

TEST_F(PixbufTest, TheLoaderIsFoundInTheMovedPrefixAndClaimsMacPaintOnly) {
    EXPECT_FALSE(fs::exists(setup.root / "installed"));
    // The quotes pin down the whole path, so a cache naming the loader at its first prefix would
    // fail here.
    EXPECT_NE(text(read_bytes(setup.cache)).find('"' + setup.loader.string() + '"'), std::string::npos);
    GdkPixbufFormat* found = nullptr;
    // The list is the caller's to free, but the formats in it belong to gdk-pixbuf; `found`
    // therefore stays valid after g_slist_free.
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        gchar* name = gdk_pixbuf_format_get_name(format);
        if (std::string(name) == "macpaint") found = format;
        g_free(name);
    }
    g_slist_free(formats);
    ASSERT_NE(found, nullptr);
    auto strings = [](gchar** v) {
        std::vector<std::string> out;
        for (gchar** s = v; *s; ++s) out.push_back(*s);
        g_strfreev(v);
        return out;
    };
    EXPECT_EQ(strings(gdk_pixbuf_format_get_mime_types(found)), std::vector<std::string>{"image/x-macpaint"});
    EXPECT_EQ(strings(gdk_pixbuf_format_get_extensions(found)), (std::vector<std::string>{"mac", "pntg", "pnt"}));
    EXPECT_TRUE(gdk_pixbuf_format_is_writable(found));

    // After a load the module and kernel in this process are the moved tree's.
    const fs::path file = folder("install") / "plain";
    write_bytes(file, samples()[0].bytes);
    ErrorPtr error;
    // The module is brought in by library() when a load begins, so the check below needs a picture
    // opened before it.
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file(file.c_str(), &error.e));
    ASSERT_TRUE(pixbuf) << error.message();
    for (const fs::path& library : {setup.module, setup.kernel}) {
        // With RTLD_NOLOAD the call succeeds for a library that is already in the process, and the
        // full path ties it to the moved tree.
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(handle, nullptr) << library << " is not the one loaded";
        if (handle) dlclose(handle);
    }
}

// ---- Loading ----------------------------------------------------------------------------

void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

class Samples : public PixbufTest, public ::testing::WithParamInterface<Sample> {};

// Opened by file name, as a viewer does: the type from shared-mime-info, then
// the loader; the picture the test drew, and netpbm's where it reads the file.
TEST_P(Samples, OpenByFileGivesThePictureAndSaysWhenRecovered) {
    const Sample& s = GetParam();
    const fs::path file = folder("samples") / s.name;
    write_bytes(file, s.bytes);
    ErrorPtr error;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file(file.c_str(), &error.e));
    ASSERT_TRUE(pixbuf) << error.message();
    int width = 0, height = 0;
    // The loader reports its size from stop_load and not earlier, so this goes through the file to
    // its end as well.
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "macpaint");
    g_free(name);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kRows);
    const Picture got = bits_of(pixbuf.get());
    EXPECT_TRUE(got == s.want) << "first difference: " << first_difference(got, s.want);
    if (s.peer) {
        // An independent reader: without it, a mistake shared by the test's own writer and the
        // loader would go unseen.
        EXPECT_TRUE(macptopbm(file) == s.want) << "macptopbm reads it otherwise";
    }
    const char* recovered = option(pixbuf.get(), "recovered");
    if (s.recovered.empty()) {
        EXPECT_EQ(recovered, nullptr) << recovered;
    } else {
        ASSERT_NE(recovered, nullptr);
        EXPECT_EQ(std::string(recovered), s.recovered);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Samples, ::testing::ValuesIn(samples()), [](const auto& tc) {
    std::string n = tc.param.name;
    // GoogleTest allows letters, digits and underscores in case names, so crossing.mac becomes
    // crossing_mac. Two samples must not end up with the same name.
    std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return n;
});

// What a GdkPixbufLoader told, signal by signal.
struct Signals {
    int sized = 0, prepared = 0, updated_before_prepared = 0;
    int size_w = 0, size_h = 0;
    int left = 0, top = 0, right = 0, bottom = 0;  // the union of the updated areas
    int updates = 0;
};

void on_size(GdkPixbufLoader*, int w, int h, gpointer data) {
    auto* s = static_cast<Signals*>(data);
    ++s->sized;
    s->size_w = w;
    s->size_h = h;
}
void on_prepared(GdkPixbufLoader*, gpointer data) { ++static_cast<Signals*>(data)->prepared; }
void on_updated(GdkPixbufLoader*, int x, int y, int w, int h, gpointer data) {
    auto* s = static_cast<Signals*>(data);
    // Counts areas that arrive while no picture has been announced, which is how a wrong order of
    // signals is noticed after the event.
    if (s->prepared == 0) ++s->updated_before_prepared;
    // The first area sets the rectangle outright; taking the minimum with the initial zeros would
    // hide a left or top edge above 0.
    if (s->updates++ == 0) {
        s->left = x, s->top = y, s->right = x + w, s->bottom = y + h;
    } else {
        s->left = std::min(s->left, x), s->top = std::min(s->top, y);
        s->right = std::max(s->right, x + w), s->bottom = std::max(s->bottom, y + h);
    }
}

struct Chunked {
    size_t chunk;
    size_t sample;  // index into samples()
};

void PrintTo(const Chunked& c, std::ostream* os) { *os << c.chunk << "-byte chunks of sample " << c.sample; }

class Chunks : public PixbufTest, public ::testing::WithParamInterface<Chunked> {};

// Bytes arrive in chunks of any size, through a loader that picks the format
// from them; the picture is whole at close and every signal came once, in order.
TEST_P(Chunks, AnyChunkSizeGivesTheSamePictureAndSignals) {
    const Sample s = samples()[GetParam().sample];
    const size_t chunk = GetParam().chunk;
    // Made without a type, so gdk-pixbuf has no name to go by and must recognise the bytes. That
    // limits these cases to samples whose content identifies them.
    LoaderPtr loader(gdk_pixbuf_loader_new());
    Signals sig;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size), &sig);
    g_signal_connect(loader.get(), "area-prepared", G_CALLBACK(on_prepared), &sig);
    g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_updated), &sig);
    ErrorPtr error;
    for (size_t at = 0; at < s.bytes.size(); at += chunk) {
        const size_t n = std::min(chunk, s.bytes.size() - at);
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader.get(), s.bytes.data() + at, n, &error.e))
            << "at " << at << ": " << error.message();
        // Nothing is shown before the file is whole.
        ASSERT_EQ(sig.prepared, 0);
    }
    // The whole load happens in here: stop_load opens the file, and the signals fire before close
    // returns.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader.get(), &error.e)) << error.message();
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "macpaint");
    g_free(name);
    EXPECT_EQ(sig.sized, 1);
    EXPECT_EQ(sig.size_w, kWidth);
    EXPECT_EQ(sig.size_h, kRows);
    EXPECT_EQ(sig.prepared, 1);
    EXPECT_EQ(sig.updated_before_prepared, 0);
    EXPECT_GE(sig.updates, 1);
    EXPECT_EQ(sig.left, 0);
    EXPECT_EQ(sig.top, 0);
    EXPECT_EQ(sig.right, kWidth);
    EXPECT_EQ(sig.bottom, kRows);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    const Picture got = bits_of(pixbuf);
    EXPECT_TRUE(got == s.want) << "first difference: " << first_difference(got, s.want);
    const char* recovered = option(pixbuf, "recovered");
    EXPECT_EQ(recovered ? std::string(recovered) : "", s.recovered);
}

// Samples 0 (plain), 2 (MacBinary) and 4 (rows across row ends) carry magic.
INSTANTIATE_TEST_SUITE_P(Sizes, Chunks,
                         ::testing::Values(Chunked{1, 0}, Chunked{97, 0}, Chunked{4096, 0}, Chunked{1, 2},
                                           Chunked{97, 2}, Chunked{4096, 2}, Chunked{1, 4}, Chunked{97, 4},
                                           Chunked{4096, 4}),
                         [](const auto& tc) {
                             return "chunk" + std::to_string(tc.param.chunk) + "_sample" +
                                    std::to_string(tc.param.sample);
                         });

// A size asked for before the picture is there is what the loader gives.
TEST_F(PixbufTest, ASizeAskedForIsGiven) {
    const Sample s = samples()[0];
    // Half size, a size that does not keep the exact proportions, and double size.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{288, 360}, {57, 72}, {1152, 1440}}) {
        LoaderPtr loader(gdk_pixbuf_loader_new_with_type("macpaint", nullptr));
        ASSERT_TRUE(loader);
        // Has to come before the bytes. The loader still makes a 576 x 720 pixbuf, and gdk-pixbuf
        // scales that to the size set here.
        gdk_pixbuf_loader_set_size(loader.get(), w, h);
        ErrorPtr error;
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader.get(), s.bytes.data(), s.bytes.size(), &error.e))
            << error.message();
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader.get(), &error.e)) << error.message();
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
        ASSERT_NE(pixbuf, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), w);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), h);
    }
}

// ---- The corpus --------------------------------------------------------------------------

fs::path corpus() {
    if (const char* set = std::getenv("MACPAINT_CORPUS")) return set;
    return fs::path(MAC_SOURCE_DIR) / ".." / "shared" / "corpus";
}

// Every real file reads as netpbm reads it; the two whose runs cross row ends
// only with recovery, and say so.
TEST_F(PixbufTest, EveryCorpusFileReadsAsMacptopbmReadsIt) {
    const fs::path dir = corpus();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir << " (set MACPAINT_CORPUS)";
    // Files whose runs cross row ends; the last check wants both found, so a corpus without one of
    // them fails.
    const std::set<std::string> crossing = {"macpaint_png__DonHo_4.mac", "macpaint_png__pixarpict.mac"};
    int files = 0, recovered_files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "README.md") continue;
        SCOPED_TRACE(name);
        ++files;
        ErrorPtr error;
        PixbufPtr pixbuf(gdk_pixbuf_new_from_file(entry.path().c_str(), &error.e));
        ASSERT_TRUE(pixbuf) << error.message();
        const Picture want = macptopbm(entry.path());
        // bits_of also gives an empty picture on failure. Two empties would compare equal, so this
        // one is ruled out first.
        ASSERT_FALSE(want.empty()) << "macptopbm cannot read it";
        const Picture got = bits_of(pixbuf.get());
        EXPECT_TRUE(got == want) << "first difference: " << first_difference(got, want);
        const char* recovered = option(pixbuf.get(), "recovered");
        // Recovery has to be reported for the listed files and for none of the others, where an
        // option would mean the module had refused a file it is expected to read by itself.
        if (crossing.count(name)) {
            ++recovered_files;
            ASSERT_NE(recovered, nullptr);
            EXPECT_EQ(std::string(recovered), macpaint::kRecoveredStreamWords);
        } else {
            EXPECT_EQ(recovered, nullptr) << recovered;
        }
    }
    EXPECT_GT(files, 0);
    EXPECT_EQ(recovered_files, 2);
}

// ---- Refusals -----------------------------------------------------------------------------

// A PNG of noise, a few kilobytes: longer than both MacPaint headers.
Bytes png_file() {
    PixbufPtr pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 40, 30));
    // 40 pixels of 3 bytes make a stride of 120, so the noise is 3600 bytes and fills the pixels
    // exactly. Noise hardly compresses, which keeps the PNG long enough to be refused for its
    // content and not its length.
    const Bytes noise = random_bytes(static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf.get())) * 30, 7);
    std::copy(noise.begin(), noise.end(), gdk_pixbuf_get_pixels(pixbuf.get()));
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr)) return {};
    Bytes out(buffer, buffer + size);
    g_free(buffer);
    return out;
}

// Cases are listed before main() sets gdk-pixbuf up, so their bytes are made
// when a test runs.
struct Refused {
    std::string name;
    std::function<Bytes()> bytes;
    std::string words;  // the GError's message
};

std::vector<Refused> refused() {
    // Expected words are looked up by reason, so a reworded message does not break the cases. A
    // lone plain header is too short, but a MacBinary file with both headers gets as far as
    // decoding, and its message adds the row where that stopped.
    const std::string short_words = macpaint::words(macpaint::Reason::too_short);
    return {
        {"empty", [] { return Bytes{}; }, short_words},
        {"png", png_file, macpaint::words(macpaint::Reason::not_macpaint)},
        {"one_random_byte", [] { return random_bytes(1, 1); }, short_words},
        {"random_700", [] { return random_bytes(700, 2); }, macpaint::words(macpaint::Reason::not_macpaint)},
        {"random_5000", [] { return random_bytes(5000, 3); }, macpaint::words(macpaint::Reason::not_macpaint)},
        {"random_200000", [] { return random_bytes(200000, 4); }, macpaint::words(macpaint::Reason::not_macpaint)},
        {"plain_header_only", [] { return plain(2, {}); }, short_words},
        {"both_headers_only", [] { return macbinary("Empty", plain(2, {})); },
         std::string(macpaint::words(macpaint::Reason::truncated)) + "; decoding stopped at row 0 of 720"},
    };
}

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class Refusals : public PixbufTest, public ::testing::WithParamInterface<Refused> {};

// Named as MacPaint, a file that is not one is a GError in the module's words,
// no picture and no signal.
TEST_P(Refusals, NamedAsMacPaintItFailsWithTheLibrarysWords) {
    const Refused& r = GetParam();
    const Bytes bytes = r.bytes();
    for (size_t chunk : {size_t{1000}, size_t{65536}}) {
        LoaderPtr loader(gdk_pixbuf_loader_new_with_type("macpaint", nullptr));
        ASSERT_TRUE(loader);
        Signals sig;
        g_signal_connect(loader.get(), "area-prepared", G_CALLBACK(on_prepared), &sig);
        ErrorPtr error;
        bool written = true;
        for (size_t at = 0; at < bytes.size() && written; at += chunk)
            written = gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, std::min(chunk, bytes.size() - at),
                                              &error.e);
        // load_increment collects bytes without judging them, so writes succeed and the refusal
        // comes from close. The empty file is not written at all.
        ASSERT_TRUE(written) << error.message();
        EXPECT_FALSE(gdk_pixbuf_loader_close(loader.get(), &error.e));
        ASSERT_NE(error.e, nullptr);
        EXPECT_EQ(error.e->domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(error.e->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
        EXPECT_EQ(error.message(), r.words);
        EXPECT_EQ(gdk_pixbuf_loader_get_pixbuf(loader.get()), nullptr);
        EXPECT_EQ(sig.prepared, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Refusals, ::testing::ValuesIn(refused()),
                         [](const auto& tc) { return tc.param.name; });

// A PNG is the PNG loader's, whatever its name; bytes nobody knows are nobody's.
TEST_F(PixbufTest, OtherFilesAreNotClaimed) {
    const fs::path dir = folder("claims");
    struct Case {
        std::string name;
        Bytes bytes;
        const char* format;  // the loader that takes it; null: none does
    };
    // The second PNG carries a MacPaint suffix: its content must outweigh the name. The noise has
    // neither a suffix nor content that a loader knows.
    const std::vector<Case> cases = {
        {"picture.png", png_file(), "png"},
        {"picture.mac", png_file(), "png"},
        {"noise", random_bytes(3000, 5), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / c.name, c.bytes);
        GdkPixbufFormat* format = gdk_pixbuf_get_file_info((dir / c.name).c_str(), nullptr, nullptr);
        gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
        EXPECT_EQ(name ? std::string(name) : "", c.format ? c.format : "");
        g_free(name);
        ErrorPtr error;
        PixbufPtr pixbuf(gdk_pixbuf_new_from_file((dir / c.name).c_str(), &error.e));
        EXPECT_EQ(pixbuf != nullptr, c.format != nullptr) << error.message();
        if (!c.format) {
            ASSERT_NE(error.e, nullptr);
            // Unknown type and not a corrupt image: the file was turned away before a loader was
            // chosen.
            EXPECT_EQ(error.e->code, GDK_PIXBUF_ERROR_UNKNOWN_TYPE);
        }
    }
}

// ---- The loader's patterns -----------------------------------------------------------------

// gdk-pixbuf's reading of a pattern (for a gdk-pixbuf that sniffs by pattern):
// anchored at the start, ' ' equal, '!' not equal, 'x' any, 'z' zero, 'n' not zero.
bool matches(const GdkPixbufModulePattern& p, const Bytes& b) {
    // strlen works because the prefixes hold no zero byte. A file shorter than the pattern cannot
    // match, so a version-0 file has to reach into its image data.
    const size_t n = std::strlen(p.prefix);
    if (b.size() < n || std::strlen(p.mask) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        const auto want = static_cast<uint8_t>(p.prefix[i]);
        switch (p.mask[i]) {
            case ' ': if (b[i] != want) return false; break;
            case '!': if (b[i] == want) return false; break;
            case 'z': if (b[i] != 0) return false; break;
            case 'n': if (b[i] == 0) return false; break;
            case 'x': break;
            default: return false;
        }
    }
    return true;
}

// The module's probe on a file, through mpconv from the moved tree.
bool probe_takes(const fs::path& file) {
    Ran r = run({setup.mpconv.string(), "info", "--json", file.string()}, {}, file.parent_path());
    // The exit status is not looked at: output without this text counts as not taken.
    return text(r.out).find("\"macpaint\":true") != std::string::npos;
}

TEST_F(PixbufTest, PatternsTakeWhatTheProbeTakes) {
    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufModulePattern* signature = nullptr;
    for (GSList* f = formats; f; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        if (std::string(format->name) == "macpaint") signature = format->signature;
    }
    g_slist_free(formats);
    ASSERT_NE(signature, nullptr);

    const Bytes rows = rows_of(drawn());
    // Overwrites the start of the first coded row. The picture is spoilt by that, which does not
    // matter to a test of recognition.
    auto version0_with = [&](Bytes data_start) {
        Bytes b = plain(0, rows);
        std::copy(data_start.begin(), data_start.end(), b.begin() + macpaint::kMacPaintHeaderBytes);
        return b;
    };
    Bytes stray = plain(0, rows);
    // Byte 100 lies inside the 500 bytes a version-0 file must have zero.
    stray[100] = 1;
    Bytes little_endian = plain(0, rows);
    // Gives 02 00 00 00, version 2 with its bytes the wrong way round.
    little_endian[0] = 2;
    Bytes type_elsewhere = plain(7, rows);
    // One byte before the place where MacBinary keeps the type; version 7 keeps the plain-file
    // patterns from taking it instead.
    std::memcpy(type_elsewhere.data() + 64, "PNTG", 4);
    struct Case {
        std::string name;
        Bytes bytes;
        bool taken;
    };
    // How some version-0 cases meet the patterns: 'I' 'Z' is taken because the second byte is not
    // 'I', 'I' 'I' 'X' because the third is not '*', 'A' 'I' '*' because the first is not 'I', and
    // 00 01 by its second byte. "II*" and four zeros match no pattern.
    const std::vector<Case> cases = {
        {"macbinary", macbinary("Drawn", plain(0, rows)), true},
        {"macbinary_odd_version", macbinary("Odd", plain(77, rows)), true},
        {"version2", plain(2, rows), true},
        {"version3", plain(3, rows), true},
        {"version0", plain(0, rows), true},
        {"version0_data_00_01", version0_with({0, 1}), true},
        {"version0_data_00_00_00_09", version0_with({0, 0, 0, 9}), true},
        {"version0_data_II", version0_with({'I', 'I', 'X'}), true},
        {"version0_data_I", version0_with({'I', 'Z'}), true},
        {"version0_data_AI*", version0_with({'A', 'I', '*'}), true},
        {"version0_data_00I*", version0_with({0, 'I', '*'}), true},
        {"version0_data_zero", version0_with({0, 0, 0, 0}), false},
        {"version0_data_tiff", version0_with({'I', 'I', '*', 0}), false},
        {"version0_stray_byte", stray, false},
        {"version1", plain(1, rows), false},
        {"version4", plain(4, rows), false},
        {"little_endian_2", little_endian, false},
        {"type_at_64", type_elsewhere, false},
        {"png", png_file(), false},
        {"short_zeros", Bytes(300, 0), false},
    };
    const fs::path dir = folder("patterns");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool matched = false;
        for (const GdkPixbufModulePattern* p = signature; p->prefix; ++p) matched = matched || matches(*p, c.bytes);
        EXPECT_EQ(matched, c.taken);
        write_bytes(dir / c.name, c.bytes);
        // Checked against the module too, so for these files the patterns and the probe cannot
        // drift apart without a failure here.
        EXPECT_EQ(probe_takes(dir / c.name), c.taken) << "the probe disagrees with the case";
    }
}

// ---- Saving ----------------------------------------------------------------------------------

Bytes saved(GdkPixbuf* pixbuf, const std::vector<std::pair<std::string, std::string>>& options, GError** error) {
    std::vector<std::string> keys, values;
    // The strings are all in place before the second loop takes pointers to them, since push_back
    // may move them.
    for (const auto& [k, v] : options) keys.push_back(k), values.push_back(v);
    std::vector<char*> k, v;
    for (size_t i = 0; i < keys.size(); ++i) k.push_back(keys[i].data()), v.push_back(values[i].data());
    k.push_back(nullptr);
    v.push_back(nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, "macpaint", k.data(), v.data(), error)) return {};
    Bytes out(buffer, buffer + size);
    g_free(buffer);
    return out;
}

PixbufPtr pixbuf_of(const Bytes& file) {
    LoaderPtr loader(gdk_pixbuf_loader_new_with_type("macpaint", nullptr));
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), file.data(), file.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr))
        return nullptr;
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // The loader owns the pixbuf and goes away on return, so a reference is taken first.
    return PixbufPtr(p ? GDK_PIXBUF(g_object_ref(p)) : nullptr);
}

// A MacPaint picture loaded and saved again is the same picture, in a file
// with a MacBinary header that netpbm reads; saving to a file or to a buffer
// writes the same bytes.
TEST_F(PixbufTest, SavingWhatWasLoadedKeepsThePicture) {
    const fs::path dir = folder("round-trip");
    // A plain file, a MacBinary file and one that needed recovery. The third must come back
    // without the "recovered" option, because what is saved is an ordinary file.
    for (size_t i : {size_t{0}, size_t{2}, size_t{4}}) {
        const Sample s = samples()[i];
        SCOPED_TRACE(s.name);
        PixbufPtr loaded = pixbuf_of(s.bytes);
        ASSERT_TRUE(loaded);
        ErrorPtr error;
        const Bytes file = saved(loaded.get(), {}, &error.e);
        ASSERT_FALSE(file.empty()) << error.message();
        ASSERT_GT(file.size(), size_t{macpaint::kHeaderBytes});
        EXPECT_TRUE(macpaint::macbinary_present(file.data()));
        // Byte 1 holds the name's length and the name starts at byte 2: for "Untitled" the length
        // is 8 and the text fills bytes 2 to 9.
        EXPECT_EQ(std::string(file.begin() + 2, file.begin() + 2 + file[1]), "Untitled");
        PixbufPtr again = pixbuf_of(file);
        EXPECT_TRUE(bits_of(again.get()) == s.want);
        EXPECT_EQ(option(again.get(), "recovered"), nullptr);
        write_bytes(dir / "saved.mac", file);
        EXPECT_TRUE(macptopbm(dir / "saved.mac") == s.want);
        ASSERT_TRUE(gdk_pixbuf_save(loaded.get(), (dir / "direct.mac").c_str(), "macpaint", &error.e, nullptr))
            << error.message();
        EXPECT_TRUE(read_bytes(dir / "direct.mac") == file);
    }
}

PixbufPtr page_pixbuf(bool alpha, const std::function<void(int x, int y, guint8* px)>& paint, int width = kWidth,
                      int height = kRows) {
    PixbufPtr p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height));
    const int stride = gdk_pixbuf_get_rowstride(p.get()), channels = gdk_pixbuf_get_n_channels(p.get());
    guint8* pixels = gdk_pixbuf_get_pixels(p.get());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) paint(x, y, pixels + y * stride + x * channels);
    return p;
}

Picture threshold(const std::function<int(int x, int y)>& grey) {
    // Grey 127 turns black and 128 stays white, the cut the saver must make with dithering off.
    Picture p(macpaint::kPictureBytes, 0);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (grey(x, y) < 128) p[static_cast<size_t>(y) * kRowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return p;
}

struct SaveCase {
    std::string name;
    bool alpha;
    std::function<void(int, int, guint8*)> paint;
    std::vector<std::pair<std::string, std::string>> options;
    std::function<int(int, int)> grey;  // what the page's grey must be where it is thresholded
    // As stored in the file, in the Mac's own encoding rather than UTF-8.
    std::string macbinary_name;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class Saves : public PixbufTest, public ::testing::WithParamInterface<SaveCase> {};

// Options choose the dithering and the name; alpha is composed onto white.
TEST_P(Saves, OptionsAndAlphaGiveThePageTheyAskFor) {
    const SaveCase& c = GetParam();
    // Painted at 576 x 720, the page's own size, so no scaling comes between the pixels and the
    // threshold.
    PixbufPtr pixbuf = page_pixbuf(c.alpha, c.paint);
    ErrorPtr error;
    const Bytes file = saved(pixbuf.get(), c.options, &error.e);
    ASSERT_FALSE(file.empty()) << error.message();
    EXPECT_EQ(std::string(file.begin() + 2, file.begin() + 2 + file[1]), c.macbinary_name);
    const fs::path path = folder("saves") / "saved.mac";
    write_bytes(path, file);
    const Picture want = threshold(c.grey);
    // netpbm reads the page, so the loader's own reading cannot hide a mistake in its saving.
    const Picture got = macptopbm(path);
    EXPECT_TRUE(got == want) << "first difference: " << first_difference(got, want);
}

// The last case also tests the name's encoding: the UTF-8 bytes c3 a2 are an a with a circumflex,
// which Mac Roman stores as the single byte 89. Both string literals rely on the t after the
// escape to end it.
INSTANTIATE_TEST_SUITE_P(
    Pages, Saves,
    ::testing::Values(
        SaveCase{"grey_threshold", false,
                 [](int x, int y, guint8* px) { px[0] = px[1] = px[2] = static_cast<guint8>((x + y) % 256); },
                 {{"dither", "none"}}, [](int x, int y) { return (x + y) % 256; }, "Untitled"},
        SaveCase{"colour_threshold", false,
                 [](int x, int y, guint8* px) {
                     // Red follows x and green follows y. The expected grey weighs red 299, green
                     // 587 and blue 114 in a thousand, rounded: at x = 100, y = 150 it is (29900 +
                     // 88050 + 22800 + 500) / 1000 = 141, white; at 0, 0 it is 23, black.
                     px[0] = static_cast<guint8>(x % 256), px[1] = static_cast<guint8>(y % 256), px[2] = 200;
                 },
                 {{"dither", "none"}, {"name", "Sunset"}},
                 [](int x, int y) { return (299 * (x % 256) + 587 * (y % 256) + 114 * 200 + 500) / 1000; }, "Sunset"},
        // Black everywhere, transparent on the right: white there once composed.
        SaveCase{"alpha_on_white", true,
                 [](int x, int, guint8* px) { px[0] = px[1] = px[2] = 0, px[3] = x < kWidth / 2 ? 255 : 0; },
                 {{"dither", "none"}, {"name", "Half"}}, [](int x, int) { return x < kWidth / 2 ? 0 : 255; }, "Half"},
        // Black and white: saved pixel for pixel whatever the dithering.
        SaveCase{"bilevel_atkinson", false,
                 [](int x, int y, guint8* px) { px[0] = px[1] = px[2] = ((x / 3 + y / 5) % 2) ? 255 : 0; },
                 {{"dither", "atkinson"}, {"name", "Ch\xc3\xa2teau"}},
                 [](int x, int y) { return ((x / 3 + y / 5) % 2) ? 255 : 0; }, "Ch\x89teau"}),
    [](const auto& tc) { return tc.param.name; });

// A pixbuf saved through the loader is the file mpconv makes of the same
// picture, for each dithering; and each dithering gives its own page.
TEST_F(PixbufTest, SavesAsMpconvEncodes) {
    const fs::path dir = folder("like-mpconv");
    // 800 x 500 is not the page's size or shape, so fitting the picture to the page is compared
    // along with the dithering.
    PixbufPtr photo = page_pixbuf(
        false,
        [](int x, int y, guint8* px) {
            px[0] = static_cast<guint8>(x * 255 / 799), px[1] = static_cast<guint8>(y * 255 / 499);
            px[2] = static_cast<guint8>((x * y) % 251);
        },
        800, 500);
    ErrorPtr error;
    ASSERT_TRUE(gdk_pixbuf_save(photo.get(), (dir / "photo.png").c_str(), "png", &error.e, nullptr))
        << error.message();
    std::map<std::string, Picture> pages;
    for (const std::string dither : {"", "atkinson", "floyd-steinberg", "none"}) {
        SCOPED_TRACE(dither.empty() ? "default" : dither);
        std::vector<std::pair<std::string, std::string>> options;
        if (!dither.empty()) options.push_back({"dither", dither});
        const Bytes file = saved(photo.get(), options, &error.e);
        ASSERT_FALSE(file.empty()) << error.message();
        write_bytes(dir / "ours.mac", file);
        const std::string as = dither.empty() ? "atkinson" : dither;
        const fs::path theirs_file = dir / ("theirs-" + as + (dither.empty() ? "-default" : "") + ".mac");
        Ran r = run({setup.mpconv.string(), "encode", "--dither", as, (dir / "photo.png").string(), "-o",
                     theirs_file.string()},
                    {}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        // The pictures are compared and not the files, so differing header fields such as the name
        // do not matter.
        const Picture ours = macptopbm(dir / "ours.mac"), theirs = macptopbm(theirs_file);
        // macptopbm gives an empty picture when it fails; two of those would compare equal.
        ASSERT_FALSE(ours.empty());
        EXPECT_TRUE(ours == theirs) << "first difference: " << first_difference(ours, theirs);
        pages[dither] = ours;
    }
    EXPECT_TRUE(pages[""] == pages["atkinson"]);
    // These three guard against mpconv and the saver ignoring the option alike, which the
    // comparison in the loop would pass.
    EXPECT_FALSE(pages["atkinson"] == pages["floyd-steinberg"]);
    EXPECT_FALSE(pages["atkinson"] == pages["none"]);
    EXPECT_FALSE(pages["floyd-steinberg"] == pages["none"]);
}

TEST_F(PixbufTest, BadSaveOptionsAreRefused) {
    PixbufPtr pixbuf = page_pixbuf(false, [](int, int, guint8* px) { px[0] = px[1] = px[2] = 90; });
    // An unknown dithering, an unknown key, an empty name, and a name that is not UTF-8 after a
    // valid option, to show that checking goes on past a good one.
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"dither", "bayer"}}, {{"quality", "90"}}, {{"name", ""}}, {{"dither", "none"}, {"name", "\xff\xfe"}}};
    for (const auto& options : cases) {
        SCOPED_TRACE(options.back().first + "=" + options.back().second);
        ErrorPtr error;
        EXPECT_TRUE(saved(pixbuf.get(), options, &error.e).empty());
        ASSERT_NE(error.e, nullptr);
        EXPECT_EQ(error.e->domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(error.e->code, GDK_PIXBUF_ERROR_BAD_OPTION);
    }
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        if (std::string(format->name) != "macpaint") continue;
        // The query must agree with what saving accepts: the two real options and not `quality`,
        // refused above.
        EXPECT_TRUE(gdk_pixbuf_format_is_save_option_supported(format, "dither"));
        EXPECT_TRUE(gdk_pixbuf_format_is_save_option_supported(format, "name"));
        EXPECT_FALSE(gdk_pixbuf_format_is_save_option_supported(format, "quality"));
    }
    g_slist_free(formats);
}

// ---- The thumbnailer -------------------------------------------------------------------------

// The installed entry's Exec line with a file manager's substitutions.
std::vector<std::string> thumbnailer_command(const fs::path& input, const fs::path& output, int size) {
    std::string exec;
    std::istringstream entry(text(read_bytes(setup.thumbnailer)));
    for (std::string line; std::getline(entry, line);)
        if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    gchar* uri = g_filename_to_uri(input.c_str(), nullptr, nullptr);
    std::vector<std::string> argv;
    // Splits the line at blanks before substituting, so a path with a blank in it stays one
    // argument.
    std::istringstream words(exec);
    for (std::string w; words >> w;) {
        if (w == "%s") w = std::to_string(size);
        if (w == "%u") w = uri;
        if (w == "%i") w = input.string();
        if (w == "%o") w = output.string();
        argv.push_back(w);
    }
    g_free(uri);
    return argv;
}

TEST_F(PixbufTest, TheThumbnailerEntryNamesTheTypeAndTheThumbnailer) {
    const std::string entry = text(read_bytes(setup.thumbnailer));
    EXPECT_NE(entry.find("[Thumbnailer Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=image/x-macpaint;\n"), std::string::npos);
    const auto argv = thumbnailer_command("/x", "/y", 128);
    ASSERT_FALSE(argv.empty());
    // TryExec lets a file manager pass over the entry when the program is missing, so it must name
    // the same program as Exec.
    EXPECT_NE(entry.find("\nTryExec=" + argv[0] + "\n"), std::string::npos);
    EXPECT_EQ(fs::path(argv[0]).filename(), "gdk-pixbuf-thumbnailer");
}

struct Thumbnailed {
    std::string name;
    Bytes bytes;
    bool made;
};

void PrintTo(const Thumbnailed& t, std::ostream* os) { *os << t.name; }

class Thumbnails : public PixbufTest, public ::testing::WithParamInterface<Thumbnailed> {};

// Run as a file manager runs it: a 256-pixel thumbnail, dark where the
// picture is black; a damaged file gets none, and no crash.
TEST_P(Thumbnails, TheThumbnailerLineMakesAThumbnail) {
    const Thumbnailed& t = GetParam();
    const fs::path dir = folder("thumbnails");
    write_bytes(dir / t.name, t.bytes);
    const fs::path out = dir / "thumbnail.png";
    Ran r = run(thumbnailer_command(dir / t.name, out, 256), setup.loads, dir);
    if (!t.made) {
        // A program killed by a signal gives -1 in run(), so 1 tells a refusal from such a crash.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_NE(r.err.find(macpaint::words(macpaint::Reason::not_macpaint)), std::string::npos) << r.err;
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ErrorPtr error;
    PixbufPtr thumb(gdk_pixbuf_new_from_file(out.c_str(), &error.e));
    ASSERT_TRUE(thumb) << error.message();
    EXPECT_EQ(gdk_pixbuf_get_height(thumb.get()), 256);
    const int w = gdk_pixbuf_get_width(thumb.get());
    // 256 * 576 / 720 is 204.8; either rounding is accepted.
    EXPECT_TRUE(w == 204 || w == 205) << w;
    const int stride = gdk_pixbuf_get_rowstride(thumb.get()), channels = gdk_pixbuf_get_n_channels(thumb.get());
    const guint8* px = gdk_pixbuf_read_pixels(thumb.get());
    // Samples the middle row at a quarter and three quarters of the width, columns 51 and 153 when
    // w is 204, far from the edge between black and white. The bounds leave the scaler some room.
    EXPECT_LT(px[128 * stride + (w / 4) * channels], 64);
    EXPECT_GT(px[128 * stride + (3 * w / 4) * channels], 192);
}

INSTANTIATE_TEST_SUITE_P(Files, Thumbnails,
                         ::testing::Values(Thumbnailed{"pic.mac", plain(2, rows_of(halves())), true},
                                           Thumbnailed{"picture", macbinary("Halves", plain(0, rows_of(halves()))),
                                                       true},
                                           Thumbnailed{"OLD.MAC", plain(0, rows_of(halves())), true},
                                           Thumbnailed{"broken.mac", random_bytes(3000, 6), false}),
                         [](const auto& tc) {
                             std::string n = tc.param.name;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

// ---- The MIME type ---------------------------------------------------------------------------

struct Typed {
    std::string name;
    Bytes bytes;
    std::string with;     // its type with the loader's MIME XML
    std::string without;  // and with the system's database alone
};

void PrintTo(const Typed& t, std::ostream* os) { *os << t.name; }

class Types : public PixbufTest, public ::testing::WithParamInterface<Typed> {};

// Asks gio in a process of its own, because the MIME database depends on the XDG folders in the
// environment and this process already has one set.
std::string gio_type(const fs::path& file, const Environment& env) {
    Ran r = run({MAC_GIO, "info", "-a", "standard::content-type", file.string()}, env, file.parent_path());
    const std::string out = text(r.out), key = "standard::content-type: ";
    const size_t at = out.find(key);
    // The text in brackets matches no MIME type, so a failed run shows its error in the
    // comparison.
    if (r.status != 0 || at == std::string::npos) return "(gio failed: " + r.err + ")";
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

TEST_P(Types, GioTellsTheType) {
    const Typed& t = GetParam();
    const fs::path dir = folder("types");
    write_bytes(dir / t.name, t.bytes);
    EXPECT_EQ(gio_type(dir / t.name, setup.hosts), t.with);
    // Changes one variable: without the moved share folder the loader's MIME definitions are out
    // of reach, which shows what they add.
    Environment system = setup.hosts;
    system["XDG_DATA_DIRS"] = "/usr/share";
    EXPECT_EQ(gio_type(dir / t.name, system), t.without);
    // This process guesses alike, from the name and the first bytes.
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(t.name.c_str(), t.bytes.data(), std::min<size_t>(t.bytes.size(), 4096),
                                       &uncertain);
    gchar* mime = g_content_type_get_mime_type(type);
    EXPECT_EQ(std::string(mime), t.with);
    g_free(mime);
    g_free(type);
}

const std::string kMacPaint = "image/x-macpaint", kOctets = "application/octet-stream";

// page.PNTG is the one case the system's database already names. The cases without a suffix go by
// their content, so MacBinary and versions 2 and 3 are named and version 1 is not.
INSTANTIATE_TEST_SUITE_P(
    Files, Types,
    ::testing::Values(Typed{"pic.mac", plain(2, rows_of(drawn())), kMacPaint, kOctets},
                      Typed{"OLD.MAC", plain(0, rows_of(drawn())), kMacPaint, kOctets},
                      Typed{"brush.pnt", plain(0, rows_of(drawn())), kMacPaint, kOctets},
                      Typed{"page.PNTG", plain(0, rows_of(drawn())), kMacPaint, kMacPaint},
                      Typed{"macbinary", macbinary("Drawn", plain(0, rows_of(drawn()))), kMacPaint, kOctets},
                      Typed{"version2", plain(2, rows_of(drawn())), kMacPaint, kOctets},
                      Typed{"version3", plain(3, rows_of(drawn())), kMacPaint, kOctets},
                      // A version-0 file has no magic: its suffix names it.
                      Typed{"version0", plain(0, rows_of(drawn())), kOctets, kOctets},
                      Typed{"version1", plain(1, rows_of(drawn())), kOctets, kOctets}),
    [](const auto& tc) {
        std::string n = tc.param.name;
        std::replace(n.begin(), n.end(), '.', '_');
        return n;
    });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest comes before this, but no test has run yet. prepare() sets the environment
    // before gdk-pixbuf and GIO are first used, which matters because they pick up the loaders
    // cache and MIME folders then.
    const bool ready = prepare();
    // A failed setup must not look like a pass, so the result is 1 until the tests say otherwise.
    int result = 1;
    if (ready) {
        result = RUN_ALL_TESTS();
    } else {
        std::fprintf(stderr, "pixbuf_test: %s\n", setup.error.c_str());
    }
    // With an error code, remove_all reports trouble instead of throwing, so a failed clean-up
    // does not change the result. The root is empty when mkdtemp failed, and there is nothing to
    // remove.
    std::error_code ec;
    if (!setup.root.empty()) fs::remove_all(setup.root, ec);
    return result;
}
