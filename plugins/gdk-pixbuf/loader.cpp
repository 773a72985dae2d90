// libpixbufloader-macpaint.so: what gdk-pixbuf looks up in a loader, and the
// module found from the loader's own file, so that a moved prefix still works.
#include "io-macpaint.h"

#include "macpaint_host.h"

#include <dlfcn.h>
#include <gmodule.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#ifndef MACPAINT_PIXBUF_MODULE_DIR
// Not installed: the module is beside the loader, as in the build tree.
#define MACPAINT_PIXBUF_MODULE_DIR "."
#endif

namespace fs = std::filesystem;

namespace macpaint_pixbuf {

namespace {

// The module's path: from the loaders folder to the module's folder, as
// installed; else beside the loader.
fs::path module_path() {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&module_path), &self) || !self.dli_fname) return hostlib::module_file_name();
    const fs::path here = fs::path(self.dli_fname).parent_path();
    const fs::path installed = here / MACPAINT_PIXBUF_MODULE_DIR / hostlib::module_file_name();
    const fs::path beside = here / hostlib::module_file_name();
    std::error_code ec;
    return !fs::exists(installed, ec) && fs::exists(beside, ec) ? beside : installed.lexically_normal();
}

struct Loaded {
    std::unique_ptr<hostlib::Library> library;
    std::string error;
};

}  // namespace

const hostlib::Library* library(GError** error) {
    // Loaded once for the process: its load notification runs once, and every
    // call after it may run on any thread.
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] {
        try {
            loaded.library = hostlib::Library::load(module_path(), loaded.error);
        } catch (const std::exception& e) {
            loaded.error = std::string("cannot load the MacPaint module: ") + e.what();
        }
    });
    if (!loaded.library)
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, loaded.error.c_str());
    return loaded.library.get();
}

}  // namespace macpaint_pixbuf

extern "C" {

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) { macpaint_pixbuf::fill_info(info); }
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) { macpaint_pixbuf::fill_vtable(module); }

}
