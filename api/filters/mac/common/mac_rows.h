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

#include "mac_format.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// SSE2 where the target has it (every x86-64; 32-bit x86 only when asked for);
// the same results from portable word-at-a-time code everywhere else.
#if defined(__SSE2__) && !defined(MAC_ROWS_PORTABLE)
#include <emmintrin.h>
#define MAC_ROWS_SSE2 1
#define MAC_ROWS_VARIANT sse2
#else
#define MAC_ROWS_SSE2 0
#define MAC_ROWS_VARIANT portable
#endif

namespace macpaint {

// The room decode_row_wide writes in: a 16-byte store may start at any byte of
// the row, so up to 15 bytes past it.
inline constexpr int kWideRowBytes = kRowBytes + 15;

enum class RowStatus {
    complete,   // 72 bytes produced; `next` is the first header byte of the next row
    corrupt,    // a run would produce more than 72 bytes; the row is not usable
    truncated,  // a header or data byte would lie at or past `end`
};

struct DecodedRow {
    RowStatus status;
    const uint8_t* next;  // complete: where the next row starts; otherwise the failing run
};

// The code lives in a namespace named after its variant, so that a program may
// hold both (the tests build the portable one on x86-64 too).
inline namespace MAC_ROWS_VARIANT {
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

// A move of 16 bytes, the unit the decoder writes runs in.
inline void copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }

// Runs of 16 bytes or more, in 16-byte moves that may overlap but stay inside the run.
inline void copy_long(uint8_t* to, const uint8_t* from, int n) {
    for (int i = 0; i + 16 < n; i += 16) copy16(to + i, from + i);
    copy16(to + n - 16, from + n - 16);
}
// n copies of b, where at least 16 bytes of row are left from `to`: what a short
// run writes past its end stays in the row for the next runs to cover.
inline void fill_upto(uint8_t* to, uint8_t b, int n) {
#if MAC_ROWS_SSE2
    const __m128i fill = _mm_set1_epi8(static_cast<char>(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), fill);
    if (n > 16) {
        for (int i = 16; i + 16 < n; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), fill);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), fill);
    }
#else
    const uint64_t fill = broadcast(b);
    store64(to, fill);
    store64(to + 8, fill);
    if (n > 16) {
        for (int i = 16; i + 8 < n; i += 8) store64(to + i, fill);
        store64(to + n - 8, fill);
    }
#endif
}

// 16 copies of b.
inline void fill16(uint8_t* to, uint8_t b) {
#if MAC_ROWS_SSE2
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_set1_epi8(static_cast<char>(b)));
#else
    const uint64_t fill = broadcast(b);
    store64(to, fill);
    store64(to + 8, fill);
#endif
}

// A run of n bytes in 16-byte moves 16 bytes apart from its start, the last one
// ending up to 15 bytes past the run, where the next runs or the room past the row are.
inline void copy_from_start(uint8_t* to, const uint8_t* from, int n) {
    for (int i = 0; i < n; i += 16) copy16(to + i, from + i);
}
inline void fill_from_start(uint8_t* to, uint8_t b, int n) {
    for (int i = 0; i < n; i += 16) fill16(to + i, b);
}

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
        return rest ? from + std::countr_zero(rest) : kRowBytes;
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

// Bit i set when row[i] == row[i + 1], for i = 0..70; never for byte 71. Reads
// only row[0..71].
inline PairMask pair_mask(const uint8_t* row) {
    PairMask pairs;
#if MAC_ROWS_SSE2
    auto equal16 = [row](int at) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at + 1));
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next))));
    };
    pairs.low = equal16(0) | equal16(16) << 16 | equal16(32) << 32 | equal16(48) << 48;
    // Bytes 55..70 against 56..71, so that nothing past the row is read; bits 9..15
    // are the pairs 64..70.
    pairs.high = equal16(55) >> 9;
#else
    for (int at = 0; at < 64; at += 8) pairs.low |= equal_neighbours(load64(row + at), load64(row + at + 1)) << at;
    // The last word's neighbours, with a byte unlike row[71] after it.
    const uint64_t last = load64(row + 64);
    pairs.high = equal_neighbours(last, (last >> 8) | (~last & 0xFF00000000000000ULL));
