// Every point where a host service or callback can fail or answer short, for
// each entry point: the result, that nothing is left held, that releases come
// in the module's fixed order, and that the host's records change only in the
// fields the module may write.
#include "files.h"
#include "host_calls.h"
#include "kernel_trace.h"
#include "krn_stand_in.h"
#include "module.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kCanary = 0xC7;

// Byte ranges a call may change in a record.
struct Field {
    size_t offset, size;
};

// The offsets of the record bytes that differ, outside the allowed fields.
std::vector<size_t> changed_outside(const void* before, const void* after, size_t size, const std::vector<Field>& allowed) {
    std::vector<size_t> out;
    auto* b = static_cast<const uint8_t*>(before);
    auto* a = static_cast<const uint8_t*>(after);
    for (size_t i = 0; i < size; ++i) {
        if (b[i] == a[i]) continue;
        bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const Field& f) { return i >= f.offset && i < f.offset + f.size; });
        if (!ok) out.push_back(i);
    }
    return out;
}

// The releases in a trace, each with its rank in the fixed order; they must
// come in rising rank, each at most once.
std::vector<std::string> out_of_order(const std::vector<std::string>& trace, const std::map<std::string, int>& rank) {
    std::vector<std::string> problems;
    int last = 0;
    std::map<std::string, int> seen;
    for (const auto& line : trace) {
        for (const auto& [prefix, r] : rank) {
            if (line.rfind(prefix, 0) != 0) continue;
            if (++seen[prefix] > 1) problems.push_back("released twice: " + line);
            if (r < last) problems.push_back("out of order: " + line);
            last = std::max(last, r);
        }
    }
    return problems;
}

// ---- fltLoad -------------------------------------------------------------------

struct LoadPoint {
    std::string name;
    std::function<void()> arrange;
    FilterResult want;
    size_t rows;  // rows the sink saw
    int32_t sink_fails_at = -1, sink_answer = 1;
};

const Picture& load_picture() {
    static const Picture p = drawn_picture();
    return p;
}
const std::vector<uint8_t>& load_file() {
    static const std::vector<uint8_t> f = macpaint_file(load_picture(), true);
    return f;
}

std::vector<LoadPoint> load_points() {
    const auto size = static_cast<int32_t>(load_file().size());
    std::vector<LoadPoint> points = {
        {"open_fails", [] { krnTestFailOpen(1); }, FLT_OPEN_FAILED, 0},
        {"input_buffer", [] { krnTestFailAlloc(1); }, FLT_NO_MEMORY, 0},
        {"row_buffer", [] { krnTestFailAlloc(2); }, FLT_NO_MEMORY, 0},
        {"read_fails", [] { krnTestReadFault(1, KRN_TEST_FAIL); }, FLT_READ_FAILED, 0},
        {"read_delivers_nothing", [size] { krnTestReadFault(1, size); }, FLT_READ_FAILED, 0},
        {"sink_fails_on_row_0", [] {}, 0, 1, 0, 0},
        {"sink_fails_on_row_360", [] {}, -8, 361, 360, -8},
        {"sink_fails_on_row_719", [] {}, 77, 720, 719, 77},
    };
    // A read that comes up short of the whole file: cut at the headers' end, in
    // each row's first byte and in its data, and by one byte.
    struct Cut {
        std::string name;
        int32_t delivered;
        size_t rows;
    };
    std::vector<Cut> cuts = {{"639_of_the_headers", 639, 0}, {"640_headers_only", 640, 0}};
    for (int row : {0, 1, 359, 718, 719}) {
        auto at = static_cast<int32_t>(row_offset(load_picture(), true, row));
        cuts.push_back({"at_row_" + std::to_string(row), at, static_cast<size_t>(row)});
        cuts.push_back({"inside_row_" + std::to_string(row), at + 1, static_cast<size_t>(row)});
    }
    cuts.push_back({"by_one_byte", size - 1, 719});
    for (const Cut& c : cuts)
        points.push_back({"read_short_" + c.name, [size, c] { krnTestReadFault(1, size - c.delivered); }, FLT_READ_FAILED, c.rows});
    return points;
}

class LoadSweep : public ::testing::TestWithParam<LoadPoint> {};

void PrintTo(const LoadPoint& p, std::ostream* os) { *os << p.name; }

