// Loading the module as an imaging host does: by path, then its load notification.
#include "macpaint_host.h"

#if defined(_WIN32)
#include <windows.h>
#elif !defined(__EMSCRIPTEN__)
#include <dlfcn.h>
#endif

namespace fs = std::filesystem;

namespace hostlib {

const char* module_file_name() {
#if defined(_WIN32)
    return "mac.dll";
#else
    return "mac.so";
#endif
}

// The handle goes into the Library as soon as the module is opened, so every later failure return
// closes it through the destructor. The entry points are looked up first and the notification runs
// last, once all of them are known to exist.
std::unique_ptr<Library> Library::load(const fs::path& path, std::string& error) {
    // The default constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Library> library(new Library());
#if defined(__EMSCRIPTEN__)
    // The page links the module in and reaches it through Library(entries).
    (void)library;
    error = "cannot load the MacPaint module " + path.string() + ": the page has it linked in";
    return nullptr;
#else
#if defined(_WIN32)
    library->handle_ = LoadLibraryW(path.wstring().c_str());
    auto find = [&](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library->handle_), name));
    };
    if (!library->handle_) {
        error = "cannot load the MacPaint module " + path.string();
        return nullptr;
    }
#else
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call;
    // RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded later.
    library->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto find = [&](const char* name) { return dlsym(library->handle_, name); };
    if (!library->handle_) {
        error = std::string("cannot load the MacPaint module: ") + dlerror();
        return nullptr;
    }
#endif
    FilterEntries& e = library->entries_;
    e.info = reinterpret_cast<FltInfoProc>(find("fltInfo"));
    e.load = reinterpret_cast<FltLoadProc>(find("fltLoad"));
    e.save = reinterpret_cast<FltSaveProc>(find("fltSave"));
    auto notify = reinterpret_cast<MirlLoadProc>(find(FLT_LOAD_NOTIFICATION_NAME));
    if (!e.info || !e.load || !e.save || !notify) {
        error = "the module " + path.string() + " lacks the MacPaint filter's entry points";
        return nullptr;
    }
    // Only a return of 1 counts as acceptance.
    if (notify() != 1) {
        error = "the module " + path.string() + " was refused by the kernel";
        return nullptr;
    }
    return library;
#endif
}

// Unloading leaves the pointers in entries_ dangling, so no call into the module may still be
// running. A Library built from linked-in entries has a null handle and unloads nothing.
Library::~Library() {
    if (!handle_) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#elif !defined(__EMSCRIPTEN__)
    dlclose(handle_);
#endif
}

}  // namespace hostlib
