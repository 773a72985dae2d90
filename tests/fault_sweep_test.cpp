// Every point where a host service or callback can fail or answer short, for
// each entry point: the result, that nothing is left held, that releases come
// in the module's fixed order, and that the host's records change only in the
// fields the module may write. Then every allocation the kernel makes for
// itself, made to fail in turn inside each entry point and each host-side
// service: a failure code, no exception, nothing held.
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

const TraceEveryCall trace_every_call;

// Fills records before their named fields are set, so bytes that a test never sets hold a known
// value and a stray write into them shows in the comparison.
constexpr uint8_t kCanary = 0xC7;

// Byte ranges a call may change in a record.
struct Field {
    // In bytes from the start of the record; the range is half open, so {8, 4} allows bytes 8 to
    // 11.
    size_t offset, size;
};

// The offsets of the record bytes that differ, outside the allowed fields.
std::vector<size_t> changed_outside(const void* before, const void* after, size_t size, const std::vector<Field>& allowed) {
    // Compares raw bytes, so padding and fields the test never named count as well. An empty
    // allowed list demands that the whole record stay as it was.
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
    // The highest rank met so far. Ranks start at 1, so the first release is never out of order. A
    // release that is missing altogether is no problem here, since an early failure has less to
    // release; held() catches what was kept.
    int last = 0;
    std::map<std::string, int> seen;
    for (const auto& line : trace) {
        for (const auto& [prefix, r] : rank) {
            // The keys are prefixes of trace lines. The closing bracket in "krnFree(#1)" matters:
            // it keeps the key from matching "#10", and the opening one keeps it from matching
            // krnFreeBitmap.
            if (line.rfind(prefix, 0) != 0) continue;
            if (++seen[prefix] > 1) problems.push_back("released twice: " + line);
            if (r < last) problems.push_back("out of order: " + line);
            // Keeping the maximum makes one early release flag all lower ones after it: with ranks
            // 3, 1, 2 in the trace, both 1 and 2 are reported, not 1 alone.
            last = std::max(last, r);
        }
    }
    return problems;
}

// ---- fltLoad -------------------------------------------------------------------

struct LoadPoint {
    std::string name;
    // Arms a kernel fault. It runs after the records are made and the kernel is reset, so the
    // fault falls in the load and not in the setup.
    std::function<void()> arrange;
    FilterResult want;
    size_t rows;  // rows the sink saw
    // The sink's answer becomes the load's result, even when it is 0. The defaults name no row to
    // fail at, for points whose fault lies elsewhere.
    int32_t sink_fails_at = -1, sink_answer = 1;
};

// Made on first use and then kept, so the offsets worked out for the cuts and the file written by
// the test come from one and the same picture.
const Picture& load_picture() {
    static const Picture p = drawn_picture();
    return p;
}
const std::vector<uint8_t>& load_file() {
    static const std::vector<uint8_t> f = macpaint_file(load_picture(), true);
    return f;
}

// The row counts include the row the sink refuses: failing on row 360 means 361 rows were seen, 0
// to 360. With a short read they are the rows that arrived whole.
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
        // Bytes that reach the load, counted from the start of the file.
        int32_t delivered;
        size_t rows;
    };
    std::vector<Cut> cuts = {{"639_of_the_headers", 639, 0}, {"640_headers_only", 640, 0}};
    // The first two rows, one in the middle and the last two. A cut at a row's first byte and one
    // just after it both leave that row incomplete, so with row 359 the sink must have seen 359
    // rows, 0 to 358, either way.
    for (int row : {0, 1, 359, 718, 719}) {
        auto at = static_cast<int32_t>(row_offset(load_picture(), true, row));
        cuts.push_back({"at_row_" + std::to_string(row), at, static_cast<size_t>(row)});
        cuts.push_back({"inside_row_" + std::to_string(row), at + 1, static_cast<size_t>(row)});
    }
    // The last byte belongs to row 719, so the 719 rows before it still reach the sink although
    // the load as a whole fails.
    cuts.push_back({"by_one_byte", size - 1, 719});
    for (const Cut& c : cuts)
        points.push_back({"read_short_" + c.name, [size, c] { krnTestReadFault(1, size - c.delivered); }, FLT_READ_FAILED, c.rows});
    // The fault takes the number of bytes missing and not the number delivered, hence the
    // subtraction when the cuts are turned into points.
    return points;
}

