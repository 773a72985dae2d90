// The gdk-pixbuf loader for MacPaint pictures: a thin adapter over the host
// library. gdk-pixbuf hands it bytes in chunks of any size; the picture is
// opened once the file is whole, as the module loads it, or recovered where the
// module refuses a file other readers open (the pixbuf option "recovered" then
// says how). Saving dithers any pixbuf to the MacPaint file the module writes.
//
// The loader's library (loader.cpp) exports fill_info and fill_vtable from these;
// the fuzzer drives them directly with the module linked in.
#pragma once

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

namespace hostlib {
class Library;
}

namespace macpaint_pixbuf {

// The pixbuf option a recovered picture carries: how it was read, in words.
inline constexpr char kRecoveredOption[] = "recovered";
// Save options: the dithering ("atkinson", the default, "floyd-steinberg" or
// "none"), and the MacBinary name (UTF-8; "Untitled" when not given).
inline constexpr char kDitherOption[] = "dither";
inline constexpr char kNameOption[] = "name";
inline constexpr char kDefaultName[] = "Untitled";

// The host library over the module, loaded once for the process; null, with
// `error` set, when the module cannot be loaded. Defined by whoever links the
// loader's code: the installed loader finds the module beside its own file.
const hostlib::Library* library(GError** error);

void fill_info(GdkPixbufFormat* info);
void fill_vtable(GdkPixbufModule* module);

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error);
gboolean load_increment(gpointer context, const guchar* bytes, guint size, GError** error);
gboolean stop_load(gpointer context, GError** error);

gboolean save_to_callback(GdkPixbufSaveFunc save_func, gpointer user_data, GdkPixbuf* pixbuf, gchar** keys,
                          gchar** values, GError** error);
gboolean save(FILE* file, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error);
gboolean is_save_option_supported(const gchar* key);

}  // namespace macpaint_pixbuf
