// Memory as a host sees it. The host library, which mpconv and the page go
// through, with each of the kernel's own allocations failing in turn: every
// call fails in words mpconv prints
// ("out of memory" among them), leaves nothing held and writes no stray file,
// so mpconv reports the file as failed and exits 1. And a long run: 100,000
// calls, loads and saves by turns, leave the process's memory where it was,
// and the kernel keeps no trace, since nothing here asks for one.
#include "files.h"
#include "kernel_trace.h"
#include "krn_stand_in.h"
#include "macpaint_host.h"
#include "module.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define MAC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAC_TEST_ASAN 1
#endif
#endif

#if !defined(MAC_TEST_ASAN)
#include <malloc.h>
#elif __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer's own count, which g++ ships no header for.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace fs = std::filesystem;

namespace {

// Bytes the process has allocated and not freed.
size_t allocated_bytes() {
#if defined(MAC_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// The host library over the module the tests load, as mpconv holds it.
const hostlib::Library& library() {
    const Module& m = module();
    static const hostlib::Library l(hostlib::FilterEntries{m.info, m.load, m.save});
    return l;
}

// Runs the test with a temporary folder as the current one: a file the module
// created by a name it should have found in memory would land there.
class InTemporaryFolder {
  public:
    InTemporaryFolder() : before_(fs::current_path()) { fs::current_path(dir.path); }
    ~InTemporaryFolder() { fs::current_path(before_); }
    TempDir dir;

  private:
    fs::path before_;
};

// ---- mpconv's host side under the kernel's allocation faults -------------------------------

struct HostCall {
    std::string name;
    std::function<std::string()> run;  // what mpconv says of the result
};

void PrintTo(const HostCall& c, std::ostream* os) { *os << c.name; }

Image picture(int width, int height, bool bilevel) {
    Image image;
    image.width = width;
    image.height = height;
    image.bilevel = bilevel;
    image.pixels.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = bilevel ? ((i / 7) % 3 ? 255 : 0) : static_cast<uint8_t>(i * 37);
    return image;
}

std::string words(const hostlib::Saved& s) { return s.reason == macpaint::Reason::ok ? "done" : s.words; }
// An open probes and loads: a failure of either is what it says.
std::string words(const hostlib::Opened& o) {
    if (o.reason != macpaint::Reason::ok) return o.words;
    return o.probe == macpaint::Reason::ok ? "done" : macpaint::words(o.probe);
}

std::vector<HostCall> host_calls() {
    return {
        {"open", [] {
             const std::vector<uint8_t> file = macpaint_file(drawn_picture(), true);
             return words(library().open(file.data(), file.size(), file.size()));
         }},
        {"save_direct_rows",
         [] { return words(library().save(picture(576, 720, true), u"direct.mac", hostlib::Dither::none)); }},
        {"save_fitted_onto_the_page",
         [] { return words(library().save(picture(40, 30, false), u"fitted.mac", hostlib::Dither::atkinson)); }},
    };
}

class HostUnderFaults : public ::testing::TestWithParam<HostCall> {};

TEST_P(HostUnderFaults, EveryAllocationFailsInTurn) {
    const HostCall& c = GetParam();
    InTemporaryFolder folder;

    krnTestReset();
    const Held before = held();
    ASSERT_EQ(c.run(), "done") << "with no fault";
    const int32_t made = krnTestInternalAllocs();
    ASSERT_GT(made, 0);
    const std::set<std::string> failures = {"out of memory", "cannot open the file", "cannot create the output file",
                                            "the file could not be written whole"};
    std::set<std::string> seen;
    for (int32_t nth = 1; nth <= made; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(made));
        krnTestReset();
        krnTestFailInternalAlloc(nth);
        std::string said;
        EXPECT_NO_THROW(said = c.run());
        krnTestFailInternalAlloc(0);
        EXPECT_TRUE(failures.count(said)) << "have \"" << said << "\"";
        seen.insert(said);
        EXPECT_EQ(held(), before) << describe(held());
        EXPECT_TRUE(fs::is_empty(folder.dir.path)) << "a file was created on disk";
    }
    EXPECT_EQ(seen.count("out of memory"), 1u) << "no allocation's failure reads \"out of memory\"";
    krnTestReset();
}

INSTANTIATE_TEST_SUITE_P(Calls, HostUnderFaults, ::testing::ValuesIn(host_calls()),
                         [](const auto& p) { return p.param.name; });

// ---- A long run ---------------------------------------------------------------------------

// The host of a long run: its sink and row supply keep nothing per call.
struct LongRun {
    BitmapDescriptor target{}, source{};
    uint8_t row[kRowBytes] = {};
    ConversionRecord conversion{};
    std::u16string file = u"long-run\\in.mac";
    std::u16string saved = u"long-run\\out.mac";
    size_t failures = 0;

