// The module the plug-in uses, found from the plug-in's own file: installed,
// the module's private folder at a fixed place from Qt's plug-in folder
// (MACPAINT_QT_MODULE_DIR); in the build tree, the folder above imageformats/.
#include "macpaint_handler.h"

#include <dlfcn.h>

#include <memory>

// Installed, cmake/install.cmake says where the module is from the plug-in.
#ifndef MACPAINT_QT_MODULE_DIR
#define MACPAINT_QT_MODULE_DIR ".."
#endif

namespace fs = std::filesystem;

namespace macpaint_qt {

namespace {
const char kSelf = 0;  // an address inside the plug-in, for dladdr
}  // namespace

const hostlib::Library* library(std::string& error) {
    static std::string load_error;
    static const std::unique_ptr<hostlib::Library> loaded = []() -> std::unique_ptr<hostlib::Library> {
        Dl_info self{};
        if (dladdr(&kSelf, &self) == 0 || !self.dli_fname) {
            load_error = "cannot find the MacPaint plug-in's own folder";
            return nullptr;
        }
        std::error_code ec;
        const fs::path folder = fs::absolute(self.dli_fname, ec).parent_path();
        fs::path module = folder / MACPAINT_QT_MODULE_DIR / hostlib::module_file_name();
        if (!fs::exists(module, ec)) module = folder / ".." / hostlib::module_file_name();
        return hostlib::Library::load(module.lexically_normal(), load_error);
    }();
    if (!loaded) error = load_error;
    return loaded.get();
}

}  // namespace macpaint_qt
