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

// A path quoted for the shell.
inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

#if !defined(_WIN32)
// Runs a shell command inside `dir`, for the peer tools that make and check
// fixtures; its standard error is added to .tool-errors there. The command's
// exit status, or -1 when it did not exit.
int shell(const TempDir& dir, const std::string& command);
// What the commands run by shell() in `dir` said on standard error.
std::string tool_errors(const TempDir& dir);
#endif

// The UTF-16 name a host hands the module for `path`.
inline std::u16string host_name(const std::filesystem::path& path) { return path.u16string(); }

// The folder of third-party MacPaint samples beside the project, or empty.
std::filesystem::path corpus_directory();

// Sets an environment variable for the life of the object, then puts back what
// was there. `value` null unsets it.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    bool had_ = false;
    std::string before_;
};

// The instant saved files carry as their dates when a test fixes it, in Unix
// seconds and on the Mac clock (seconds since 1904).
constexpr const char* kFixedSaveTime = "1700000000";
constexpr uint32_t kFixedMacTime = 1700000000u + 2082844800u;
