// The MacPaint filter module, loaded by path as an imaging host loads it.
#pragma once

#include "host.h"

#include <filesystem>
#include <string>

class FilterModule : public FilterEntries {
  public:
    // Loads the module at `path` and calls its load notification, or reports why not.
    bool open(const std::filesystem::path& path, std::string& error);
    ~FilterModule();

  private:
    void* handle_ = nullptr;
};

// The module's platform file name ("mac.so", "mac.dll").
const char* module_file_name();
