// fltLoad through the module and the stand-in kernel: what each file gives, what
// the row sink sees, what the target is left with, and what is released in
// which order.
#include "files.h"
#include "host_calls.h"
#include "kernel_trace.h"
#include "krn_stand_in.h"
#include "module.h"
#include "pictures.h"
#include "reference_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const TraceEveryCall trace_every_call;

// 104320 is 640 bytes of headers plus 720 rows of 144 bytes, the longest a row of 72 bytes can get
// when each byte is a literal of its own (640 + 103680).
constexpr uint32_t kInputBuffer = 104320;
// Fills structs before a call, so a field the loader sets or leaves alone can be told apart
// afterwards; an untouched 32-bit field reads 0x5A5A5A5A.
constexpr uint8_t kCanary = 0x5A;

// u8string() gives std::string in C++17 and std::u8string in C++20; copying through iterators
// compiles with both.
std::string utf8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

// What one load left behind. target_after is a copy taken before the bitmap is freed, so its plain
// fields can be read but any handle in it is no longer valid.
struct LoadRun {
    FilterResult result;
    RowRecorder recorder;
    std::vector<std::string> trace;  // kernel services only
    BitmapDescriptor target_after;
    std::string path;
};

// The defaults describe a load that runs to the end: fail_at is a zero-based row index, so -1
// matches no row.
struct LoadSetup {
    int32_t bits_per_pixel = 1;
    int32_t color_order = 0;
    int32_t fail_at = -1;
    int32_t answer = 1;
    // When false, the target stays canary bytes apart from the three fields set by hand. That
    // suits loads refused before the bitmap is used, and there is then nothing to free.
    bool bitmap_from_kernel = true;
};

// Writes `file` to disk, loads it into a fresh target and checks that nothing is
// left held afterwards.
LoadRun run_load(const std::vector<uint8_t>& file, const LoadSetup& setup = {}) {
    TempDir dir;
    auto path = dir.file("picture.mac");
    write_file(path, file);
    LoadRun run;
    run.path = utf8(path);
    run.recorder.fail_at = setup.fail_at;
    run.recorder.answer = setup.answer;

    BitmapDescriptor target;
    // The fill comes before krnCreateBitmap and the field overrides; in any other order it would
    // wipe them out.
    std::memset(&target, kCanary, sizeof target);
    if (setup.bitmap_from_kernel) {
        EXPECT_EQ(krnCreateBitmap(&target, 576, 720, 1), 1);
    }
    // Set after creation, so the bitmap itself is still created as 1-bit and only the descriptor
    // claims another depth.
    target.bits_per_pixel = setup.bits_per_pixel;
    target.color_order = setup.color_order;
    // The opposite of what a load sets, so a prepared target can be told from an untouched one.
    target.orientation = ORIENTATION_BOTTOM_UP;

    // The request holds a bare pointer into this string, so it has to outlive the load.
    std::u16string name = host_name(path);
    LoadRequest request;
    // Fields not assigned below keep the canary, and the comparison after the load would show a
    // write to any part of the request.
    std::memset(&request, kCanary, sizeof request);
    request.file_name = name.c_str();
    request.bitmap = &target;
    request.row_sink = record_row;
    request.sink_data = 0x0D47A;
    // The context is made from the address of run.recorder. That address has to hold only during
    // the load, so returning run by value later does no harm.
    request.sink_context = sink_context_for(&run.recorder);
    const LoadRequest request_before = request;

    // Reset after the target is made and before counting: the trace then starts with the load, and
    // the target's own resources are in both the before and the after count.
    krnTestReset();
    const Held before = held();
    run.result = module().load(&request);
    // The list also names services a load is not expected to use, such as krnSeek, krnWrite and
    // krnBeginAccess, so a stray call shows up as an extra line in the comparison.
    run.trace = trace_of({"krnOpen", "krnRead", "krnClose", "krnAlloc", "krnFree", "krnSetPalette", "krnSeek",
                          "krnWrite", "krnCopyDescriptor", "krnCopyBitmap", "krnResizeBitmap", "krnBeginAccess",
                          "krnEndAccess", "krnFreeBitmap"});
    // Has to run before the target is freed, or the counts would differ by the target itself.
    EXPECT_EQ(held(), before) << "left held: " << describe(held());
    EXPECT_EQ(std::memcmp(&request, &request_before, sizeof request), 0) << "the request is the host's";
    run.target_after = target;
    if (setup.bitmap_from_kernel) krnFreeBitmap(&target);
    return run;
}

