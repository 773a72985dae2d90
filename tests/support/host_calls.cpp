/*
 * Plays the host's side of a load and a save. The callbacks receive a plain number in place of a
 * pointer, so recorders and supplies are registered in two vectors and found again by that number.
 * On a load, record_row stores what it is given and answers as its recorder says. On a save,
 * supply_begin hands out a session, a row buffer and a conversion record, supply_get_row fills the
 * buffer, and supply_end checks what came back and frees it.
 */
#include "host_calls.h"

#include "krn_control.h"
#include "krn_stand_in.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {
// Guards both registries, but not the objects they point to. Entries are not owned and are not
// removed, so a number must not be used once its object is gone.
std::mutex registry_mutex;
std::vector<RowRecorder*> recorders;
}  // namespace

int32_t sink_context_for(RowRecorder* recorder) {
    std::lock_guard lock(registry_mutex);
    recorders.push_back(recorder);
    // The number is the index plus 1000: the first recorder gets 1000, the third 1002. Registering
    // one recorder twice gives it two numbers.
    return static_cast<int32_t>(recorders.size() - 1) + 1000;
}

LoadRequest load_request(const std::u16string& name, BitmapDescriptor* target, RowRecorder* recorder) {
    LoadRequest request{};
    request.file_name = name.c_str();
    request.bitmap = target;
    request.row_sink = record_row;
    request.sink_context = sink_context_for(recorder);
    return request;
}

int32_t record_row(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t flags, int32_t index,
                   int32_t rows, int32_t data) {
    RowRecorder* r;
    {
        std::lock_guard lock(registry_mutex);
        // A context that was never handed out makes at() throw; 999 becomes a huge index and
        // throws as well.
        r = recorders.at(static_cast<size_t>(context - 1000));
    }
    r->calls.push_back({context, bitmap, flags, index, rows, data});
    // A row with an index outside the picture is still listed in calls, but its pixels are not
    // copied.
    if (index >= 0 && index < kPictureRows) std::memcpy(r->picture.data() + static_cast<size_t>(index) * kRowBytes, row, kRowBytes);
    if (r->note) krnTestNote(("sink " + std::to_string(index)).c_str());
    // fail_at alone changes nothing, since answer starts as 1; a test sets both to make a row
    // fail.
    return index == r->fail_at ? r->answer : 1;
}

namespace {
constexpr int32_t kSession = 0x5E55;
std::vector<RowSupply*> supplies;

RowSupply* supply_of(int32_t user_data) {
    std::lock_guard lock(registry_mutex);
    size_t i = static_cast<size_t>(user_data - 2000);
    // A number below 2000 or past the end gives null, which the callbacks turn into a different
    // negative answer each.
    return user_data >= 2000 && i < supplies.size() ? supplies[i] : nullptr;
}
}  // namespace

int32_t user_data_for(RowSupply* supply) {
    std::lock_guard lock(registry_mutex);
    supplies.push_back(supply);
    return static_cast<int32_t>(supplies.size() - 1) + 2000;
}

void release_supply(RowSupply* supply) {
    delete[] supply->buffer;
    supply->buffer = nullptr;
}

int32_t supply_begin(BitmapDescriptor* copy, int32_t* session, int32_t bits_per_pixel, int32_t* user_data,
                     uint8_t** row_buffer, int32_t one, int32_t direct_rows, int32_t row_option,
                     ConversionRecord** conversion) {
    krnTestNote("begin_rows");
    RowSupply* s = supply_of(*user_data);
    if (!s) return -100;
    ++s->begin_calls;
    s->copy_at_begin = copy;
    s->copy_width_at_begin = copy->width;
    s->copy_height_at_begin = copy->height;
    s->begin_bits_per_pixel = bits_per_pixel;
    s->begin_one = one;
    s->begin_direct_rows = direct_rows;
    s->begin_row_option = row_option;
    if (*session != 0 || *row_buffer != nullptr || *conversion != nullptr) s->arguments_consistent = false;
    // Later callbacks find the supply by the new number, so it must come from user_data_for too.
    if (s->user_data_after_begin) *user_data = s->user_data_after_begin;
    // With an answer below 1 nothing is handed out, and session, buffer and record stay as they
    // came.
    if (s->begin_answer >= 1) {
        s->buffer = new uint8_t[kRowBytes];
        *session = kSession;
        *row_buffer = s->buffer;
        s->conversion.bits_as_is = s->bits_as_is;
        *conversion = &s->conversion;
    }
    return s->begin_answer;
}

int32_t supply_get_row(BitmapDescriptor* copy, int32_t session, uint8_t* row_buffer, int32_t index, int32_t one,
                       int32_t user_data, int32_t direct_rows, int32_t row_option, ConversionRecord* conversion) {
    RowSupply* s = supply_of(user_data);
    if (!s) return -101;
    // Counted before the push, so the first call is 0. get_row_fail_at = 2 fails the third call
    // whatever row it asks for, while the recorder's fail_at names a row index.
    int32_t call = static_cast<int32_t>(s->rows_asked.size());
    s->rows_asked.push_back(index);
    s->user_data_seen.push_back(user_data);
    s->get_row_one = one;
    s->get_row_direct_rows = direct_rows;
    s->get_row_row_option = row_option;
    // The flag is only ever cleared, so one mismatch in any callback remains visible to the test
    // at the end.
    if (session != kSession || row_buffer != s->buffer || conversion != &s->conversion || copy != s->copy_at_begin)
        s->arguments_consistent = false;
    if (call == s->get_row_fail_at) {
        krnTestNote(("get_row " + std::to_string(index) + " fails").c_str());
        return s->get_row_answer;
    }
    if (s->fill_from_copy) {
        const uint8_t* pixels = krnBitmapRow(copy, index);
        if (!pixels) return -102;
        // With bits_as_is 0 each byte is inverted, 0xF0 becoming 0x0F; the conversion record
        // handed out by supply_begin carries the same setting.
        for (int i = 0; i < kRowBytes; ++i)
            row_buffer[i] = s->bits_as_is ? pixels[i] : static_cast<uint8_t>(~pixels[i]);
    }
    return 1;
}

int32_t supply_end(BitmapDescriptor* copy, int32_t* session, int32_t* user_data, uint8_t** row_buffer,
                   ConversionRecord** conversion) {
    krnTestNote("end_rows");
    RowSupply* s = supply_of(*user_data);
    if (!s) return -103;
    ++s->end_calls;
    s->end_user_data = *user_data;
    if (copy != s->copy_at_begin) s->arguments_consistent = false;
    // After a failed begin there is nothing to compare with, so only the copy is checked.
    if (s->begin_answer >= 1 && (*session != kSession || *row_buffer != s->buffer || *conversion != &s->conversion))
        s->arguments_consistent = false;
    // Must follow the comparison above, because it sets s->buffer to null.
    release_supply(s);
    *row_buffer = nullptr;
    return 1;
}

SaveRequest save_request(const std::u16string& name, BitmapDescriptor* source, RowSupply* supply,
                         int32_t direct_rows) {
    SaveRequest request{};
    request.file_name = name.c_str();
    request.bitmap = source;
    request.bits_per_pixel = 1;
    request.user_data = user_data_for(supply);
    request.direct_rows = direct_rows;
    request.begin_rows = supply_begin;
    request.end_rows = supply_end;
    request.get_row = supply_get_row;
    return request;
}
