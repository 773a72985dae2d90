// The loader on any file, with the target's depth and the row sink's answers
// taken from the first three bytes: every row it delivers is whole and in
// order, its result is one the loader can give, and nothing is left held.
#include "filter_host.h"
#include "krn_control.h"
#include "krn_stand_in.h"
#include "mac_format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" FilterResult fltLoad(LoadRequest* request);

namespace {

struct Sink {
    int32_t next = 0;
    int32_t stop_at = -1;
    int32_t answer = 1;
    uint8_t last_row[macpaint::kRowBytes];
};
Sink* current;

int32_t sink(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t flags, int32_t index,
             int32_t rows, int32_t data) {
    Sink& s = *current;
    const int32_t want_flags = 0x3 | (index == 0 ? 0x4 : 0) | (index == 719 ? 0x8 : 0);
    if (context != 7 || data != 9 || !bitmap || rows != 1 || index != s.next || flags != want_flags) std::abort();
    std::memcpy(s.last_row, row, macpaint::kRowBytes);  // the whole row is there to read
    ++s.next;
    return index == s.stop_at ? s.answer : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const int32_t depths[8] = {1, 4, 8, 16, 24, 32, 2, 0};
    const int32_t depth = depths[data[0] % 8];
    Sink s;
    const uint16_t stop = static_cast<uint16_t>(data[1] | (data[2] << 8));
    if (stop < macpaint::kRows) {
        s.stop_at = stop;
        s.answer = (stop & 1) ? 0 : -42;
    }
    current = &s;

    static const char16_t name[] = u"fuzz-load.mac";
    krnMemFileAdd(name, data + 3, static_cast<uint32_t>(size - 3));
    BitmapDescriptor target;
    if (krnCreateBitmap(&target, macpaint::kWidth, macpaint::kRows, 1) != 1) std::abort();
    target.bits_per_pixel = depth;
    LoadRequest request{};
    request.file_name = name;
    request.bitmap = &target;
    request.row_sink = sink;
    request.sink_data = 9;
    request.sink_context = 7;
    const FilterResult result = fltLoad(&request);

    const bool depth_ok = depth != 2 && depth != 0;
    if (s.stop_at >= 0 && s.next == s.stop_at + 1) {
        // The sink stopped the load: its answer is the result (0 may be either).
        if (result != s.answer) std::abort();
    } else {
        switch (result) {
            case FLT_SUCCESS:
                if (s.next != macpaint::kRows) std::abort();
                break;
            case FLT_BAD_BITS_PER_PIXEL:
                if (depth_ok || s.next != 0) std::abort();
                break;
            case FLT_CORRUPT_ROW:
            case FLT_READ_FAILED:
            case FLT_NOT_MACPAINT:
                if (!depth_ok || s.next >= macpaint::kRows) std::abort();
                break;
            default:
                std::abort();
        }
    }
    krnFreeBitmap(&target);
    krnMemFileRemove(name);
    current = nullptr;
    if (krnTestLiveBlocks() != 0 || krnTestLiveHandles() != 0 || krnTestLiveBitmaps() != 0 ||
        krnTestBadReleases() != 0)
        std::abort();
    return 0;
}
