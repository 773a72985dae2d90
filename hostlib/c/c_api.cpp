// The host library's C face: the same open and save in plain C records, for
// hosts behind a foreign-function interface. Nothing here decodes or encodes.
#include "macpaint_host_c.h"

#include "c_library.h"
#include "macpaint_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using macpaint::Reason;

// The C codes must keep the numbers of Reason, because fill_opened and macpaint_save hand a Reason
// to the caller by a plain cast, with no table between them. A value renumbered on one side alone
// stops the build here.
static_assert(MACPAINT_OK == static_cast<int>(Reason::ok));
static_assert(MACPAINT_NOT_MACPAINT == static_cast<int>(Reason::not_macpaint));
static_assert(MACPAINT_HEADER_NOT_MACPAINT == static_cast<int>(Reason::header_not_macpaint));
static_assert(MACPAINT_DATA_NOT_MACPAINT == static_cast<int>(Reason::data_not_macpaint));
static_assert(MACPAINT_TOO_SHORT == static_cast<int>(Reason::too_short));
static_assert(MACPAINT_TRUNCATED == static_cast<int>(Reason::truncated));
static_assert(MACPAINT_CORRUPT_ROW == static_cast<int>(Reason::corrupt_row));
static_assert(MACPAINT_CANNOT_OPEN == static_cast<int>(Reason::cannot_open));
static_assert(MACPAINT_NO_MEMORY == static_cast<int>(Reason::no_memory));
static_assert(MACPAINT_WRITE_FAILED == static_cast<int>(Reason::write_failed));
static_assert(MACPAINT_CREATE_FAILED == static_cast<int>(Reason::create_failed));
static_assert(MACPAINT_WRONG_SIZE == static_cast<int>(Reason::wrong_size));
static_assert(MACPAINT_BAD_DEPTH == static_cast<int>(Reason::bad_depth));
static_assert(MACPAINT_MODULE_FAILED == static_cast<int>(Reason::module_failed));
static_assert(MACPAINT_WIDTH == macpaint::kWidth && MACPAINT_HEIGHT == macpaint::kRows &&
              MACPAINT_ROW_BYTES == macpaint::kRowBytes);
static_assert(MACPAINT_PROBE_BYTES == hostlib::kProbeBytes && MACPAINT_INPUT_BYTES == macpaint::kInputBufferBytes);
static_assert(unsigned{MACPAINT_RECOVERED_STREAM} == macpaint::kRecoveredStream &&
              unsigned{MACPAINT_RECOVERED_TRUNCATED} == macpaint::kRecoveredTruncated &&
              unsigned{MACPAINT_RECOVERED_VERSION} == macpaint::kRecoveredVersion);
// The longest name, every byte one that UTF-8 spells in three.
static_assert(MACPAINT_NAME_BYTES > 3 * macpaint::kMaxNameBytes);

// The name that goes with MACPAINT_INVALID_ARGUMENT, a code that the checks above pair with no
// Reason. Records keep the pointer itself and their _free calls leave it alone, so it needs static
// storage.
const char kNoArguments[] = "invalid_argument";