class LoadSweep : public ::testing::TestWithParam<LoadPoint> {};

// gtest finds this through the argument's namespace and prints the point's name where it would
// otherwise dump the record's bytes.
void PrintTo(const LoadPoint& p, std::ostream* os) { *os << p.name; }

TEST_P(LoadSweep, Point) {
    const LoadPoint& p = GetParam();
    TempDir dir;
    write_file(dir.file("p.mac"), load_file());
    std::u16string name = host_name(dir.file("p.mac"));

    BitmapDescriptor target;
    std::memset(&target, kCanary, sizeof target);
    ASSERT_EQ(krnCreateBitmap(&target, 576, 720, 8), 1);
    // These three are the fields a load may change. They get values of their own here so that the
    // open_fails point can show they were not touched before the file was open.
    target.color_order = 5;
    target.orientation = ORIENTATION_BOTTOM_UP;
    target.palette_count = 256;
    // Taken after the last field is set; any later change to the target by the test itself would
    // be blamed on the load.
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

    // The target's creation is already behind us, so the trace and the numbering of allocations
    // start with the load: #1 is its input buffer and #2 its row buffer.
    krnTestReset();
    const Held before = held();
    p.arrange();
    EXPECT_EQ(module().load(&request), p.want);
    // The target bitmap is held on both sides of the comparison, so it cancels out, and what
    // remains is what the load took and did not give back.
    EXPECT_EQ(held(), before) << describe(held());
    EXPECT_EQ(recorder.calls.size(), p.rows);
    std::vector<std::string> t = trace();
    // The file is closed first, then the buffers go in the order they were taken. A point such as
    // input_buffer, which never gets that far, passes with fewer lines.
    EXPECT_EQ(out_of_order(t, {{"krnClose", 1}, {"krnFree(#1)", 2}, {"krnFree(#2)", 3}}), std::vector<std::string>{})
        << joined(t);
    // Everything taken is given back.
    size_t taken = std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.rfind("krnAlloc", 0) == 0 && l.find("= #") != std::string::npos; });
    // This prefix would count a krnFreeBitmap line too, so the balance holds only as long as a
    // load releases no bitmap. A refused krnAlloc has no "= #" in its line and is not counted as
    // taken.
    size_t given = std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.rfind("krnFree", 0) == 0; });
    EXPECT_EQ(taken, given);

    // The request is input only: a load may write none of its fields.
    EXPECT_EQ(changed_outside(&request_before, &request, sizeof request, {}), std::vector<size_t>{});
    const std::vector<Field> target_fields = {{offsetof(BitmapDescriptor, palette_count), 4},
                                              {offsetof(BitmapDescriptor, orientation), 4},
                                              {offsetof(BitmapDescriptor, color_order), 4}};
    EXPECT_EQ(changed_outside(&target_before, &target, sizeof target, target_fields), std::vector<size_t>{});
    // The open comes before the target is prepared, so here even the three fields allowed above
    // must be as they were.
    if (p.want == FLT_OPEN_FAILED) {
        EXPECT_EQ(std::memcmp(&target, &target_before, sizeof target), 0) << "not yet prepared";
    }
    // Clears a fault that may still be armed before the test releases its own bitmap.
    krnTestReset();
    krnFreeBitmap(&target);
}

// The point's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Points, LoadSweep, ::testing::ValuesIn(load_points()),
                         [](const auto& point) { return point.param.name; });

// ---- fltSave -------------------------------------------------------------------------

