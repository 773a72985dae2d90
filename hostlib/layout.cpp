// What a MacPaint file's headers say and how far its rows reach, from its bytes
// and the format's facts alone; and the plain file inside a MacBinary one.
#include "macpaint_host.h"

#include "mac_roman.h"
#include "mac_rows.h"

#include <algorithm>

namespace hostlib {

namespace {

// Writes one to three bytes by the size of c, so c must lie below 0x10000. U+00E9 gives C3 (0xC0 |
// 3) and A9 (0x80 | 0x29).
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

}  // namespace

std::string mac_roman_to_utf8(const uint8_t* bytes, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = bytes[i];
        // The table starts at byte 0x80, hence the subtraction. A tab, 0x09, becomes U+FFFD and
        // goes out as EF BF BD.
        append_utf8(out, b >= 0x80 ? char32_t{macpaint::kMacRomanHigh[b - 0x80]} : b < 0x20 || b == 0x7F ? char32_t{0xFFFD} : char32_t{b});
    }
    return out;
}

Layout describe(const uint8_t* bytes, size_t size, uint64_t file_size) {
    using namespace macpaint;
    Layout l;
    // The size test comes first because the type field is read from the bytes.
    l.macbinary = size >= kTypeAt + 4 && macbinary_present(bytes);
    size_t header = 0;
    if (l.macbinary) {
        // A length byte larger than the name field is cut to it, so the name never takes in the
        // fields after it.
        size_t length = std::min<size_t>(bytes[kNameLengthAt], kMaxNameBytes);
        l.name = mac_roman_to_utf8(bytes + kNameAt, length);
        header = kMacBinaryBytes;
    }
    l.data_offset = header + kMacPaintHeaderBytes;
    l.header_complete = size >= l.data_offset;
    // Read before the completeness check, so a file cut inside its header can still report its
    // version.
    if (size >= header + kVersionAt + kVersionBytes) l.version = big_endian_u32(bytes + header + kVersionAt);
    if (!l.header_complete) return l;
    const uint8_t* patterns = bytes + header + kPatternsAt;
    l.patterns_zero = std::all_of(patterns, patterns + kPatternBytes, [](uint8_t b) { return b == 0; });
    const uint8_t* in = bytes + l.data_offset;
    const uint8_t* end = bytes + size;
    uint8_t row[kRowBytes];
    while (l.rows < kRows) {
        DecodedRow d = decode_row(in, end, row);
        if (d.status != RowStatus::complete) {
            // A row that merely runs out of bytes leaves this false. Either way `in` stays at that
            // row's start, so data_bytes counts whole rows only.
            l.row_corrupt = d.status == RowStatus::corrupt;
            break;
        }
        in = d.next;
        ++l.rows;
    }
    l.data_bytes = static_cast<uint64_t>(in - (bytes + l.data_offset));
    // Measured from file_size, not size, since the buffer may hold only the start of the file.
    if (l.rows == kRows) l.bytes_after = file_size - (l.data_offset + l.data_bytes);
    return l;
}

std::vector<uint8_t> data_fork(const std::vector<uint8_t>& file) {
    using namespace macpaint;
    if (file.size() < kMacBinaryBytes) return {};
    size_t length = big_endian_u32(file.data() + kDataForkLengthAt);
    const size_t available = file.size() - kMacBinaryBytes;
    // With 1000 bytes after the header, a length of 900 keeps 900, while 0 or 5000 keeps all 1000.
    if (length == 0 || length > available) length = available;
    return std::vector<uint8_t>(file.begin() + kMacBinaryBytes, file.begin() + static_cast<long>(kMacBinaryBytes + length));
}

}  // namespace hostlib
