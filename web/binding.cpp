// What the page needs of the MacPaint module, over the host library: the
// format's facts, open a file, save a picture. Each call hands back one JSON
// text, and any picture or file it made, in blocks the caller frees with
// free(); nothing stays between calls.
#include "macpaint_host.h"

#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
FilterResult fltInfo(InfoRequest* request);
FilterResult fltLoad(LoadRequest* request);
FilterResult fltSave(SaveRequest* request);
}

namespace {

using macpaint::kRows;
using macpaint::kWidth;

// The module is linked in: the library reaches it through its entry points.
const hostlib::Library& library() {
    static const hostlib::Library linked(hostlib::FilterEntries{&fltInfo, &fltLoad, &fltSave});
    return linked;
}

// ---- JSON ----------------------------------------------------------------------

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Json {
    std::string text = "{";
    Json& field(const char* name, const std::string& json) {
        text += (text.size() > 1 ? ",\"" : "\"") + std::string(name) + "\":" + json;
        return *this;
    }
    Json& number(const char* name, double value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
        return field(name, buffer);
    }
    Json& boolean(const char* name, bool value) { return field(name, value ? "true" : "false"); }
    Json& string(const char* name, const std::string& value) { return field(name, quoted(value)); }
    // A block of the heap, by its address, or null.
    Json& block(const char* name, const uint8_t* p) {
        return p ? number(name, static_cast<double>(reinterpret_cast<uintptr_t>(p))) : field(name, "null");
    }
    // The text in a block of its own, NUL-terminated, for the caller to free.
    char* finish() {
        text += "}";
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out) std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }
};

uint8_t* heap_copy(const std::vector<uint8_t>& bytes) {
    uint8_t* p = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

std::string facts(const hostlib::Opened& o) {
    const hostlib::Layout& l = o.layout;
    Json j;
    j.boolean("macbinary", l.macbinary).string("storedName", l.name).boolean("headerComplete", l.header_complete);
    j.number("version", l.version).boolean("patternsZero", l.patterns_zero).number("dataOffset", static_cast<double>(l.data_offset));
    j.number("rowsWhole", l.rows).number("dataBytes", static_cast<double>(l.data_bytes));
    if (l.rows == kRows) j.number("bytesAfter", static_cast<double>(l.bytes_after));
    else j.field("bytesAfter", "null");
    j.text += "}";
    return j.text;
}

}  // namespace

extern "C" {

// The format's numbers, for the page to size its canvas and its reads by.
EMSCRIPTEN_KEEPALIVE char* web_format() {
    Json j;
    j.number("width", kWidth).number("height", kRows).number("rowBytes", macpaint::kRowBytes);
    j.number("macBinaryBytes", macpaint::kMacBinaryBytes).number("headerBytes", macpaint::kMacPaintHeaderBytes);
    j.number("mostBytesRead", macpaint::kInputBufferBytes);
    return j.finish();
}

// Opens `size` bytes as a MacPaint file; with `recover`, reads what can be read
// of a file the module refuses. The answer: reason and probe (names, see
// hostlib::reason_name), rows, words, recoverable, recovered, how, facts, and
// bits: the 720 rows of 72 bytes (a set bit black) in a block of their own, or
// null when there is no picture.
EMSCRIPTEN_KEEPALIVE char* web_open(const uint8_t* data, uint32_t size, int32_t recover) {
    const hostlib::Opened o = library().open(data, size, size, hostlib::OpenOptions{recover != 0, false});
    Json j;
    j.string("reason", hostlib::reason_name(o.reason)).string("probe", hostlib::reason_name(o.probe));
    j.number("rows", o.rows).string("words", o.words);
    j.boolean("recoverable", o.recoverable != macpaint::kRecoveredNone).boolean("recovered", o.recovered);
    j.string("how", o.how).field("facts", facts(o));
    j.block("bits", o.picture() ? heap_copy(o.bits.rows) : nullptr);
    return j.finish();
}

// Saves `width` x `height` RGBA pixels (rows top first) as the MacPaint file
// `name` (UTF-16), its MacBinary name. `fit` 0 shrinks a larger picture to fit
// the page and centres a smaller one, 2 scales it up or down to fill the page,
// 3 takes it one pixel for one pixel, centred and cropped; each dithers its
// grey (`dither` 0 Atkinson, 1 Floyd-Steinberg, 2 none). `fit` 1 takes a
// page-sized black and white picture pixel for pixel. A transparent pixel
// shows the `background` beneath it (0 white, 1 black); `normalize` 1
// stretches the grey levels to the full range first. The answer: reason,
// words, warning (see hostlib::warning_name) and warningWords (for a person;
// the file is saved all the same), and file, the file in a block of its own
// (size bytes), or null.
EMSCRIPTEN_KEEPALIVE char* web_save(const char16_t* name, const uint8_t* pixels, int32_t width, int32_t height,
                                    int32_t dither, int32_t fit, int32_t background, int32_t normalize) {
    const Image image =
        hostlib::image_from_rgba(pixels, width, height, background == 1 ? Background::black : Background::white);
    hostlib::SaveOptions options;
    options.dither = dither == 1   ? hostlib::Dither::floyd_steinberg
                     : dither == 2 ? hostlib::Dither::none
                                   : hostlib::Dither::atkinson;
    options.fit = fit == 1 ? hostlib::Fit::exact : fit == 2 ? hostlib::Fit::page : fit == 3 ? hostlib::Fit::none
                                                                                            : hostlib::Fit::shrink;
    options.normalize = normalize == 1;
    const hostlib::Saved saved = library().save(image, std::u16string(name), options);
    Json j;
    j.string("reason", hostlib::reason_name(saved.reason)).string("words", saved.words);
    j.string("warning", hostlib::warning_name(saved.warning)).string("warningWords", saved.warning_words);
    j.block("file", saved.reason == macpaint::Reason::ok ? heap_copy(saved.file) : nullptr);
    j.number("size", static_cast<double>(saved.file.size()));
    return j.finish();
}

}  // extern "C"
