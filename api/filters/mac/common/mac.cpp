// The MacPaint filter module.
//
// A MacPaint document, as this module reads and writes it: an optional 128-byte
// MacBinary header, a 512-byte MacPaint header (version 0, 2 or 3, 38 patterns,
// reserved bytes), then 720 rows of 72 bytes, each compressed on its own. Every
// offset, size and limit of it is in mac_format.h.
//
// Row runs (see mac_rows.h): header n = 0x00..0x7F copies the next n + 1 bytes;
// 0x81..0xFF repeats the next byte 257 - n times; 0x80 repeats it 129 times,
// so a row holding it always overshoots.
//
// The host reaches the module through four exports: fltInfo (probe), fltLoad,
// fltSave and the load notification. Everything a call acquires from the host
// is released before it returns, in one fixed order per entry point.
#include "filter_host.h"
#include "mac_format.h"
#include "mac_roman.h"
#include "mac_rows.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using macpaint::big_endian_u32;
using macpaint::holds;
using macpaint::kBitsPerPixel;
using macpaint::kCreatedAt;
using macpaint::kCreator;
using macpaint::kCreatorAt;
using macpaint::kDataForkLengthAt;
using macpaint::kFileBufferBytes;
using macpaint::kFileType;
using macpaint::kForkBlockBytes;
using macpaint::kHeaderBytes;
using macpaint::kInputBufferBytes;
using macpaint::kMacBinaryBytes;
using macpaint::kMacPaintHeaderBytes;
using macpaint::kMacRomanHigh;
using macpaint::kMaxNameBytes;
using macpaint::kModifiedAt;
using macpaint::kNameAt;
using macpaint::kNameLengthAt;
using macpaint::kRowBytes;
using macpaint::kRows;
using macpaint::kTypeAt;
using macpaint::kWidth;
using macpaint::macbinary_present;
using macpaint::marked_version;
using macpaint::put_big_endian_u32;

// ---- The host ----------------------------------------------------------------

constexpr char16_t kSourcePath[] = u"api/filters/mac/common/mac.cpp";
constexpr int32_t kAllocFlags = 1;
constexpr int32_t kNoFile = -1;
constexpr int32_t kReadFlags = 0x0000;
constexpr int32_t kReadPermission = 0x0100;
constexpr int32_t kWriteFlags = 0x0102;  // read-write, create if missing; never truncate
constexpr int32_t kWritePermission = 0x0080;
constexpr uint32_t kDescriptorBytes = sizeof(BitmapDescriptor);
using macpaint::kRowBufferBytes;
static_assert(kRowBufferBytes >= macpaint::kWideRowBytes, "the row decoder writes past the row");
constexpr int32_t kRowFlagsEvery = 0x3;
constexpr int32_t kOneRow = 1;
constexpr int32_t kOne = 1;
constexpr int32_t kAccessRead = 0;
constexpr int32_t kAccessEnd = 1;
constexpr int32_t kResizeMode = 0;

// Palette index 0 is white and 1 black, so a set bit in a delivered row is black.
constexpr int32_t kPaletteEntries = 2;
constexpr uint8_t kPalette[kPaletteEntries * 4] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};

constexpr char16_t kCompressionName[] = u"Run Length";
constexpr size_t kCompressionUnits = sizeof(FileInfoRecord::compression) / sizeof(char16_t);

// ---- Byte helpers --------------------------------------------------------------

bool all_zero(const uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (p[i] != 0) return false;
    return true;
}

// ---- Probe ---------------------------------------------------------------------

constexpr uint32_t kProbeChunk = 100;
constexpr int kZeroChunks = 5;  // a version-0 file without MacBinary begins with 500 zero bytes
constexpr uint32_t kProbeTail = 16;  // offsets 500..515: the first bytes of the image data
constexpr uint8_t kTiffLittleEndian[3] = {0x49, 0x49, 0x2A};  // "II*", the start of a TIFF file

bool read_exactly(int32_t file, uint8_t* buffer, uint32_t count) {
    return krnRead(file, buffer, count) == static_cast<int32_t>(count);
}

