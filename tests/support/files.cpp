/*
 * Gives tests a scratch folder that goes away with its object, whole-file byte reads and writes,
 * shell commands, a corpus lookup and environment variables that are put back on scope exit.
 * shell() and tool_errors() share the file .tool-errors in the TempDir, so the errors must be read
 * before that object is destroyed.
 */
#include "files.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        fs::path candidate = fs::temp_directory_path() /
                             ("macpaint-test-" + std::to_string(seed()) + "-" + std::to_string(stamp) + "-" +
                              std::to_string(counter++));
        // False means the folder already exists, so the loop tries again with a new random number
        // and counter; other failures throw.
        if (fs::create_directory(candidate)) {
            path = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing from the destructor.
    fs::remove_all(path, ignored);
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

#if !defined(_WIN32)
int shell(const TempDir& dir, const std::string& command) {
    // The parentheses put the redirection on the whole command, even "a; b", and after the cd, so
    // .tool-errors lands in dir. Appending keeps what earlier calls wrote.
    const std::string line = "cd " + quoted(dir.path) + " && ( " + command + " ) 2>> .tool-errors";
    const int raw = std::system(line.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string tool_errors(const TempDir& dir) {
    const std::vector<uint8_t> b = read_file(dir.file(".tool-errors"));
    return std::string(b.begin(), b.end());
}
#endif

fs::path corpus_directory() {
    if (const char* set = std::getenv("MACPAINT_CORPUS")) return set;
    // The samples sit beside the project's root.
    fs::path candidate = fs::path(MAC_SOURCE_DIR) / ".." / "shared" / "corpus";
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return fs::weakly_canonical(candidate, ec);
    return {};
}

namespace {

void put_environment(const std::string& name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), value ? value : "");
#else
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        // Copied before the change, because setenv may invalidate the pointer getenv returned.
        before_ = old;
    }
    put_environment(name_, value);
}

// had_ tells a variable that was set but empty from one that was not set, which is unset again.
ScopedEnvironment::~ScopedEnvironment() { put_environment(name_, had_ ? before_.c_str() : nullptr); }
