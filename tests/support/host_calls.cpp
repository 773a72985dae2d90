#include "host_calls.h"

#include "krn_control.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {
std::mutex registry_mutex;
std::vector<RowRecorder*> recorders;
}  // namespace

int32_t sink_context_for(RowRecorder* recorder) {
    std::lock_guard lock(registry_mutex);
    recorders.push_back(recorder);
    return static_cast<int32_t>(recorders.size() - 1) + 1000;
}

int32_t record_row(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t flags, int32_t index,
                   int32_t rows, int32_t data) {
    RowRecorder* r;
    {
        std::lock_guard lock(registry_mutex);
        r = recorders.at(static_cast<size_t>(context - 1000));
    }
    r->calls.push_back({context, bitmap, flags, index, rows, data});
    if (index >= 0 && index < kPictureRows) std::memcpy(r->picture.data() + static_cast<size_t>(index) * kRowBytes, row, kRowBytes);
    if (r->note) krnTestNote(("sink " + std::to_string(index)).c_str());
    return index == r->fail_at ? r->answer : 1;
}