// The kernel calls of a load that reached its read of `got` bytes.
std::vector<std::string> read_trace(const std::string& path, int32_t got) {
    // The fixed order of a load: open, palette, two buffers, one read for the whole file, then
    // close before the buffers are freed in the order they were taken. Nothing here depends on how
    // decoding ends, so successful, refused and stopped loads share this list.
    return {
        "krnOpen(\"" + path + "\", 0x0, 0x100) = 100",
        "krnSetPalette(bitmap, 2) [FF FF FF 00, 00 00 00 00] = 1",
        "krnAlloc(104320, 1) = #1",
        "krnAlloc(576, 1) = #2",
        "krnRead(100, 104320) = " + std::to_string(got),
        "krnClose(100)",
        "krnFree(#1)",
        "krnFree(#2)",
    };
}

// The kernel numbers handles in order; tests compare traces with the first one.
std::vector<std::string> with_handle_100(std::vector<std::string> lines) {
    if (lines.empty()) return lines;
    // Searches from the right, because the quoted path earlier in the line could itself contain "
    // = ".
    auto eq = lines[0].rfind(" = ");
    if (lines[0].rfind("krnOpen", 0) != 0 || eq == std::string::npos) return lines;
    std::string handle = lines[0].substr(eq + 3);
    // A failed open has no handle, and replacing -1 would also rewrite genuine -1 results in other
    // lines.
    if (handle == "-1") return lines;
    for (auto& l : lines) {
        // The handle can stand as first argument, sole argument or result. With handle 138,
        // "krnRead(138, 2080)" matches "(138," and becomes "krnRead(100, 2080)"; the brackets and
        // comma keep 138 from matching inside a longer number.
        for (const std::string& form : {"(" + handle + ",", "(" + handle + ")", "= " + handle}) {
            auto at = l.find(form);
            // "= 138" is the handle only where it ends the line, not the start of "= 1382".
            if (form[0] == '=' && at != std::string::npos && at + form.size() != l.size()) at = std::string::npos;
            if (at != std::string::npos) {
                std::string replaced = form;
                // Swaps only the digits within the matched form, so its bracket, comma or equals
                // sign stays in place.
                replaced.replace(replaced.find(handle), handle.size(), "100");
                l.replace(at, form.size(), replaced);
            }
        }
    }
    return lines;
}

// ---- Files ---------------------------------------------------------------------

std::vector<uint8_t> cut(std::vector<uint8_t> f, size_t size) {
    // Meant for shortening; a size beyond the end would pad the file with zeros instead.
    f.resize(size);
    return f;
}

// Overwrites in place and never grows the file, so at plus the number of bytes must not pass its
// end. The file is taken by value, which lets several cases start from the same one.
std::vector<uint8_t> set_bytes(std::vector<uint8_t> f, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
    return f;
}

std::vector<uint8_t> appended(std::vector<uint8_t> f, size_t count, uint8_t value) {
    f.insert(f.end(), count, value);
    return f;
}

std::vector<uint8_t> version0_with_patterns() {
    auto f = macpaint_file(drawn_picture(), false, 0);
    // Fills 304 bytes with a cycle of 00, 11 up to 77. Offsets 65 to 68 get 11 22 33 44, so the
    // place where "PNTG" is looked for holds something else and the file must be accepted by its
    // version.
    for (size_t i = 4; i < 308; ++i) f[i] = static_cast<uint8_t>(0x11 * (i % 8));
    return f;
}

