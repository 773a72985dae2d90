// fltSave through the module and the stand-in kernel: the exact bytes written,
// the row order, the name field, both modes, and every failure with what it
// releases, in which order, and whether the file was touched.
#include "files.h"
#include "host_calls.h"
#include "kernel_trace.h"
#include "krn_stand_in.h"
#include "mac_rows.h"
#include "module.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A namespace-scope object, constructed during static initialisation before main runs any test. No
// later line refers to it by name.
const TraceEveryCall trace_every_call;

// Fills the whole SaveRequest before its fields are assigned, so a field that run_save leaves out
// holds 0x3C bytes and not a harmless-looking zero.
constexpr uint8_t kCanary = 0x3C;

// Inputs of one save. The defaults describe a save that succeeds: a white 576 x 720 page, one bit
// per pixel, rows taken directly, at a fixed time. A test changes just the fields it is about and
// leaves the rest alone.
struct SaveSetup {
    Picture picture = blank_picture();
    int32_t width = 576, height = 720;  // of the source bitmap
    int32_t orientation = ORIENTATION_TOP_DOWN;
    // With 1 the module copies the descriptor alone and insists on 576 x 720; with 0 it copies the
    // pixels too and has the kernel resize the copy. The two ways need different kernel calls, so
    // they leave different traces.
    int32_t direct_rows = 1;
    int32_t bits_per_pixel = 1;
    // Has to reach both begin_rows and get_row unchanged; DirectRowsTakeTheDescriptorOnly compares
    // it there.
    int32_t row_option = 0x0F0;
    // Save to an in-memory file of this name; else to pic.mac in a temporary
    // folder on disk, named by its whole path.
    std::u16string memory_name = u"pic.mac";
    // Null means no file at all for a save to disk, but for a save to memory a file of zero bytes
    // is registered anyway. Tests that ask whether a file was created therefore have to use the
    // disk.
    std::optional<std::vector<uint8_t>> existing;  // the file's bytes before the save
    // Called after the reset because faults are counted from there: krnTestFailAlloc(1) has to hit
    // the module's first allocation, not one made while the source bitmap was built.
    std::function<void()> arrange;                 // faults, once the kernel is reset
    // Called before the request is filled in, so that run_save can still replace a
    // user_data_after_begin of -1 by a real id.
    std::function<void(RowSupply&)> steer;
    // What SOURCE_DATE_EPOCH holds during the save (null: unset, the real clock).
    const char* source_date_epoch = kFixedSaveTime;
};

struct SaveRun {
    FilterResult result;
    std::vector<std::string> trace;  // kernel calls and callback notes, handle as 100, path as PATH
    std::optional<std::vector<uint8_t>> file;  // the file's bytes after, if it exists
    RowSupply supply;
    // A copy of the request as the module left it. Its file_name and bitmap point to locals of
    // run_save and dangle once that returns, so read just the plain values, such as user_data.
    SaveRequest request_after;
    int32_t user_data_before;
};

// Fills a 1-bit source bitmap of the picture's size with the picture, row 0 on top.
void paint(BitmapDescriptor& bitmap, const Picture& p, int32_t orientation) {
    // Rounded up to whole bytes: a width of 288 gives 36 bytes, and both 575 and 576 give 72.
    int32_t h = bitmap.height, bytes = (bitmap.width + 7) / 8;
    for (int32_t y = 0; y < h; ++y) {
        // In a bottom-up bitmap the top of the picture lies last in memory: with 720 rows, picture
        // row 0 goes to memory row 719 and picture row 719 to memory row 0.
        int32_t memory_row = orientation == ORIENTATION_BOTTOM_UP ? h - 1 - y : y;
        uint8_t* row = krnBitmapRow(&bitmap, memory_row);
        // Sources may be larger than the picture, such as 1152 x 1440. Bytes outside it become 0,
        // which is white, and the picture is not read past its end.
        for (int32_t i = 0; i < bytes; ++i)
            row[i] = (y < kPictureRows && i < kRowBytes) ? p[static_cast<size_t>(y) * kRowBytes + i] : 0;
    }
    bitmap.orientation = orientation;
}

// Makes traces comparable between runs, since the path and the handle differ each time. An open of
// a temporary path that answers 7 becomes krnOpen("PATH", 0x102, 0x80) = 100, and a later
// krnClose(7) becomes krnClose(100). Lines before the open are left as they are.
std::vector<std::string> normalised(std::vector<std::string> lines) {
    std::string handle;
    for (auto& l : lines) {
        if (l.rfind("krnOpen(", 0) == 0) {
            // Finds the quote that closes the path. The tail is taken from that quote on, which is
            // why the replacement text has an opening quote only. An open line without this
            // pattern would make substr throw.
            auto q = l.find("\", 0x");
            l = "krnOpen(\"PATH" + l.substr(q);
            auto eq = l.rfind(" = ");
            // A failed open keeps its -1, so the tests can see it, and handle stays empty, so no
            // later line is rewritten.
            if (l.substr(eq + 3) != "-1") {
                handle = l.substr(eq + 3);
                l = l.substr(0, eq) + " = 100";
            }
        } else if (!handle.empty()) {
            // The handle counts only as a whole first argument, with a comma or a closing
            // parenthesis right behind it. A handle of 6 must not turn krnWrite(69760 or
            // krnAlloc(69760 into something else.
            for (const std::string& form : {"(" + handle + ",", "(" + handle + ")"}) {
                auto at = l.find(form);
                if (at != std::string::npos) l.replace(at + 1, handle.size(), "100");
            }
        }
    }
    return lines;
}

