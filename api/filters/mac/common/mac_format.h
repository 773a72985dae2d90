// The MacPaint file's facts, written once for the module, its codec, the host
// library, mpconv, the page and the tests (numbers big-endian):
//
//   [0, 128)    optional MacBinary header; present when bytes 65..68 are "PNTG".
//               Written as: 0, name length (0..63), name, "PNTG" at 65, "MPNT"
//               at 69, data fork length at 83, creation and modification dates
//               at 91 and 95 (seconds since 1904), every other byte zero; the
//               data fork is then padded with zeros to a multiple of 128.
//   +0   4      MacPaint header: version, 0, 2 or 3
//   +4   304    38 fill patterns of 8 bytes (never used)
//   +308 204    reserved
//   then        720 rows, top row first, each of 72 bytes (576 pixels, a set bit
//               black) compressed on its own; nothing between rows, no trailer.
//
// Plain constants and functions only: the module includes this header and uses
// no exception, allocation or library beyond the C++ headers below.
#ifndef MAC_FORMAT_H
#define MAC_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace macpaint {

// ---- The picture -------------------------------------------------------------

inline constexpr int kWidth = 576;
inline constexpr int kRows = 720;
inline constexpr int kBitsPerPixel = 1;
inline constexpr int kRowBytes = kWidth / 8;
inline constexpr size_t kPictureBytes = size_t{kRowBytes} * kRows;
// The longest encoding of a row: a b b c d d ..., 24 groups of a one-byte
// literal (2 bytes) and a pair (2 bytes).
inline constexpr int kMaxEncodedRowBytes = kRowBytes / 3 * 4;
// The most compressed bytes a row that decodes can consume: 72 one-byte literals.
inline constexpr int kMaxConsumedRowBytes = 2 * kRowBytes;

// ---- The headers -------------------------------------------------------------

inline constexpr int kMacBinaryBytes = 128;
inline constexpr int kMacPaintHeaderBytes = 512;
inline constexpr int kHeaderBytes = kMacBinaryBytes + kMacPaintHeaderBytes;

// MacBinary fields.
inline constexpr int kNameLengthAt = 1;
inline constexpr int kNameAt = 2;
inline constexpr int kMaxNameBytes = 63;  // the name field ends where the file type begins
inline constexpr int kTypeAt = 65;
inline constexpr int kCreatorAt = 69;
inline constexpr int kDataForkLengthAt = 83;
inline constexpr int kCreatedAt = 91;
inline constexpr int kModifiedAt = 95;
inline constexpr uint32_t kForkBlockBytes = 128;  // MacBinary lays each fork out in 128-byte blocks
inline constexpr char kFileType[5] = "PNTG";
inline constexpr char kCreator[5] = "MPNT";
static_assert(kNameAt + kMaxNameBytes == kTypeAt);

// MacPaint header fields.
inline constexpr int kVersionAt = 0;
inline constexpr int kVersionBytes = 4;
inline constexpr int kPatternsAt = 4;
inline constexpr int kPatternBytes = 38 * 8;
inline constexpr uint32_t kVersion0 = 0;
inline constexpr uint32_t kVersion2 = 2;
inline constexpr uint32_t kVersion3 = 3;  // written by later MacPaint-compatible programs; laid out as version 2

// ---- Buffer limits -------------------------------------------------------------

// The largest file whose 720 rows can all be decoded, and the largest any
// picture encodes to (its data fork, 69632 bytes, is already whole 128-byte
// blocks, so the padding never needs more room).
inline constexpr uint32_t kInputBufferBytes = kHeaderBytes + uint32_t{kRows} * kMaxConsumedRowBytes;
inline constexpr uint32_t kFileBufferBytes = kHeaderBytes + uint32_t{kRows} * kMaxEncodedRowBytes;
// The loader's row buffer, a byte for each pixel of a row: rows are delivered
// in its first 72 bytes, and the decoder may use the room past them.
inline constexpr uint32_t kRowBufferBytes = kWidth;
static_assert(kInputBufferBytes == 104320 && kFileBufferBytes == 69760);
static_assert((kFileBufferBytes - kMacBinaryBytes) % kForkBlockBytes == 0, "the longest data fork needs no padding");

// ---- Byte helpers ----------------------------------------------------------------

inline uint32_t big_endian_u32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void put_big_endian_u32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

inline bool holds(const uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

// `file` holds at least kTypeAt + 4 bytes.
inline bool macbinary_present(const uint8_t* file) { return holds(file + kTypeAt, kFileType); }

// Versions 2 and 3 are taken on their header alone; version 0 must also look
// like a MacPaint file further in.
inline bool marked_version(uint32_t version) { return version == kVersion2 || version == kVersion3; }
inline bool known_version(uint32_t version) { return version == kVersion0 || marked_version(version); }

// ---- Why a file does not open, or a picture does not save ------------------------

enum class Reason {
    ok = 0,
    not_macpaint,        // the loader: the header is not MacPaint's
    header_not_macpaint, // the probe: the header is not MacPaint's
    data_not_macpaint,   // the probe: too short, or the data after a blank header is not MacPaint's
    too_short,           // shorter than both headers, and no row decoded
    truncated,           // the file ends before its 720th row does
    corrupt_row,         // a row's runs add up to more than a row
    cannot_open,
    no_memory,
    write_failed,
    create_failed,
    wrong_size,
    bad_depth,
    module_failed,       // a code the module is not known to return
};

inline const char* words(Reason reason) {
    switch (reason) {
        case Reason::ok: return "done";
        case Reason::not_macpaint: return "not a MacPaint file";
        case Reason::header_not_macpaint: return "not a MacPaint file (its header is not MacPaint's)";
        case Reason::data_not_macpaint:
            return "not a MacPaint file (too short, or its picture data does not look like MacPaint's)";
        case Reason::too_short: return "the file is too short to be a MacPaint picture";
        case Reason::truncated: return "the file ends before its picture does";
        case Reason::corrupt_row: return "a compressed row is corrupt (its runs add up to more than 72 bytes)";
        case Reason::cannot_open: return "cannot open the file";
        case Reason::no_memory: return "out of memory";
        case Reason::write_failed: return "the file could not be written whole";
        case Reason::create_failed: return "cannot create the output file";
        case Reason::wrong_size: return "the picture is not 576 x 720";
        case Reason::bad_depth: return "the depth is not supported";
        case Reason::module_failed: return "the MacPaint module failed";
    }
    return "the MacPaint module failed";
}

// ---- How a picture was recovered ---------------------------------------------------

enum Recovered : unsigned {
    kRecoveredNone = 0,
    kRecoveredStream = 1,     // runs cross row ends: the rows read as one stream
    kRecoveredTruncated = 2,  // the file ends early: the rows before the end kept, the rest white
    kRecoveredVersion = 4,    // no MacBinary header and a version that is not 0, 2 or 3
};

inline constexpr char kRecoveredStreamWords[] = "its rows run across row ends, read as one stream";
inline constexpr char kRecoveredTruncatedWords[] = "it ends after row %d; the rest is white";  // rows kept
inline constexpr char kRecoveredVersionWords[] = "its version field is not MacPaint's, ignored";

}  // namespace macpaint

#endif  // MAC_FORMAT_H
