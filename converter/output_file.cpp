#include "output_file.h"

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// A sentence naming what failed, then the system's reason when there is one.
Failure failed(const std::string& what, int error) {
    return {error ? what + ": " + system_words(error) : what, error};
}

// Set when standard input was closed when mpconv started (and /dev/null holds its place).
bool standard_input_closed = false;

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

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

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

// Writes `bytes` into what `path` names as it is, for what cannot be replaced.
Written write_in_place(const fs::path& path, const std::vector<uint8_t>& bytes, Failure& failure) {
    Descriptor out{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (out.fd < 0 || !write_all(out.fd, bytes.data(), bytes.size())) {
        failure = failed("cannot write " + path.string(), errno);
        return Written::failed;
    }
    return Written::done;
}

}  // namespace

bool short_of_descriptors(const Failure& failure) {
    return failure.system_error == EMFILE || failure.system_error == ENFILE;
}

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
    struct stat s;
    // /dev/stdout names a pipe through a link that names no path: such outputs are taken as named.
    if (::stat(output.c_str(), &s) == 0 && !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode)) {
        t.exists = t.direct = true;
        t.key = key_of(s);
        return t;
    }
    for (int i = 0; i < kMostLinks; ++i) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(t.path, ec))) break;
        fs::path link = fs::read_symlink(t.path, ec);
        if (ec) break;
        t.path = link.is_absolute() ? link : t.path.parent_path() / link;
    }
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

Written write_file_safely(const Target& target, const std::vector<uint8_t>& bytes, Existing existing,
                          Failure& failure) {
    const fs::path& path = target.path;
    if (target.direct) return existing == Existing::keep ? Written::exists : write_in_place(path, bytes, failure);
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    struct stat old;
    const bool replacing = ::stat(path.c_str(), &old) == 0;
    if (replacing && existing == Existing::keep) return Written::exists;
    // A device or a pipe (/dev/null, a named pipe) cannot be replaced, only written to.
    if (replacing && (S_ISCHR(old.st_mode) || S_ISFIFO(old.st_mode))) return write_in_place(path, bytes, failure);
    if (replacing && !S_ISREG(old.st_mode)) {
        failure = {path.string() + (S_ISDIR(old.st_mode) ? " is a folder" : " is not a regular file"), 0};
        return Written::failed;
    }

    // The folder is opened first, so that flushing it at the end cannot fail for want of a descriptor.
    Descriptor folder_fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder_fd.fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        failure = failed("cannot write " + path.string(), errno);
        return Written::failed;
    }
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = create_temporary(name);
    if (fd < 0) {
        failure = failed("cannot create a file in " + folder.string(), errno);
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
        if (existing == Existing::keep) {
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
        failure = failed("cannot write " + path.string(), saved);
        return Written::failed;
    }
    // Flushing the folder makes the new name survive a power cut.
    if (folder_fd.fd >= 0) ::fsync(folder_fd.fd);
    return Written::done;
}

bool make_folders(const fs::path& folder, Failure& failure) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && fs::is_directory(folder, ec)) return true;
    failure = failed("cannot create the folder " + folder.string(), ec ? ec.value() : ENOTDIR);
    return false;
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

void hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and every number below this one is open by now.
        const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) ::close(held);
        if (held == fd && fd == STDIN_FILENO) standard_input_closed = true;
    }
}

bool write_standard_output(const std::vector<uint8_t>& bytes, Failure& failure) {
    if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size())) {
        failure = failed("cannot write to standard output", errno);
        return false;
    }
    return true;
}

namespace {

// The next piece of standard input in `buffer`: its size, 0 at the end, or -1
// with the reason in `failure`.
ssize_t read_piece(uint8_t* buffer, size_t size, Failure& failure) {
    if (standard_input_closed) {
        failure = {"cannot read standard input: it is closed", EBADF};
        return -1;
    }
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            failure = failed("cannot read standard input", errno);
            return -1;
        }
    }
}

// How much to read next when `have` bytes of at most `limit` are in: the rest
// of a buffer, and once the limit is reached one byte, to tell whether more follow.
size_t next_read(uint64_t have, uint64_t limit, size_t buffer) {
    return have < limit ? static_cast<size_t>(std::min<uint64_t>(buffer, limit - have)) : 1;
}

}  // namespace

Got read_standard_input(std::vector<uint8_t>& bytes, size_t limit, Failure& failure) {
    bytes.clear();
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read_piece(buffer, next_read(bytes.size(), limit, sizeof buffer), failure);
        if (n < 0) return Got::failed;
        if (n == 0) return Got::whole;
        if (bytes.size() >= limit) return Got::longer;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

bool read_standard_head(uint8_t* head, size_t size, size_t& got, Failure& failure) {
    got = 0;
    while (got < size) {
        const ssize_t n = read_piece(head + got, size - got, failure);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

Got spool_standard_input(const uint8_t* head, size_t head_size, uint64_t limit, UniqueFile& spool,
                         Failure& failure) {
    spool.reset();
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder) folder = "/tmp";
    const std::string pattern = std::string(folder) + "/mpconv-standard-input-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Descriptor fd{::mkostemp(name.data(), O_CLOEXEC)};
    if (fd.fd < 0) {
        failure = failed(std::string("cannot make a temporary file in ") + folder + " for standard input", errno);
        return Got::failed;
    }
    // Nameless from the start: nothing is left behind however mpconv ends.
    ::unlink(name.data());
    const std::string copying = std::string("cannot copy standard input to a temporary file in ") + folder;
    if (head_size > limit) return Got::longer;
    if (!write_all(fd.fd, head, head_size)) {
        failure = failed(copying, errno);
        return Got::failed;
    }
    uint64_t copied = head_size;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read_piece(buffer, next_read(copied, limit, sizeof buffer), failure);
        if (n < 0) return Got::failed;
        if (n == 0) break;
        if (copied >= limit) return Got::longer;
        if (!write_all(fd.fd, buffer, static_cast<size_t>(n))) {
            failure = failed(copying, errno);
            return Got::failed;
        }
        copied += static_cast<uint64_t>(n);
    }
    if (::lseek(fd.fd, 0, SEEK_SET) != 0) {
        failure = failed(copying, errno);
        return Got::failed;
    }
    spool.reset(::fdopen(fd.fd, "rb"));
    if (!spool) {
        failure = failed(copying, errno);
        return Got::failed;
    }
    fd.fd = -1;  // the stream has it now
    return Got::whole;
}
