// Recovery: reading a file the module refuses the way other readers open it.
// The module stays strict; this is the host library's reading, from the file's
// bytes and the module's row codec.
#pragma once

#include "mac_format.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostlib {

struct Recovery {
    unsigned kind = macpaint::kRecoveredNone;  // macpaint::Recovered flags; none when nothing can be read
    int rows_kept = 0;                         // rows read from the file; the rest are white
    std::vector<uint8_t> rows;                 // the picture, macpaint::kPictureBytes, when kind is not none
};

// How `file` (its first `size` bytes, at least macpaint::kInputBufferBytes of
// them when it has that many) reads when its rows are read as one stream, when
// it ends early, or (only when `named`: the caller holds it to be MacPaint) when
// its version field is ignored. A file whose 720 rows decode whole where the
// module looks for them needs no recovery and gets none.
Recovery recover(const uint8_t* file, size_t size, bool named);

}  // namespace hostlib