// Runs one save from start to end: prepares the target file and the painted source, fills the
// request, resets the kernel, applies the faults, saves, then gathers the results and releases
// everything. It also checks for each save that nothing stays held, that the callbacks got
// consistent arguments and that the source descriptor is unchanged. The setup is passed by value,
// so callers can use theirs again.
SaveRun run_save(SaveSetup setup) {
    TempDir dir;
    fs::path path = dir.file("pic.mac");
    // Without existing bytes the disk file is not created here, so finding it afterwards proves
    // that the module opened it.
    if (setup.existing && setup.memory_name.empty()) write_file(path, *setup.existing);
    if (!setup.memory_name.empty()) {
        // A named empty vector gives the conditional below two lvalues to choose from, so bytes
        // refers to one of them and nothing is copied.
        const std::vector<uint8_t> none;
        const std::vector<uint8_t>& bytes = setup.existing ? *setup.existing : none;
        krnMemFileAdd(setup.memory_name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // Has to outlive the save, because the request holds a pointer into this string.
    std::u16string name = setup.memory_name.empty() ? host_name(path) : setup.memory_name;

    BitmapDescriptor source;
    EXPECT_EQ(krnCreateBitmap(&source, setup.width, setup.height, 1), 1);
    paint(source, setup.picture, setup.orientation);
    // The size is assigned again from the setup, so the module sees exactly what the test asked
    // for, such as a width of 575, whatever creation left in the descriptor.
    source.width = setup.width;
    source.height = setup.height;
    // Taken after the last change to the descriptor. The comparison after the save covers the
    // descriptor itself, not the pixels it leads to.
    const BitmapDescriptor source_before = source;

    SaveRun run;
    if (setup.steer) setup.steer(run.supply);
    SaveRequest request;
    // Must come before the assignments below, which would otherwise be overwritten.
    std::memset(&request, kCanary, sizeof request);
    request.file_name = name.c_str();
    request.bitmap = &source;
    request.bits_per_pixel = setup.bits_per_pixel;
    request.user_data = user_data_for(&run.supply);
    // A steer function cannot know the id in advance, so -1 asks for one here. It is a second id
    // for the same supply, which lets a test tell the changed user_data from the one in the
    // request.
    if (run.supply.user_data_after_begin == -1) run.supply.user_data_after_begin = user_data_for(&run.supply);
    request.direct_rows = setup.direct_rows;
    request.row_option = setup.row_option;
    request.begin_rows = supply_begin;
    request.end_rows = supply_end;
    request.get_row = supply_get_row;
    // Noted before the save because the module writes a changed user_data back into the request.
    run.user_data_before = request.user_data;

    // The kernel calls made above for the bitmap must not count: the expected traces begin with
    // allocation #1, and the faults name the first or second call of the save. Arrange follows for
    // that reason.
    krnTestReset();
    if (setup.arrange) setup.arrange();
    // The state after the save is compared with this one and not with zero, so what the setup
    // still holds, such as the source bitmap, is not taken for a leak.
    const Held before = held();
    {
        // The inner block limits the variable to the save itself; the checks that follow run
        // outside it.
        ScopedEnvironment clock("SOURCE_DATE_EPOCH", setup.source_date_epoch);
        run.result = module().save(&request);
    }
    // Read before the second reset further down, and before the kernel calls that fetch the file.
    run.trace = normalised(trace());
    EXPECT_EQ(held(), before) << "left held: " << describe(held());
    EXPECT_TRUE(run.supply.arguments_consistent);
    EXPECT_EQ(std::memcmp(&source, &source_before, sizeof source), 0) << "the source is the host's";
    run.request_after = request;
    // Faults arranged for this save must not reach the calls below that read the file back, nor
    // the next test.
    krnTestReset();

    if (setup.memory_name.empty()) {
        // A missing file leaves run.file null, which differs from a file of zero bytes; the
        // failure tests depend on that difference.
        if (fs::exists(path)) run.file = read_file(path);
    } else {
        // The first call passes no buffer and gets the size. A negative size means there is no
        // such file, while 0 is an existing empty file and gives an empty vector.
        int32_t size = krnMemFileGet(name.c_str(), nullptr, 0);
        if (size >= 0) {
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            krnMemFileGet(name.c_str(), bytes.data(), static_cast<uint32_t>(size));
            run.file = bytes;
            krnMemFileRemove(name.c_str());
        }
    }
    release_supply(&run.supply);
    krnFreeBitmap(&source);
    return run;
}

// Writes the highest byte first, with shifts of 24, 16, 8 and 0: 1952, or 0x7A0, becomes 00 00 07
// A0. The four bytes must already exist in f.
void put_be32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The reverse of put_be32. The bytes are widened to uint32_t before the shift, since one such as
// 0xE1 shifted by 24 would not fit a signed int. The caller makes sure that at + 3 lies inside f.
uint32_t be32(const std::vector<uint8_t>& f, size_t at) {
    return (uint32_t{f[at]} << 24) | (uint32_t{f[at + 1]} << 16) | (uint32_t{f[at + 2]} << 8) | f[at + 3];
}

// The file the module must write for a picture under the name "pic.mac", saved
// at the fixed test time: MacBinary header with the data fork's length and
// dates, the zero MacPaint header, the rows, zeros to a whole 128-byte block.
std::vector<uint8_t> predicted_file(const Picture& p) {
    // 128 bytes of MacBinary header and 512 of MacPaint header; the rows therefore start at byte
    // 640.
    std::vector<uint8_t> f(640, 0);
    f[1] = 7;
    std::memcpy(f.data() + 2, "pic.mac", 7);
    // Two four-byte codes side by side: the file type PNTG at 65 and the creator MPNT at 69.
    std::memcpy(f.data() + 65, "PNTGMPNT", 8);
    std::vector<uint8_t> rows = encoded_rows(p);
    f.insert(f.end(), rows.begin(), rows.end());
    // Has to be computed before the padding is added, since the length covers the MacPaint header
    // and the rows but no padding. For a white page it is 2080 - 128 = 1952.
    put_be32(f, 83, static_cast<uint32_t>(f.size() - 128));
    put_be32(f, 91, kFixedMacTime);
    put_be32(f, 95, kFixedMacTime);
    // Rounds the data fork up: (1952 + 127) / 128 is 16 blocks, so the file grows to 128 + 2048 =
    // 2176 bytes. A fork of 69632 bytes is exactly 544 blocks and gets no padding.
    f.resize(128 + (f.size() - 128 + 127) / 128 * 128, 0);
    return f;
}

// ---- Exact bytes -------------------------------------------------------------------

TEST(SaveBytes, AllWhiteIsTheHeadersAndB900PerRow) {
    SaveRun run = run_save({});
    ASSERT_EQ(run.result, FLT_SUCCESS);
    ASSERT_TRUE(run.file);
    // Spelled out here without predicted_file or encoded_rows, so a mistake those helpers shared
    // with the module would still show.
    std::vector<uint8_t> want(640, 0);
    want[1] = 7;
    std::memcpy(want.data() + 2, "pic.mac", 7);
    std::memcpy(want.data() + 65, "PNTG", 4);
    std::memcpy(want.data() + 69, "MPNT", 4);
    // Data fork: 512 + 1440 = 1952 bytes; created and modified 2023-11-14 22:13:20 UTC.
    const uint8_t fields[] = {0x00, 0x00, 0x07, 0xA0, 0, 0, 0, 0, 0xE1, 0x79, 0xA1, 0x80, 0xE1, 0x79, 0xA1, 0x80};
    std::memcpy(want.data() + 83, fields, sizeof fields);
    // In PackBits a count byte of 0xB9, or 185, repeats the next byte 257 - 185 = 72 times, which
    // is one whole row of 576 white pixels. 720 rows of two bytes make 1440.
    for (int i = 0; i < 720; ++i) want.insert(want.end(), {0xB9, 0x00});
    want.resize(128 + 16 * 128, 0);  // 1952 rounded up to whole 128-byte blocks
    EXPECT_EQ(run.file->size(), 2176u);
    EXPECT_EQ(*run.file, want);
}

// ---- The MacBinary header ----------------------------------------------------------

struct ForkCase {
    const char* label;
    Picture picture;
    uint32_t data_fork;  // the MacPaint header and the rows
    size_t file_size;    // the header, the data fork and its padding
};

// GoogleTest calls this to print the parameter, so a failure shows the label and not a dump of the
// picture.
void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.label; }

class SaveMacBinary : public ::testing::TestWithParam<ForkCase> {};

// Goes through the header field by field and then checks padding and rows separately, so a failure
// names the part that is wrong, which one comparison of the whole file would not.
TEST_P(SaveMacBinary, DataForkLengthDatesAndPadding) {
    const ForkCase& c = GetParam();
    SaveSetup setup;
    setup.picture = c.picture;
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    ASSERT_TRUE(run.file);
    const std::vector<uint8_t>& f = *run.file;
    ASSERT_EQ(f.size(), c.file_size);
    EXPECT_EQ(be32(f, 83), c.data_fork);
    EXPECT_EQ(be32(f, 87), 0u) << "no resource fork";
    EXPECT_EQ(be32(f, 91), kFixedMacTime) << "created";
    EXPECT_EQ(be32(f, 95), kFixedMacTime) << "modified";
    // Bytes 83 to 98 are the four 32-bit fields checked above: two fork lengths and two dates. The
    // header bytes around them, 73 to 82 and 99 to 127, must be zero.
    for (size_t i = 73; i < 128; ++i)
        if (i < 83 || i >= 99) {
            EXPECT_EQ(f[i], 0) << "header byte " << i;
        }
    for (size_t i = 128 + c.data_fork; i < f.size(); ++i) ASSERT_EQ(f[i], 0) << "padding byte " << i;
    const std::vector<uint8_t> rows = encoded_rows(c.picture);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 640, f.begin() + 128 + c.data_fork), rows);
}