struct SavePoint {
    std::string name;
    // Goes into the request unchanged. The points that fail the resize and the access to the
    // pixels exist for 0 only.
    int32_t direct_rows;
    std::function<void()> arrange;
    // Sets what the row callbacks answer, while arrange arms the kernel's faults. Steering happens
    // before the request is built, arranging after the reset.
    std::function<void(RowSupply&)> steer;
    FilterResult want;
    bool writes;  // whether the single write happens
};

// Success is 1, so a callback or service that answers 0 stops the save just as a negative answer
// does, and that 0 is what the save returns.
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
        // The answer differs by row, -60, -419 and -779, so the result shows that it came from the
        // very callback that refused.
        for (int row : {0, 359, 719})
            points.push_back({mode + "get_row_" + std::to_string(row), direct, none,
                              [row](RowSupply& r) { r.get_row_fail_at = row; r.get_row_answer = -60 - row; }, -60 - row, false});
        // The second argument is the shortfall in bytes. One missing byte must already turn the
        // save into a failure.
        points.push_back({mode + "short_write", direct, [] { krnTestWriteFault(1, 1); }, as_is, FLT_WRITE_FAILED, true});
        points.push_back({mode + "failed_write", direct, [] { krnTestWriteFault(1, KRN_TEST_FAIL); }, as_is, FLT_WRITE_FAILED, true});
        // More than the whole file: 720 rows of 72 bytes are 51840 bytes before headers and
        // packing overhead, so a shortfall of 100000 leaves nothing to write.
        points.push_back({mode + "nothing_written", direct, [] { krnTestWriteFault(1, 100000); }, as_is, FLT_WRITE_FAILED, true});
    }
    points.push_back({"pixels_resize", 0, [] { krnTestSetResult(KRN_TEST_RESIZE, -2); }, as_is, -2, false});
    points.push_back({"pixels_begin_access", 0, [] { krnTestSetResult(KRN_TEST_BEGIN_ACCESS, 0); }, as_is, 0, false});
    // The write has succeeded by the time krnEndAccess answers -6, so the file has its bytes
    // although the save reports a failure.
    points.push_back({"pixels_end_access_replaces_success", 0, [] { krnTestSetResult(KRN_TEST_END_ACCESS, -6); }, as_is, -6, true});
    // The replacement works in the other direction too: get_row refuses row 5 with -9,
    // krnEndAccess then answers 1, and the save returns 1 with no byte written. Where no answer is
    // set, as in the pixels_get_row points, the callback's own code is kept.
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
    // The request has only four bytes for this, so the supply is passed as a number that the
    // callbacks can turn back into it; release_supply gives the number up at the end.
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
    // #1 is the descriptor copy and #2 the file buffer, as the points that fail them show. The
    // copy's memory goes last because krnFreeBitmap still needs the descriptor in it.
    EXPECT_EQ(out_of_order(t, {{"krnFree(#2)", 1}, {"krnClose", 2}, {"end_rows", 3}, {"krnEndAccess", 4},
                               {"krnFreeBitmap", 5}, {"krnFree(#1)", 6}}),
              std::vector<std::string>{})
        << joined(t);
    const bool begun = std::find(t.begin(), t.end(), "begin_rows") != t.end();
    EXPECT_EQ(supply.begin_calls, begun ? 1 : 0);
    // This holds for a begin_rows that fails as well: after an answer of -4 or 0, end_rows must
    // still be called once.
    EXPECT_EQ(supply.end_calls, supply.begin_calls) << "end_rows exactly once, exactly when begin_rows ran";
    EXPECT_TRUE(supply.arguments_consistent);

    std::error_code ec;
    // The open may already have created the file before a later step failed, so an empty file is
    // accepted as well as none.
    if (!p.writes) {
        EXPECT_TRUE(!fs::exists(path, ec) || fs::file_size(path, ec) == 0) << "a failed save writes no byte";
    }
    // user_data is the one field of the request that a save may write; the source descriptor below
    // may not change at all, since the save works on a copy.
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
        // One byte short and an outright failure must give the same code at each of the six reads.
        for (int32_t short_by : {1, KRN_TEST_FAIL}) {
            // Opened afresh in each round, so the probe starts at the beginning of the file
            // whatever the last round read.
            int32_t file = krnOpen(name, 0, 0x0100);
            ASSERT_NE(file, -1);
            FileInfoRecord info;
            std::memset(&info, kCanary, sizeof info);
            const FileInfoRecord info_before = info;
            InfoRequest request;
            std::memset(&request, kCanary, sizeof request);
            request.file = file;
            request.info = &info;
            // Reset after the open and before the fault is armed, so that read 1 is the probe's
            // own first read.
            krnTestReset();
            const Held before = held();
            krnTestReadFault(nth, short_by);
            EXPECT_EQ(module().info(&request), FLT_READ_FAILED) << "read " << nth << " short by " << short_by;
            // Reads before the nth have succeeded, yet nothing may show in the record: the probe
            // may fill it only once all its reads are through.
            EXPECT_EQ(std::memcmp(&info, &info_before, sizeof info), 0);
            // The handle belongs to the caller, so the probe must leave it open even when it
            // fails.
            EXPECT_EQ(held(), before);
            krnTestReset();
            krnClose(file);
        }
    }
    krnMemFileRemove(name);
}

