// The probe on any bytes, as a file the host has opened: it answers success
// with the record filled, or one of its two codes with the record untouched,
// and holds nothing afterwards.
#include "filter_host.h"
#include "krn_control.h"
#include "mac_format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" FilterResult fltInfo(InfoRequest* request);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char16_t name[] = u"fuzz-info.mac";
    krnMemFileAdd(name, data, static_cast<uint32_t>(size));
    const int32_t file = krnOpen(name, 0, 0x0100);
    if (file == -1) std::abort();

    FileInfoRecord info;
    std::memset(&info, 0xA5, sizeof info);
    FileInfoRecord untouched = info;
    InfoRequest request{};
    request.file = file;
    request.info = &info;
    const FilterResult result = fltInfo(&request);
    if (result == FLT_SUCCESS) {
        if (info.format != FORMAT_MACPAINT || info.width != macpaint::kWidth || info.height != macpaint::kRows ||
            info.bits_per_pixel != macpaint::kBitsPerPixel)
            std::abort();
    } else if (result == FLT_READ_FAILED || result == FLT_NOT_MACPAINT) {
        if (std::memcmp(&info, &untouched, sizeof info) != 0) std::abort();
    } else {
        std::abort();
    }
    krnClose(file);
    krnMemFileRemove(name);
    if (krnTestLiveBlocks() != 0 || krnTestLiveHandles() != 0 || krnTestBadReleases() != 0) std::abort();
    return 0;
}
