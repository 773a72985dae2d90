/*
 * Finds the folder of the running program, loads the module from there and looks up its entry
 * points by name. module() does this on its first call and then returns the same object; the
 * library is not unloaded.
 */
#include "module.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

std::string program_directory() {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    return p.substr(0, p.find_last_of("\\/"));
#else
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating zero, so the length it returns sets the string's end; a
    // failure gives an empty path.
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.find_last_of('/'));
#endif
}

void* Module::symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

#if defined(_WIN32)
void* Module::ordinal(int number) const {
    // GetProcAddress takes a pointer value whose high bits are zero as an ordinal, so number must
    // fit in 16 bits.
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle), reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(number))));
}
#endif

namespace {

Module load_module() {
    Module m;
#if defined(_WIN32)
    std::string path = program_directory() + "\\mac.dll";
    m.handle = LoadLibraryA(path.c_str());
#else
    std::string path = program_directory() + "/mac.so";
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (!m.handle) {
        std::fprintf(stderr, "cannot load the module %s\n", path.c_str());
        std::abort();
    }
    // An export that is not found leaves its pointer null; only a failed load aborts.
    m.info = reinterpret_cast<FltInfoProc>(m.symbol("fltInfo"));
    m.load = reinterpret_cast<FltLoadProc>(m.symbol("fltLoad"));
    m.save = reinterpret_cast<FltSaveProc>(m.symbol("fltSave"));
    m.notify = reinterpret_cast<MirlLoadProc>(m.symbol(FLT_LOAD_NOTIFICATION_NAME));
    return m;
}

}  // namespace

const Module& module() {
    static const Module m = load_module();
    return m;
}