// A drawn picture whose row `row` is replaced by a repeat that overshoots.
std::vector<uint8_t> overshoot_in_row(int row) {
    const Picture p = drawn_picture();
    std::vector<uint8_t> f(640, 0);
    std::memcpy(f.data() + 65, "PNTG", 4);
    std::vector<uint8_t> rows = encoded_rows(p);
    // row_offset counts from the start of a file with 640 bytes of headers, while encoded_rows
    // starts at row 0, hence the subtraction.
    size_t start = row_offset(p, true, row) - 640;
    f.insert(f.end(), rows.begin(), rows.begin() + static_cast<long>(start));
    // F7 is -9, a repeat of 1 + 9 = 10 bytes, and C0 is -64, a repeat of 65; a row holds 72.
    f.insert(f.end(), {0xF7, 0x00, 0xC0, 0xFF});  // 10 bytes, then 65 more: 75
    // Leaves plenty of input after the bad row, so the load can't end for lack of data. B9 is -71,
    // a repeat of 72, so each pair B9 B9 would decode as a full row if the loader carried on.
    f.insert(f.end(), 200, 0xB9);
    return f;
}

// Every byte of every row as a one-byte literal (00 b): 144 bytes a row, the most a
// decodable row can take, so the file is exactly as long as the input buffer.
std::vector<uint8_t> one_byte_literal_file(const Picture& p) {
    std::vector<uint8_t> f(640, 0);
    std::memcpy(f.data() + 65, "PNTG", 4);
    // Two bytes for each of the 51840 picture bytes: 640 + 103680 = 104320, which equals
    // kInputBuffer.
    for (uint8_t b : p) f.insert(f.end(), {0x00, b});
    return f;
}

struct LoadCase {
    const char* name;
    std::vector<uint8_t> file;
    FilterResult want;
    int rows;          // rows the sink saw
    // Only the first `rows` rows are compared, so a file cut short can name the full picture, and
    // a case with no rows can leave this empty.
    Picture picture;   // what those rows hold
};

// GoogleTest finds this by argument-dependent lookup; without it, a failure would print the raw
// bytes of the whole case.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

