// The module's boundary as a host meets it: the exports, the load notification,
// the attach entry, and the probe on an open file.
#include "kernel_trace.h"
#include "module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// A namespace-scope object is built before main runs the tests and destroyed after them, so what
// its constructor arranges holds for every test here. The later checks on trace() compare complete
// lists of kernel calls.
const TraceEveryCall trace_every_call;

TEST(Exports, EntryPointsResolveByName) {
    const Module& m = module();
    EXPECT_NE(m.info, nullptr);
    EXPECT_NE(m.load, nullptr);
    EXPECT_NE(m.save, nullptr);
    EXPECT_NE(m.notify, nullptr);
    // Nothing of the module's inside is visible to the host.
    for (const char* hidden : {"probe", "load_rows", "save_rows", "DllMain", "decode_row", "encode_row"})
        EXPECT_EQ(m.symbol(hidden), nullptr) << hidden;
#if defined(_WIN32)
    // The stdcall decoration puts an underscore before the name and @ with the argument bytes
    // after it, 0 here; a lookup by the bare name must therefore miss.
    EXPECT_EQ(m.symbol("MIRL_Load"), nullptr) << "the notification is exported decorated only";
#else
    EXPECT_EQ(m.symbol("_MIRL_Load@0"), nullptr);
#endif
}

#if defined(_WIN32)
TEST(Exports, EachOrdinalIsItsName) {
    const Module& m = module();
    // In ordinal order: ordinal n is checked against names[n - 1], so a reordered export list
    // fails even though both lookups still give non-null addresses.
    const char* names[] = {"fltInfo", "fltLoad", "fltSave", "_MIRL_Load@0"};
    for (int ordinal = 1; ordinal <= 4; ++ordinal) {
        void* by_ordinal = m.ordinal(ordinal);
        EXPECT_NE(by_ordinal, nullptr) << "ordinal " << ordinal;
        EXPECT_EQ(by_ordinal, m.symbol(names[ordinal - 1])) << "ordinal " << ordinal;
    }
    EXPECT_EQ(m.ordinal(5), nullptr);
}

