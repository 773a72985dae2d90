// The host library: the one way a front end (mpconv, the page, a host's
// plug-in) uses the MacPaint filter module. It loads the module as an imaging
// host does, by path, calls it only through its entry points with the stand-in
// kernel beneath, and gives back pictures, files and facts in plain values.
//
// open   a file (bytes or a path) as the module loads it; optionally recovered
//        where the module refuses a file other readers open;
// save   any picture as the MacPaint file the module writes;
// describe  what a file's headers say and how far its rows reach, without a load.
//
// Every call is independent and may run on several threads at once. Values
// only cross: no call keeps anything of the last one.
#pragma once

#include "filter_host.h"
#include "mac_format.h"
#include "picture.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hostlib {

using macpaint::Reason;

// ---- Facts -----------------------------------------------------------------------

// What a MacPaint file's headers say and how far its rows reach, read from its
// bytes (the loader is what tells whether the picture loads).
struct Layout {
    bool macbinary = false;        // "PNTG" where MacBinary keeps the file type
    std::string name;              // the MacBinary name, as UTF-8
    bool header_complete = false;  // the MacPaint header is all there
    uint32_t version = 0;
    bool patterns_zero = false;
    size_t data_offset = macpaint::kMacPaintHeaderBytes;  // where the rows start
    int rows = 0;                  // rows that decode, top first
    bool row_corrupt = false;      // the row after them is corrupt, not cut short
    uint64_t data_bytes = 0;       // bytes those rows take
    uint64_t bytes_after = 0;      // bytes after the last row, when all rows decode
};

// `bytes` holds the first `size` bytes of a file of `file_size` bytes, at
// least macpaint::kInputBufferBytes of them when the file has that many.
Layout describe(const uint8_t* bytes, size_t size, uint64_t file_size);

// Mac OS Roman bytes as UTF-8; control characters become U+FFFD.
std::string mac_roman_to_utf8(const uint8_t* bytes, size_t size);

// The plain MacPaint file inside a MacBinary one: the data fork, as long as the
// header says, or all that follows the header when it gives no length.
std::vector<uint8_t> data_fork(const std::vector<uint8_t>& file);

// ---- Open ------------------------------------------------------------------------

// The most bytes the module's probe reads: a plain version-0 header's 500 zero
// bytes and the first four bytes of its rows. A sniff that holds this many
// bytes of a file (or all of a shorter one) gets the answer the whole file gets.
inline constexpr size_t kProbeBytes = macpaint::kMacPaintHeaderBytes + 4;

struct OpenOptions {
    bool recover = false;  // read what can be read of a file the module refuses
    // The caller already holds the file to be MacPaint (the user named the
    // format), so recovery may ignore a version field that is not MacPaint's.
    bool named = false;
};

struct Opened {
    Reason reason = Reason::cannot_open;  // the module's load: ok when it loaded the picture whole
    int rows = 0;                         // rows the module delivered before it stopped
    Reason probe = Reason::cannot_open;   // the module's probe: ok when it takes the file for MacPaint
    uint64_t file_size = 0;
    Layout layout;                        // the facts, from the file's first bytes
    // How recovery reads the file (macpaint::Recovered flags), asked for or not:
    // none when it loaded whole or nothing can be recovered.
    unsigned recoverable = macpaint::kRecoveredNone;
    int rows_kept = 0;                    // rows recovery reads from the file; the rest are white
    bool recovered = false;               // `bits` is the recovered picture
    Bits bits;                            // the picture: loaded whole, or recovered; else empty
    std::string words;                    // why the load failed, with the row; "" when it loaded
    std::string how;                      // how recovery reads it, in the file's terms; "" when it cannot

    bool picture() const { return !bits.rows.empty(); }
};

// ---- Save ------------------------------------------------------------------------

enum class Dither { atkinson, floyd_steinberg, none };

enum class Fit {
    shrink,  // a larger picture scaled down to fit keeping its aspect ratio, a smaller one as it is; centred on white
    page,    // scaled up or down to the largest size that fits, keeping its aspect ratio; centred on white
    none,    // one pixel for one pixel, centred; what falls outside the page is cropped
    exact,   // already the page's size in black and white, saved pixel for pixel
};

struct SaveOptions {
    Dither dither = Dither::atkinson;
    Fit fit = Fit::shrink;
    // Stretch the grey levels to the full range before dithering, for a dark or flat picture.
    bool normalize = false;
};