std::vector<LoadCase> load_cases() {
    const Picture drawn = drawn_picture(), noise = noise_picture(7), worst = worst_case_picture(),
                  literal = literal_picture();
    const auto with_mb = macpaint_file(drawn, true);
    const auto without_mb = macpaint_file(drawn, false);
    // Offsets of the first byte of rows 100 and 200. Cutting at row100 leaves rows 0 to 99 whole;
    // cutting at row200 + 1 keeps the run header of row 200 but not its data, so 200 rows arrive.
    const size_t row100 = row_offset(drawn, true, 100), row200 = row_offset(drawn, true, 200);
    // With "PNTG" at 65 the version at 128 is not checked, as 7 passes. Without it, the big-endian
    // number at 0 decides: 0, 2 and 3 load, 1 and 256 do not, and 02 00 00 00 is far too large.
    // Fewer than 640 bytes fail as a read error even when the headers take only 512. Header 80
    // counts as corrupt, not as the no-op that PackBits readers often make of it. Bytes after row
    // 719 don't matter.
    return {
        {"macbinary_version_2", with_mb, FLT_SUCCESS, 720, drawn},
        {"no_macbinary_version_2", without_mb, FLT_SUCCESS, 720, drawn},
        {"no_macbinary_version_0", macpaint_file(drawn, false, 0), FLT_SUCCESS, 720, drawn},
        {"version_0_with_patterns", version0_with_patterns(), FLT_SUCCESS, 720, drawn},
        {"pntg_with_version_7_at_128", set_bytes(with_mb, 128, {0, 0, 0, 7}), FLT_SUCCESS, 720, drawn},
        {"noise", macpaint_file(noise, true), FLT_SUCCESS, 720, noise},
        {"version_3_without_pntg", set_bytes(without_mb, 0, {0, 0, 0, 3}), FLT_SUCCESS, 720, drawn},
        {"version_256_without_pntg", set_bytes(without_mb, 0, {0, 0, 1, 0}), FLT_NOT_MACPAINT, 0, {}},
        {"version_2_little_endian_without_pntg", set_bytes(without_mb, 0, {2, 0, 0, 0}), FLT_NOT_MACPAINT, 0, {}},
        {"version_1_without_pntg", set_bytes(without_mb, 0, {0, 0, 0, 1}), FLT_NOT_MACPAINT, 0, {}},
        {"639_bytes_valid_header", cut(without_mb, 639), FLT_READ_FAILED, 0, {}},
        {"640_bytes_macbinary_no_rows", cut(with_mb, 640), FLT_READ_FAILED, 0, {}},
        {"cut_at_a_row_header", cut(with_mb, row100), FLT_READ_FAILED, 100, drawn},
        {"cut_in_a_data_byte", cut(with_mb, row200 + 1), FLT_READ_FAILED, 200, drawn},
        {"cut_before_the_last_byte", cut(with_mb, with_mb.size() - 1), FLT_READ_FAILED, 719, drawn},
        {"header_80_in_row_0", set_bytes(with_mb, 640, {0x80, 0x00}), FLT_CORRUPT_ROW, 0, {}},
        {"overshoot_in_row_300", overshoot_in_row(300), FLT_CORRUPT_ROW, 300, drawn},
        {"over_60000_bytes_worst_case", macpaint_file(worst, true), FLT_SUCCESS, 720, worst},
        {"largest_decodable_file", one_byte_literal_file(literal), FLT_SUCCESS, 720, literal},
        {"largest_decodable_file_and_more", appended(one_byte_literal_file(literal), 100, 0), FLT_SUCCESS, 720,
         literal},
        {"trailing_bytes", appended(with_mb, 3000, 0x80), FLT_SUCCESS, 720, drawn},
        {"trailing_past_the_input_buffer", appended(macpaint_file(worst, true), 60000, 0x47), FLT_SUCCESS, 720,
         worst},
    };
}

class LoadFiles : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFiles, ResultRowsAndReleases) {
    const LoadCase& c = GetParam();
    LoadRun run = run_load(c.file);
    EXPECT_EQ(run.result, c.want);
    // Has to stop the test on a mismatch, because the loop below reads that many rows from the
    // recorded picture.
    ASSERT_EQ(run.recorder.calls.size(), static_cast<size_t>(c.rows));
    for (int y = 0; y < c.rows; ++y)
        ASSERT_EQ(std::memcmp(row_of(run.recorder.picture, y), row_of(c.picture, y), kRowBytes), 0) << "row " << y;
    // A file longer than the buffer is read only up to 104320 bytes, and the single krnRead
    // reports that number.
    int32_t got = static_cast<int32_t>(std::min<size_t>(c.file.size(), kInputBuffer));
    auto want = read_trace(run.path, got);
    auto have = with_handle_100(run.trace);
    EXPECT_EQ(have, want) << "have:\n" << joined(have) << "want:\n" << joined(want);
}

