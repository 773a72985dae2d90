// The module as a host sees it: loaded by its platform name from beside the
// test program, entry points found by name.
#pragma once

#include "filter_host.h"

#include <string>

struct Module {
    void* handle = nullptr;
    FltInfoProc info = nullptr;
    FltLoadProc load = nullptr;
    FltSaveProc save = nullptr;
    MirlLoadProc notify = nullptr;

    // The address an export resolves to by name, or null.
    void* symbol(const char* name) const;
#if defined(_WIN32)
    // The address an export resolves to by ordinal, or null.
    void* ordinal(int number) const;
#endif
};

// Loads the module once per process and keeps it loaded.
const Module& module();

// The folder the running test program lives in.
std::string program_directory();
