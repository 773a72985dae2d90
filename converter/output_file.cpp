#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Links followed before giving up, as the system's own lookup does.
constexpr int kMostLinks = 40;

std::string system_error(int error) { return std::strerror(error); }

// The temporary files being written, for an interrupt to remove. Each is
// created and noted under the lock, and the thread that removes them on a
// signal keeps the lock until the process ends, so none can slip past it.
struct Temporaries {
    std::mutex lock;
    std::set<std::string> names;
};
Temporaries& temporaries() {
    static Temporaries t;
    return t;
}

// Creates a temporary file from `pattern` (ending in XXXXXX, replaced) and notes it.
int create_temporary(std::vector<char>& pattern) {
    Temporaries& t = temporaries();
    std::lock_guard hold(t.lock);
    int fd = mkstemp(pattern.data());
    if (fd >= 0) t.names.insert(pattern.data());
    return fd;
}

void forget_temporary(const char* name) {
    Temporaries& t = temporaries();
    std::lock_guard hold(t.lock);
    t.names.erase(name);
}

FileKey key_of(const struct stat& s) { return {static_cast<uint64_t>(s.st_dev), static_cast<uint64_t>(s.st_ino), {}}; }

// Flushes the folder holding a new name, so that the name survives a power cut.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The process's file mode mask. Setting it to read it would open a moment in
// which another job's files get no mask, so it is read from /proc once.
mode_t process_umask() {
    static const mode_t mask = [] {
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(status);
            if (found) return static_cast<mode_t>(value);
        }
        const mode_t old = ::umask(022);
        ::umask(old);
        return old;
    }();
    return mask;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<FileKey> existing_key(const fs::path& path) {
    struct stat s;
    if (::stat(path.c_str(), &s) != 0) return std::nullopt;
    return key_of(s);
}

std::optional<FileKey> standard_input_key() {
    struct stat s;
    if (::fstat(STDIN_FILENO, &s) != 0 || !S_ISREG(s.st_mode)) return std::nullopt;
    return key_of(s);
}

Target resolve_target(const fs::path& output) {
    Target t;
    t.path = output;
    for (int i = 0; i < kMostLinks; ++i) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(t.path, ec))) break;
        fs::path link = fs::read_symlink(t.path, ec);
        if (ec) break;
        t.path = link.is_absolute() ? link : t.path.parent_path() / link;
    }
    struct stat s;
    if (::stat(t.path.c_str(), &s) == 0) {
        t.exists = true;
        t.key = key_of(s);
        return t;
    }
    // A name not yet taken is told by its folder and the name in it.
    fs::path folder = t.path.parent_path().empty() ? fs::path(".") : t.path.parent_path();
    if (::stat(folder.c_str(), &s) == 0) {
        t.key = key_of(s);
        t.key->name = t.path.filename().string();
    }
    return t;
}

Written write_file_safely(const Target& target, const std::vector<uint8_t>& bytes, bool no_clobber,
                          std::string& error) {
    const fs::path& path = target.path;
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    struct stat old;
    const bool replacing = ::stat(path.c_str(), &old) == 0;
    if (replacing && no_clobber) return Written::exists;
    if (replacing && (S_ISCHR(old.st_mode) || S_ISFIFO(old.st_mode))) {
        // A device or a pipe (/dev/null, a named pipe) cannot be replaced, only written to.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && write_all(fd, bytes.data(), bytes.size());
        int saved = errno;
        if (fd >= 0) ::close(fd);
        if (!ok) error = "cannot write " + path.string() + ": " + system_error(saved);
        return ok ? Written::done : Written::failed;
    }
    if (replacing && !S_ISREG(old.st_mode)) {
        error = path.string() + (S_ISDIR(old.st_mode) ? " is a folder" : " is not a regular file");
        return Written::failed;
    }

    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = create_temporary(name);
    if (fd < 0) {
        error = "cannot create a file in " + folder.string() + ": " + system_error(errno);
        return Written::failed;
    }
    struct Forget {
        const char* name;
        ~Forget() { forget_temporary(name); }
    } noted{name.data()};
    bool ok = true;
    if (replacing) {
        // Owner and group first: changing them may clear the set-id bits the mode then restores.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    } else {
        // A new output gets the usual permissions, not mkstemp's private ones.
        ok = ::fchmod(fd, 0666 & ~process_umask()) == 0;
    }
    ok = ok && write_all(fd, bytes.data(), bytes.size());
    ok = ok && ::fsync(fd) == 0;
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        if (no_clobber) {
            // A name that appeared meanwhile is still not replaced: link fails on it.
            if (::link(name.data(), path.c_str()) == 0) {
                ::unlink(name.data());
            } else if (errno == EEXIST) {
                ::unlink(name.data());
                return Written::exists;
            } else {
                ok = false;
                saved = errno;
            }
        } else if (std::rename(name.data(), path.c_str()) != 0) {
            ok = false;
            saved = errno;
        }
    }
    if (!ok) {
        ::unlink(name.data());
        error = "cannot write " + path.string() + (saved ? ": " + system_error(saved) : "");
        return Written::failed;
    }
    sync_folder(folder);
    return Written::done;
}

void remove_temporaries_on_interrupt() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        // A signal ignored when the program started (nohup, a background job) stays ignored.
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) sigaddset(&signals, signal);
    }
    // Every thread started from now on has these blocked; one thread waits for them.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    try {
        std::thread([signals] {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) return;
            Temporaries& t = temporaries();
            t.lock.lock();  // held until the end: nothing new is created
            for (const std::string& name : t.names) ::unlink(name.c_str());
            // End as the signal would have ended the program.
            std::signal(signal, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            std::raise(signal);
        }).detach();
    } catch (const std::exception&) {
        // No thread to give (a low ulimit -u, say): the signals end the program
        // as they always would, leaving its temporary files behind.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

bool write_standard_output(const std::vector<uint8_t>& bytes, std::string& error) {
    if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size())) {
        error = "cannot write to standard output: " + system_error(errno);
        return false;
    }
    return true;
}

namespace {

// The next piece of standard input in `buffer`: its size, 0 at the end, or -1
// with the reason in `error`.
ssize_t read_piece(uint8_t* buffer, size_t size, std::string& error) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            error = "cannot read standard input: " + system_error(errno);
            return -1;
        }
    }
}

}  // namespace

bool read_standard_input(std::vector<uint8_t>& bytes, size_t limit, bool count_rest, uint64_t& total,
                         std::string& error) {
    bytes.clear();
    total = 0;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read_piece(buffer, sizeof buffer, error);
        if (n < 0) return false;
        if (n == 0) return true;
        total += static_cast<uint64_t>(n);
        size_t keep = bytes.size() < limit ? std::min(limit - bytes.size(), static_cast<size_t>(n)) : 0;
        bytes.insert(bytes.end(), buffer, buffer + keep);
        if (!count_rest && bytes.size() >= limit) return true;
    }
}

bool copy_standard_input(std::FILE* to, std::string& error) {
    uint8_t buffer[65536];
    for (ssize_t n; (n = read_piece(buffer, sizeof buffer, error)) != 0;) {
        if (n < 0) return false;
        if (std::fwrite(buffer, 1, static_cast<size_t>(n), to) != static_cast<size_t>(n)) {
            error = "cannot copy standard input to a temporary file: " + system_error(errno);
            return false;
        }
    }
    if (std::fflush(to) != 0 || std::fseek(to, 0, SEEK_SET) != 0) {
        error = "cannot copy standard input to a temporary file: " + system_error(errno);
        return false;
    }
    return true;
}