// The worst case takes 96 bytes for each row of 72: 512 + 720 * 96 = 69632, and with the header
// 69760, exactly the size of the buffer the module allocates. The sizes for the drawn page are
// computed with the test's encoder, so they follow the picture.
INSTANTIATE_TEST_SUITE_P(Pictures, SaveMacBinary,
                         ::testing::Values(ForkCase{"all_white", blank_picture(), 1952, 2176},
                                           ForkCase{"drawn", drawn_picture(),
                                                    512 + static_cast<uint32_t>(encoded_rows(drawn_picture()).size()),
                                                    128 + (512 + encoded_rows(drawn_picture()).size() + 127) / 128 * 128},
                                           ForkCase{"worst_case", worst_case_picture(), 69632, 69760}),
                         [](const auto& p) { return std::string(p.param.label); });

// The Mac clock's local reading of a Unix instant: seconds since 1904-01-01, in
// the wall-clock time of this machine's zone.
int64_t mac_local_seconds(std::time_t t) {
    std::tm local{}, utc{};
#if defined(_WIN32)
    localtime_s(&local, &t);
    gmtime_s(&utc, &t);
#else
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
#endif
    // The day numbers cannot be subtracted across New Year. At 03:00 UTC on 1 January a zone five
    // hours behind reads 22:00 on 31 December: the years differ, so days is -1, and -86400 + 19 *
    // 3600 gives the right -18000 seconds.
    int64_t days = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1) : local.tm_yday - utc.tm_yday;
    int64_t offset = days * 86400 + (local.tm_hour - utc.tm_hour) * 3600 + (local.tm_min - utc.tm_min) * 60 +
                     (local.tm_sec - utc.tm_sec);
    // 2082844800 is the number of seconds from the start of 1904 to the start of 1970.
    return static_cast<int64_t>(t) + offset + 2082844800;
}

// The exact time cannot be predicted, so the clock is read before and after the save and the date
// must lie between the two. Both dates in the header must also be equal.
TEST(SaveMacBinaryDates, WithoutAFixedTimeTheyAreNowInLocalTime) {
    // An unset, an empty and a malformed SOURCE_DATE_EPOCH all mean the clock.
    for (const char* value : {static_cast<const char*>(nullptr), "", "soon", "-5", "12 34"}) {
        SaveSetup setup;
        setup.source_date_epoch = value;
        const int64_t before = mac_local_seconds(std::time(nullptr));
        SaveRun run = run_save(setup);
        const int64_t after = mac_local_seconds(std::time(nullptr));
        ASSERT_EQ(run.result, FLT_SUCCESS);
        const int64_t created = be32(*run.file, 91), modified = be32(*run.file, 95);
        EXPECT_EQ(created, modified) << (value ? value : "unset");
        // A minute of slack on either side keeps the comparison from depending on small clock
        // differences.
        EXPECT_GE(created, before - 60) << (value ? value : "unset");
        EXPECT_LE(created, after + 60) << (value ? value : "unset");
    }
}

