// The gdk-pixbuf loader's work: collecting a file's bytes, opening it through
// the host library once it is whole, and saving a pixbuf through it. Nothing
// here decodes or encodes a MacPaint row.
#include "io-macpaint.h"

#include "macpaint_host.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace macpaint_pixbuf {

namespace {

using hostlib::Reason;
using macpaint::kRowBytes;
using macpaint::kRows;
using macpaint::kWidth;

// ---- The format ------------------------------------------------------------------

// Patterns for what the module's probe takes for MacPaint, in gdk-pixbuf's
// masks (' ' equal, '!' not equal, 'x' any, 'z' zero, 'n' not zero), for a
// gdk-pixbuf that sniffs by pattern rather than by shared-mime-info type.
struct Pattern {
    // Both strings keep one length, a mask character for each prefix byte. signature() hands out
    // pointers into them, so a Pattern must stay put once the table is built.
    std::string prefix, mask;
    int relevance;
};

// Pads `p` to `to` bytes of any value (mask 'x'; a prefix byte is never zero).
void pad(Pattern& p, size_t to) {
    // resize would also shorten, so `to` must not be below the present length.
    p.prefix.resize(to, 'x');
    p.mask.resize(to, 'x');
}

void add(Pattern& p, char prefix, char mask) {
    p.prefix += prefix;
    p.mask += mask;
}

// Relevance falls with the strength of the evidence: 100 for the file type in a MacBinary header,
// 50 for a version number, 25 for a run of zeros. Zero bytes are kept out of the prefixes, because
// gdk-pixbuf reads them as C strings, and are asked for with 'z' over a filler 'x'.
std::vector<Pattern> probe_patterns() {
    std::vector<Pattern> out;
    // MacBinary: the file type at 65.
    Pattern macbinary{"", "", 100};
    pad(macbinary, macpaint::kTypeAt);
    for (char c : std::string(macpaint::kFileType)) add(macbinary, c, ' ');
    out.push_back(macbinary);
    // A plain file of version 2 or 3, big-endian at 0.
    for (uint32_t version : {macpaint::kVersion2, macpaint::kVersion3}) {
        // Version 2 becomes the prefix bytes x x x 02 under a mask of three z and a blank: three
        // zero bytes, then a byte equal to 2.
        Pattern p{"xxx", "zzz", 50};
        add(p, static_cast<char>(version), ' ');
        out.push_back(p);
    }
    // Version 0: 500 zero bytes, then image data that opens neither with four
    // zero bytes nor with "II*" (a TIFF header), said as six cases.
    constexpr size_t kZeroBytes = 500;
    constexpr size_t kData = macpaint::kMacPaintHeaderBytes;
    auto version0 = [&](const char* data_prefix, const char* data_mask) {
        Pattern p{std::string(kZeroBytes, 'x'), std::string(kZeroBytes, 'z'), 25};
        pad(p, kData);
        p.prefix += data_prefix;
        p.mask += data_mask;
        out.push_back(p);
    };
    // The first two cases want a first byte that is not zero, then a second that is not 'I', or an
    // 'I' with a third that is not '*'. The third case has "I*" after a first byte other than 'I'.
    // Data opening "IIX" is taken by the second, "AI*" by the third, "II*" by none.
    version0("xI", "n!");
    version0("xI*", "n !");
    version0("II*", "!  ");
    // The other three place the first byte that is not zero at offset 1, 2 or 3, so four zeros
    // match none of them.
    version0("xx", "zn");
    version0("xxx", "zzn");
    version0("xxxx", "zzzn");
    return out;
}

GdkPixbufModulePattern* signature() {
    // Built once and kept for the process, as gdk-pixbuf keeps the format.
    static GdkPixbufModulePattern* table = [] {
        // The strings are complete before any pointer to them is taken; adding to `patterns` later
        // could move them and leave the table dangling.
        static std::vector<Pattern> patterns = probe_patterns();
        static std::vector<GdkPixbufModulePattern> entries;
        for (Pattern& p : patterns) entries.push_back({p.prefix.data(), p.mask.data(), p.relevance});
        // A null prefix marks the end for gdk-pixbuf. data() is taken after this last push_back
        // because growth may move the entries.
        entries.push_back({nullptr, nullptr, 0});
        return entries.data();
    }();
    return table;
}

// ---- Errors ------------------------------------------------------------------------

void fail(GError** error, GdkPixbufError code, const std::string& words) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, words.c_str());
}