// ---- The kernel's own allocations ---------------------------------------------------

// What a call runs on, made before any fault is armed: a MacPaint file in
// memory, a target, two sources and a row supply.
struct Inputs {
    // Named inside a temporary folder: were a name missed in memory, the file
    // would land there.
    TempDir dir;
    // The names are built from dir, which is declared first for that reason; members are
    // initialised in order of declaration.
    std::u16string file = host_name(dir.file("in.mac"));
    std::u16string saved = host_name(dir.file("out.mac"));
    std::u16string disk_file = host_name(dir.file("service.bin"));
    BitmapDescriptor target{}, page{}, small{};
    BitmapDescriptor made{};  // by a host-side service
    int32_t handle = -1;      // likewise
    RowSupply supply;
    RowRecorder recorder;
    // Both numbers are made once, before any fault is armed, and put into each request, so the
    // many calls of a sweep share them.
    int32_t sink_context = sink_context_for(&recorder);
    int32_t user_data = user_data_for(&supply);

    // gtest's ASSERT forms return from the function and do not compile in a constructor, so a
    // failed setup is only recorded here.
    Inputs() {
        const std::vector<uint8_t> f = macpaint_file(drawn_picture(), true);
        EXPECT_EQ(krnMemFileAdd(file.c_str(), f.data(), static_cast<uint32_t>(f.size())), FLT_SUCCESS);
        EXPECT_EQ(krnCreateBitmap(&target, 576, 720, 1), FLT_SUCCESS);
        EXPECT_EQ(krnCreateBitmap(&page, 576, 720, 1), FLT_SUCCESS);
        EXPECT_EQ(krnCreateBitmap(&small, 100, 80, 8), FLT_SUCCESS);  // resized onto a new page
    }
    ~Inputs() {
        krnFreeBitmap(&small);
        krnFreeBitmap(&page);
        krnFreeBitmap(&target);
        krnMemFileRemove(file.c_str());
        krnMemFileRemove(saved.c_str());
    }
    // The saved file, emptied before each save.
    int32_t saved_size() const { return krnMemFileGet(saved.c_str(), nullptr, 0); }
};

struct InternalPoint {
    std::string name;
    // Runs once without a fault and then once per allocation on the same inputs, so it must leave
    // them fit for the next call.
    std::function<FilterResult(Inputs&)> call;
    // More than one code can be right, since it depends on whether the refused allocation served a
    // buffer, the open or the write.
    std::vector<FilterResult> failures;  // what the call may answer when an allocation fails
    bool saves = false;                  // a failed call must leave the saved file empty
    bool copies = false;                 // the save copies the source's pixels
};