#endif
    return pairs;
}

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

// A literal of row[at .. at + count) behind its header at `out`, which lies
// `written` bytes into the row's 96. A short one is one 8-byte move where 8
// bytes are left in the row and the output: what lands past the literal is
// overwritten by what follows or lies past the row's encoding.
inline uint8_t* put_literal(uint8_t* out, const uint8_t* row, int at, int count, ptrdiff_t written, uint64_t flip) {
    *out++ = static_cast<uint8_t>(count - 1);
    if (count < 8 && at <= kRowBytes - 8 && written + 1 + 8 <= kMaxEncodedRowBytes) {
        store64(out, load64(row + at) ^ flip);
    } else {
        copy_run(out, row + at, count, flip);
    }
    return out + count;
}

// The highest `produced` at which a 16-byte store still ends inside the row.
inline constexpr int kLastWholeStore = kRowBytes - 16;
// Input that lets a row skip every check but the overshoot: a run never consumes
// more than twice what it produces, so a run that starts at byte p has at most
// 2p bytes of the row's input behind it, and reads at most 17 bytes (p <= 56,
// a header and a 16-byte move) or 9 (p <= 71, a header and an 8-byte move);
// longer moves stay inside the run.
inline constexpr ptrdiff_t kFastRowInput = 2 * (kRowBytes - 1) + 9;
static_assert(2 * kLastWholeStore + 17 <= kFastRowInput);

// Input that lets decode_row_wide skip every check but the overshoot: a run that
// starts at byte p has at most 2p bytes of the row's input behind it, and reads
// its header and, for a literal, whole 16-byte moves past it; it writes whole
// moves from p.
inline constexpr ptrdiff_t kWideFastRowInput = 2 * (kRowBytes - 1) + 1 + 16;
constexpr bool wide_moves_fit() {
    for (int p = 0; p < kRowBytes; ++p)
        for (int n = 1; p + n <= kRowBytes; ++n) {
            const int moved = (n + 15) / 16 * 16;
            if (2 * p + 1 + moved > kWideFastRowInput || p + moved > kWideRowBytes) return false;
        }
    return true;
}
static_assert(wide_moves_fit());

// Decodes one run at `in` exactly: every check, stores that stay inside the run
// where less than 16 bytes of row or input are left. `complete` means go on.
inline RowStatus decode_run(const uint8_t*& in, const uint8_t* end, uint8_t* row, int& produced) {
    if (in >= end) return RowStatus::truncated;
    const unsigned n = *in;
    uint8_t* const to = row + produced;
    int count;
    if (n < 0x80) {
        count = static_cast<int>(n) + 1;
        if (produced + count > kRowBytes) return RowStatus::corrupt;
        const uint8_t* const from = in + 1;
        if (end - from < count) return RowStatus::truncated;
        if (count >= 16) {
            copy_long(to, from, count);
        } else if (produced <= kLastWholeStore && end - from >= 16) {
            copy16(to, from);  // what lands past the run is covered by the next runs
        } else {
            copy_run(to, from, count, 0);
        }
        in = from + count;
    } else {
        // 1 - n as a signed byte, taken modulo 256: 0x80 repeats 129 times.
        count = n == 0x80 ? 129 : 257 - static_cast<int>(n);
        if (produced + count > kRowBytes) return RowStatus::corrupt;
        if (end - in < 2) return RowStatus::truncated;
        const uint8_t b = in[1];
        if (count >= 16 || produced <= kLastWholeStore) {
            fill_upto(to, b, count);
        } else {
            fill_run(to, broadcast(b), count);
        }
        in += 2;
    }
    produced += count;
    return RowStatus::complete;
}

}  // namespace detail