GdkPixbufError error_code(Reason reason) {
    switch (reason) {
        case Reason::no_memory: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        case Reason::not_macpaint:
        case Reason::header_not_macpaint:
        case Reason::data_not_macpaint:
        case Reason::too_short:
        case Reason::truncated:
        case Reason::corrupt_row: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
        default: return GDK_PIXBUF_ERROR_FAILED;
    }
}

// Runs `work`, turning an exception (out of memory, above all) into a GError:
// none may cross into gdk-pixbuf's C frames.
template <typename Work>
gboolean guarded(GError** error, Work work) {
    try {
        // When work returns FALSE it has set `error` itself; the handlers below are for work that
        // threw. bad_alloc comes first because it is also a std::exception.
        return work();
    } catch (const std::bad_alloc&) {
        fail(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, macpaint::words(Reason::no_memory));
    } catch (const std::exception& e) {
        fail(error, GDK_PIXBUF_ERROR_FAILED, e.what());
    }
    return FALSE;
}

// ---- Loading -----------------------------------------------------------------------

struct Load {
    // The callbacks and their user_data are kept from begin_load until deliver uses them, at the
    // very end of the load; deliver skips a callback that is null.
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    const hostlib::Library* library;
    // The bytes the module reads (the file's first kInputBufferBytes); the rest
    // is only counted.
    std::vector<uint8_t> head;
    uint64_t size = 0;
};

// Drops deliver's own reference on each way out. A caller that wants the pixbuf past its callbacks
// takes a reference of its own. A copy of this struct would release twice, so it must not be
// copied.
struct PixbufRef {
    GdkPixbuf* p;
    ~PixbufRef() {
        if (p) g_object_unref(p);
    }
};

gboolean deliver(const Load& load, const hostlib::Opened& opened, GError** error) {
    int width = kWidth, height = kRows;
    // The size the caller wants; gdk-pixbuf scales the picture itself.
    if (load.size_func) load.size_func(&width, &height, load.user_data);
    if (width == 0 || height == 0) {
        fail(error, GDK_PIXBUF_ERROR_FAILED, "the MacPaint picture was asked for at a size of zero");
        return FALSE;
    }
    PixbufRef pixbuf{gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kRows)};
    if (!pixbuf.p) {
        fail(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, macpaint::words(Reason::no_memory));
        return FALSE;
    }
    // Rows may be padded, so each output row starts from the stride, while `in` runs straight
    // through the picture's 720 rows of 72 bytes. Bit 7 is the leftmost pixel: 0x80 gives one
    // black pixel and seven white ones.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.p);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.p);
    const uint8_t* in = opened.bits.rows.data();
    for (int y = 0; y < kRows; ++y) {
        guchar* out = pixels + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < kRowBytes; ++x, ++in)
            for (int bit = 7; bit >= 0; --bit, out += 3) out[0] = out[1] = out[2] = (*in >> bit) & 1 ? 0 : 255;  // set: black
    }
    // Set before the callbacks, so that the prepared callback already finds the option on the
    // pixbuf.
    if (opened.recovered) gdk_pixbuf_set_option(pixbuf.p, kRecoveredOption, opened.how.c_str());
    if (load.prepared_func) load.prepared_func(pixbuf.p, nullptr, load.user_data);
    if (load.updated_func) load.updated_func(pixbuf.p, 0, 0, kWidth, kRows, load.user_data);
    return TRUE;
}

// ---- Saving ------------------------------------------------------------------------

struct SaveOptions {
    hostlib::Dither dither = hostlib::Dither::atkinson;
    std::string name = kDefaultName;
};