// No local offset may be added to a fixed time, or the file would differ from zone to zone. The
// date is 32 bits wide, so later times must stop at its largest value and not wrap round to 1904.
TEST(SaveMacBinaryDates, AFixedTimeIsTakenAsUtcAndHeldToTheMacClock) {
    struct Case {
        const char* source_date_epoch;
        uint32_t mac;
    };
    // The border is exact: 2212122495 + 2082844800 = 4294967295, the largest 32-bit value, and one
    // second more has to give the same. The last entry does not even fit 64 bits, so an overflow
    // while the text is read must also end at the limit.
    const Case cases[] = {
        {"0", 2082844800u},                  // 1970-01-01 00:00 UTC
        {"1700000000", kFixedMacTime},       // 2023-11-14 22:13:20 UTC
        {"2212122495", 0xFFFFFFFFu},         // 2040-02-06 06:28:15 UTC, the clock's last second
        {"2212122496", 0xFFFFFFFFu},         // past it: held there
        {"99999999999999999999", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SaveSetup setup;
        setup.source_date_epoch = c.source_date_epoch;
        SaveRun run = run_save(setup);
        ASSERT_EQ(run.result, FLT_SUCCESS);
        EXPECT_EQ(be32(*run.file, 91), c.mac) << "SOURCE_DATE_EPOCH=" << c.source_date_epoch;
        EXPECT_EQ(be32(*run.file, 95), c.mac) << "SOURCE_DATE_EPOCH=" << c.source_date_epoch;
    }
}

TEST(SaveBytes, SetBitsAsWhiteGiveTheSameFile) {
    // A white page whose rows the supply hands over as all bits set, saying so
    // with bits_as_is 0.
    SaveSetup setup;
    setup.steer = [](RowSupply& s) { s.bits_as_is = 0; };
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    EXPECT_EQ(run.file, predicted_file(blank_picture()));
    // Makes sure that 0 really arrived in conversion; otherwise an ordinary save would give the
    // same file and the test would prove nothing.
    EXPECT_EQ(run.supply.conversion.bits_as_is, 0);
}

// Each picture is saved with both meanings of a set bit and must give one and the same file, so
// the module has to undo the inversion before it encodes a row.
TEST(SaveBytes, MixedPicturesEqualTheRowEncoderRowByRow) {
    for (const Picture& p : {drawn_picture(), noise_picture(11), dithered_picture()}) {
        for (uint8_t as_is : {uint8_t{1}, uint8_t{0}}) {
            SaveSetup setup;
            setup.picture = p;
            setup.steer = [as_is](RowSupply& s) { s.bits_as_is = as_is; };
            SaveRun run = run_save(setup);
            ASSERT_EQ(run.result, FLT_SUCCESS);
            EXPECT_EQ(run.file, predicted_file(p)) << "bits_as_is " << int(as_is);
        }
    }
}

TEST(SaveBytes, WorstCaseIsWrittenWholeAndLoadsBack) {
    SaveSetup setup;
    setup.picture = worst_case_picture();
    setup.memory_name = u"worst.mac";
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    ASSERT_TRUE(run.file);
    EXPECT_EQ(run.file->size(), 69760u);
    // One write of the whole file.
    std::vector<std::string> writes;
    for (const auto& l : run.trace)
        if (l.rfind("krnWrite", 0) == 0) writes.push_back(l);
    // The write is as large as the allocated buffer, so this picture fills it to the last byte.
    EXPECT_EQ(writes, std::vector<std::string>{"krnWrite(100, 69760) = 69760"});

    // Loading the result back through the module checks the file without the test's encoder. It
    // goes through a real file on disk, although the save went to memory.
    TempDir dir;
    write_file(dir.file("worst.mac"), *run.file);
    std::u16string name = host_name(dir.file("worst.mac"));
    BitmapDescriptor target;
    ASSERT_EQ(krnCreateBitmap(&target, 576, 720, 1), 1);
    RowRecorder recorder;
    LoadRequest load = load_request(name, &target, &recorder);
    EXPECT_EQ(module().load(&load), FLT_SUCCESS);
    EXPECT_EQ(recorder.picture, worst_case_picture());
    krnFreeBitmap(&target);
}

// ---- Row order -------------------------------------------------------------------------

TEST(SaveOrder, TopOfThePictureFirstEitherWay) {
    const Picture p = drawn_picture();
    for (int32_t orientation : {ORIENTATION_TOP_DOWN, ORIENTATION_BOTTOM_UP}) {
        for (int32_t direct : {1, 0}) {
            SaveSetup setup;
            setup.picture = p;
            setup.orientation = orientation;
            setup.direct_rows = direct;
            SaveRun run = run_save(setup);
            ASSERT_EQ(run.result, FLT_SUCCESS);
            std::vector<int32_t> want(720);
            // rows_asked holds memory rows. For a bottom-up source the module must ask for 719
            // first and 0 last, so that the top of the picture comes first in the file.
            for (int32_t i = 0; i < 720; ++i) want[static_cast<size_t>(i)] = orientation == ORIENTATION_BOTTOM_UP ? 719 - i : i;
            EXPECT_EQ(run.supply.rows_asked, want) << "orientation " << orientation;
            EXPECT_EQ(run.file, predicted_file(p)) << "orientation " << orientation << " direct " << direct;
        }
    }
}

// ---- The name field --------------------------------------------------------------------

struct NameCase {
    const char* label;
    std::u16string file_name;
    std::vector<uint8_t> field;  // what follows the length byte
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// Suits plain ASCII names, where a character is one byte; names with other characters list their
// bytes by hand.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<NameCase> name_cases() {
    // The letters run through the alphabet, so a name cut at the wrong end or shifted would show.
    // All the initial n characters are overwritten by the loop.
    std::u16string seventy(70, u'n');
    for (size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<char16_t>(u'a' + i % 26);
    // The first 63 letters of the same sequence, ending in k, since 62 % 26 is 10.
    std::string first63;
    for (size_t i = 0; i < 63; ++i) first63 += static_cast<char>('a' + i % 26);
    // What counts is the last backslash, slash or colon, whatever came before: C:\dir/Disk:pic.mac
    // is cut after Disk: and leaves pic.mac. A path that ends in a separator leaves an empty name,
    // which is saved with length 0 and is no error. Characters without a Mac OS Roman byte,
    // control characters and lone surrogates become a question mark, and a surrogate pair becomes
    // one, not two.
    return {
        // Paths as hosts pass them: the base name only, whichever separator came last.
        {"windows_backslashes", u"C:\\dir\\pic.mac", bytes_of("pic.mac")},
        {"windows_forward_slashes", u"C:/dir/pic.mac", bytes_of("pic.mac")},
        {"windows_network_share", u"\\\\server\\share\\pic.mac", bytes_of("pic.mac")},
        {"drive_only", u"C:pic.mac", bytes_of("pic.mac")},
        {"linux_absolute", u"/home/u/holiday/scans/beach.mac", bytes_of("beach.mac")},
        {"linux_relative", u"../scans/./beach.mac", bytes_of("beach.mac")},
        {"linux_folders_longer_than_the_field", u"/home/u/" + seventy + u"/beach.mac", bytes_of("beach.mac")},
        {"mixed_slash_last", u"dir\\sub/pic.mac", bytes_of("pic.mac")},
        {"mixed_backslash_last", u"dir/sub\\pic.mac", bytes_of("pic.mac")},
        {"mixed_colon_last", u"C:\\dir/Disk:pic.mac", bytes_of("pic.mac")},
        {"classic_mac_path", u"Disk:Pictures:Sunset", bytes_of("Sunset")},
        {"bare", u"pic.mac", bytes_of("pic.mac")},
        {"ends_in_a_backslash", u"C:\\dir\\", {}},
        {"ends_in_a_slash", u"/home/u/holiday/", {}},
        {"only_a_slash", u"/", {}},
        // The base name narrowed to one Mac OS Roman byte a character, at most 63.
        {"seventy_characters", u"/home/u/" + seventy, bytes_of(first63)},
        {"e_acute_and_u_diaeresis", u"caf\u00e9 m\u00fcde \u00a9.mac", {'c', 'a', 'f', 0x8E, ' ', 'm', 0x9F, 'd', 'e', ' ', 0xA9, '.', 'm', 'a', 'c'}},
        {"euro_and_apple", u"\u20ac\uf8ff", {0xDB, 0xF0}},
        {"outside_mac_roman", u"C:/\u65e5\u672c/\u65e5\u672c.mac", bytes_of("??.mac")},
        {"surrogate_pair_is_one_character", u"a\U0001F600b", bytes_of("a?b")},
        {"control_characters", u"a\tb\u007f", bytes_of("a?b?")},
        {"lone_surrogate", u"a\xdc00.mac", bytes_of("a?.mac")},
    };
}

class SaveName : public ::testing::TestWithParam<NameCase> {};

// The files live in the kernel's memory, so paths of both systems can be tried on either one
// without any of the folders existing.
TEST_P(SaveName, BaseNameNarrowedToOneBytePerCharacter) {
    const NameCase& c = GetParam();
    SaveSetup setup;
    setup.memory_name = c.file_name;
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    ASSERT_TRUE(run.file);
    const std::vector<uint8_t>& f = *run.file;
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], c.field.size());
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 2, f.begin() + 2 + static_cast<long>(c.field.size())), c.field);
    // The field has room for 63 characters, bytes 2 to 64. What the name leaves over must be zero,
    // so no bytes of a longer path remain there.
    for (size_t i = 2 + c.field.size(); i < 65; ++i) ASSERT_EQ(f[i], 0) << "name field byte " << i;
    EXPECT_EQ(std::string(f.begin() + 65, f.begin() + 73), "PNTGMPNT");
}