// The case name becomes part of the test name, so it has to be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LoadFiles, ::testing::ValuesIn(load_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Every file of the corpus: the sink sees the rows the plain decoder gives from
// the bytes the loader reads, up to the row where it stops, and the result says
// why it stopped (the two files whose runs cross rows stop early).
TEST(LoadCorpus, RowsThePlainDecoderGives) {
    const std::filesystem::path corpus = corpus_directory();
    if (corpus.empty()) GTEST_SKIP() << "no corpus folder beside the project (../shared/corpus)";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        // Skips notes kept among the pictures; the comparison is case-sensitive.
        if (entry.path().extension() == ".md") continue;
        const std::vector<uint8_t> file = read_file(entry.path());
        const std::string what = entry.path().filename().string();
        // 69 is 65 + 4, the shortest file in which the four bytes at 65 can be compared without
        // reading past the end.
        const bool macbinary = file.size() >= 69 && std::memcmp(file.data() + 65, "PNTG", 4) == 0;
        const size_t start = macbinary ? 640 : 512;
        // A shorter file has no row data, and `at` would start beyond `end`.
        if (file.size() < start) continue;
        ++files;
        FilterResult want = FLT_SUCCESS;
        Picture picture(kPictureBytes, 0);
        int rows = 0;
        const uint8_t* at = file.data() + start;
        // Clipped to what the loader's one read can take, so both decoders run out of input at the
        // same byte.
        const uint8_t* const end = file.data() + std::min<size_t>(file.size(), kInputBuffer);
        for (; rows < kPictureRows; ++rows) {
            const auto d = reference::decode_row(at, end, picture.data() + rows * kRowBytes);
            if (d.status != macpaint::RowStatus::complete) {
                // Any status other than complete or corrupt means the input ended inside the row,
                // which the loader reports as a failed read.
                want = d.status == macpaint::RowStatus::corrupt ? FLT_CORRUPT_ROW : FLT_READ_FAILED;
                break;
            }
            // Rows have no fixed length in the file, so the next one can be found only after this
            // one has decoded completely.
            at = d.next;
        }
        LoadRun run = run_load(file);
        EXPECT_EQ(run.result, want) << what;
        ASSERT_EQ(run.recorder.calls.size(), static_cast<size_t>(rows)) << what;
        for (int y = 0; y < rows; ++y)
            ASSERT_EQ(std::memcmp(row_of(run.recorder.picture, y), row_of(picture, y), kRowBytes), 0)
                << what << ", row " << y;
    }
    // Without this, a corpus folder with nothing usable in it would pass without a single
    // comparison.
    EXPECT_GT(files, 0) << "no MacPaint file in " << corpus;
}

// ---- The row sink -----------------------------------------------------------------

TEST(LoadSink, SevenArgumentsOnEveryRow) {
    LoadRun run = run_load(macpaint_file(drawn_picture(), true));
    ASSERT_EQ(run.result, FLT_SUCCESS);
    ASSERT_EQ(run.recorder.calls.size(), 720u);
    for (int32_t i = 0; i < 720; ++i) {
        const SinkCall& c = run.recorder.calls[static_cast<size_t>(i)];
        // Bits 0x3 are set on each row; the first adds 0x4 (0x7) and the last adds 0x8 (0xB).
        int32_t want_flags = i == 0 ? 0x7 : i == 719 ? 0xB : 0x3;
        ASSERT_EQ(c.index, i);
        ASSERT_EQ(c.flags, want_flags) << "row " << i;
        ASSERT_EQ(c.rows, 1) << "row " << i;
        // The value run_load put into sink_data, handed through unchanged.
        ASSERT_EQ(c.data, 0x0D47A) << "row " << i;
        ASSERT_EQ(c.context, run.recorder.calls[0].context) << "row " << i;
        ASSERT_NE(c.bitmap, nullptr);
        ASSERT_EQ(c.bitmap, run.recorder.calls[0].bitmap);
    }
}

// `at` is the zero-based row on which the sink gives `answer` instead of 1.
struct SinkStop {
    const char* name;
    int32_t at, answer;
};

class LoadSinkStops : public ::testing::TestWithParam<SinkStop> {};