// A picture that holds something but came out one colour on the page.
enum class Warning {
    none,
    transparency_white,  // all white: its shape is only in its transparency, which became white
    transparency_black,  // all black: its shape is only in its transparency, which became black
    too_light,           // all white: its tones are too light for the dithering
    too_dark,            // all black: its tones are too dark for the dithering
};

// A picture of 8-bit samples, 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) a
// pixel, rows `stride` bytes apart, as save takes it: grey or RGB, its alpha
// composed onto `background` the way mpconv's readers compose it, and
// alpha_varies set when the alpha differed from pixel to pixel.
Image compose(const uint8_t* pixels, int width, int height, size_t stride, int channels, Background background);
inline Image compose_on_white(const uint8_t* pixels, int width, int height, size_t stride, int channels) {
    return compose(pixels, width, height, stride, channels, Background::white);
}

// RGBA pixels (rows top first, as a browser hands them) composed as above,
// then grey when every pixel is, black and white (bilevel) when every pixel
// is that and the picture is the page's size.
Image image_from_rgba(const uint8_t* rgba, int width, int height, Background background);

struct Saved {
    Reason reason = Reason::no_memory;
    bool direct_rows = false;   // the rows went to the module as they are
    std::vector<uint8_t> file;  // the MacPaint file, when reason is ok
    std::string words;          // why it failed; "" when it saved
    Warning warning = Warning::none;  // the file is saved all the same
    std::string warning_words;        // what happened and why, for a person; "" without a warning
};

// ---- The library -------------------------------------------------------------------

// The module's three working entry points, however the host found them.
struct FilterEntries {
    FltInfoProc info = nullptr;
    FltLoadProc load = nullptr;
    FltSaveProc save = nullptr;
};

class Library {
  public:
    // Loads the module at `path` and calls its load notification; null, with
    // the reason in `error`, when it cannot.
    static std::unique_ptr<Library> load(const std::filesystem::path& path, std::string& error);
    // A module linked into the program (the page), reached through its entry points.
    explicit Library(const FilterEntries& entries) : entries_(entries) {}
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    Opened open(const std::filesystem::path& file, const OpenOptions& options = {}) const;
    // The first `size` bytes of a file of `file_size` bytes (all of it, or at
    // least macpaint::kInputBufferBytes of it).
    Opened open(const uint8_t* bytes, size_t size, uint64_t file_size, const OpenOptions& options = {}) const;
    // The module's probe alone, on a file's first `size` bytes (kProbeBytes of
    // them, or all of a shorter file): ok when it takes them for MacPaint.
    Reason probe(const uint8_t* bytes, size_t size) const;

    // Saves `image` as a MacPaint file whose MacBinary name is `name` (what
    // follows its last ':', '\' or '/'). The picture is fitted onto the page
    // as `options.fit` says, its pixels made square first where the file's
    // densities say they are not (but for Fit::none); grey and colour are
    // dithered `options.dither`'s way.
    Saved save(const Image& image, const std::u16string& name, const SaveOptions& options) const;
    Saved save(const Image& image, const std::u16string& name, Dither dither, Fit fit = Fit::shrink) const {
        return save(image, name, SaveOptions{dither, fit, false});
    }

  private:
    Library() = default;
    FilterEntries entries_;
    void* handle_ = nullptr;
};

// The module's platform file name ("mac.so", "mac.dll").
const char* module_file_name();

// Error diffusion (or a threshold at middle grey) of 8-bit grey to 1 bit, a set bit black.
Bits dither_grey(const std::vector<uint8_t>& grey, int width, int height, Dither dither);

// A warning's name for programs: "none", "transparency_white", "transparency_black",
// "too_light", "too_dark".
const char* warning_name(Warning warning);

// A reason's name for programs (the page's script branches on it): "ok",
// "corrupt_row", "truncated", ...; never shown to a person.
const char* reason_name(Reason reason);

// A failed call's words for a person: the reason, and for a load that stopped
// in its rows, the row where it stopped.
std::string failure_words(Reason reason, int rows);

// How recovery reads a file, in the file's own terms: `recovered` flags, and
// the rows kept when it ends early.
std::string recovery_words(unsigned recovered, int rows_kept);

}  // namespace hostlib
