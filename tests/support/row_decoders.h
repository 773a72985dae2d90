// The row codec's two decoders side by side, each with the row buffer it may
// write, so that tests and fuzzers hold every input against both.
#pragma once

#include "mac_rows.h"

#include <cstdint>

struct RowDecoder {
    const char* name;
    macpaint::DecodedRow (*decode)(const uint8_t* in, const uint8_t* end, uint8_t* row);
    int room;  // bytes of row buffer it may write
};

inline const RowDecoder kRowDecoders[] = {
    {"decode_row", macpaint::decode_row, macpaint::kRowBytes},
    {"decode_row_wide", macpaint::decode_row_wide, macpaint::kWideRowBytes},
};