bool save_options(gchar** keys, gchar** values, SaveOptions& options, GError** error) {
    // keys and values run in parallel and keys ends with a null; a null keys array means no
    // options, and the last of a repeated key wins. A missing value reads as empty, which both
    // options refuse.
    for (size_t i = 0; keys && keys[i]; ++i) {
        const std::string key = keys[i], value = values && values[i] ? values[i] : "";
        if (key == kDitherOption) {
            if (value == "atkinson") {
                options.dither = hostlib::Dither::atkinson;
            } else if (value == "floyd-steinberg") {
                options.dither = hostlib::Dither::floyd_steinberg;
            } else if (value == "none") {
                options.dither = hostlib::Dither::none;
            } else {
                fail(error, GDK_PIXBUF_ERROR_BAD_OPTION,
                     "MacPaint dither must be atkinson, floyd-steinberg or none, not \"" + value + "\"");
                return false;
            }
        } else if (key == kNameOption) {
            // Checked here so that save_to_callback can take a failed UTF-16 conversion for lack
            // of memory.
            if (value.empty() || !g_utf8_validate(value.c_str(), -1, nullptr)) {
                fail(error, GDK_PIXBUF_ERROR_BAD_OPTION, "the MacPaint name must be UTF-8 text, not empty");
                return false;
            }
            options.name = value;
        } else {
            fail(error, GDK_PIXBUF_ERROR_BAD_OPTION, "the MacPaint saver has no option \"" + key + "\"");
            return false;
        }
    }
    return true;
}

// The pixbuf as the host library takes a picture: grey when every pixel is,
// else RGB; alpha composed onto white. A page of pure black and white goes to
// the module pixel for pixel.
bool image_of(GdkPixbuf* pixbuf, Image& image, GError** error) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        channels != (alpha ? 4 : 3)) {
        fail(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION, "the MacPaint saver takes 8-bit RGB pixbufs only");
        return false;
    }
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const size_t row_bytes = static_cast<size_t>(image.width) * 3;
    image.pixels.resize(row_bytes * image.height);
    for (int y = 0; y < image.height; ++y) {
        const guint8* in = pixels + static_cast<ptrdiff_t>(y) * stride;
        uint8_t* out = image.pixels.data() + y * row_bytes;
        if (!alpha) {
            std::memcpy(out, in, row_bytes);
            continue;
        }
        for (int x = 0; x < image.width; ++x, in += 4, out += 3) {
            const unsigned a = in[3];
            // The 127 rounds to nearest: black at alpha 128 gives (0 + 255 * 127 + 127) / 255 =
            // 127, alpha 255 keeps the colour and alpha 0 gives 255.
            for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((in[c] * a + 255 * (255 - a) + 127) / 255);
        }
    }
    bool grey = true, bilevel = true;
    const size_t count = image.pixels.size();
    uint8_t* p = image.pixels.data();
    // Runs after composing, so transparent black counts as white. The loop stops at the first
    // coloured pixel, and bilevel may still be true then: a red of 255, 0, 0 leaves it so. That is
    // why image.bilevel also needs grey.
    for (size_t i = 0; i < count && grey; i += 3) {
        grey = p[i] == p[i + 1] && p[i] == p[i + 2];
        bilevel = bilevel && (p[i] == 0 || p[i] == 255);
    }
    image.channels = grey ? 1 : 3;
    image.bilevel = grey && bilevel;
    if (grey) {
        // Packing in place works because the read at 3 * i is at or ahead of the write at i: pixel
        // 2 goes from byte 6 to byte 2.
        for (size_t i = 0; i < count / 3; ++i) p[i] = p[3 * i];
        image.pixels.resize(count / 3);
    }
    return true;
}

gboolean write_to_file(const gchar* bytes, gsize count, GError** error, gpointer file) {
    if (std::fwrite(bytes, 1, count, static_cast<FILE*>(file)) == count) return TRUE;
    fail(error, GDK_PIXBUF_ERROR_FAILED, macpaint::words(Reason::write_failed));
    return FALSE;
}

}  // namespace

// ---- gdk-pixbuf's entry points -------------------------------------------------------

void fill_info(GdkPixbufFormat* info) {
    // Static, because `info` keeps these pointers after the call returns; each list ends with a
    // null.
    static gchar* mime_types[] = {const_cast<gchar*>("image/x-macpaint"), nullptr};
    static gchar* extensions[] = {const_cast<gchar*>("mac"), const_cast<gchar*>("pntg"), const_cast<gchar*>("pnt"),
                                  nullptr};
    info->name = const_cast<gchar*>("macpaint");
    info->signature = signature();
    info->description = const_cast<gchar*>("MacPaint picture");
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("MIT");
}