// Decodes the row whose first header byte is at `in` into row[0..71], using no
// byte at or past `end`. On corrupt or truncated the contents of `row` are
// unspecified, but nothing past row[71] is written.
inline DecodedRow decode_row(const uint8_t* in, const uint8_t* end, uint8_t* row) {
    using namespace detail;
    int produced = 0;
    if (end - in >= kFastRowInput) {
        // All rows but a file's last: one 16-byte store for a run of up to 16
        // bytes, 16-byte stores ending flush with the run for a longer one; what
        // a store writes past its run stays in the row and the next runs cover it.
        while (produced <= kLastWholeStore) {
            const unsigned n = *in;
            if (n < 0x80) {
                if (n < 16) {
                    copy16(row + produced, in + 1);
                } else {
                    if (static_cast<int>(n) >= kRowBytes - produced) return {RowStatus::corrupt, in};
                    copy_long(row + produced, in + 1, static_cast<int>(n) + 1);
                }
                // Straight from the header byte: this is the chain from run to run.
                in += n + 2;
                produced += static_cast<int>(n) + 1;
            } else {
                const int count = 257 - static_cast<int>(n);  // 129 for 0x80
                if (count > kRowBytes - produced) return {RowStatus::corrupt, in};
                fill_upto(row + produced, in[1], count);
                in += 2;
                produced += count;
            }
        }
        // The last 15 bytes or less: two stores of the widest size that fits,
        // both starting inside the run (a repeat may fill to the row's end).
        while (produced < kRowBytes) {
            const unsigned n = *in;
            const int left = kRowBytes - produced;
            uint8_t* const to = row + produced;
            if (n < 0x80) {
                const int count = static_cast<int>(n) + 1;
                if (count > left) return {RowStatus::corrupt, in};
                const uint8_t* const from = in + 1;
                if (left >= 8) {
                    const int second = count > 8 ? count - 8 : 0;
                    store64(to, load64(from));
                    store64(to + second, load64(from + second));
                } else if (left >= 4) {
                    const int second = count > 4 ? count - 4 : 0;
                    uint32_t a, b;
                    std::memcpy(&a, from, 4);
                    std::memcpy(&b, from + second, 4);
                    std::memcpy(to, &a, 4);
                    std::memcpy(to + second, &b, 4);
                } else {
                    const uint8_t first = from[0], middle = from[count / 2], last = from[count - 1];
                    to[0] = first, to[count / 2] = middle, to[count - 1] = last;
                }
                in += n + 2;
                produced += count;
            } else {
                const int count = 257 - static_cast<int>(n);
                if (count > left) return {RowStatus::corrupt, in};
                fill_run(to, broadcast(in[1]), left);
                in += 2;
                produced += count;
            }
        }
        return {RowStatus::complete, in};
    }
    // Near the end of the input, every check on every run.
    while (produced < kRowBytes) {
        const uint8_t* const run = in;
        const RowStatus status = decode_run(in, end, row, produced);
        if (status != RowStatus::complete) return {status, run};
    }
    return {RowStatus::complete, in};
}

// Decodes like decode_row into a row buffer of at least kWideRowBytes (a host's
// row buffer, which has room past the row), for a host that copies the row out in
// 16-byte loads at 0, 16, 32, 48 and 64. Each run is stored in 16-byte moves 16
// bytes apart from its start, so one run's moves never overlap, and a run that
// starts on one of those offsets (every run of a blank row or of a row of one
// literal) is stored in exactly the pieces the host loads: a load that spans two
// stores not yet in the cache waits for both. The same status, `next` and
// row[0..71] as decode_row; what row[72..86] hold is of no use.
inline DecodedRow decode_row_wide(const uint8_t* in, const uint8_t* end, uint8_t* row) {
    using namespace detail;
    // A file's last row or two: decode_row's checks, inside row[0..71].
    if (end - in < kWideFastRowInput) return decode_row(in, end, row);
    int produced = 0;
    while (produced < kRowBytes) {
        const unsigned n = *in;
        uint8_t* const to = row + produced;
        if (n < 0x80) {
            const int count = static_cast<int>(n) + 1;
            if (count > kRowBytes - produced) return {RowStatus::corrupt, in};
            copy_from_start(to, in + 1, count);
            // Straight from the header byte: this is the chain from run to run.
            in += n + 2;
            produced += count;
        } else {
            const int count = 257 - static_cast<int>(n);  // 129 for 0x80
            if (count > kRowBytes - produced) return {RowStatus::corrupt, in};
            fill_from_start(to, in[1], count);
            in += 2;
            produced += count;
        }
    }
    return {RowStatus::complete, in};
}

