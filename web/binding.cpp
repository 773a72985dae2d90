// What the page needs of the MacPaint module, as plain C functions over the
// wasm heap: open a file (probe, then load to 1-bit rows), save a picture from
// RGBA or 1-bit rows, and the results in the same words as mpconv.
//
// Files go through the kernel's in-memory files, so no file system is built in.
// One call at a time (the page has one thread); each call's results stay until
// the next call of the same kind.
#include "host.h"
#include "krn_stand_in.h"
#include "macpaint_layout.h"
#include "messages.h"

#include <emscripten/emscripten.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
FilterResult fltInfo(InfoRequest* request);
FilterResult fltLoad(LoadRequest* request);
FilterResult fltSave(SaveRequest* request);
}

namespace {

constexpr int kWidth = 576;
constexpr int kRows = 720;
constexpr uint32_t kTooShort = 128 + 512;  // mpconv's "too short" bound: both headers

// The module is linked in, so its entries are plain addresses.
const FilterEntries kModule{&fltInfo, &fltLoad, &fltSave};

struct Opened {
    FilterResult probe = FLT_OPEN_FAILED;
    Decoded decoded;
    MacPaintLayout layout;  // what mpconv info reads from the headers and rows
    std::string message;
};
Opened opened;

struct Saved {
    Encoded encoded;
    std::string message;
};
Saved saved;

// What a failed load means, as mpconv's decode says it.
std::string load_failure(const Decoded& d, uint32_t size) {
    if (d.result == FLT_READ_FAILED && d.rows == 0 && size < kTooShort)
        return "the file is too short to be a MacPaint picture";
    std::string why = in_words(d.result);
    if (d.result == FLT_READ_FAILED || d.result == FLT_CORRUPT_ROW)
        why += "; decoding stopped at row " + std::to_string(d.rows) + " of 720";
    return why;
}

// Saves `image` as the MacPaint file `name`; the file, or why it failed in
// words, stays for the functions below.
FilterResult keep_saved(const Image& image, const char16_t* name, Dither how) {
    saved.encoded = encode_image(kModule, image, std::u16string(name), how);
    if (saved.encoded.result != FLT_SUCCESS) saved.message = in_words(saved.encoded.result);
    return saved.encoded.result;
}

}  // namespace