// The loader already ran the attach entry for the process (LoadLibrary fails
// otherwise); thread notifications must succeed as well.
TEST(Exports, AttachEntryAcceptsThreadNotifications) {
    auto base = static_cast<const uint8_t*>(module().handle);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    // A module handle is the address the image is mapped at, and AddressOfEntryPoint is an offset
    // from that base, so the two are added to get a callable address. The same base leads through
    // e_lfanew to the NT headers.
    auto entry = reinterpret_cast<Entry>(const_cast<uint8_t*>(base) + nt->OptionalHeader.AddressOfEntryPoint);
    EXPECT_TRUE(entry(static_cast<HINSTANCE>(module().handle), DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(entry(static_cast<HINSTANCE>(module().handle), DLL_THREAD_DETACH, nullptr));
    // And a real thread coming and going leaves the module working.
    std::thread([] {}).join();
    krnTestReset();
    EXPECT_EQ(module().notify(), 1);
}
#endif

TEST(LoadNotification, PassesItsOwnAddressAndReturnsTheKernelsAnswer) {
    const Module& m = module();
    // Values besides 1 and 0 show that the kernel's answer comes back as it is, not squeezed into
    // a yes or no; -27 must arrive as -27.
    for (int32_t answer : {1, 0, -1, -27, 12345}) {
        krnTestReset();
        krnTestSetResult(KRN_TEST_REGISTER, answer);
        EXPECT_EQ(m.notify(), answer);
        EXPECT_EQ(krnTestRegisteredAddress(), reinterpret_cast<const void*>(m.notify));
        EXPECT_EQ(trace(), std::vector<std::string>{"krnRegisterModule(address) = " + std::to_string(answer)});
    }
    krnTestReset();
}

// ---- The probe ----------------------------------------------------------------

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// A version-0 file without MacBinary: 512 zero header bytes, then `data`.
std::vector<uint8_t> version0(std::vector<uint8_t> data) {
    std::vector<uint8_t> f = zeros(512 + data.size());
    std::copy(data.begin(), data.end(), f.begin() + 512);
    return f;
}

// Takes the file by value and returns it, so calls nest. Bytes that reach past the end first grow
// the file with zeros; otherwise the size stays: four bytes at 65 of a 99-byte file end at 69 and
// leave it 99 long.
std::vector<uint8_t> with(std::vector<uint8_t> f, size_t at, std::vector<uint8_t> bytes) {
    if (f.size() < at + bytes.size()) f.resize(at + bytes.size(), 0);
    std::memcpy(f.data() + at, bytes.data(), bytes.size());
    return f;
}

std::vector<uint8_t> pntg(size_t size) { return with(zeros(size), 65, {'P', 'N', 'T', 'G'}); }

std::vector<uint8_t> version2_with_patterns() {
    std::vector<uint8_t> f = with(zeros(512), 0, {0, 0, 0, 2});
    // Fills bytes 4 to 307, after the version, with a running sequence: byte 4 becomes 29. The
    // file ends at 512, so it has no row data at all.
    for (size_t i = 4; i < 308; ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
    return f;
}

struct ProbeCase {
    const char* name;
    std::vector<uint8_t> file;
    FilterResult want;
    std::vector<uint32_t> reads;  // the byte counts the probe asks for, in order
};

// Five reads of 100 and one of 16 make 516 bytes: the 512-byte header and the first four bytes of
// data. reads(n) takes the first n counts, so n may be at most 6.
const uint32_t kAll[] = {100, 100, 100, 100, 100, 16};
std::vector<uint32_t> reads(size_t n) { return {kAll, kAll + n}; }

// The number of reads tells how far the probe went before it decided. A version other than 0 is
// settled in the first 100 bytes; with version 0, a nonzero byte at 499 is found by the fifth
// read, while one at 505 falls in the sixth and does not change the answer.
std::vector<ProbeCase> probe_cases() {
    return {
        {"empty", zeros(0), FLT_READ_FAILED, reads(1)},
        {"99_bytes_with_pntg", pntg(99), FLT_READ_FAILED, reads(1)},
        {"100_bytes_with_pntg", pntg(100), FLT_SUCCESS, reads(1)},
        {"version_2_with_patterns_and_no_data", version2_with_patterns(), FLT_SUCCESS, reads(1)},
        {"version_1", with(zeros(1000), 0, {0, 0, 0, 1}), FLT_NOT_MACPAINT, reads(1)},
        {"version_3_on_its_header_alone", with(zeros(100), 0, {0, 0, 0, 3}), FLT_SUCCESS, reads(1)},
        {"version_256", with(zeros(1000), 0, {0, 0, 1, 0}), FLT_NOT_MACPAINT, reads(1)},
        {"version_2_little_endian", with(zeros(1000), 0, {2, 0, 0, 0}), FLT_NOT_MACPAINT, reads(1)},
        {"version_4", with(zeros(1000), 0, {0, 0, 0, 4}), FLT_NOT_MACPAINT, reads(1)},
        {"version_0_with_patterns", with(version0({0, 0, 0, 1}), 100, {0xAA}), FLT_NOT_MACPAINT, reads(2)},
        {"nonzero_at_499", with(version0({0, 0, 0, 1}), 499, {1}), FLT_NOT_MACPAINT, reads(5)},
        {"zeros_199_bytes", zeros(199), FLT_READ_FAILED, reads(2)},
        {"zeros_500_bytes", zeros(500), FLT_READ_FAILED, reads(6)},
        {"zeros_515_bytes", zeros(515), FLT_READ_FAILED, reads(6)},
        {"byte_in_500_to_511_data_00000001", with(version0({0, 0, 0, 1}), 505, {0xFF}), FLT_SUCCESS, reads(6)},
        {"byte_in_500_to_511_data_00000000", with(version0({0, 0, 0, 0}), 511, {0xFF}), FLT_READ_FAILED,
         reads(6)},
        {"data_49492A00", version0({0x49, 0x49, 0x2A, 0x00}), FLT_READ_FAILED, reads(6)},
        {"data_49492AFF", version0({0x49, 0x49, 0x2A, 0xFF}), FLT_READ_FAILED, reads(6)},
        {"data_49492B00", version0({0x49, 0x49, 0x2B, 0x00}), FLT_SUCCESS, reads(6)},
        {"data_00000001", version0({0x00, 0x00, 0x00, 0x01}), FLT_SUCCESS, reads(6)},
        {"data_00000000", version0({0x00, 0x00, 0x00, 0x00}), FLT_READ_FAILED, reads(6)},
        {"data_B900_then_more", version0({0xB9, 0x00, 0xB9, 0x00, 0xB9, 0x00}), FLT_SUCCESS, reads(6)},
    };
}

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// A nonzero filler, so that a field the probe clears to zero differs from one it leaves alone.
constexpr uint8_t kCanary = 0xA5;

TEST_P(Probe, ResultReadsAndRecord) {
    const ProbeCase& c = GetParam();
    const char16_t name[] = u"probe-case.mac";
    krnMemFileAdd(name, c.file.data(), static_cast<uint32_t>(c.file.size()));
    int32_t file = krnOpen(name, 0, 0x0100);
    ASSERT_NE(file, -1);
    // Reset after the open, so the trace starts with the probe's own calls; what is held is noted
    // next, with the file already open.
    krnTestReset();
    const Held before = held();

    FileInfoRecord info;
    std::memset(&info, kCanary, sizeof info);
    InfoRequest request;
    std::memset(&request, kCanary, sizeof request);
    request.file = file;
    request.info = &info;
    InfoRequest request_before = request;

    EXPECT_EQ(module().info(&request), c.want);

    // The probe seeks to the start and reads; it never opens, closes or allocates.
    std::vector<std::string> want_trace{"krnSeek(" + std::to_string(file) + ", 0, 0, 0) = 0"};
    std::vector<std::string> have_trace = trace();
    size_t offset = 0;
    for (uint32_t count : c.reads) {
        size_t left = c.file.size() > offset ? c.file.size() - offset : 0;
        size_t got = std::min<size_t>(count, left);
        // A short file gives short reads: for 515 bytes five reads return 100 and the sixth,
        // asking for 16, returns 15.
        offset += got;
        want_trace.push_back("krnRead(" + std::to_string(file) + ", " + std::to_string(count) +
                             ") = " + std::to_string(got));
    }
    EXPECT_EQ(have_trace, want_trace) << "have:\n" << joined(have_trace) << "want:\n" << joined(want_trace);
    EXPECT_EQ(held(), before) << describe(held());
    EXPECT_EQ(std::memcmp(&request, &request_before, sizeof request), 0) << "the request is the host's";

    // Starts as the same filler as the record given to the probe. On failure it stays so, which
    // demands that the probe wrote nothing; on success the named fields are laid over it, and the
    // bytes between and after them must still be filler.
    FileInfoRecord expected;
    std::memset(&expected, kCanary, sizeof expected);
    if (c.want == FLT_SUCCESS) {
        expected.format = FORMAT_MACPAINT;
        expected.width = 576;
        expected.height = 720;
        expected.bits_per_pixel = 1;
        // 576 x 720 pixels at one bit each: 414720 / 8 = 51840 bytes.
        uint64_t size = 51840;
        std::memcpy(reinterpret_cast<uint8_t*>(&expected) + offsetof(FileInfoRecord, image_size), &size, 8);
        const char16_t run_length[] = u"Run Length";
        // Copies the terminator too, 22 bytes in all; the rest of the compression field is
        // expected to stay unwritten.
        std::memcpy(expected.compression, run_length, sizeof run_length);
    }
    const auto* have = reinterpret_cast<const uint8_t*>(&info);
    const auto* want = reinterpret_cast<const uint8_t*>(&expected);
    for (size_t i = 0; i < sizeof info; ++i)
        ASSERT_EQ(have[i], want[i]) << "FileInfoRecord byte " << i << ": have " << int(have[i]) << ", want "
                                    << int(want[i]);

    krnClose(file);
    krnMemFileRemove(name);
}

INSTANTIATE_TEST_SUITE_P(Cases, Probe, ::testing::ValuesIn(probe_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The probe starts from the beginning wherever the host left the file.
TEST(ProbeSeek, StartsFromTheBeginningWhereverTheHostLeftTheFile) {
    const char16_t name[] = u"probe-seek.mac";
    std::vector<uint8_t> rows;
    // Under PackBits 0xB9 repeats the next byte 257 - 185 = 72 times, so the two bytes make one
    // blank row of 576 pixels.
    for (int i = 0; i < 720; ++i) rows.insert(rows.end(), {0xB9, 0x00});
    std::vector<uint8_t> f = version0(rows);
    krnMemFileAdd(name, f.data(), static_cast<uint32_t>(f.size()));
    int32_t file = krnOpen(name, 0, 0x0100);
    uint8_t skip[300];
    // Leaves the file position at 300, inside the header; a probe that did not seek would take its
    // first 100 bytes from there.
    ASSERT_EQ(krnRead(file, skip, sizeof skip), 300);
    FileInfoRecord info{};
    InfoRequest request{};
    request.file = file;
    request.info = &info;
    EXPECT_EQ(module().info(&request), FLT_SUCCESS);
    EXPECT_EQ(info.format, FORMAT_MACPAINT);
    krnClose(file);
    krnMemFileRemove(name);
}

}  // namespace