// The label becomes part of the test name, so it has to be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SaveName, ::testing::ValuesIn(name_cases()),
                         [](const auto& p) { return std::string(p.param.label); });

// A file on disk, named by its whole path as this system spells it ('/' natively,
// '\' under Windows), stores the name it has in its folder and nothing of the folders.
TEST(SaveNameOnDisk, WholePathStoresTheBaseName) {
    SaveSetup setup;
    setup.memory_name.clear();
    setup.picture = drawn_picture();
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    ASSERT_TRUE(run.file);
    EXPECT_EQ((*run.file)[1], 7);
    EXPECT_EQ(std::string(run.file->begin() + 2, run.file->begin() + 9), "pic.mac");
    EXPECT_EQ(*run.file, predicted_file(drawn_picture()));
}

// ---- Modes ---------------------------------------------------------------------------------

TEST(SaveModes, DirectRowsOfTheWrongSizeTouchNothing) {
    // 575 needs the same 72 bytes a row as 576, so comparing row bytes would not be enough. 1152 x
    // 1440 is exactly double, yet direct rows are not scaled.
    for (auto [w, h] : {std::pair{576, 719}, std::pair{575, 720}, std::pair{1152, 1440}}) {
        SaveSetup setup;
        setup.memory_name.clear();
        setup.width = w;
        setup.height = h;
        SaveRun run = run_save(setup);
        EXPECT_EQ(run.result, FLT_WRONG_SIZE);
        EXPECT_EQ(run.supply.begin_calls, 0);
        EXPECT_EQ(run.supply.end_calls, 0);
        EXPECT_FALSE(run.file) << "no file is created";
        // The size is checked on the copied descriptor before begin_rows and before the open. That
        // leaves just the copy to free, and end_rows must not be called.
        EXPECT_EQ(run.trace, (std::vector<std::string>{"krnAlloc(216, 1) = #1", "krnCopyDescriptor(216) = 1",
                                                       "krnFree(#1)"}));
    }
}

TEST(SaveModes, DirectRowsTakeTheDescriptorOnly) {
    SaveSetup setup;
    setup.picture = drawn_picture();
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    // Fixes the full order of calls. No pixels are copied, so there is no access to begin or end
    // and no bitmap to free. The buffer has the worst-case size of 69760, but just the bytes in
    // use are written.
    EXPECT_EQ(run.trace, (std::vector<std::string>{
                             "krnAlloc(216, 1) = #1",
                             "krnCopyDescriptor(216) = 1",
                             "begin_rows",
                             "krnOpen(\"PATH\", 0x102, 0x80) = 100",
                             "krnAlloc(69760, 1) = #2",
                             "krnWrite(100, " + std::to_string(predicted_file(drawn_picture()).size()) + ") = " +
                                 std::to_string(predicted_file(drawn_picture()).size()),
                             "krnFree(#2)",
                             "krnClose(100)",
                             "end_rows",
                             "krnFree(#1)",
                         }));
    EXPECT_EQ(run.supply.begin_bits_per_pixel, 1);
    EXPECT_EQ(run.supply.begin_one, 1);
    EXPECT_EQ(run.supply.begin_direct_rows, 1);
    EXPECT_EQ(run.supply.begin_row_option, 0x0F0);
    EXPECT_EQ(run.supply.get_row_one, 1);
    EXPECT_EQ(run.supply.get_row_direct_rows, 1);
    EXPECT_EQ(run.supply.get_row_row_option, 0x0F0);
}