extern "C" {

// Only probes `size` bytes as the file `name`: FLT_SUCCESS when the module
// takes them for a MacPaint file.
EMSCRIPTEN_KEEPALIVE FilterResult web_probe(const char16_t* name, const uint8_t* data, uint32_t size) {
    std::u16string path(name);
    krnMemFileAdd(path.c_str(), data, size);
    const FilterResult result = probe_file(kModule, path).result;
    krnMemFileRemove(path.c_str());
    return result;
}

// Probes and loads `size` bytes as the file `name` (UTF-16, NUL-terminated).
// Returns the load's result; the probe's, the picture and the words stay for
// the functions below.
EMSCRIPTEN_KEEPALIVE FilterResult web_open(const char16_t* name, const uint8_t* data, uint32_t size) {
    opened = Opened{};
    std::u16string path(name);
    krnMemFileAdd(path.c_str(), data, size);
    opened.probe = probe_file(kModule, path).result;
    opened.decoded = decode_file(kModule, path);
    krnMemFileRemove(path.c_str());
    opened.layout = describe_layout(data, size, size);
    if (opened.decoded.result != FLT_SUCCESS) opened.message = load_failure(opened.decoded, size);
    return opened.decoded.result;
}

EMSCRIPTEN_KEEPALIVE FilterResult web_probe_result() { return opened.probe; }
// Rows the module delivered before it stopped (720 for a whole picture).
EMSCRIPTEN_KEEPALIVE int32_t web_rows() { return opened.decoded.rows; }
// The 720 rows of 72 bytes, a set bit black, or null when the load failed.
EMSCRIPTEN_KEEPALIVE const uint8_t* web_bits() {
    return opened.decoded.result == FLT_SUCCESS ? opened.decoded.bits.rows.data() : nullptr;
}
// The headers as mpconv info reads them: MacBinary or not, the stored name
// (UTF-8), the version.
EMSCRIPTEN_KEEPALIVE int32_t web_macbinary() { return opened.layout.macbinary ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE const char* web_stored_name() { return opened.layout.name.c_str(); }
EMSCRIPTEN_KEEPALIVE uint32_t web_version() { return opened.layout.version; }
// The offset just past the 720th compressed row, or -1 when a row does not decode.
EMSCRIPTEN_KEEPALIVE int32_t web_data_end() {
    const MacPaintLayout& l = opened.layout;
    return l.rows == kRows ? static_cast<int32_t>(l.data_offset + l.data_bytes) : -1;
}
EMSCRIPTEN_KEEPALIVE const char* web_open_message() { return opened.message.c_str(); }

// Saves an RGBA picture as the MacPaint file `name` (which becomes its MacBinary
// name). `pixels` holds `width` x `height` RGBA pixels, rows top first; a
// transparent pixel shows the white page beneath it. A 576 x 720 picture of
// pure black and white goes through as it is; anything else is fitted onto the
// page and dithered (0 Atkinson, 1 Floyd-Steinberg, 2 none).
EMSCRIPTEN_KEEPALIVE FilterResult web_save(const char16_t* name, const uint8_t* pixels, int32_t width, int32_t height,
                                           int32_t dither) {
    saved = Saved{};
    Image image;
    image.width = width;
    image.height = height;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> rgb(count * 3);
    bool grey = true;
    bool bilevel = width == kWidth && height == kRows;
    for (size_t i = 0; i < count; ++i) {
        const unsigned a = pixels[4 * i + 3];
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] = static_cast<uint8_t>((pixels[4 * i + c] * a + 255 * (255 - a) + 127) / 255);
        grey = grey && rgb[3 * i] == rgb[3 * i + 1] && rgb[3 * i] == rgb[3 * i + 2];
        bilevel = bilevel && (rgb[3 * i] == 0 || rgb[3 * i] == 255);
    }
    // A grey picture goes in as grey, as mpconv's readers hand it over.
    if (grey) {
        image.channels = 1;
        image.pixels.resize(count);
        for (size_t i = 0; i < count; ++i) image.pixels[i] = rgb[3 * i];
    } else {
        image.channels = 3;
        image.pixels = std::move(rgb);
    }
    image.bilevel = grey && bilevel;
    const Dither how = dither == 1 ? Dither::floyd_steinberg : dither == 2 ? Dither::none : Dither::atkinson;
    return keep_saved(image, name, how);
}

// Saves 720 rows of 72 bytes (a set bit black) as the MacPaint file `name`,
// pixel for pixel.
EMSCRIPTEN_KEEPALIVE FilterResult web_save_bits(const char16_t* name, const uint8_t* bits) {
    saved = Saved{};
    Image image;
    image.width = kWidth;
    image.height = kRows;
    image.bilevel = true;
    image.pixels.resize(static_cast<size_t>(kWidth) * kRows);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = (bits[i >> 3] >> (7 - (i & 7))) & 1 ? 0 : 255;
    return keep_saved(image, name, Dither::none);
}

EMSCRIPTEN_KEEPALIVE const uint8_t* web_saved_file() { return saved.encoded.file.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t web_saved_size() { return static_cast<uint32_t>(saved.encoded.file.size()); }
EMSCRIPTEN_KEEPALIVE const char* web_save_message() { return saved.message.c_str(); }

// A result in words, as mpconv says it.
EMSCRIPTEN_KEEPALIVE const char* web_words(FilterResult result) {
    static std::string words;
    words = in_words(result);
    return words.c_str();
}

}  // extern "C"