// Appends the compressed form of row[0..71] at `out` (room for 96 bytes) and
// returns its length, 2 to 96; the rest of out[0..95] is left unspecified.
// Every stretch of two or more equal bytes becomes one repeat run and the bytes
// between stretches one literal, so the output is fixed byte for byte. With `complement` every data byte is inverted (header
// bytes are not), for rows whose set bits mean white.
inline size_t encode_row(const uint8_t* row, bool complement, uint8_t* out) {
    using namespace detail;
    // One pass over the row marks every byte equal to the next. Stretches are the
    // runs of marks; the encoder then jumps from stretch to stretch. A row of one
    // byte all along (most rows of a page) is decided by the marks alone.
    const PairMask pairs = pair_mask(row);
    const uint64_t flip = complement ? ~0ULL : 0;
    const uint8_t mask = static_cast<uint8_t>(flip);
    if (pairs.low == ~0ULL && pairs.high == 0x7F) {  // one byte all along: a blank row
        out[0] = static_cast<uint8_t>(257 - kRowBytes);
        out[1] = static_cast<uint8_t>(row[0] ^ mask);
        return 2;
    }
    uint8_t* const start = out;
    int literal = 0;  // the pending literal is row[literal .. stretch)
    while (literal < kRowBytes) {
        const int stretch = pairs.next_set(literal);  // 72 when no stretch is left
        if (stretch >= kRowBytes) break;
        const int end = pairs.next_clear(stretch);  // its last byte
        if (stretch > literal) out = put_literal(out, row, literal, stretch - literal, out - start, flip);
        *out++ = static_cast<uint8_t>(256 - (end - stretch));
        *out++ = static_cast<uint8_t>(row[stretch] ^ mask);
        literal = end + 1;
    }
    if (literal < kRowBytes) out = put_literal(out, row, literal, kRowBytes - literal, out - start, flip);
    return static_cast<size_t>(out - start);
}

// What decode_stream made of the rows: `produced` bytes of picture, and where
// it stopped (complete: the byte after the last run; otherwise the failing run).
struct DecodedStream {
    RowStatus status;  // corrupt: the last run passes out[total), stored up to there
    const uint8_t* next;
    size_t produced;
};

// Decodes the runs from `in` as one stream into out[0 .. total), as readers do
// that let a run go on past a row's end into the next row; uses no byte at or
// past `end`. The rows of a file whose runs keep to their rows come out as
// decode_row gives them. A last run that passes the end of the picture is cut
// there, as those readers cut it. Nothing past out[produced) is written.
inline DecodedStream decode_stream(const uint8_t* in, const uint8_t* end, uint8_t* out, size_t total) {
    size_t produced = 0;
    while (produced < total) {
        const uint8_t* const run = in;
        if (in >= end) return {RowStatus::truncated, run, produced};
        const unsigned n = *in;
        const bool literal = n < 0x80;
        // 0x80 repeats 129 times here too, as in a row.
        const size_t count = literal ? n + 1 : n == 0x80 ? 129 : 257 - n;
        const size_t take = count < total - produced ? count : total - produced;
        if (literal) {
            if (static_cast<size_t>(end - in - 1) < take) return {RowStatus::truncated, run, produced};
            std::memcpy(out + produced, in + 1, take);
        } else {
            if (end - in < 2) return {RowStatus::truncated, run, produced};
            std::memset(out + produced, in[1], take);
        }
        produced += take;
        if (take < count) return {RowStatus::corrupt, run, produced};
        in += literal ? 1 + count : 2;
    }
    return {RowStatus::complete, in, produced};
}

}  // namespace MAC_ROWS_VARIANT
}  // namespace macpaint

#endif  // MAC_ROWS_H