TEST(SaveModes, PixelDataIsResizedAfterBeginRowsSawTheSourceSize) {
    // A 288 x 360 picture: the kernel centres it on a white 576 x 720 page.
    Picture small(kPictureBytes, 0);
    // 288 pixels are 36 bytes. The factor 7 makes neighbouring rows differ, so a row that lands
    // one place too high or low changes the file.
    for (int y = 0; y < 360; ++y)
        for (int i = 0; i < 36; ++i) small[static_cast<size_t>(y) * kRowBytes + i] = static_cast<uint8_t>(y * 7 + i);
    SaveSetup setup;
    setup.picture = small;
    setup.width = 288;
    setup.height = 360;
    setup.direct_rows = 0;
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    EXPECT_EQ(run.supply.copy_width_at_begin, 288);
    EXPECT_EQ(run.supply.copy_height_at_begin, 360);
    EXPECT_EQ(run.supply.begin_direct_rows, 0);
    auto size = std::to_string(run.file ? run.file->size() : 0);
    // The order matters: begin_rows runs before the resize, access begins after the buffer exists,
    // and it ends after end_rows with the result as its last argument. The bitmap is freed before
    // the memory that holds its descriptor.
    EXPECT_EQ(run.trace, (std::vector<std::string>{
                             "krnAlloc(216, 1) = #1",
                             "krnCopyBitmap(216) = 1",
                             "begin_rows",
                             "krnResizeBitmap(bitmap, 576, 720, 0) = 1",
                             "krnOpen(\"PATH\", 0x102, 0x80) = 100",
                             "krnAlloc(69760, 1) = #2",
                             "krnBeginAccess(bitmap, 0) = 1",
                             "krnWrite(100, " + size + ") = " + size,
                             "krnFree(#2)",
                             "krnClose(100)",
                             "end_rows",
                             "krnEndAccess(bitmap, 1, 1) = 1",
                             "krnFreeBitmap(bitmap)",
                             "krnFree(#1)",
                         }));
    // The expected page: (720 - 360) / 2 = 180 white rows above, and (576 - 288) / 2 = 144 pixels,
    // or 18 bytes, on the left.
    Picture page(kPictureBytes, 0);
    for (int y = 0; y < 360; ++y)
        std::memcpy(page.data() + static_cast<size_t>(y + 180) * kRowBytes + 18, small.data() + static_cast<size_t>(y) * kRowBytes, 36);
    EXPECT_EQ(run.file, predicted_file(page));
}

TEST(SaveModes, UserDataChangedByBeginRowsReachesTheRequestAndEveryCall) {
    SaveSetup setup;
    setup.steer = [](RowSupply& s) { s.user_data_after_begin = -1; };  // a second id of the same supply
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    int32_t changed = run.supply.user_data_after_begin;
    // With equal ids the checks below would pass even if the module kept using the old one.
    ASSERT_NE(changed, run.user_data_before);
    EXPECT_EQ(run.request_after.user_data, changed);
    ASSERT_EQ(run.supply.user_data_seen.size(), 720u);
    for (int32_t seen : run.supply.user_data_seen) ASSERT_EQ(seen, changed);
    EXPECT_EQ(run.supply.end_user_data, changed);
}

// ---- Failures -------------------------------------------------------------------------------

struct SaveFault {
    const char* name;
    int32_t direct_rows;
    // Edits the SaveSetup before run_save is called. It is not SaveSetup::arrange, which some
    // cases set from here and which runs later, after the kernel reset.
    std::function<void(SaveSetup&)> arrange;
    FilterResult want;
    std::vector<std::string> trace;  // every kernel call and callback note, in order
    bool file_touched;               // whether the file exists afterwards (none existed before)
};

void PrintTo(const SaveFault& c, std::ostream* os) { *os << c.name; }