TEST_P(LoadSweep, Point) {
    const LoadPoint& p = GetParam();
    TempDir dir;
    write_file(dir.file("p.mac"), load_file());
    std::u16string name = host_name(dir.file("p.mac"));

    BitmapDescriptor target;
    std::memset(&target, kCanary, sizeof target);
    ASSERT_EQ(krnCreateBitmap(&target, 576, 720, 8), 1);
    target.color_order = 5;
    target.orientation = ORIENTATION_BOTTOM_UP;
    target.palette_count = 256;
    const BitmapDescriptor target_before = target;

    RowRecorder recorder;
    recorder.fail_at = p.sink_fails_at;
    recorder.answer = p.sink_answer;
    LoadRequest request;
    std::memset(&request, kCanary, sizeof request);
    request.file_name = name.c_str();
    request.bitmap = &target;
    request.row_sink = record_row;
    request.sink_context = sink_context_for(&recorder);
    request.sink_data = 99;
    const LoadRequest request_before = request;

    krnTestReset();
    const Held before = held();
    p.arrange();
    EXPECT_EQ(module().load(&request), p.want);
    EXPECT_EQ(held(), before) << describe(held());
    EXPECT_EQ(recorder.calls.size(), p.rows);
    std::vector<std::string> t = trace();
    EXPECT_EQ(out_of_order(t, {{"krnClose", 1}, {"krnFree(#1)", 2}, {"krnFree(#2)", 3}}), std::vector<std::string>{})
        << joined(t);
    // Everything taken is given back.
    size_t taken = std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.rfind("krnAlloc", 0) == 0 && l.find("= #") != std::string::npos; });
    size_t given = std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.rfind("krnFree", 0) == 0; });
    EXPECT_EQ(taken, given);

    EXPECT_EQ(changed_outside(&request_before, &request, sizeof request, {}), std::vector<size_t>{});
    const std::vector<Field> target_fields = {{offsetof(BitmapDescriptor, palette_count), 4},
                                              {offsetof(BitmapDescriptor, orientation), 4},
                                              {offsetof(BitmapDescriptor, color_order), 4}};
    EXPECT_EQ(changed_outside(&target_before, &target, sizeof target, target_fields), std::vector<size_t>{});
    if (p.want == FLT_OPEN_FAILED) {
        EXPECT_EQ(std::memcmp(&target, &target_before, sizeof target), 0) << "not yet prepared";
    }
    krnTestReset();
    krnFreeBitmap(&target);
}

INSTANTIATE_TEST_SUITE_P(Points, LoadSweep, ::testing::ValuesIn(load_points()),
                         [](const auto& point) { return point.param.name; });

// ---- fltSave -------------------------------------------------------------------------

struct SavePoint {
    std::string name;
    int32_t direct_rows;
    std::function<void()> arrange;
    std::function<void(RowSupply&)> steer;
    FilterResult want;
    bool writes;  // whether the single write happens
};

std::vector<SavePoint> save_points() {
    std::vector<SavePoint> points;
    auto none = [] {};
    auto as_is = [](RowSupply&) {};
    for (int32_t direct : {1, 0}) {
        std::string mode = direct ? "direct_" : "pixels_";
        points.push_back({mode + "descriptor_copy", direct, [] { krnTestFailAlloc(1); }, as_is, FLT_NO_MEMORY, false});
        points.push_back({mode + "file_buffer", direct, [] { krnTestFailAlloc(2); }, as_is, FLT_NO_MEMORY, false});
        points.push_back({mode + "begin_rows", direct, none, [](RowSupply& r) { r.begin_answer = -4; }, -4, false});
        points.push_back({mode + "begin_rows_0", direct, none, [](RowSupply& r) { r.begin_answer = 0; }, 0, false});
        points.push_back({mode + "open", direct, [] { krnTestFailOpen(1); }, as_is, FLT_CREATE_FAILED, false});
        for (int row : {0, 359, 719})
            points.push_back({mode + "get_row_" + std::to_string(row), direct, none,
                              [row](RowSupply& r) { r.get_row_fail_at = row; r.get_row_answer = -60 - row; }, -60 - row, false});
        points.push_back({mode + "short_write", direct, [] { krnTestWriteFault(1, 1); }, as_is, FLT_WRITE_FAILED, true});
        points.push_back({mode + "failed_write", direct, [] { krnTestWriteFault(1, KRN_TEST_FAIL); }, as_is, FLT_WRITE_FAILED, true});
        points.push_back({mode + "nothing_written", direct, [] { krnTestWriteFault(1, 100000); }, as_is, FLT_WRITE_FAILED, true});
    }
    points.push_back({"pixels_resize", 0, [] { krnTestSetResult(KRN_TEST_RESIZE, -2); }, as_is, -2, false});
    points.push_back({"pixels_begin_access", 0, [] { krnTestSetResult(KRN_TEST_BEGIN_ACCESS, 0); }, as_is, 0, false});
    points.push_back({"pixels_end_access_replaces_success", 0, [] { krnTestSetResult(KRN_TEST_END_ACCESS, -6); }, as_is, -6, true});
    points.push_back({"pixels_end_access_replaces_failure", 0,
                      [] { krnTestSetResult(KRN_TEST_END_ACCESS, 1); },
                      [](RowSupply& r) { r.get_row_fail_at = 5; r.get_row_answer = -9; }, 1, false});
    return points;
}

