// Loading the reader modules. A module stays loaded until the process ends;
// one that failed to load is tried again by the next file of its format, as the
// cause (a descriptor short while other jobs ran) may have passed.
#include "modules.h"

#include "reader_module.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::mutex loading;
fs::path folder;                                     // guarded by `loading`
std::map<fs::path, MpconvReadFunction> loaded;       // by module path; guarded by `loading`
thread_local bool wanted_a_descriptor = false;

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The module's read function, or null with the reason in `error`.
MpconvReadFunction load(const char* module, const char* name, std::string& error) {
    std::lock_guard lock(loading);
    const fs::path path = folder / (std::string("mpconv-reader-") + module + ".so");
    if (auto found = loaded.find(path); found != loaded.end()) return found->second;
    const std::string cannot = std::string("cannot load the ") + name + " reader: ";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // The loader keeps no errno; its words end with the system's.
        const std::string words = dlerror();
        wanted_a_descriptor = ends_with(words, std::strerror(EMFILE)) || ends_with(words, std::strerror(ENFILE));
        error = cannot + (wanted_a_descriptor ? "too many open files" : words);
        return nullptr;
    }
    auto read = reinterpret_cast<MpconvReadFunction>(dlsym(handle, MPCONV_NAME_OF(MPCONV_READ_FUNCTION)));
    if (!read) {
        error = cannot + dlerror();
        dlclose(handle);
        return nullptr;
    }
    loaded.emplace(path, read);
    return read;
}

// Copies the module's picture into mpconv's own Image (no C++ object crosses).
struct Taking {
    Image* image;
    std::string error;  // a picture no reader makes; else the module says why
};

int take(void* context, const MpconvPicture* picture) noexcept {
    auto* t = static_cast<Taking*>(context);
    try {
        if (picture_from_module(*picture, *t->image, t->error)) return 1;
    } catch (const std::bad_alloc&) {
    }
    *t->image = Image{};
    return 0;
}

}  // namespace

void set_reader_folder(const fs::path& f) {
    std::lock_guard lock(loading);
    folder = f;
}

bool reader_wanted_a_descriptor() { return std::exchange(wanted_a_descriptor, false); }

bool read_with_module(const char* module, const char* name, std::FILE* file, Image& image, std::string& error,
                      const ReadLimits& limits) {
    wanted_a_descriptor = false;
    const MpconvReadFunction read = load(module, name, error);
    if (!read) return false;
    Taking taking{&image, {}};
    MpconvReadCall call{};
    call.file = file;
    call.limits = limits_to_module(limits);
    call.take = take;
    call.context = &taking;
    if (read(&call)) return true;
    error = taking.error.empty() ? call.error : taking.error;
    return false;
}
