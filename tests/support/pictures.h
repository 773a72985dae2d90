// MacPaint pictures for tests: 720 rows of 72 bytes, a set bit black, made by
// the tests themselves, and files holding them.
#pragma once

#include "mac_format.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int kPictureWidth = macpaint::kWidth;
constexpr int kPictureRows = macpaint::kRows;
constexpr int kRowBytes = macpaint::kRowBytes;
constexpr size_t kPictureBytes = macpaint::kPictureBytes;

using Picture = std::vector<uint8_t>;  // kPictureBytes, row 0 on top

Picture blank_picture();
// Outlines, filled shapes, a diagonal and rows of text-like strokes, mostly white.
Picture drawn_picture();
// Every pixel black or white at random.
Picture noise_picture(uint32_t seed);
// A grey ramp from white (left) to black (right), error-diffused.
Picture dithered_picture();
// a b b c d d ... on every row: the longest encoding there is.
Picture worst_case_picture();
// 72 distinct bytes on every row: no two neighbours equal, 72-byte literals.
Picture literal_picture();

// The compressed rows of a picture, back to back, with the project's encoder.
std::vector<uint8_t> encoded_rows(const Picture& picture);

// A whole MacPaint file: optional MacBinary header (name "test", PNTG/MPNT),
// a 512-byte header with this version, then the rows.
std::vector<uint8_t> macpaint_file(const Picture& picture, bool macbinary, uint32_t version = 2);

// The picture as one stream of literal runs of `length` bytes (1 to 128) that
// pay no heed to row ends, as some converters write MacPaint.
std::vector<uint8_t> stream_rows(const Picture& picture, size_t length);

// The headers macpaint_file makes for a blank picture, then `rows` as they are.
std::vector<uint8_t> file_with_rows(bool macbinary, uint32_t version, const std::vector<uint8_t>& rows);

// Offset of the first byte of row `row` in a file made by macpaint_file.
size_t row_offset(const Picture& picture, bool macbinary, int row);

// PBM (P4) of a 576 x 720 picture, and back; an empty picture if `pbm` is not that.
std::vector<uint8_t> to_pbm(const Picture& picture);
Picture from_pbm(const std::vector<uint8_t>& pbm);

inline const uint8_t* row_of(const Picture& p, int row) { return p.data() + static_cast<size_t>(row) * kRowBytes; }