// One entry for each point where a save can stop, in about the order the module reaches them. The
// expected traces show the release rule: buffer, file, end_rows, end of access, bitmap, descriptor
// copy, each only if it was obtained.
std::vector<SaveFault> save_faults() {
    const std::string alloc1 = "krnAlloc(216, 1) = #1", copy_px = "krnCopyBitmap(216) = 1",
                      copy_d = "krnCopyDescriptor(216) = 1", begin = "begin_rows", end = "end_rows",
                      resize = "krnResizeBitmap(bitmap, 576, 720, 0) = 1",
                      open = "krnOpen(\"PATH\", 0x102, 0x80) = 100", alloc2 = "krnAlloc(69760, 1) = #2",
                      access = "krnBeginAccess(bitmap, 0) = 1", free2 = "krnFree(#2)", close = "krnClose(100)",
                      free_px = "krnFreeBitmap(bitmap)", free1 = "krnFree(#1)";
    // file_touched is true as soon as the open succeeded, even if nothing was written. The page is
    // blank, so a full write is 2176 bytes; in short_write the fault holds back 80, and the 2096
    // that arrive count as a failed write. A result of 0 from begin_rows, the resize or get_row is
    // a failure too and is returned as it is.
    return {
        {"depth_8", 0, [](SaveSetup& s) { s.bits_per_pixel = 8; }, FLT_BAD_BITS_PER_PIXEL, {}, false},
        {"depth_0", 1, [](SaveSetup& s) { s.bits_per_pixel = 0; }, FLT_BAD_BITS_PER_PIXEL, {}, false},
        {"descriptor_copy", 0, [](SaveSetup& s) { s.arrange = [] { krnTestFailAlloc(1); }; }, FLT_NO_MEMORY,
         {"krnAlloc(216, 1) = null"}, false},
        {"begin_rows_0", 0, [](SaveSetup& s) { s.steer = [](RowSupply& r) { r.begin_answer = 0; }; }, 0,
         {alloc1, copy_px, begin, end, free_px, free1}, false},
        {"begin_rows_negative_direct", 1, [](SaveSetup& s) { s.steer = [](RowSupply& r) { r.begin_answer = -33; }; },
         -33, {alloc1, copy_d, begin, end, free1}, false},
        {"resize_fails", 0, [](SaveSetup& s) { s.arrange = [] { krnTestSetResult(KRN_TEST_RESIZE, -12); }; }, -12,
         {alloc1, copy_px, begin, "krnResizeBitmap(bitmap, 576, 720, 0) = -12", end, free_px, free1}, false},
        {"resize_answers_0", 0, [](SaveSetup& s) { s.arrange = [] { krnTestSetResult(KRN_TEST_RESIZE, 0); }; }, 0,
         {alloc1, copy_px, begin, "krnResizeBitmap(bitmap, 576, 720, 0) = 0", end, free_px, free1}, false},
        {"open_fails", 0, [](SaveSetup& s) { s.arrange = [] { krnTestFailOpen(1); }; }, FLT_CREATE_FAILED,
         {alloc1, copy_px, begin, resize, "krnOpen(\"PATH\", 0x102, 0x80) = -1", end, free_px, free1}, false},
        {"file_buffer", 0, [](SaveSetup& s) { s.arrange = [] { krnTestFailAlloc(2); }; }, FLT_NO_MEMORY,
         {alloc1, copy_px, begin, resize, open, "krnAlloc(69760, 1) = null", close, end, free_px, free1}, true},
        {"file_buffer_direct", 1, [](SaveSetup& s) { s.arrange = [] { krnTestFailAlloc(2); }; }, FLT_NO_MEMORY,
         {alloc1, copy_d, begin, open, "krnAlloc(69760, 1) = null", close, end, free1}, true},
        {"begin_access_fails", 0,
         [](SaveSetup& s) { s.arrange = [] { krnTestSetResult(KRN_TEST_BEGIN_ACCESS, -20); }; }, -20,
         {alloc1, copy_px, begin, resize, open, alloc2, "krnBeginAccess(bitmap, 0) = -20", free2, close, end,
          free_px, free1},
         true},
        {"get_row_fails_on_the_tenth_row", 0,
         [](SaveSetup& s) { s.steer = [](RowSupply& r) { r.get_row_fail_at = 9; r.get_row_answer = -55; }; }, -55,
         {alloc1, copy_px, begin, resize, open, alloc2, access, "get_row 9 fails", free2, close, end,
          "krnEndAccess(bitmap, 1, -55) = -55", free_px, free1},
         true},
        {"get_row_fails_end_access_answers", 0,
         [](SaveSetup& s) {
             // Rows count from 0, so 9 is the tenth. The module passes -55 to krnEndAccess and
             // must return what that answers, -77 here, in place of the first error.
             s.steer = [](RowSupply& r) { r.get_row_fail_at = 9; r.get_row_answer = -55; };
             s.arrange = [] { krnTestSetResult(KRN_TEST_END_ACCESS, -77); };
         },
         -77,
         {alloc1, copy_px, begin, resize, open, alloc2, access, "get_row 9 fails", free2, close, end,
          "krnEndAccess(bitmap, 1, -55) = -77", free_px, free1},
         true},
        {"get_row_fails_direct", 1,
         [](SaveSetup& s) { s.steer = [](RowSupply& r) { r.get_row_fail_at = 9; r.get_row_answer = 0; }; }, 0,
         {alloc1, copy_d, begin, open, alloc2, "get_row 9 fails", free2, close, end, free1}, true},
        {"end_access_turns_success_into_failure", 0,
         [](SaveSetup& s) { s.arrange = [] { krnTestSetResult(KRN_TEST_END_ACCESS, -3); }; }, -3,
         {alloc1, copy_px, begin, resize, open, alloc2, access, "krnWrite(100, 2176) = 2176", free2, close, end,
          "krnEndAccess(bitmap, 1, 1) = -3", free_px, free1},
         true},
        {"short_write", 0, [](SaveSetup& s) { s.arrange = [] { krnTestWriteFault(1, 80); }; }, FLT_WRITE_FAILED,
         {alloc1, copy_px, begin, resize, open, alloc2, access, "krnWrite(100, 2176) = 2096", free2, close, end,
          "krnEndAccess(bitmap, 1, -5) = -5", free_px, free1},
         true},
        {"failed_write_direct", 1, [](SaveSetup& s) { s.arrange = [] { krnTestWriteFault(1, KRN_TEST_FAIL); }; },
         FLT_WRITE_FAILED, {alloc1, copy_d, begin, open, alloc2, "krnWrite(100, 2176) = -1", free2, close, end, free1},
         true},
    };
}

class SaveFailures : public ::testing::TestWithParam<SaveFault> {};