void describe(FileInfoRecord* info) {
    info->format = FORMAT_MACPAINT;
    info->bits_per_pixel = kBitsPerPixel;
    info->width = kWidth;
    info->height = kRows;
    const uint64_t stride = ((static_cast<uint64_t>(info->bits_per_pixel) * static_cast<uint64_t>(info->width) + 31) / 32) * 4;
    const uint64_t image_size = stride * static_cast<uint64_t>(info->height);
    // image_size sits at a 4-aligned offset in the host's record.
    std::memcpy(reinterpret_cast<uint8_t*>(info) + offsetof(FileInfoRecord, image_size), &image_size,
                sizeof image_size);
    size_t i = 0;
    for (; i + 1 < kCompressionUnits && kCompressionName[i] != u'\0'; ++i) info->compression[i] = kCompressionName[i];
    info->compression[i] = u'\0';
}

FilterResult probe(int32_t file, FileInfoRecord* info) {
    krnSeek(file, 0, 0, 0);
    uint8_t head[kProbeChunk];
    if (!read_exactly(file, head, kProbeChunk)) return FLT_READ_FAILED;
    if (!macbinary_present(head) && !marked_version(big_endian_u32(head))) {
        if (!all_zero(head, kProbeChunk)) return FLT_NOT_MACPAINT;
        uint8_t more[kProbeChunk];
        for (int chunk = 1; chunk < kZeroChunks; ++chunk) {
            if (!read_exactly(file, more, kProbeChunk)) return FLT_READ_FAILED;
            if (!all_zero(more, kProbeChunk)) return FLT_NOT_MACPAINT;
        }
        uint8_t tail[kProbeTail];
        if (!read_exactly(file, tail, kProbeTail)) return FLT_READ_FAILED;
        // tail[12] is file offset 512, the first byte of the image data. Turn away
        // data that opens with four zero bytes or with a little-endian TIFF header.
        const uint8_t* data = tail + (kMacPaintHeaderBytes - kZeroChunks * kProbeChunk);
        if (data[0] != 0) {
            if (std::memcmp(data, kTiffLittleEndian, sizeof kTiffLittleEndian) == 0) return FLT_READ_FAILED;
        } else if (data[1] == 0 && data[2] == 0 && data[3] == 0) {
            return FLT_READ_FAILED;
        }
    }
    describe(info);
    return FLT_SUCCESS;
}

// ---- Loader ----------------------------------------------------------------------

bool loadable_depth(int32_t bits_per_pixel) {
    switch (bits_per_pixel) {
        case 1: case 4: case 8: case 16: case 24: case 32: return true;
        default: return false;
    }
}

// What one load holds. finish() releases it in the loader's fixed order: the
// file, then the input buffer, then the row buffer.
struct LoadSession {
    int32_t file = kNoFile;
    uint8_t* input = nullptr;
    uint8_t* row = nullptr;

    void close_file() {
        if (file == kNoFile) return;
        krnClose(file);
        file = kNoFile;
    }

    FilterResult finish(FilterResult result) {
        close_file();
        if (input) krnFree(input, __LINE__, kSourcePath);
        if (row) krnFree(row, __LINE__, kSourcePath);
        return result;
    }
};

void prepare_target(BitmapDescriptor* bitmap, int32_t noted_color_order) {
    bitmap->orientation = ORIENTATION_TOP_DOWN;
    bitmap->color_order = (noted_color_order == 0 || noted_color_order == 1) ? noted_color_order : 1;
    bitmap->palette_count = kPaletteEntries;
    if (bitmap->palette_count > 0) krnSetPalette(bitmap, kPalette, kPaletteEntries);
}

int32_t row_flags(int32_t index) {
    int32_t flags = kRowFlagsEvery;
    if (index == 0) flags |= ROW_FLAG_FIRST;
    if (index == kRows - 1) flags |= ROW_FLAG_LAST;
    return flags;
}