// fltInfo takes a file that is already open, so this plays the host around it. The open is where
// the allocations are, which is why FLT_OPEN_FAILED is the one failure listed for this point.
FilterResult probe_through_a_host(Inputs& in) {
    const int32_t file = krnOpen(in.file.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    if (file == -1) return FLT_OPEN_FAILED;
    FileInfoRecord info{};
    InfoRequest request{};
    request.file = file;
    request.info = &info;
    const FilterResult result = module().info(&request);
    krnClose(file);
    return result;
}

FilterResult save_from(Inputs& in, BitmapDescriptor* source, int32_t direct_rows) {
    SaveRequest request = save_request(in.saved, source, &in.supply, direct_rows);
    request.user_data = in.user_data;
    return module().save(&request);
}

// The load has no FLT_READ_FAILED in its list: a refused allocation must surface as a failed open
// or as lack of memory, never as a bad read.
std::vector<InternalPoint> internal_points() {
    const std::vector<FilterResult> save_failures = {FLT_NO_MEMORY, FLT_CREATE_FAILED, FLT_WRITE_FAILED};
    return {
        {"probe", probe_through_a_host, {FLT_OPEN_FAILED}},
        {"load",
         [](Inputs& in) {
             LoadRequest request = load_request(in.file, &in.target, &in.recorder);
             request.sink_context = in.sink_context;
             return module().load(&request);
         },
         {FLT_OPEN_FAILED, FLT_NO_MEMORY}},
        {"save_direct_rows", [](Inputs& in) { return save_from(in, &in.page, 1); }, save_failures, true},
        {"save_pixels", [](Inputs& in) { return save_from(in, &in.page, 0); }, save_failures, true, true},
        {"save_pixels_resized", [](Inputs& in) { return save_from(in, &in.small, 0); }, save_failures, true, true},
    };
}

class InternalAllocSweep : public ::testing::TestWithParam<InternalPoint> {};

void PrintTo(const InternalPoint& p, std::ostream* os) { *os << p.name; }

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool holds(const std::vector<FilterResult>& results, FilterResult result) {
    return std::find(results.begin(), results.end(), result) != results.end();
}

TEST_P(InternalAllocSweep, EachAllocationFailsInTurn) {
    const InternalPoint& p = GetParam();
    Inputs in;
    // The ASSERT leaves only the lambda, so the test itself goes on after a failure here.
    auto empty_saved_file = [&] { ASSERT_EQ(krnMemFileAdd(in.saved.c_str(), nullptr, 0), FLT_SUCCESS); };
    empty_saved_file();
    krnTestReset();
    const Held before = held();
    ASSERT_EQ(p.call(in), FLT_SUCCESS) << "with no fault";
    // The fault-free run gives the length of the sweep: if it makes 7 allocations, the loop
    // refuses the 1st to the 7th, one per round.
    const int32_t made = krnTestInternalAllocs();
    EXPECT_EQ(held(), before) << describe(held());
    // The probe itself allocates nothing; a host's open of the file does.
    EXPECT_GT(made, 0);
    int copies_refused = 0;
    for (int32_t nth = 1; nth <= made; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(made));
        empty_saved_file();
        // Cleared in each round, so the comparison of the two counts below speaks of this call
        // alone.
        in.supply.begin_calls = in.supply.end_calls = 0;
        krnTestReset();
        krnTestFailInternalAlloc(nth);
        // If the call throws, this value stays, and as success is in no list of failures the check
        // below fails too.
        FilterResult result = FLT_SUCCESS;
        EXPECT_NO_THROW(result = p.call(in));
        // A call that made fewer allocations than the fault-free run would pass without having met
        // the fault. More than nth are fine, as the call may allocate again while it cleans up.
        EXPECT_GE(krnTestInternalAllocs(), nth) << "the fault was reached";
        // Disarmed before the checks, so that the kernel calls made by the test itself cannot run
        // into the fault.
        krnTestFailInternalAlloc(0);
        const std::vector<std::string> t = trace();
        EXPECT_TRUE(holds(p.failures, result)) << "have " << result << "\n" << joined(t);
        EXPECT_EQ(held(), before) << describe(held());
        EXPECT_EQ(in.supply.end_calls, in.supply.begin_calls);
        if (p.saves) {
            EXPECT_EQ(in.saved_size(), 0) << "a failed save writes no byte";
        }
        if (holds(t, "krnCopyBitmap: out of memory")) {
            // The copy holds no pixels: the resize refuses it, and it is released like any copy.
            ++copies_refused;
            EXPECT_EQ(result, FLT_NO_MEMORY);
            EXPECT_TRUE(holds(t, "krnResizeBitmap(bitmap, 576, 720, 0) = -1")) << joined(t);
            EXPECT_TRUE(holds(t, "krnFreeBitmap(bitmap)")) << joined(t);
        }
    }
    // Checks both directions: the pixel saves must have met a refused copy at least once, and the
    // save with direct rows must never copy the source.
    EXPECT_EQ(copies_refused > 0, p.copies) << "copies refused: " << copies_refused;
    krnTestReset();
}

