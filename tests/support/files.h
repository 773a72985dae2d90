// Files for tests: a temporary folder, whole-file reads and writes, and names
// as the host passes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path file(const std::string& name) const { return path / name; }
};

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// The UTF-16 name a host hands the module for `path`.
inline std::u16string host_name(const std::filesystem::path& path) { return path.u16string(); }

// The folder of third-party MacPaint samples beside the project, or empty.
std::filesystem::path corpus_directory();
