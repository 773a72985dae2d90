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

#include <bit>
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

namespace detail {

// Words are read in memory order as little-endian numbers, as on every target.
static_assert(std::endian::native == std::endian::little, "the word-at-a-time scans read little-endian words");

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint64_t broadcast(uint8_t b) { return 0x0101010101010101ULL * b; }

// Bit i of the result is set when byte i of a equals byte i of b.
inline uint64_t equal_neighbours(uint64_t a, uint64_t b) {
    const uint64_t x = a ^ b;
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t zero = ~(((x & low7) + low7) | x | low7);  // bit 7 of each zero byte, exactly
    return ((zero >> 7) * 0x0102040810204080ULL) >> 56;      // gathered into 8 bits
}

// 72 bits, one per byte of a row.
struct PairMask {
    uint64_t low = 0;   // bytes 0..63
    uint64_t high = 0;  // bytes 64..71

    // The first set bit at or after `from`, or 72.
    int next_set(int from) const {
        if (from < 64) {
            const uint64_t rest = low >> from;
            if (rest) return from + std::countr_zero(rest);
            from = 64;
        }
        const uint64_t rest = high >> (from - 64);
        return rest ? from + std::countr_zero(rest) : 72;
    }
    // The first clear bit at or after `from` (byte 71 is always clear).
    int next_clear(int from) const {
        if (from < 64) {
            const uint64_t rest = ~low >> from;
            if (rest) return from + std::countr_zero(rest);
            from = 64;
        }
        return from + std::countr_zero(~high >> (from - 64));
    }
};

// Copies n bytes (1 to 128), each XORed with `flip`'s byte, in fixed-size moves
// that may overlap one another but never leave to[0..n) or from[0..n).
inline void copy_run(uint8_t* to, const uint8_t* from, int n, uint64_t flip) {
    if (n >= 8) {
        for (int i = 0; i + 8 < n; i += 8) store64(to + i, load64(from + i) ^ flip);
        store64(to + n - 8, load64(from + n - 8) ^ flip);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        a ^= static_cast<uint32_t>(flip), b ^= static_cast<uint32_t>(flip);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else {
        const uint8_t f = static_cast<uint8_t>(flip);
        const uint8_t first = from[0] ^ f, middle = from[n / 2] ^ f, last = from[n - 1] ^ f;
        to[0] = first, to[n / 2] = middle, to[n - 1] = last;
    }
}

// Writes n copies (1 to 128) of the byte repeated in `fill` the same way.
inline void fill_run(uint8_t* to, uint64_t fill, int n) {
    if (n >= 8) {
        for (int i = 0; i + 8 < n; i += 8) store64(to + i, fill);
        store64(to + n - 8, fill);
    } else if (n >= 4) {
        std::memcpy(to, &fill, 4);
        std::memcpy(to + n - 4, &fill, 4);
    } else {
        const uint8_t b = static_cast<uint8_t>(fill);
        to[0] = b, to[n / 2] = b, to[n - 1] = b;
    }
}

inline uint8_t* put_literal(uint8_t* out, const uint8_t* bytes, int count, uint64_t flip) {
    *out++ = static_cast<uint8_t>(count - 1);
    copy_run(out, bytes, count, flip);
    return out + count;
}

}  // namespace detail

// Decodes the row whose first header byte is at `in` into row[0..71], using no
// byte at or past `end`. On corrupt or truncated the contents of `row` are
// unspecified, but nothing past row[71] is written.
inline DecodedRow decode_row(const uint8_t* in, const uint8_t* end, uint8_t* row) {
    using namespace detail;
    int produced = 0;
    while (produced < kRowBytes) {
        const uint8_t* run = in;
        if (in >= end) return {RowStatus::truncated, run};
        const unsigned n = *in++;
        if (n < 0x80) {
            const int count = static_cast<int>(n) + 1;
            if (produced + count > kRowBytes) return {RowStatus::corrupt, run};
            if (end - in < count) return {RowStatus::truncated, run};
            if (produced + count + 7 <= kRowBytes && end - in >= count + 7) {
                // Whole words: what is read past the run is still data, and what is
                // written past it stays inside the row, for the next runs to cover.
                for (int i = 0; i < count; i += 8) store64(row + produced + i, load64(in + i));
            } else {
                copy_run(row + produced, in, count, 0);
            }
            in += count;
            produced += count;
        } else {
            // 1 - n as a signed byte, taken modulo 256: 0x80 repeats 129 times.
            const int count = n == 0x80 ? 129 : 257 - static_cast<int>(n);
            if (produced + count > kRowBytes) return {RowStatus::corrupt, run};
            if (in >= end) return {RowStatus::truncated, run};
            const uint64_t fill = broadcast(*in++);
            if (produced + count + 7 <= kRowBytes) {
                for (int i = 0; i < count; i += 8) store64(row + produced + i, fill);
            } else {
                fill_run(row + produced, fill, count);
            }
            produced += count;
        }
    }
    return {RowStatus::complete, in};
}

// Appends the compressed form of row[0..71] at `out` (room for 96 bytes) and
// returns its length, 2 to 96. Every stretch of two or more equal bytes becomes
// one repeat run and the bytes between stretches one literal, so the output is
// fixed byte for byte. With `complement` every data byte is inverted (header
// bytes are not), for rows whose set bits mean white.
inline size_t encode_row(const uint8_t* row, bool complement, uint8_t* out) {
    using namespace detail;
    // One pass over the row, a word at a time, marks every byte equal to the
    // next (bit i of `pairs`: row[i] == row[i + 1]; never for byte 71). Stretches
    // are the runs of marks; the encoder then jumps from stretch to stretch.
    PairMask pairs;
    for (int at = 0; at < 64; at += 8) pairs.low |= equal_neighbours(load64(row + at), load64(row + at + 1)) << at;
    // The last word's neighbours, with a byte unlike row[71] after it.
    const uint64_t last = load64(row + 64);
    pairs.high = equal_neighbours(last, (last >> 8) | (~last & 0xFF00000000000000ULL));

    const uint64_t flip = complement ? ~0ULL : 0;
    const uint8_t mask = static_cast<uint8_t>(flip);
    uint8_t* const start = out;
    int literal = 0;  // the pending literal is row[literal .. stretch)
    while (literal < kRowBytes) {
        const int stretch = pairs.next_set(literal);  // 72 when no stretch is left
        if (stretch >= kRowBytes) break;
        const int end = pairs.next_clear(stretch);  // its last byte
        if (stretch > literal) out = put_literal(out, row + literal, stretch - literal, flip);
        *out++ = static_cast<uint8_t>(256 - (end - stretch));
        *out++ = static_cast<uint8_t>(row[stretch] ^ mask);
        literal = end + 1;
    }
    if (literal < kRowBytes) out = put_literal(out, row + literal, kRowBytes - literal, flip);
    return static_cast<size_t>(out - start);
}

}  // namespace macpaint

#endif  // MAC_ROWS_H