INSTANTIATE_TEST_SUITE_P(Points, InternalAllocSweep, ::testing::ValuesIn(internal_points()),
                         [](const auto& point) { return point.param.name; });

// A copy whose pixels cannot be made holds none: the services after it refuse
// it, and krnFreeBitmap releases it once.
TEST(InternalAllocSweep, CopyThatCannotBeMadeIsRefusedThenReleased) {
    BitmapDescriptor source;
    ASSERT_EQ(krnCreateBitmap(&source, 576, 720, 1), FLT_SUCCESS);
    krnTestReset();
    BitmapDescriptor clean;
    ASSERT_EQ(krnCopyBitmap(&clean, &source, sizeof clean), 1);
    // Read straight after the copy, so that nothing the release does is counted in the length of
    // the sweep.
    const int32_t made = krnTestInternalAllocs();
    ASSERT_EQ(krnFreeBitmap(&clean), 1);
    ASSERT_GT(made, 0);
    for (int32_t nth = 1; nth <= made; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(made));
        krnTestReset();
        const Held before = held();
        BitmapDescriptor copy;
        // The copy starts as garbage, so a descriptor that krnCopyBitmap left unwritten on failure
        // would not have the source's width.
        std::memset(&copy, kCanary, sizeof copy);
        krnTestFailInternalAlloc(nth);
        EXPECT_EQ(krnCopyBitmap(&copy, &source, sizeof copy), -1);
        krnTestFailInternalAlloc(0);
        EXPECT_EQ(copy.width, source.width) << "the descriptor is copied all the same";
        EXPECT_EQ(krnResizeBitmap(&copy, 576, 720, 0), FLT_NO_MEMORY);
        EXPECT_EQ(krnBeginAccess(&copy, 0), -1);
        EXPECT_EQ(krnBitmapRow(&copy, 0), nullptr);
        EXPECT_EQ(krnBitmapStride(&copy), 0);
        // The refused copy counts as nothing held, although one krnFreeBitmap on it is still
        // answered with success.
        EXPECT_EQ(held(), before) << describe(held());
        EXPECT_EQ(krnFreeBitmap(&copy), 1) << "released like any copy";
        EXPECT_EQ(held(), before) << describe(held());
        // Must come after the last comparison with before, since a second release is counted as a
        // bad one and that count is part of held().
        EXPECT_EQ(krnFreeBitmap(&copy), -1) << "but only once";
        EXPECT_EQ(krnTestBadReleases(), before.bad_releases + 1);
    }
    krnTestReset();
    krnFreeBitmap(&source);
}

