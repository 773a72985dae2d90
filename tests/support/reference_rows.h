// The row codec written the plain way, a byte at a time, for tests and fuzzers
// to hold the module's word-at-a-time codec against. Not used by the module.
#pragma once

#include "mac_rows.h"

#include <cstddef>
#include <cstdint>

namespace reference {

// Same contract as macpaint::decode_row: the same status and the same `next`
// for every input; the row's bytes only matter when the row is complete.
inline macpaint::DecodedRow decode_row(const uint8_t* in, const uint8_t* end, uint8_t* row) {
    using macpaint::RowStatus;
    int produced = 0;
    while (produced < macpaint::kRowBytes) {
        const uint8_t* run = in;
        if (in >= end) return {RowStatus::truncated, run};
        const int n = *in++;
        const bool literal = n < 0x80;
        const int count = literal ? n + 1 : n == 0x80 ? 129 : 257 - n;
        if (produced + count > macpaint::kRowBytes) return {RowStatus::corrupt, run};
        if (literal) {
            if (end - in < count) return {RowStatus::truncated, run};
            for (int i = 0; i < count; ++i) row[produced++] = *in++;
        } else {
            if (in >= end) return {RowStatus::truncated, run};
            const uint8_t b = *in++;
            for (int i = 0; i < count; ++i) row[produced++] = b;
        }
    }
    return {RowStatus::complete, in};
}

// Same contract as macpaint::encode_row: every stretch of two or more equal
// bytes is one repeat run, the bytes between stretches one literal.
inline size_t encode_row(const uint8_t* row, bool complement, uint8_t* out) {
    const uint8_t flip = complement ? 0xFF : 0x00;
    size_t written = 0;
    int literal = 0;  // the pending literal is row[literal .. at)
    auto flush = [&](int upto) {
        if (upto == literal) return;
        out[written++] = static_cast<uint8_t>(upto - literal - 1);
        for (int k = literal; k < upto; ++k) out[written++] = static_cast<uint8_t>(row[k] ^ flip);
    };
    int at = 0;
    while (at < macpaint::kRowBytes) {
        int last = at;
        while (last + 1 < macpaint::kRowBytes && row[last + 1] == row[at]) ++last;
        if (last == at) {
            ++at;
            continue;
        }
        flush(at);
        out[written++] = static_cast<uint8_t>(257 - (last - at + 1));
        out[written++] = static_cast<uint8_t>(row[at] ^ flip);
        at = last + 1;
        literal = at;
    }
    flush(macpaint::kRowBytes);
    return written;
}

// Same contract as macpaint::decode_stream: the runs as one stream into
// out[0 .. total), a byte at a time, a last run cut where the picture ends.
inline macpaint::DecodedStream decode_stream(const uint8_t* in, const uint8_t* end, uint8_t* out, size_t total) {
    using macpaint::RowStatus;
    size_t produced = 0;
    while (produced < total) {
        const uint8_t* run = in;
        if (in >= end) return {RowStatus::truncated, run, produced};
        const int n = *in++;
        const bool literal = n < 0x80;
        const int count = literal ? n + 1 : n == 0x80 ? 129 : 257 - n;
        if (!literal && in >= end) return {RowStatus::truncated, run, produced};
        const uint8_t repeated = literal ? 0 : *in;
        size_t start = produced;
        for (int i = 0; i < count; ++i) {
            if (produced == total) return {RowStatus::corrupt, run, produced};
            if (literal && in + i >= end) return {RowStatus::truncated, run, start};
            out[produced++] = literal ? in[i] : repeated;
        }
        in += literal ? count : 1;
    }
    return {RowStatus::complete, in, produced};
}

}  // namespace reference