TEST_P(LoadSinkStops, ItsAnswerEndsTheLoad) {
    const SinkStop& c = GetParam();
    LoadSetup setup;
    setup.fail_at = c.at;
    setup.answer = c.answer;
    LoadRun run = run_load(macpaint_file(drawn_picture(), true), setup);
    // The answer becomes the load's result as it stands, be it 0, -42, 2 or an error code of the
    // loader's own; on row 719 it replaces success although the whole picture was delivered.
    EXPECT_EQ(run.result, c.answer);
    // The row that was answered with a stop counts as seen: stopping at row 5 means six calls,
    // rows 0 to 5.
    EXPECT_EQ(run.recorder.calls.size(), static_cast<size_t>(c.at + 1));
    // The file is read whole before the first row goes out, so the trace is that of a full load
    // wherever the sink stops.
    auto want = read_trace(run.path, static_cast<int32_t>(macpaint_file(drawn_picture(), true).size()));
    EXPECT_EQ(with_handle_100(run.trace), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadSinkStops,
                         ::testing::Values(SinkStop{"zero_on_row_5", 5, 0}, SinkStop{"minus_42_on_row_0", 0, -42},
                                           SinkStop{"two_on_row_719", 719, 2},
                                           SinkStop{"no_memory_on_row_360", 360, FLT_NO_MEMORY}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The target ---------------------------------------------------------------------

TEST(LoadTarget, ColorOrderOrientationAndPaletteCount) {
    struct Case {
        int32_t color_order_before, color_order_after;
    };
    // Order 0 is kept and each other value tried here, negative ones included, becomes 1.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{3, 1}, Case{-1, 1}, Case{2, 1}}) {
        LoadSetup setup;
        setup.color_order = c.color_order_before;
        LoadRun run = run_load(macpaint_file(blank_picture(), false), setup);
        EXPECT_EQ(run.result, FLT_SUCCESS);
        EXPECT_EQ(run.target_after.color_order, c.color_order_after) << "from " << c.color_order_before;
        EXPECT_EQ(run.target_after.orientation, ORIENTATION_TOP_DOWN);
        EXPECT_EQ(run.target_after.palette_count, 2);
    }
}

TEST(LoadTarget, OnlyTheNamedFieldsChangeAndThePaletteIsWhiteThenBlack) {
    BitmapDescriptor target;
    ASSERT_EQ(krnCreateBitmap(&target, 100, 50, 8), 1);  // neither size nor depth is the picture's
    target.color_order = 7;
    target.orientation = ORIENTATION_BOTTOM_UP;
    // Taken after the two fields are set by hand, so it is the exact state the loader receives.
    const BitmapDescriptor before = target;
    TempDir dir;
    write_file(dir.file("p.mac"), macpaint_file(drawn_picture(), true));
    std::u16string name = host_name(dir.file("p.mac"));
    RowRecorder recorder;
    LoadRequest request = load_request(name, &target, &recorder);
    ASSERT_EQ(module().load(&request), FLT_SUCCESS);

    // Built from the earlier copy with just three fields changed, so a write to any other field
    // shows up as a differing byte.
    BitmapDescriptor expected = before;
    expected.orientation = ORIENTATION_TOP_DOWN;
    expected.color_order = 1;
    expected.palette_count = 2;
    const auto* have = reinterpret_cast<const uint8_t*>(&target);
    const auto* want = reinterpret_cast<const uint8_t*>(&expected);
    // Compared byte by byte instead of with one memcmp, so a failure gives the offset of the field
    // that changed.
    for (size_t i = 0; i < sizeof target; ++i) ASSERT_EQ(have[i], want[i]) << "descriptor byte " << i;
    EXPECT_EQ(target.width, 100);
    EXPECT_EQ(target.height, 50);
    uint8_t palette[16];
    // Asks for four entries, which fill the 16 bytes, and must get two; a longer palette would be
    // noticed here.
    ASSERT_EQ(krnGetPalette(&target, palette, 4), 2);
    const uint8_t white_black[8] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Stops at 8 bytes, two entries of four, because the rest of the array was never initialized
    // by this test.
    EXPECT_EQ(std::memcmp(palette, white_black, 8), 0);
    krnFreeBitmap(&target);
}

TEST(LoadTarget, EveryAcceptedDepthLoadsAndOthersTouchNothing) {
    for (int32_t bpp : {1, 4, 8, 16, 24, 32}) {
        LoadSetup setup;
        setup.bits_per_pixel = bpp;
        LoadRun run = run_load(macpaint_file(blank_picture(), true), setup);
        EXPECT_EQ(run.result, FLT_SUCCESS) << bpp;
        EXPECT_EQ(run.recorder.calls.size(), 720u) << bpp;
    }
    for (int32_t bpp : {0, 2, 3, 5, 15, 31, 48, 64, -1}) {
        LoadSetup setup;
        setup.bits_per_pixel = bpp;
        // These depths must be refused before the file is opened, so a descriptor with no bitmap
        // behind it is enough, and the empty trace proves that no service was called.
        setup.bitmap_from_kernel = false;
        LoadRun run = run_load(macpaint_file(blank_picture(), true), setup);
        EXPECT_EQ(run.result, FLT_BAD_BITS_PER_PIXEL) << bpp;
        EXPECT_TRUE(run.trace.empty()) << bpp << ":\n" << joined(run.trace);
        EXPECT_TRUE(run.recorder.calls.empty());
        EXPECT_EQ(run.target_after.orientation, ORIENTATION_BOTTOM_UP) << "the target is not prepared";
        // Four canary bytes, 5A 5A 5A 5A, still in place.
        EXPECT_EQ(run.target_after.palette_count, 0x5A5A5A5A);
    }
}

// ---- Host services failing ------------------------------------------------------------

TEST(LoadFailures, OpenFailsBeforeTheTargetIsTouched) {
    BitmapDescriptor target;
    ASSERT_EQ(krnCreateBitmap(&target, 576, 720, 1), 1);
    // A successful load would turn 3 into 1, so the comparison below would catch a target prepared
    // too early.
    target.color_order = 3;
    const BitmapDescriptor before = target;
    std::u16string name = u"no-such-folder/none.mac";
    RowRecorder recorder;
    LoadRequest request = load_request(name, &target, &recorder);
    krnTestReset();
    EXPECT_EQ(module().load(&request), FLT_OPEN_FAILED);
    // The open is the whole trace: the palette and both buffers come after it, so there is nothing
    // to close or free.
    EXPECT_EQ(trace(), std::vector<std::string>{"krnOpen(\"no-such-folder/none.mac\", 0x0, 0x100) = -1"});
    EXPECT_EQ(std::memcmp(&target, &before, sizeof target), 0);
    krnFreeBitmap(&target);
}

struct ServiceFault {
    const char* name;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    void (*arrange)();
    FilterResult want;
    std::vector<std::string> trace;  // with handle 100 and the file's path as PATH
    size_t rows = 0;                 // rows the sink saw
};

void PrintTo(const ServiceFault& c, std::ostream* os) { *os << c.name; }

std::vector<ServiceFault> service_faults() {
    const std::string open = "krnOpen(\"PATH\", 0x0, 0x100) = 100";
    const std::string palette = "krnSetPalette(bitmap, 2) [FF FF FF 00, 00 00 00 00] = 1";
    // Each trace closes the file first, then frees just the blocks that were obtained. Read faults
    // give the bytes held back from 2080: 2080 - 639 = 1441 leaves 639, one short of the headers,
    // so no row is seen. Holding back one byte leaves 2079, enough for 719 rows of two bytes (640
    // + 1438 = 2078) and the run header of the last.
    return {
        {"input_buffer", [] { krnTestFailAlloc(1); }, FLT_NO_MEMORY,
         {open, palette, "krnAlloc(104320, 1) = null", "krnClose(100)"}},
        {"row_buffer", [] { krnTestFailAlloc(2); }, FLT_NO_MEMORY,
         {open, palette, "krnAlloc(104320, 1) = #1", "krnAlloc(576, 1) = null", "krnClose(100)", "krnFree(#1)"}},
        {"read_fails", [] { krnTestReadFault(1, KRN_TEST_FAIL); }, FLT_READ_FAILED,
         {open, palette, "krnAlloc(104320, 1) = #1", "krnAlloc(576, 1) = #2", "krnRead(100, 104320) = -1",
          "krnClose(100)", "krnFree(#1)", "krnFree(#2)"}},
        {"read_short_of_the_headers", [] { krnTestReadFault(1, 2080 - 639); }, FLT_READ_FAILED,
         {open, palette, "krnAlloc(104320, 1) = #1", "krnAlloc(576, 1) = #2", "krnRead(100, 104320) = 639",
          "krnClose(100)", "krnFree(#1)", "krnFree(#2)"}},
        {"read_short_by_one", [] { krnTestReadFault(1, 1); }, FLT_READ_FAILED,
         {open, palette, "krnAlloc(104320, 1) = #1", "krnAlloc(576, 1) = #2", "krnRead(100, 104320) = 2079",
          "krnClose(100)", "krnFree(#1)", "krnFree(#2)"},
         719},  // the last row's data byte is missing
    };
}

class LoadServiceFaults : public ::testing::TestWithParam<ServiceFault> {};

TEST_P(LoadServiceFaults, ReleaseWhatWasTaken) {
    const ServiceFault& c = GetParam();
    TempDir dir;
    auto path = dir.file("p.mac");
    // A blank row packs into one repeat of 72, two bytes, so the file is 640 + 720 * 2.
    write_file(path, macpaint_file(blank_picture(), true));  // 2080 bytes
    std::u16string name = host_name(path);
    BitmapDescriptor target;
    ASSERT_EQ(krnCreateBitmap(&target, 576, 720, 1), 1);
    RowRecorder recorder;
    LoadRequest request = load_request(name, &target, &recorder);
    krnTestReset();
    const Held before = held();
    // Arranged last, after the file and target exist, so that the first or second allocation or
    // read it counts is the loader's own.
    c.arrange();
    EXPECT_EQ(module().load(&request), c.want);
    EXPECT_EQ(held(), before) << describe(held());
    std::vector<std::string> want = c.trace;
    // The path is known only at run time. Each expected trace begins with the open, the one line
    // that holds PATH.
    want[0].replace(want[0].find("PATH"), 4, utf8(path));
    auto have = with_handle_100(trace());
    EXPECT_EQ(have, want) << "have:\n" << joined(have) << "want:\n" << joined(want);
    EXPECT_EQ(recorder.calls.size(), c.rows);
    krnTestReset();
    krnFreeBitmap(&target);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadServiceFaults, ::testing::ValuesIn(service_faults()),
                         [](const auto& p) { return std::string(p.param.name); });

// Every block carries the line of its own request in the module's source.
TEST(LoadAllocations, CarryTheirLineAndSource) {
    TempDir dir;
    write_file(dir.file("p.mac"), macpaint_file(blank_picture(), true));
    std::u16string name = host_name(dir.file("p.mac"));
    BitmapDescriptor target;
    ASSERT_EQ(krnCreateBitmap(&target, 576, 720, 1), 1);
    RowRecorder recorder;
    LoadRequest request = load_request(name, &target, &recorder);
    krnTestReset();
    ASSERT_EQ(module().load(&request), FLT_SUCCESS);
    const std::vector<int32_t> lines = allocation_lines("api/filters/mac/common/mac.cpp");
    // Two allocations followed by two releases, in the order of the calls.
    ASSERT_EQ(lines.size(), 4u);
    for (int32_t line : lines) EXPECT_GT(line, 0) << "every call names the module's source and its line";
    // The pairs must differ: a shared helper that passed its own line would report the same number
    // twice, and a leaked block could not be traced to its request.
    EXPECT_NE(lines[0], lines[1]) << "each allocation is its own call";
    EXPECT_NE(lines[2], lines[3]) << "each release is its own call";
    krnFreeBitmap(&target);
}

}  // namespace