// The host-side services: each allocation fails in turn, and the service
// answers its failure with the kernel's state as it was.
struct ServicePoint {
    std::string name;
    std::function<int32_t(Inputs&)> act;       // the call, on inputs made beforehand
    int32_t failed;                            // its answer when an allocation fails
    std::function<void(Inputs&)> undo;         // releases what a successful call made
    std::function<std::string(Inputs&)> look;  // what the call may change, as text
};

std::vector<ServicePoint> service_points() {
    // Asks for the size with no buffer, then for the bytes. A negative answer becomes an empty
    // buffer but still stands in the text, which keeps a missing file apart from an empty one; ten
    // bytes give "10: 0123456789".
    auto file_text = [](const std::u16string& name) {
        std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int32_t>(krnMemFileGet(name.c_str(), nullptr, 0), 0)));
        const int32_t size = krnMemFileGet(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
        return std::to_string(size) + ": " + std::string(bytes.begin(), bytes.end());
    };
    auto close_handle = [](Inputs& in) { krnClose(in.handle); };
    // A refused open of the disk file must leave neither a handle nor a newly created file, so the
    // text covers both.
    auto handles = [](Inputs& in) {
        std::error_code ec;
        return std::to_string(krnTestLiveHandles()) + " handles, file " +
               (fs::exists(fs::path(in.disk_file), ec) ? "made" : "not made");
    };
    return {
        {"create_bitmap", [](Inputs& in) { return krnCreateBitmap(&in.made, 300, 200, 24); }, FLT_NO_MEMORY,
         [](Inputs& in) { krnFreeBitmap(&in.made); },
         [](Inputs& in) { return std::to_string(krnBitmapStride(&in.made)); }},
        {"memory_file_added", [](Inputs&) { return krnMemFileAdd(u"service-new.bin", "0123456789", 10); },
         FLT_NO_MEMORY, [](Inputs&) { krnMemFileRemove(u"service-new.bin"); },
         [=](Inputs&) { return file_text(u"service-new.bin"); }},
        {"memory_file_replaced", [](Inputs& in) { return krnMemFileAdd(in.file.c_str(), "0123456789", 10); },
         FLT_NO_MEMORY,
         [](Inputs& in) {
             // Puts the original picture back byte for byte; otherwise the text would never again
             // equal the one taken at the start.
             const std::vector<uint8_t> f = macpaint_file(drawn_picture(), true);
             krnMemFileAdd(in.file.c_str(), f.data(), static_cast<uint32_t>(f.size()));
         },
         [=](Inputs& in) { return file_text(in.file); }},
        {"open_memory_file",
         [](Inputs& in) { return in.handle = krnOpen(in.file.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ); }, -1,
         close_handle, handles},
        {"open_disk_file",
         [](Inputs& in) {
             return in.handle =
                        krnOpen(in.disk_file.c_str(), KRN_OPEN_READ_WRITE | KRN_OPEN_CREATE, KRN_PERMISSION_WRITE);
         },
         -1,
         [](Inputs& in) {
             // Closed before it is removed, as Windows does not delete a file that is open in the
             // usual way.
             krnClose(in.handle);
             std::error_code ec;
             fs::remove(fs::path(in.disk_file), ec);
         },
         handles},
    };
}

class ServiceAllocSweep : public ::testing::TestWithParam<ServicePoint> {};

void PrintTo(const ServicePoint& p, std::ostream* os) { *os << p.name; }

