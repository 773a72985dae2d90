// The row codec on any bytes: decoding never reads past the end it is given
// (the input sits at the very end of its own allocation) nor writes past the
// room each decoder may write, whatever decodes, or any 72 bytes, encodes and
// decodes back, and both directions give what the plain byte-at-a-time codec
// gives. Built twice: with the SSE2 code and with the portable code
// (MAC_ROWS_PORTABLE).
#include "mac_rows.h"
#include "reference_rows.h"
#include "row_decoders.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void round_trip(const uint8_t* row) {
    uint8_t encoded[macpaint::kMaxEncodedRowBytes];
    uint8_t plain[macpaint::kMaxEncodedRowBytes];
    for (bool complement : {false, true}) {
        const size_t n = macpaint::encode_row(row, complement, encoded);
        if (n < 2 || n > 96) std::abort();
        if (reference::encode_row(row, complement, plain) != n || std::memcmp(plain, encoded, n) != 0) std::abort();
        auto exact = std::make_unique<uint8_t[]>(n);
        std::memcpy(exact.get(), encoded, n);
        auto back = std::make_unique<uint8_t[]>(macpaint::kRowBytes);
        auto d = macpaint::decode_row(exact.get(), exact.get() + n, back.get());
        if (d.status != macpaint::RowStatus::complete || d.next != exact.get() + n) std::abort();
        for (int i = 0; i < macpaint::kRowBytes; ++i)
            if (back[i] != static_cast<uint8_t>(complement ? ~row[i] : row[i])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto input = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) std::memcpy(input.get(), data, size);
    const uint8_t* const end = input.get() + size;
    auto plain_row = std::make_unique<uint8_t[]>(macpaint::kRowBytes);
    // Decode rows back to back, as the loader does, until one fails: each
    // decoder into a row buffer of exactly the room it may write.
    for (const RowDecoder& with : kRowDecoders) {
        auto row = std::make_unique<uint8_t[]>(static_cast<size_t>(with.room));
        const uint8_t* at = input.get();
        for (int rows = 0; rows < macpaint::kRows; ++rows) {
            auto d = with.decode(at, end, row.get());
            if (d.next < at || d.next > end) std::abort();
            auto want = reference::decode_row(at, end, plain_row.get());
            if (d.status != want.status || d.next != want.next) std::abort();
            if (d.status == macpaint::RowStatus::complete && std::memcmp(row.get(), plain_row.get(), macpaint::kRowBytes) != 0)
                std::abort();
            if (d.status != macpaint::RowStatus::complete) break;
            if (d.next == at) std::abort();  // a complete row consumes bytes
            round_trip(row.get());
            at = d.next;
        }
    }
    if (size >= macpaint::kRowBytes) round_trip(input.get());
    return 0;
}
