// Host callbacks for tests: a row sink that records what a load hands it, and a
// row supply that serves a save from a picture, both steerable to fail.
#pragma once

#include "filter_host.h"
#include "pictures.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- Load ------------------------------------------------------------------

struct SinkCall {
    int32_t context;
    BitmapDescriptor* bitmap;
    int32_t flags, index, rows, data;
};

struct RowRecorder {
    std::vector<SinkCall> calls;
    Picture picture = Picture(kPictureBytes, 0xEE);  // rows as delivered, by index
    int32_t fail_at = -1;                             // the index whose call answers `answer`
    int32_t answer = 1;
    bool note = false;                                // add "sink N" to the kernel trace
};

// The sink of a LoadRequest; its context picks the recorder.
int32_t record_row(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t flags, int32_t index,
                   int32_t rows, int32_t data);
// A context number that leads record_row to `recorder` (valid while it lives).
int32_t sink_context_for(RowRecorder* recorder);

// A LoadRequest of `name` into `target` whose rows go to `recorder`; every
// other byte zero.
LoadRequest load_request(const std::u16string& name, BitmapDescriptor* target, RowRecorder* recorder);

// ---- Save ------------------------------------------------------------------

struct RowSupply {
    // Steering.
    int32_t begin_answer = 1;
    int32_t get_row_fail_at = -1;  // the nth call (0-based) answers get_row_answer
    int32_t get_row_answer = 1;
    int32_t user_data_after_begin = 0;  // 0: leave user_data as it was
    uint8_t bits_as_is = 1;             // 0: supply rows with white as set bits
    bool fill_from_copy = true;         // rows from the copy's 1-bit pixels
    // What the module did.
    int begin_calls = 0, end_calls = 0;
    std::vector<int32_t> rows_asked;
    std::vector<int32_t> user_data_seen;  // by get_row
    int32_t copy_width_at_begin = 0, copy_height_at_begin = 0;
    int32_t begin_bits_per_pixel = 0, begin_one = 0, begin_direct_rows = 0, begin_row_option = 0;
    int32_t get_row_one = 0, get_row_direct_rows = 0, get_row_row_option = 0;
    bool arguments_consistent = true;  // session, buffer and record came back as handed out
    int32_t end_user_data = 0;
    // Handed to the module.
    ConversionRecord conversion{};
    uint8_t* buffer = nullptr;  // exactly 72 bytes
    BitmapDescriptor* copy_at_begin = nullptr;
};

// The three callbacks of a SaveRequest; user_data picks the supply.
int32_t supply_begin(BitmapDescriptor* copy, int32_t* session, int32_t bits_per_pixel, int32_t* user_data,
                     uint8_t** row_buffer, int32_t one, int32_t direct_rows, int32_t row_option,
                     ConversionRecord** conversion);
int32_t supply_get_row(BitmapDescriptor* copy, int32_t session, uint8_t* row_buffer, int32_t index, int32_t one,
                       int32_t user_data, int32_t direct_rows, int32_t row_option, ConversionRecord* conversion);
int32_t supply_end(BitmapDescriptor* copy, int32_t* session, int32_t* user_data, uint8_t** row_buffer,
                   ConversionRecord** conversion);
// A user_data value that leads the callbacks to `supply` (valid while it lives).
int32_t user_data_for(RowSupply* supply);

// A SaveRequest of a 1-bit file `name` from `source`, its rows from `supply`;
// every other byte zero.
SaveRequest save_request(const std::u16string& name, BitmapDescriptor* source, RowSupply* supply,
                         int32_t direct_rows = 1);
void release_supply(RowSupply* supply);