void fill_vtable(GdkPixbufModule* module) {
    // No whole-file load is set, so gdk-pixbuf opens files by name through the same three
    // incremental calls.
    module->begin_load = begin_load;
    module->load_increment = load_increment;
    module->stop_load = stop_load;
    module->save = save;
    module->save_to_callback = save_to_callback;
    module->is_save_option_supported = is_save_option_supported;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
    // Stays null when the library cannot be loaded or memory runs out; library() or guarded() has
    // then set `error`.
    Load* load = nullptr;
    guarded(error, [&]() -> gboolean {
        const hostlib::Library* module = library(error);
        if (!module) return FALSE;
        load = new Load{size_func, prepared_func, updated_func, user_data, module, {}, 0};
        return TRUE;
    });
    return load;
}

gboolean load_increment(gpointer context, const guchar* bytes, guint size, GError** error) {
    Load& load = *static_cast<Load*>(context);
    return guarded(error, [&]() -> gboolean {
        // The insert below stops at kInputBufferBytes, so this subtraction cannot wrap; once head
        // is full, room is 0 and a chunk adds to size alone.
        const size_t room = macpaint::kInputBufferBytes - load.head.size();
        load.head.insert(load.head.end(), bytes, bytes + std::min<size_t>(room, size));
        load.size += size;
        return TRUE;
    });
}

gboolean stop_load(gpointer context, GError** error) {
    // Takes the Load back from gdk-pixbuf, so it is freed on failure as on success and the context
    // is dead afterwards.
    std::unique_ptr<Load> load(static_cast<Load*>(context));
    return guarded(error, [&]() -> gboolean {
        // The user chose MacPaint for this file (by its content, its name or
        // the format): what can be read is shown, and says how it was read.
        const hostlib::Opened opened =
            load->library->open(load->head.data(), load->head.size(), load->size, {.recover = true, .named = true});
        if (!opened.picture()) {
            fail(error, error_code(opened.reason), opened.words);
            return FALSE;
        }
        return deliver(*load, opened, error);
    });
}

gboolean save_to_callback(GdkPixbufSaveFunc save_func, gpointer user_data, GdkPixbuf* pixbuf, gchar** keys,
                          gchar** values, GError** error) {
    return guarded(error, [&]() -> gboolean {
        // Options, library and picture are dealt with before anything is written: save_func is
        // called once, with the whole file.
        SaveOptions options;
        if (!save_options(keys, values, options, error)) return FALSE;
        const hostlib::Library* module = library(error);
        if (!module) return FALSE;
        Image image;
        if (!image_of(pixbuf, image, error)) return FALSE;
        std::unique_ptr<gunichar2, void (*)(gpointer)> name(
            g_utf8_to_utf16(options.name.c_str(), -1, nullptr, nullptr, nullptr), g_free);
        if (!name) throw std::bad_alloc();
        const std::u16string name16(reinterpret_cast<const char16_t*>(name.get()));
        const hostlib::Saved saved = module->save(image, name16, options.dither);
        if (saved.reason != Reason::ok) {
            fail(error, error_code(saved.reason), saved.words);
            return FALSE;
        }
        // A GError of its own tells whether save_func explained its failure; if it did, that error
        // is handed on, else a general one is made.
        GError* written = nullptr;
        if (save_func(reinterpret_cast<const gchar*>(saved.file.data()), saved.file.size(), &written, user_data))
            return TRUE;
        if (written) {
            g_propagate_error(error, written);
        } else {
            fail(error, GDK_PIXBUF_ERROR_FAILED, macpaint::words(Reason::write_failed));
        }
        return FALSE;
    });
}

gboolean save(FILE* file, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
    return save_to_callback(write_to_file, file, pixbuf, keys, values, error);
}

gboolean is_save_option_supported(const gchar* key) {
    // Must accept the same names as save_options.
    return key && (std::strcmp(key, kDitherOption) == 0 || std::strcmp(key, kNameOption) == 0);
}

}  // namespace macpaint_pixbuf
