#include "recover.h"

#include "mac_rows.h"

#include <algorithm>

namespace hostlib {

namespace {

using namespace macpaint;

// Whether all 720 rows at `data` decode whole, each row's runs ending at its
// end, into `picture`. Bytes that are not MacPaint's almost never do.
bool rows_whole(const uint8_t* data, const uint8_t* end, uint8_t* picture) {
    for (int y = 0; y < kRows; ++y) {
        const DecodedRow d = decode_row(data, end, picture + static_cast<size_t>(y) * kRowBytes);
        if (d.status != RowStatus::complete) return false;
        data = d.next;
    }
    return true;
}

}  // namespace

Recovery recover(const uint8_t* file, size_t size, bool named) {
    Recovery r;
    std::vector<uint8_t> picture(kPictureBytes, 0);
    const uint8_t* const end = file + size;
    const bool macbinary = size >= static_cast<size_t>(kTypeAt) + 4 && macbinary_present(file);
    const size_t data_offset = macbinary ? kHeaderBytes : kMacPaintHeaderBytes;
    if (size < data_offset) return r;
    const uint8_t* const data = file + data_offset;

    if (!macbinary && !known_version(big_endian_u32(file + kVersionAt))) {
        // Only the rows can tell such a file for MacPaint, and only whole.
        if (!named || !rows_whole(data, end, picture.data())) return r;
        r.kind = kRecoveredVersion;
        r.rows_kept = kRows;
        r.rows = std::move(picture);
        return r;
    }

    // Where the module stops: the first row that does not decode on its own.
    const uint8_t* in = data;
    RowStatus stopped = RowStatus::complete;
    for (int y = 0; y < kRows && stopped == RowStatus::complete; ++y) {
        const DecodedRow d = decode_row(in, end, picture.data() + static_cast<size_t>(y) * kRowBytes);
        stopped = d.status;
        in = d.next;
    }
    if (stopped == RowStatus::complete) return r;

    // Rows that keep their runs to themselves read the same as one stream, so
    // the stream is the reading either way; a last run past the picture is cut.
    const DecodedStream s = decode_stream(data, end, picture.data(), kPictureBytes);
    const bool ends_early = s.status == RowStatus::truncated;
    const int rows_kept = ends_early ? static_cast<int>(s.produced / kRowBytes) : kRows;
    if (rows_kept == 0) return r;
    // What the stream made of the row the file ends in is not kept.
    std::fill(picture.begin() + static_cast<ptrdiff_t>(size_t(rows_kept) * kRowBytes), picture.end(), uint8_t{0});
    r.kind = (stopped == RowStatus::corrupt ? kRecoveredStream : kRecoveredNone) |
             (ends_early ? kRecoveredTruncated : kRecoveredNone);
    r.rows_kept = rows_kept;
    r.rows = std::move(picture);
    return r;
}

}  // namespace hostlib
