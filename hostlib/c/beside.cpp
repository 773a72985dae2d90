// The module the C face uses: mac.so in the folder libmacpaint-host.so was
// loaded from, which is the module's private folder once installed and the
// build folder before.
#include "c_library.h"

#include <dlfcn.h>

#include <memory>

namespace fs = std::filesystem;

namespace hostlib_c {

namespace {
const char kSelf = 0;  // an address inside this library, for dladdr
}  // namespace

const hostlib::Library* library(std::string& error) {
    static std::string load_error;
    static const std::unique_ptr<hostlib::Library> loaded = []() -> std::unique_ptr<hostlib::Library> {
        Dl_info self{};
        if (dladdr(&kSelf, &self) == 0 || !self.dli_fname) {
            load_error = "cannot find the folder of libmacpaint-host.so";
            return nullptr;
        }
        std::error_code ec;
        const fs::path folder = fs::absolute(self.dli_fname, ec).parent_path();
        return hostlib::Library::load(folder / hostlib::module_file_name(), load_error);
    }();
    if (!loaded) error = load_error;
    return loaded.get();
}

}  // namespace hostlib_c
