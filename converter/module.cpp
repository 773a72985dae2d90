/*
 * Loads the filter module as a shared library and looks up its entry points by name, through the
 * Windows loader or dlopen. Three of them are kept for callers; the fourth, the load notification,
 * is called once and must return 1 for opening to succeed. The pointers are usable only while this
 * object lives, since its destructor unloads the library.
 */
#include "module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fs = std::filesystem;

const char* module_file_name() {
#if defined(_WIN32)
    return "mac.dll";
#else
    return "mac.so";
#endif
}

bool FilterModule::open(const fs::path& path, std::string& error) {
#if defined(_WIN32)
    handle_ = LoadLibraryW(path.wstring().c_str());
    auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)); };
    if (!handle_) {
        error = "cannot load the MacPaint module " + path.string();
        return false;
    }
#else
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto find = [&](const char* name) { return dlsym(handle_, name); };
    if (!handle_) {
        error = std::string("cannot load the MacPaint module: ") + dlerror();
        return false;
    }
#endif
    info = reinterpret_cast<FltInfoProc>(find("fltInfo"));
    load = reinterpret_cast<FltLoadProc>(find("fltLoad"));
    save = reinterpret_cast<FltSaveProc>(find("fltSave"));
    auto notify = reinterpret_cast<MirlLoadProc>(find(FLT_LOAD_NOTIFICATION_NAME));
    // Checked before notifying, so an incomplete module is never started. The handle stays set on
    // failure, and the destructor releases it.
    if (!info || !load || !save || !notify) {
        error = "the module " + path.string() + " lacks the MacPaint filter's entry points";
        return false;
    }
    if (notify() != 1) {
        error = "the module " + path.string() + " was refused by the kernel";
        return false;
    }
    return true;
}

FilterModule::~FilterModule() {
#if defined(_WIN32)
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
#else
    if (handle_) dlclose(handle_);
#endif
}