// Compares the result, the full trace and the state of the file. Since the trace is compared
// whole, a missing, doubled or misplaced release fails the test even if the result is right.
TEST_P(SaveFailures, ResultReleaseOrderAndFile) {
    const SaveFault& c = GetParam();
    SaveSetup setup;
    setup.memory_name.clear();  // on disk: whether the file exists afterwards is the question
    setup.direct_rows = c.direct_rows;
    // Has to come after the lines above, since a case may change anything in the setup, and before
    // run_save, which takes its copy.
    c.arrange(setup);
    SaveRun run = run_save(setup);
    EXPECT_EQ(run.result, c.want);
    EXPECT_EQ(run.trace, c.trace) << "have:\n" << joined(run.trace) << "want:\n" << joined(c.trace);
    // Whether begin_rows was reached is read from the expected trace, so the table needs no extra
    // column. Cases with a bad depth have an empty trace.
    bool begun = !c.trace.empty() && std::find(c.trace.begin(), c.trace.end(), "begin_rows") != c.trace.end();
    EXPECT_EQ(run.supply.begin_calls, begun ? 1 : 0);
    EXPECT_EQ(run.supply.end_calls, run.supply.begin_calls) << "end_rows exactly once wherever begin_rows ran";
    if (begun) {
        // No case here changes user_data in begin_rows, so the request must still hold the old
        // value.
        EXPECT_EQ(run.request_after.user_data, run.user_data_before);
    }
    EXPECT_EQ(run.file.has_value(), c.file_touched);
    bool wrote = std::any_of(c.trace.begin(), c.trace.end(), [](const std::string& l) { return l.rfind("krnWrite", 0) == 0; });
    // A write that was tried may have left part of the file, as in short_write, so the file must
    // be empty only if no write was expected.
    if (run.file && !wrote) {
        EXPECT_TRUE(run.file->empty()) << "nothing is written before the single write";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveFailures, ::testing::ValuesIn(save_faults()),
                         [](const auto& p) { return std::string(p.param.name); });

// The tenth row fails after the file has been opened but before the single write. Because the open
// does not truncate, the old bytes must still be complete; the old picture differs from the new
// one, so an early write would show.
TEST(SaveFailuresOnAnExistingFile, ItsBytesAreUntouched) {
    const std::vector<uint8_t> old = predicted_file(noise_picture(5));
    for (int32_t direct : {0, 1}) {
        SaveSetup setup;
        setup.memory_name.clear();
        setup.direct_rows = direct;
        setup.picture = drawn_picture();
        setup.existing = old;
        setup.steer = [](RowSupply& r) { r.get_row_fail_at = 9; r.get_row_answer = -55; };
        SaveRun run = run_save(setup);
        EXPECT_EQ(run.result, -55);
        EXPECT_EQ(run.file, old) << "direct " << direct;
    }
}

TEST(SaveFailuresOnAnExistingFile, ASuccessfulSaveNeverTruncates) {
    // The module opens without truncation: a longer file keeps its tail beyond
    // the new picture (replacing a file safely is the host's business).
    std::vector<uint8_t> old(5000, 0x77);
    SaveSetup setup;
    setup.existing = old;
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    ASSERT_EQ(run.file->size(), 5000u);
    // The new file takes the first 2176 bytes; the other 5000 - 2176 = 2824 keep their old value
    // 0x77.
    std::vector<uint8_t> head(run.file->begin(), run.file->begin() + 2176);
    EXPECT_EQ(head, predicted_file(blank_picture()));
    EXPECT_EQ(std::vector<uint8_t>(run.file->begin() + 2176, run.file->end()), std::vector<uint8_t>(2824, 0x77));
}

// Written without run_save, which resets the kernel before it returns; the allocation lines have
// to be read before that. Everything run_save would release is therefore released by hand at the
// end.
TEST(SaveAllocations, CarryTheirLineAndSource) {
    BitmapDescriptor source;
    ASSERT_EQ(krnCreateBitmap(&source, 576, 720, 1), 1);
    RowSupply supply;
    std::u16string name = u"lines.mac";
    SaveRequest request = save_request(name, &source, &supply);
    krnMemFileAdd(name.c_str(), nullptr, 0);
    krnTestReset();
    ASSERT_EQ(module().save(&request), FLT_SUCCESS);
    const std::vector<int32_t> lines = allocation_lines("api/filters/mac/common/mac.cpp");
    // A successful save makes two krnAlloc and two krnFree calls. The comparisons below make sure
    // that the calls within each pair name different lines and do not share one constant.
    ASSERT_EQ(lines.size(), 4u);
    for (int32_t line : lines) EXPECT_GT(line, 0) << "every call names the module's source and its line";
    EXPECT_NE(lines[0], lines[1]);
    EXPECT_NE(lines[2], lines[3]);
    krnMemFileRemove(name.c_str());
    release_supply(&supply);
    krnFreeBitmap(&source);
}

// Any answer of at least 1 from begin_rows and from the resize is success.
TEST(SaveModes, AnswersAboveOneAreSuccess) {
    // Both answers count as success, yet neither 2 nor 9 may become the result, which has to be
    // FLT_SUCCESS. The source is already 576 x 720, so the expected page is the drawn picture
    // itself.
    SaveSetup setup;
    setup.direct_rows = 0;
    setup.picture = drawn_picture();
    setup.steer = [](RowSupply& r) { r.begin_answer = 2; };
    setup.arrange = [] { krnTestSetResult(KRN_TEST_RESIZE, 9); };
    SaveRun run = run_save(setup);
    EXPECT_EQ(run.result, FLT_SUCCESS);
    EXPECT_EQ(run.file, predicted_file(drawn_picture()));
}

// The file buffer holds 720 rows: a kernel that claims a resize it did not make
// must not lead the module to fetch and encode more rows than that.
TEST(SaveModes, AResizeThatLeavesAnotherHeightIsTurnedAway) {
    // One row too many, far too many and too few. The width is right in all three, so the height
    // alone must cause the refusal.
    for (int32_t height : {721, 2000, 100}) {
        SaveSetup setup;
        setup.memory_name.clear();
        setup.direct_rows = 0;
        setup.width = 576;
        setup.height = height;
        // The kernel answers 1 but leaves the size alone, so the module has to look at the bitmap
        // after the resize and not trust the answer.
        setup.arrange = [] { krnTestSetResult(KRN_TEST_RESIZE_IGNORED, 1); };
        SaveRun run = run_save(setup);
        EXPECT_EQ(run.result, FLT_WRONG_SIZE) << height;
        EXPECT_TRUE(run.supply.rows_asked.empty());
        // begin_rows had already run when the height was checked, so end_rows is still due.
        EXPECT_EQ(run.supply.end_calls, 1);
        EXPECT_FALSE(run.file) << "no file is touched";
    }
}

// The saver's bytes for the drawn page, kept as a file: any change to what the
// module writes shows here, whatever the encoder in the tests says. It is saved
// at the fixed test time (SOURCE_DATE_EPOCH=1700000000). To regenerate it after
// a deliberate change: MAC_WRITE_GOLDEN=1 build/native/bin/save_test
// --gtest_filter='SaveGolden.*', then review the difference before committing.
TEST(SaveGolden, DrawnPageIsTheCommittedFile) {
    const std::filesystem::path golden = std::filesystem::path(MAC_TESTS_DIR) / "golden" / "drawn-page.mac";
    SaveSetup setup;
    setup.picture = drawn_picture();
    SaveRun run = run_save(setup);
    ASSERT_EQ(run.result, FLT_SUCCESS);
    ASSERT_TRUE(run.file);
    // Any value of the variable, even an empty one, rewrites the file. The comparison below then
    // reads back what was just written and passes, so such a run tests nothing.
    if (std::getenv("MAC_WRITE_GOLDEN")) write_file(golden, *run.file);
    const std::vector<uint8_t> want = read_file(golden);
    ASSERT_FALSE(want.empty()) << "missing " << golden.string();
    // Comes before the loop so that the index stays inside both vectors.
    ASSERT_EQ(run.file->size(), want.size());
    // Stops at the first byte that differs and names its position, where comparing the vectors
    // whole would print their contents.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ((*run.file)[i], want[i]) << "byte " << i;
}

}  // namespace
