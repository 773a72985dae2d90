// The MacPaint row codec: one row of 72 bytes (576 pixels, 1 bit each) in the
// PackBits-family run-length form each row of a MacPaint file is compressed in.
//
// A compressed row is a sequence of runs, each behind one header byte n:
//   0x00..0x7F  literal: n + 1 data bytes follow and are copied (1..128 bytes)
//   0x81..0xFF  repeat:  1 data byte follows, produced 257 - n times (128..2)
//   0x80        repeat:  1 data byte follows, produced 129 times
// Runs never continue into the next row, so a row whose runs add up to more than
// 72 bytes is corrupt; a 0x80 header always is.
//
// Pure functions on caller buffers: nothing here knows the host or allocates.
#ifndef MAC_ROWS_H
#define MAC_ROWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace macpaint {

inline constexpr int kRowBytes = 72;
// The longest encoding of a row: a b b c d d ..., 24 groups of a one-byte
// literal (2 bytes) and a pair (2 bytes).
inline constexpr int kMaxEncodedRowBytes = 96;
// The most compressed bytes a row that decodes can consume: 72 one-byte literals.
inline constexpr int kMaxConsumedRowBytes = 144;

enum class RowStatus {
    complete,   // 72 bytes produced; `next` is the first header byte of the next row
    corrupt,    // a run would produce more than 72 bytes; the row is not usable
    truncated,  // a header or data byte would lie at or past `end`
};

struct DecodedRow {
    RowStatus status;
    const uint8_t* next;  // complete: where the next row starts; otherwise the failing run
};

// Decodes the row whose first header byte is at `in` into row[0..71], using no
// byte at or past `end`. On corrupt or truncated the contents of `row` are
// unspecified, but nothing past row[71] is written.
inline DecodedRow decode_row(const uint8_t* in, const uint8_t* end, uint8_t* row) {
    int produced = 0;
    while (produced < kRowBytes) {
        const uint8_t* run = in;
        if (in >= end) return {RowStatus::truncated, run};
        const unsigned n = *in++;
        if (n < 0x80) {
            const int count = static_cast<int>(n) + 1;
            if (produced + count > kRowBytes) return {RowStatus::corrupt, run};
            if (end - in < count) return {RowStatus::truncated, run};
            std::memcpy(row + produced, in, static_cast<size_t>(count));
            in += count;
            produced += count;
        } else {
            // 1 - n as a signed byte, taken modulo 256: 0x80 repeats 129 times.
            const int count = n == 0x80 ? 129 : 257 - static_cast<int>(n);
            if (produced + count > kRowBytes) return {RowStatus::corrupt, run};
            if (in >= end) return {RowStatus::truncated, run};
            std::memset(row + produced, *in++, static_cast<size_t>(count));
            produced += count;
        }
    }
    return {RowStatus::complete, in};
}

namespace detail {

inline uint8_t* put_literal(uint8_t* out, const uint8_t* bytes, int count, uint8_t mask) {
    *out++ = static_cast<uint8_t>(count - 1);
    if (mask == 0) {
        std::memcpy(out, bytes, static_cast<size_t>(count));
    } else {
        for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(bytes[i] ^ mask);
    }
    return out + count;
}

}  // namespace detail

// Appends the compressed form of row[0..71] at `out` (room for 96 bytes) and
// returns its length, 2 to 96. Every stretch of two or more equal bytes becomes
// one repeat run and the bytes between stretches one literal, so the output is
// fixed byte for byte. With `complement` every data byte is inverted (header
// bytes are not), for rows whose set bits mean white.
inline size_t encode_row(const uint8_t* row, bool complement, uint8_t* out) {
    const uint8_t mask = complement ? 0xFF : 0x00;
    uint8_t* const start = out;
    int literal = 0;  // the pending literal is row[literal .. i)
    int i = 0;
    while (i < kRowBytes) {
        const uint8_t value = row[i];
        int j = i + 1;
        while (j < kRowBytes && row[j] == value) ++j;
        const int k = j - i - 1;  // bytes after row[i] that repeat it
        if (k == 0) {
            ++i;
            continue;
        }
        if (i > literal) out = detail::put_literal(out, row + literal, i - literal, mask);
        *out++ = static_cast<uint8_t>(256 - k);
        *out++ = static_cast<uint8_t>(value ^ mask);
        i = j;
        literal = i;
    }
    if (i > literal) out = detail::put_literal(out, row + literal, i - literal, mask);
    return static_cast<size_t>(out - start);
}

}  // namespace macpaint

#endif  // MAC_ROWS_H