FilterResult load_rows(const LoadRequest* request, LoadSession& s) {
    BitmapDescriptor* bitmap = request->bitmap;
    const int32_t noted_color_order = bitmap->color_order;
    if (!loadable_depth(bitmap->bits_per_pixel)) return FLT_BAD_BITS_PER_PIXEL;

    s.file = krnOpen(request->file_name, kReadFlags, kReadPermission);
    if (s.file == kNoFile) return FLT_OPEN_FAILED;
    prepare_target(bitmap, noted_color_order);

    s.input = static_cast<uint8_t*>(krnAlloc(kInputBufferBytes, kAllocFlags, __LINE__, kSourcePath));
    if (!s.input) return FLT_NO_MEMORY;
    s.row = static_cast<uint8_t*>(krnAlloc(kRowBufferBytes, kAllocFlags, __LINE__, kSourcePath));
    if (!s.row) return FLT_NO_MEMORY;

    const int32_t got = krnRead(s.file, s.input, kInputBufferBytes);
    if (got < kHeaderBytes) return FLT_READ_FAILED;  // a failed read (-1) counts as none
    s.close_file();  // decoding works from memory only

    const uint8_t* data;
    if (macbinary_present(s.input)) {
        data = s.input + kHeaderBytes;
    } else {
        const uint32_t version = big_endian_u32(s.input);
        if (!macpaint::known_version(version)) return FLT_NOT_MACPAINT;
        data = s.input + kMacPaintHeaderBytes;
    }
    const uint8_t* const end = s.input + got;

    for (int32_t index = 0; index < kRows; ++index) {
        // The row buffer has room past the row: runs are stored in whole 16-byte moves.
        const macpaint::DecodedRow decoded = macpaint::decode_row_wide(data, end, s.row);
        if (decoded.status == macpaint::RowStatus::corrupt) return FLT_CORRUPT_ROW;
        // The data read ends inside this row: the file was cut short.
        if (decoded.status == macpaint::RowStatus::truncated) return FLT_READ_FAILED;
        data = decoded.next;
        const FilterResult sunk = request->row_sink(request->sink_context, bitmap, s.row, row_flags(index),
                                                    index, kOneRow, request->sink_data);
        if (sunk != FLT_SUCCESS) return sunk;
    }
    return FLT_SUCCESS;
}

// ---- Saver -------------------------------------------------------------------------


// One byte of the MacBinary name field for a character of the file name.
uint8_t mac_roman_byte(char16_t c) {
    if (c >= 0x20 && c <= 0x7E) return static_cast<uint8_t>(c);
    for (int i = 0; i < 128; ++i)
        if (kMacRomanHigh[i] == c) return static_cast<uint8_t>(0x80 + i);
    return '?';
}

bool high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The MacBinary name: the characters after the last ':', '\' or '/' of the path
// (hosts pass Mac, Windows and POSIX paths alike, and no folder belongs in a file
// that may travel), one byte each, at most 63; a surrogate pair is one character.
void put_name(uint8_t* header, const char16_t* path) {
    const char16_t* base = path;
    for (const char16_t* p = path; *p; ++p)
        if (*p == u':' || *p == u'\\' || *p == u'/') base = p + 1;
    int32_t stored = 0;
    for (const char16_t* p = base; *p && stored < kMaxNameBytes; ++p) {
        if (high_surrogate(p[0]) && low_surrogate(p[1])) {
            header[kNameAt + stored++] = '?';
            ++p;
            continue;
        }
        header[kNameAt + stored++] = mac_roman_byte(*p);
    }
    header[kNameLengthAt] = static_cast<uint8_t>(stored);
}

void put_headers(uint8_t* file, const char16_t* path) {
    std::memset(file, 0, kHeaderBytes);  // the MacPaint header: version 0, no patterns
    put_name(file, path);
    std::memcpy(file + kTypeAt, kFileType, 4);
    std::memcpy(file + kCreatorAt, kCreator, 4);
}

// ---- The Mac clock: seconds since 1904-01-01 00:00, local time ---------------------

constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// SOURCE_DATE_EPOCH, when set to a decimal count of Unix seconds, stands for
// "now" so that a saved file can be reproduced byte for byte.
bool source_date_epoch(int64_t& seconds) {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (!text || !*text) return false;
    constexpr int64_t kBeyondMacClock = int64_t{1} << 33;
    int64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (value < kBeyondMacClock) value = value * 10 + (*p - '0');
    }
    seconds = value;
    return true;
}

bool local_time(std::time_t t, std::tm& out) {
#if defined(_WIN32)
    return localtime_s(&out, &t) == 0;
#else
    return localtime_r(&t, &out) != nullptr;
#endif
}

// The classic Mac clock counts local wall-clock seconds in 32 bits; SOURCE_DATE_EPOCH
// is taken as UTC. Out-of-range instants are held at the clock's ends, and never
// at zero, which MacBinary readers take for "no date".
uint32_t mac_clock_now() {
    int64_t wall;
    if (!source_date_epoch(wall)) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (local_time(now, local)) {
            wall = days_from_civil(local.tm_year + int64_t{1900}, local.tm_mon + 1, local.tm_mday) * kSecondsPerDay +
                   local.tm_hour * int64_t{3600} + local.tm_min * int64_t{60} + local.tm_sec;
        } else {
            wall = static_cast<int64_t>(now);
        }
    }
    const int64_t mac = wall + kSecondsFrom1904To1970;
    if (mac < 1) return 1;
    if (mac > int64_t{UINT32_MAX}) return UINT32_MAX;
    return static_cast<uint32_t>(mac);
}

// Fills the MacBinary fields that describe the finished data fork and pads the
// fork to whole 128-byte blocks; returns the length of the whole file. MacBinary
// readers take the fork's length from the header and want non-zero dates: with
// them left zero the picture reads back as an empty file, or not as MacBinary.
uint32_t close_macbinary(uint8_t* file, uint32_t end) {
    const uint32_t data_fork = end - kMacBinaryBytes;
    put_big_endian_u32(file + kDataForkLengthAt, data_fork);
    const uint32_t now = mac_clock_now();
    put_big_endian_u32(file + kCreatedAt, now);
    put_big_endian_u32(file + kModifiedAt, now);
    const uint32_t padded = kMacBinaryBytes + (data_fork + kForkBlockBytes - 1) / kForkBlockBytes * kForkBlockBytes;
    std::memset(file + end, 0, padded - end);
    return padded;
}

// What one save holds. finish() releases it in the saver's fixed order: the file
// buffer, the file, the host's row supply, pixel access (whose answer becomes the
// result), the copy's pixel data, the descriptor copy.
struct SaveSession {
    SaveRequest* request;
    BitmapDescriptor* copy = nullptr;
    bool owns_pixels = false;
    bool rows_begun = false;
    bool access_begun = false;
    int32_t file = kNoFile;
    uint8_t* buffer = nullptr;
    int32_t row_session = 0;
    int32_t user_data = 0;
    uint8_t* row_buffer = nullptr;
    ConversionRecord* conversion = nullptr;

    explicit SaveSession(SaveRequest* r) : request(r) {}

    FilterResult finish(FilterResult result) {
        if (buffer) krnFree(buffer, __LINE__, kSourcePath);
        if (file != kNoFile) krnClose(file);
        if (rows_begun) request->end_rows(copy, &row_session, &user_data, &row_buffer, &conversion);
        if (access_begun) result = krnEndAccess(copy, kAccessEnd, result);
        if (owns_pixels) krnFreeBitmap(copy);
        if (copy) krnFree(copy, __LINE__, kSourcePath);
        return result;
    }
};

