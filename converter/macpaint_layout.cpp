/*
 * Walks a MacPaint file from front to back without keeping any pixels. describe_layout first
 * decides whether a MacBinary header is present, since every later offset shifts by its 128 bytes,
 * then decodes rows into a scratch buffer just to count them and measure their packed size.
 * data_fork makes no such check: it takes the first 128 bytes as a MacBinary header.
 */
#include "macpaint_layout.h"

#include "mac_roman.h"
#include "mac_rows.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMacBinaryBytes = 128;
constexpr size_t kHeaderBytes = 512;
constexpr size_t kTypeOffset = 65;
constexpr size_t kNameLengthOffset = 1;
constexpr size_t kNameOffset = 2;
constexpr size_t kDataLengthOffset = 83;
constexpr size_t kMostNameBytes = 63;
constexpr size_t kPatternsOffset = 4;
constexpr size_t kPatternBytes = 38 * 8;
constexpr int kRows = 720;


// Writes one to three bytes, enough up to U+FFFF; a higher code point would come out wrong. U+00C4
// becomes C3 84.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

uint32_t big_endian_u32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::string mac_roman_to_utf8(const uint8_t* bytes, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = bytes[i];
        append_utf8(out, b >= 0x80 ? char32_t{macpaint::kMacRomanHigh[b - 0x80]} : b < 0x20 || b == 0x7F ? char32_t{0xFFFD} : char32_t{b});
    }
    return out;
}

MacPaintLayout describe_layout(const uint8_t* bytes, size_t size, uint64_t file_size) {
    MacPaintLayout l;
    // The 69 bytes required here also cover the name field, which ends at byte 64, so the name
    // needs no size check of its own.
    l.macbinary = size >= kTypeOffset + 4 && std::memcmp(bytes + kTypeOffset, "PNTG", 4) == 0;
    size_t header = 0;
    if (l.macbinary) {
        size_t length = std::min<size_t>(bytes[kNameLengthOffset], kMostNameBytes);
        l.name = mac_roman_to_utf8(bytes + kNameOffset, length);
        header = kMacBinaryBytes;
    }
    l.data_offset = header + kHeaderBytes;
    l.header_complete = size >= l.data_offset;
    if (size >= header + 4) l.version = big_endian_u32(bytes + header);
    if (l.header_complete) {
        const uint8_t* patterns = bytes + header + kPatternsOffset;
        l.patterns_zero = std::all_of(patterns, patterns + kPatternBytes, [](uint8_t b) { return b == 0; });
    } else {
        return l;
    }
    const uint8_t* in = bytes + l.data_offset;
    const uint8_t* end = bytes + size;
    uint8_t row[macpaint::kRowBytes];
    while (l.rows < kRows) {
        macpaint::DecodedRow d = macpaint::decode_row(in, end, row);
        // `in` moves only past complete rows, so data_bytes leaves out a row that fails.
        if (d.status != macpaint::RowStatus::complete) {
            l.row_corrupt = d.status == macpaint::RowStatus::corrupt;
            break;
        }
        in = d.next;
        ++l.rows;
    }
    l.data_bytes = static_cast<uint64_t>(in - (bytes + l.data_offset));
    // Uses file_size because `bytes` may be only the file's beginning: 10600 bytes with 10000 of
    // rows after a 512-byte header leave 88.
    if (l.rows == kRows) l.bytes_after = file_size - (l.data_offset + l.data_bytes);
    return l;
}

std::vector<uint8_t> data_fork(const std::vector<uint8_t>& file) {
    if (file.size() < kMacBinaryBytes) return {};
    size_t length = big_endian_u32(file.data() + kDataLengthOffset);
    const size_t available = file.size() - kMacBinaryBytes;
    // A length beyond the bytes present is cut to them, so the copy stays inside `file`.
    if (length == 0 || length > available) length = available;
    return std::vector<uint8_t>(file.begin() + kMacBinaryBytes, file.begin() + static_cast<long>(kMacBinaryBytes + length));
}