class SaveSweep : public ::testing::TestWithParam<SavePoint> {};

void PrintTo(const SavePoint& p, std::ostream* os) { *os << p.name; }

TEST_P(SaveSweep, Point) {
    const SavePoint& p = GetParam();
    TempDir dir;
    fs::path path = dir.file("out.mac");
    std::u16string name = host_name(path);

    BitmapDescriptor source;
    std::memset(&source, kCanary, sizeof source);
    ASSERT_EQ(krnCreateBitmap(&source, 576, 720, 1), 1);
    std::memcpy(krnBitmapRow(&source, 0), row_of(drawn_picture(), 0), kRowBytes);
    const BitmapDescriptor source_before = source;

    RowSupply supply;
    p.steer(supply);
    SaveRequest request;
    std::memset(&request, kCanary, sizeof request);
    request.file_name = name.c_str();
    request.bitmap = &source;
    request.bits_per_pixel = 1;
    request.user_data = user_data_for(&supply);
    request.direct_rows = p.direct_rows;
    request.row_option = 3;
    request.begin_rows = supply_begin;
    request.end_rows = supply_end;
    request.get_row = supply_get_row;
    const SaveRequest request_before = request;

    krnTestReset();
    const Held before = held();
    p.arrange();
    EXPECT_EQ(module().save(&request), p.want);
    EXPECT_EQ(held(), before) << describe(held());
    std::vector<std::string> t = trace();
    EXPECT_EQ(out_of_order(t, {{"krnFree(#2)", 1}, {"krnClose", 2}, {"end_rows", 3}, {"krnEndAccess", 4},
                               {"krnFreeBitmap", 5}, {"krnFree(#1)", 6}}),
              std::vector<std::string>{})
        << joined(t);
    const bool begun = std::find(t.begin(), t.end(), "begin_rows") != t.end();
    EXPECT_EQ(supply.begin_calls, begun ? 1 : 0);
    EXPECT_EQ(supply.end_calls, supply.begin_calls) << "end_rows exactly once, exactly when begin_rows ran";
    EXPECT_TRUE(supply.arguments_consistent);

    std::error_code ec;
    if (!p.writes) {
        EXPECT_TRUE(!fs::exists(path, ec) || fs::file_size(path, ec) == 0) << "a failed save writes no byte";
    }
    EXPECT_EQ(changed_outside(&request_before, &request, sizeof request, {{offsetof(SaveRequest, user_data), 4}}),
              std::vector<size_t>{});
    EXPECT_EQ(changed_outside(&source_before, &source, sizeof source, {}), std::vector<size_t>{});
    krnTestReset();
    release_supply(&supply);
    krnFreeBitmap(&source);
}

INSTANTIATE_TEST_SUITE_P(Points, SaveSweep, ::testing::ValuesIn(save_points()),
                         [](const auto& point) { return point.param.name; });

// ---- fltInfo --------------------------------------------------------------------------

TEST(InfoSweep, EveryReadShortOrFailedLeavesTheRecordAlone) {
    // A version-0 file without MacBinary makes the probe read six times.
    std::vector<uint8_t> f = macpaint_file(drawn_picture(), false, 0);
    const char16_t name[] = u"sweep.mac";
    krnMemFileAdd(name, f.data(), static_cast<uint32_t>(f.size()));
    for (int32_t nth = 1; nth <= 6; ++nth) {
        for (int32_t short_by : {1, KRN_TEST_FAIL}) {
            int32_t file = krnOpen(name, 0, 0x0100);
            ASSERT_NE(file, -1);
            FileInfoRecord info;
            std::memset(&info, kCanary, sizeof info);
            const FileInfoRecord info_before = info;
            InfoRequest request;
            std::memset(&request, kCanary, sizeof request);
            request.file = file;
            request.info = &info;
            krnTestReset();
            const Held before = held();
            krnTestReadFault(nth, short_by);
            EXPECT_EQ(module().info(&request), FLT_READ_FAILED) << "read " << nth << " short by " << short_by;
            EXPECT_EQ(std::memcmp(&info, &info_before, sizeof info), 0);
            EXPECT_EQ(held(), before);
            krnTestReset();
            krnClose(file);
        }
    }
    krnMemFileRemove(name);
}

}  // namespace
