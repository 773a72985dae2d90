// The gdk-pixbuf loader's begin, increment and stop on any file, fed in chunks
// whose size the input's length picks, with the module linked in. Every file
// gives either one 576 x 720 picture of pure black and white, through the
// prepared and updated callbacks once each, or a GError and no callback; a
// picture saved again reads back the same; nothing is left held.
#include "io-macpaint.h"

#include "filter_host.h"
#include "krn_control.h"
#include "macpaint_host.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
FilterResult fltInfo(InfoRequest* request);
FilterResult fltLoad(LoadRequest* request);
FilterResult fltSave(SaveRequest* request);
}

namespace macpaint_pixbuf {

// The module is linked in: the library reaches it through its entry points.
const hostlib::Library* library(GError** /*error*/) {
    static const hostlib::Library linked(hostlib::FilterEntries{&fltInfo, &fltLoad, &fltSave});
    return &linked;
}

}  // namespace macpaint_pixbuf

namespace {

using namespace macpaint_pixbuf;

struct Seen {
    int sized = 0, prepared = 0, updated = 0;
    GdkPixbuf* pixbuf = nullptr;
};

void sized(gint* width, gint* height, gpointer data) {
    if (*width != macpaint::kWidth || *height != macpaint::kRows) std::abort();
    ++static_cast<Seen*>(data)->sized;
}

void prepared(GdkPixbuf* pixbuf, GdkPixbufAnimation* animation, gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    if (animation || seen->prepared++ || seen->updated) std::abort();
    seen->pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
}

void updated(GdkPixbuf* pixbuf, int x, int y, int width, int height, gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    if (pixbuf != seen->pixbuf || x != 0 || y != 0 || width != macpaint::kWidth || height != macpaint::kRows) std::abort();
    ++seen->updated;
}

// Loads `file` in chunks of `chunk` bytes; the picture, or null after a GError.
GdkPixbuf* load(const uint8_t* file, size_t size, size_t chunk) {
    Seen seen;
    GError* error = nullptr;
    gpointer context = begin_load(sized, prepared, updated, &seen, &error);
    if (!context || error) std::abort();
    for (size_t at = 0; at < size; at += chunk)
        if (!load_increment(context, file + at, static_cast<guint>(std::min(chunk, size - at)), &error)) std::abort();
    const gboolean done = stop_load(context, &error);
    if (done) {
        if (error || seen.sized != 1 || seen.prepared != 1 || seen.updated != 1) std::abort();
        return seen.pixbuf;
    }
    if (!error || error->domain != GDK_PIXBUF_ERROR || !error->message[0] || seen.sized || seen.prepared ||
        seen.updated)
        std::abort();
    g_error_free(error);
    return nullptr;
}

gboolean collect(const gchar* bytes, gsize count, GError** /*error*/, gpointer data) {
    auto* out = static_cast<std::vector<uint8_t>*>(data);
    out->insert(out->end(), bytes, bytes + count);
    return TRUE;
}

bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
    const int stride = gdk_pixbuf_get_rowstride(a);
    if (stride != gdk_pixbuf_get_rowstride(b)) return false;
    for (int y = 0; y < macpaint::kRows; ++y)
        if (std::memcmp(gdk_pixbuf_read_pixels(a) + y * stride, gdk_pixbuf_read_pixels(b) + y * stride,
                        3 * macpaint::kWidth) != 0)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // 1 to 4096 bytes a chunk, from the length alone, so the input is all file.
    const size_t chunk = 1 + (size * 2654435761u) % 4096;
    GdkPixbuf* pixbuf = load(data, size, chunk);
    if (pixbuf) {
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        if (gdk_pixbuf_get_width(pixbuf) != macpaint::kWidth || gdk_pixbuf_get_height(pixbuf) != macpaint::kRows ||
            gdk_pixbuf_get_has_alpha(pixbuf))
            std::abort();
        for (int y = 0; y < macpaint::kRows; ++y)
            for (const guint8* p = pixels + y * stride; p < pixels + y * stride + 3 * macpaint::kWidth; ++p)
                if (*p != 0 && *p != 255) std::abort();
        // Black and white on the page: saved pixel for pixel, whatever the dithering.
        static const char* const dithers[] = {"atkinson", "floyd-steinberg", "none"};
        gchar* keys[] = {const_cast<gchar*>("dither"), nullptr};
        gchar* values[] = {const_cast<gchar*>(dithers[size % 3]), nullptr};
        std::vector<uint8_t> file;
        GError* error = nullptr;
        if (!save_to_callback(collect, &file, pixbuf, keys, values, &error) || error) std::abort();
        GdkPixbuf* again = load(file.data(), file.size(), chunk);
        if (!again || !same_pixels(pixbuf, again) || gdk_pixbuf_get_option(again, kRecoveredOption)) std::abort();
        g_object_unref(again);
        g_object_unref(pixbuf);
    }
    if (krnTestLiveBlocks() != 0 || krnTestLiveHandles() != 0 || krnTestLiveBitmaps() != 0 ||
        krnTestBadReleases() != 0)
        std::abort();
    return 0;
}