    static LongRun* current;

    static int32_t sink(int32_t, BitmapDescriptor* bitmap, const uint8_t* row, int32_t, int32_t index, int32_t,
                        int32_t) {
        uint8_t* to = krnBitmapRow(bitmap, index);
        if (!to) return FLT_NO_MEMORY;
        std::memcpy(to, row, kRowBytes);
        return FLT_SUCCESS;
    }
    static int32_t begin(BitmapDescriptor*, int32_t* session, int32_t, int32_t*, uint8_t** row_buffer, int32_t,
                         int32_t, int32_t, ConversionRecord** conversion) {
        *session = 1;
        *row_buffer = current->row;
        current->conversion.bits_as_is = 1;
        *conversion = &current->conversion;
        return FLT_SUCCESS;
    }
    static int32_t get_row(BitmapDescriptor* copy, int32_t, uint8_t* row_buffer, int32_t index, int32_t, int32_t,
                           int32_t, int32_t, ConversionRecord*) {
        const uint8_t* from = krnBitmapRow(copy, index);
        if (!from) return FLT_NO_MEMORY;
        std::memcpy(row_buffer, from, kRowBytes);
        return FLT_SUCCESS;
    }
    static int32_t end(BitmapDescriptor*, int32_t*, int32_t*, uint8_t** row_buffer, ConversionRecord** conversion) {
        *row_buffer = nullptr;
        *conversion = nullptr;
        return FLT_SUCCESS;
    }

    LongRun() {
        current = this;
        const Picture p = blank_picture();
        const std::vector<uint8_t> f = macpaint_file(p, true);
        EXPECT_EQ(krnMemFileAdd(file.c_str(), f.data(), static_cast<uint32_t>(f.size())), FLT_SUCCESS);
        EXPECT_EQ(krnMemFileAdd(saved.c_str(), nullptr, 0), FLT_SUCCESS);
        EXPECT_EQ(krnCreateBitmap(&target, 576, 720, 1), FLT_SUCCESS);
        EXPECT_EQ(krnCreateBitmap(&source, 576, 720, 1), FLT_SUCCESS);
        for (int y = 0; y < kPictureRows; ++y) std::memcpy(krnBitmapRow(&source, y), row_of(p, y), kRowBytes);
    }
    ~LongRun() {
        krnFreeBitmap(&source);
        krnFreeBitmap(&target);
        krnMemFileRemove(saved.c_str());
        krnMemFileRemove(file.c_str());
        current = nullptr;
    }

    // One load, and one save: with direct rows on even rounds, through a copy of the pixels on odd ones.
    void round(int n) {
        LoadRequest load{};
        load.file_name = file.c_str();
        load.bitmap = &target;
        load.row_sink = sink;
        if (module().load(&load) != FLT_SUCCESS) ++failures;
        SaveRequest save{};
        save.file_name = saved.c_str();
        save.bitmap = &source;
        save.bits_per_pixel = 1;
        save.direct_rows = n % 2 == 0;
        save.begin_rows = begin;
        save.end_rows = end;
        save.get_row = get_row;
        if (module().save(&save) != FLT_SUCCESS) ++failures;
    }
};
LongRun* LongRun::current = nullptr;

TEST(LongRun, HundredThousandCallsLeaveMemoryFlat) {
    constexpr int kWarmUp = 1000;
    constexpr int kRounds = 50000;  // a load and a save each
    constexpr size_t kTolerance = 16 * 1024;
    LongRun run;
    krnTestFillNewBlocks(0);  // the junk in new blocks is for other tests; here it only costs time
    const Held before = held();
    for (int n = 0; n < kWarmUp; ++n) run.round(n);
    const size_t warm = allocated_bytes();
    for (int n = 0; n < kRounds; ++n) run.round(n);
    const size_t after = allocated_bytes();
    krnTestFillNewBlocks(1);
    EXPECT_EQ(run.failures, 0u);
    EXPECT_EQ(held(), before) << describe(held());
    EXPECT_EQ(krnTestTraceCount(), 0) << "no trace unless a test asks";
    EXPECT_LE(after, warm + kTolerance) << "have " << after - warm << " bytes more after " << 2 * kRounds
                                         << " calls, want at most " << kTolerance;

    // The saved file is the source picture, as the last save wrote it.
    std::vector<uint8_t> bytes(static_cast<size_t>(krnMemFileGet(run.saved.c_str(), nullptr, 0)));
    krnMemFileGet(run.saved.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_GT(bytes.size(), 640u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 640, bytes.begin() + 640 + encoded_rows(blank_picture()).size()),
              encoded_rows(blank_picture()));
}

}  // namespace
