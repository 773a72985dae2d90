#include "macpaint_layout.h"

#include "mac_rows.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMacBinaryBytes = 128;
constexpr size_t kHeaderBytes = 512;
constexpr size_t kTypeOffset = 65;
constexpr size_t kNameLengthOffset = 1;
constexpr size_t kNameOffset = 2;
constexpr size_t kMostNameBytes = 63;
constexpr size_t kPatternsOffset = 4;
constexpr size_t kPatternBytes = 38 * 8;
constexpr int kRows = 720;

// The characters of bytes 0x80 to 0xFF in Mac OS Roman (0xDB the euro sign).
constexpr char32_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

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
        append_utf8(out, b >= 0x80 ? kMacRomanHigh[b - 0x80] : b < 0x20 || b == 0x7F ? char32_t{0xFFFD} : char32_t{b});
    }
    return out;
}

MacPaintLayout describe_layout(const uint8_t* bytes, size_t size, uint64_t file_size) {
    MacPaintLayout l;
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
        if (d.status != macpaint::RowStatus::complete) {
            l.row_corrupt = d.status == macpaint::RowStatus::corrupt;
            break;
        }
        in = d.next;
        ++l.rows;
    }
    l.data_bytes = static_cast<uint64_t>(in - (bytes + l.data_offset));
    if (l.rows == kRows) l.bytes_after = file_size - (l.data_offset + l.data_bytes);
    return l;
}