FilterResult save_rows(SaveRequest* request, SaveSession& s) {
    if (request->bits_per_pixel != kBitsPerPixel) return FLT_BAD_BITS_PER_PIXEL;

    s.copy = static_cast<BitmapDescriptor*>(krnAlloc(kDescriptorBytes, kAllocFlags, __LINE__, kSourcePath));
    if (!s.copy) return FLT_NO_MEMORY;
    const bool direct_rows = request->direct_rows != 0;
    if (direct_rows) {
        krnCopyDescriptor(s.copy, request->bitmap, kDescriptorBytes);
        if (request->bitmap->width != kWidth || request->bitmap->height != kRows) return FLT_WRONG_SIZE;
    } else {
        krnCopyBitmap(s.copy, request->bitmap, kDescriptorBytes);
        s.owns_pixels = true;
    }

    // begin_rows sees the copy at the source's size: any resize comes after it.
    s.user_data = request->user_data;
    s.rows_begun = true;
    const FilterResult begun = request->begin_rows(s.copy, &s.row_session, kBitsPerPixel, &s.user_data, &s.row_buffer, kOne,
                                                   request->direct_rows, request->row_option, &s.conversion);
    request->user_data = s.user_data;
    if (begun < 1) return begun;

    if (!direct_rows) {
        const FilterResult resized = krnResizeBitmap(s.copy, kWidth, kRows, kResizeMode);
        if (resized < 1) return resized;
    }
    // The file buffer holds exactly 720 encoded rows.
    if (s.copy->height != kRows) return FLT_WRONG_SIZE;

    const bool complement = s.conversion->bits_as_is == 0;

    s.file = krnOpen(request->file_name, kWriteFlags, kWritePermission);
    if (s.file == kNoFile) return FLT_CREATE_FAILED;
    s.buffer = static_cast<uint8_t*>(krnAlloc(kFileBufferBytes, kAllocFlags, __LINE__, kSourcePath));
    if (!s.buffer) return FLT_NO_MEMORY;
    put_headers(s.buffer, request->file_name);
    uint32_t written = kHeaderBytes;

    // Either way the first row fetched is the top of the picture.
    const bool bottom_up = s.copy->orientation == ORIENTATION_BOTTOM_UP;
    const int32_t height = s.copy->height;

    if (s.owns_pixels) {
        const FilterResult access = krnBeginAccess(s.copy, kAccessRead);
        if (access != FLT_SUCCESS) return access;
        s.access_begun = true;
    }

    for (int32_t n = 0; n < height; ++n) {
        const int32_t index = bottom_up ? height - 1 - n : n;
        const FilterResult got = request->get_row(s.copy, s.row_session, s.row_buffer, index, kOne,
                                                  request->user_data, request->direct_rows, request->row_option,
                                                  s.conversion);
        if (got != FLT_SUCCESS) return got;  // nothing has been written yet
        written += static_cast<uint32_t>(macpaint::encode_row(s.row_buffer, complement, s.buffer + written));
    }
    written = close_macbinary(s.buffer, written);

    const int32_t put = krnWrite(s.file, s.buffer, written);
    return put == static_cast<int32_t>(written) ? FLT_SUCCESS : FLT_WRITE_FAILED;
}

}  // namespace

// ---- Entry points ------------------------------------------------------------------------

#if defined(_WIN32)
#define FLT_EXPORT extern "C"
#else
#define FLT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

FLT_EXPORT FilterResult fltInfo(InfoRequest* request) { return probe(request->file, request->info); }

FLT_EXPORT FilterResult fltLoad(LoadRequest* request) {
    LoadSession session;
    return session.finish(load_rows(request, session));
}

FLT_EXPORT FilterResult fltSave(SaveRequest* request) {
    SaveSession session(request);
    return session.finish(save_rows(request, session));
}

// The load notification, exported as _MIRL_Load@0 on Windows: it reports the
// module's own code address to the kernel.
FLT_EXPORT int32_t FLT_STDCALL MIRL_Load(void) {
    return krnRegisterModule(reinterpret_cast<const void*>(&MIRL_Load));
}

#if defined(_WIN32)
// The module has no global state: every attach and detach notification succeeds.
extern "C" int FLT_STDCALL DllMain(void* /*instance*/, unsigned long /*reason*/, void* /*reserved*/) { return 1; }
#endif
