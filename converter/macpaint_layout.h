// What a MacPaint file's headers say and how far its rows reach, read from its
// bytes for `info` (the loader itself is what tells whether the picture loads),
// and the plain file inside a MacBinary one, for `encode --no-macbinary`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most bytes a file's headers and 720 decodable rows can take: the
// MacBinary header, the MacPaint header, and 144 bytes a row.
inline constexpr size_t kMostMacPaintBytes = 128 + 512 + 720 * 144;

struct MacPaintLayout {
    bool macbinary = false;       // "PNTG" at byte 65
    std::string name;             // the MacBinary name, as UTF-8
    bool header_complete = false;  // the 512-byte MacPaint header is all there
    uint32_t version = 0;
    bool patterns_zero = false;
    size_t data_offset = 512;      // where the rows start
    int rows = 0;                  // rows that decode, top first
    bool row_corrupt = false;      // the row after them is corrupt, not cut short
    uint64_t data_bytes = 0;       // bytes those rows take
    uint64_t bytes_after = 0;      // bytes after row 720, when all 720 decode
};

// `bytes` holds the first `size` bytes of a file of `file_size` bytes, at
// least kMostMacPaintBytes of them when the file has that many.
MacPaintLayout describe_layout(const uint8_t* bytes, size_t size, uint64_t file_size);

// Mac OS Roman bytes as UTF-8; control characters become U+FFFD.
std::string mac_roman_to_utf8(const uint8_t* bytes, size_t size);

// The plain MacPaint file inside a MacBinary one: the data fork, as long as the
// header says, or all that follows the header when it gives no length.
std::vector<uint8_t> data_fork(const std::vector<uint8_t>& file);