TEST_P(ServiceAllocSweep, EachAllocationFailsInTurn) {
    const ServicePoint& p = GetParam();
    Inputs in;
    const std::string untouched = p.look(in);
    krnTestReset();
    const Held before = held();
    const int32_t answer = p.act(in);
    // Read before look and undo run, because they call the kernel too and could add to the count.
    const int32_t made = krnTestInternalAllocs();
    ASSERT_NE(answer, p.failed) << "with no fault";
    EXPECT_NE(p.look(in), untouched) << "the call changes what is looked at";
    p.undo(in);
    // Proves that undo restores the start; without that, the comparisons in the loop would mean
    // nothing.
    ASSERT_EQ(p.look(in), untouched);
    ASSERT_GT(made, 0);
    for (int32_t nth = 1; nth <= made; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(made));
        krnTestReset();
        krnTestFailInternalAlloc(nth);
        // No point has 0 as its failure, so a call that throws fails the check of the result as
        // well.
        int32_t result = 0;
        EXPECT_NO_THROW(result = p.act(in));
        krnTestFailInternalAlloc(0);
        EXPECT_EQ(result, p.failed);
        EXPECT_EQ(p.look(in), untouched);
        EXPECT_EQ(held(), before) << describe(held());
        // A call that succeeded in spite of the fault is undone, so that one bad round does not
        // spoil those after it.
        if (result != p.failed) p.undo(in);
    }
    krnTestReset();
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceAllocSweep, ::testing::ValuesIn(service_points()),
                         [](const auto& point) { return point.param.name; });

// An in-memory file stops where a 32-bit size would: a seek past it fails, a
// write past it fails without asking for the memory, and the file stays as
// it was.
TEST(MemoryFileBounds, SeeksAndWritesPastTheLargestSizeFail) {
    struct Case {
        int64_t position;
        uint32_t count;
        int32_t seek_answer;
    };
    // The first two writes would end at exactly 2^31, one more than a signed 32-bit size can hold:
    // INT32_MAX + 1, and INT32_MAX - 10 + 11. The other two positions are refused by the seek
    // itself. For 2^40 the low half is 0, so a seek that ignored the high half would wrongly
    // succeed.
    const Case cases[] = {{INT32_MAX, 1, INT32_MAX},
                          {int64_t{INT32_MAX} - 10, 11, INT32_MAX - 10},
                          {int64_t{1} << 31, 16, -1},
                          {int64_t{1} << 40, 16, -1}};
    const char16_t name[] = u"bounds.bin";
    const uint8_t bytes[16] = {1, 2, 3};
    ASSERT_EQ(krnMemFileAdd(name, bytes, 3), FLT_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE("write of " + std::to_string(c.count) + " at " + std::to_string(c.position));
        const int32_t file = krnOpen(name, KRN_OPEN_READ_WRITE, KRN_PERMISSION_WRITE);
        ASSERT_NE(file, -1);
        // A start other than 0 tells a position left alone from one that a refused seek has set
        // back to the beginning.
        ASSERT_EQ(krnSeek(file, 2, 0, 0), 2);
        // The 64-bit position goes in as its low and high halves: 2^31 becomes 0x80000000 and 0,
        // 2^40 becomes 0 and 256.
        EXPECT_EQ(krnSeek(file, static_cast<int32_t>(c.position & 0xFFFFFFFF), static_cast<int32_t>(c.position >> 32), 0),
                  c.seek_answer);
        // A refused seek leaves the position where it was.
        EXPECT_EQ(krnSeek(file, 0, 0, 1), c.seek_answer == -1 ? 2 : c.seek_answer);
        if (c.seek_answer != -1) {
            EXPECT_EQ(krnWrite(file, bytes, c.count), -1);
        }
        EXPECT_EQ(krnClose(file), 0);
        // Neither the far seek nor the refused write may have stretched the file beyond its three
        // bytes.
        EXPECT_EQ(krnMemFileGet(name, nullptr, 0), 3);
    }
    // The array holds only 16 bytes, so the size must be refused before any byte is copied, and
    // the contents already stored under this name must survive.
    EXPECT_EQ(krnMemFileAdd(name, bytes, 0x80000000u), FLT_NO_MEMORY) << "a file larger than that is refused";
    EXPECT_EQ(krnMemFileGet(name, nullptr, 0), 3);
    krnMemFileRemove(name);
}

}  // namespace