// A copy the caller releases through the matching _free call.
char* copy_of(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    // The extra byte takes the terminator along. It also means that an empty string still asks for
    // one byte, so a null result can only be a failed allocation.
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

void fill_header(const hostlib::Layout& layout, MacPaintHeader* header) {
    header->macbinary = layout.macbinary ? 1 : 0;
    header->version = layout.version;
    // Cuts the name to what the array holds, less one byte for the terminator. The check on
    // MACPAINT_NAME_BYTES leaves room for the longest name even when each of its bytes takes three
    // in UTF-8.
    const size_t n = std::min(layout.name.size(), sizeof header->name - 1);
    std::memcpy(header->name, layout.name.data(), n);
    header->name[n] = '\0';
}

// UTF-8 as UTF-16; a byte that begins no character becomes U+FFFD.
std::u16string utf16_of(const char* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        char32_t c = *p;
        // The lead byte tells how many bytes follow: 0x41 none, 0xC3 one, 0xE2 two, 0xF0 three. A
        // stray continuation byte such as 0x80, or anything from 0xF8 up, gives -1 and is replaced
        // on its own.
        int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (more < 0) {
            out += u'\uFFFD';
            ++p;
            continue;
        }
        // Keeps the payload bits of the lead byte. For E2 82 AC, more is 2, the mask is 0x0F and c
        // starts as 2; the loop below then makes it 0x82 and finally 0x20AC.
        c &= more == 0 ? 0x7F : (0x3F >> more);
        int i = 1;
        // The terminating zero is no continuation byte, so a sequence cut off by the end of the
        // text stops here and nothing past the end is read.
        for (; i <= more && (p[i] & 0xC0) == 0x80; ++i) c = (c << 6) | (p[i] & 0x3F);
        if (i <= more || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += u'\uFFFD';
            // Skips the lead byte and only those continuation bytes that were accepted, so the
            // byte that broke the sequence is read again as the start of the next character. As i
            // is at least 1, the loop moves on.
            p += i;
            continue;
        }
        p += i;
        if (c >= 0x10000) {
            // Beyond U+FFFF a character takes a surrogate pair: U+1F600 leaves 0xF600 here, which
            // gives 0xD83D and 0xDE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Copies the result into the C record and answers false when an allocation failed. The record is
// then incomplete but can still be released, since each pointer is either its own block or null.
bool fill_opened(MacPaintOpened* out, const hostlib::Opened& opened) {
    out->reason = static_cast<int32_t>(opened.reason);
    out->probe = static_cast<int32_t>(opened.probe);
    out->rows = opened.rows;
    out->recoverable = opened.recoverable;
    out->rows_kept = opened.rows_kept;
    out->recovered = opened.recovered ? 1 : 0;
    out->reason_name = hostlib::reason_name(opened.reason);
    fill_header(opened.layout, &out->header);
    char* words = copy_of(opened.words);
    char* how = copy_of(opened.how);
    uint8_t* bits = nullptr;
    // Null bits are a failure only when there is a picture; without one they are the normal
    // answer.
    if (opened.picture()) {
        bits = static_cast<uint8_t*>(std::malloc(opened.bits.rows.size()));
        if (bits) std::memcpy(bits, opened.bits.rows.data(), opened.bits.rows.size());
    }
    // All three pointers are stored before success is judged, so that macpaint_opened_free finds
    // whichever copies were made.
    out->words = words;
    out->how = how;
    out->bits = bits;
    return words && how && (bits || !opened.picture());
}

// Makes a record without a file: calloc leaves file null and size 0, and macpaint_save fills them
// in after a successful save. The words are copied, while `name` is kept as a pointer and must
// outlive the record.
MacPaintSaved* saved_record(int32_t reason, const char* name, const std::string& words) {
    auto* out = static_cast<MacPaintSaved*>(std::calloc(1, sizeof(MacPaintSaved)));
    if (!out) return nullptr;
    out->reason = reason;
    out->reason_name = name;
    out->words = copy_of(words);
    if (!out->words) {
        macpaint_saved_free(out);
        return nullptr;
    }
    return out;
}

}  // namespace

extern "C" {

// Answers 1 or 0 for the probe's verdict, and -1 when the module could not be loaded, in which
// case the header is left untouched.
MACPAINT_HOST_API int macpaint_probe(const uint8_t* bytes, size_t size, MacPaintHeader* header) {
    std::string error;
    const hostlib::Library* library = hostlib_c::library(error);
    if (!library) return -1;
    if (!bytes) size = 0;
    static const uint8_t kNothing = 0;
    // Null input is handled as empty input, with a real address in place of the null pointer.
    const uint8_t* data = bytes ? bytes : &kNothing;
    if (header) {
        *header = MacPaintHeader{};
        // Filled before the probe and whatever its verdict, so a caller that gets 0 still has the
        // header's fields.
        fill_header(hostlib::describe(data, size, size), header);
    }
    return library->probe(data, size) == Reason::ok ? 1 : 0;
}

MACPAINT_HOST_API MacPaintOpened* macpaint_open(const uint8_t* bytes, size_t size, uint64_t file_size, int recover,
                                                int named) {
    // Zeroed so that macpaint_opened_free can take the record even if an exception comes before
    // any pointer is set.
    auto* out = static_cast<MacPaintOpened*>(std::calloc(1, sizeof(MacPaintOpened)));
    if (!out) return nullptr;
    try {
        std::string error;
        const hostlib::Library* library = hostlib_c::library(error);
        hostlib::Opened opened;
        if (!library) {
            // A module that cannot be loaded is reported in an ordinary record with its words;
            // null is kept for running out of memory.
            opened.reason = opened.probe = Reason::module_failed;
            opened.words = error;
        } else {
            static const uint8_t kNothing = 0;
            if (!bytes) size = 0;
            // The file is never taken to be smaller than the bytes given: 1000 bytes with a
            // file_size of 0 count as a file of 1000.
            opened = library->open(bytes ? bytes : &kNothing, size, std::max<uint64_t>(file_size, size),
                                   hostlib::OpenOptions{recover != 0, named != 0});
        }
        if (fill_opened(out, opened)) return out;
    } catch (const std::bad_alloc&) {
    }
    // Reached both from a caught bad_alloc and from a copy that failed in fill_opened.
    macpaint_opened_free(out);
    return nullptr;
}

// Releases the record and the three blocks it owns. The reason_name is not among them, as it was
// never copied.
MACPAINT_HOST_API void macpaint_opened_free(MacPaintOpened* opened) {
    if (!opened) return;
    std::free(const_cast<uint8_t*>(opened->bits));
    std::free(const_cast<char*>(opened->words));
    std::free(const_cast<char*>(opened->how));
    std::free(opened);
}

MACPAINT_HOST_API MacPaintSaved* macpaint_save(const uint8_t* pixels, int32_t width, int32_t height, size_t stride,
                                               int32_t channels, int32_t bilevel, const char* name, int32_t dither) {
    try {
        // The signs are tested first, so the casts to size_t cannot turn a negative width into a
        // huge one. A row 576 pixels wide with 3 channels needs a stride of at least 1728.
        if (!pixels || width <= 0 || height <= 0 || channels < 1 || channels > 4 ||
            stride < static_cast<size_t>(width) * static_cast<size_t>(channels))
            return saved_record(MACPAINT_INVALID_ARGUMENT, kNoArguments,
                                "invalid picture: " + std::to_string(width) + " x " + std::to_string(height) + ", " +
                                    std::to_string(channels) + " samples a pixel");
        if (dither < MACPAINT_DITHER_ATKINSON || dither > MACPAINT_DITHER_NONE)
            return saved_record(MACPAINT_INVALID_ARGUMENT, kNoArguments, "invalid dithering " + std::to_string(dither));
        std::string error;
        const hostlib::Library* library = hostlib_c::library(error);
        if (!library) return saved_record(MACPAINT_MODULE_FAILED, hostlib::reason_name(Reason::module_failed), error);
        Image image = hostlib::compose_on_white(pixels, width, height, stride, channels);
        // The bilevel flag counts only for one-channel pictures and is dropped for the others.
        image.bilevel = bilevel != 0 && channels == 1;
        // The range was checked above, so the last branch serves MACPAINT_DITHER_ATKINSON, not
        // values out of range.
        const hostlib::Dither method = dither == MACPAINT_DITHER_FLOYD_STEINBERG ? hostlib::Dither::floyd_steinberg
                                       : dither == MACPAINT_DITHER_NONE          ? hostlib::Dither::none
                                                                                 : hostlib::Dither::atkinson;
        const hostlib::Saved saved = library->save(image, utf16_of(name ? name : ""), method);
        MacPaintSaved* out = saved_record(static_cast<int32_t>(saved.reason), hostlib::reason_name(saved.reason), saved.words);
        // A save that failed still returns its record, with the reason and words but a null file.
        if (!out || saved.reason != Reason::ok) return out;
        auto* file = static_cast<uint8_t*>(std::malloc(saved.file.size()));
        if (!file) {
            macpaint_saved_free(out);
            return nullptr;
        }
        // The bytes are copied because `saved` is destroyed on return, while the caller keeps the
        // record until macpaint_saved_free.
        std::memcpy(file, saved.file.data(), saved.file.size());
        out->file = file;
        out->size = saved.file.size();
        return out;
    } catch (const std::bad_alloc&) {
        // No record can be lost here: once saved_record has returned one, the remaining steps do
        // not throw.
        return nullptr;
    }
}

// Also takes records that are only partly filled, as saved_record and macpaint_save pass them on
// failure, because free ignores null pointers.
MACPAINT_HOST_API void macpaint_saved_free(MacPaintSaved* saved) {
    if (!saved) return;
    std::free(const_cast<uint8_t*>(saved->file));
    std::free(const_cast<char*>(saved->words));
    std::free(saved);
}

}  // extern "C"
