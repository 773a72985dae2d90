#include "output_file.h"

#include "messages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <semaphore.h>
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

// The temporary files being written, for an interrupt to remove. The lock
// guards the set of names only: files are made outside it, each counted in
// `creating` meanwhile, and the remover waits for that count to fall to 0
// before it removes what the set holds, so no file made just then slips past.
struct Temporaries {
    std::mutex lock;
    std::condition_variable settled;
    std::set<std::string> names;
    unsigned creating = 0;
    bool ending = false;  // the remover has begun: nothing new is made
};
Temporaries& temporaries() {
    static Temporaries t;
    return t;
}

// What a signal does, told lock-free since a handler reads it: before any
// temporary file exists it ends the program at once, as without mpconv's
// handler; once the remover runs it is handed to the remover.
enum InterruptState : int { kNothingToRemove, kRemoverWaiting, kEnding };
std::atomic<int> interrupt_state{kNothingToRemove};
std::atomic<int> interrupt_signal{0};
sem_t interrupted;  // posted by the handler (sem_post may be called there)

extern "C" void on_interrupt(int signal) {
    int expected = kNothingToRemove;
    if (interrupt_state.compare_exchange_strong(expected, kEnding)) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signal, &action, nullptr);
        // Delivered, now with its default action, as soon as the handler returns.
        ::raise(signal);
        return;
    }
    const int saved = errno;
    int none = 0;
    interrupt_signal.compare_exchange_strong(none, signal);
    ::sem_post(&interrupted);
    errno = saved;
}

// Waits for a signal, removes the temporary files and ends the program as the
// signal would have. It holds the lock from then on, so nothing new is made.
void remove_on_signal() {
    while (::sem_wait(&interrupted) != 0) {
    }
    Temporaries& t = temporaries();
    std::unique_lock hold(t.lock);
    t.ending = true;
    t.settled.wait(hold, [&] { return t.creating == 0; });
    for (const std::string& name : t.names) ::unlink(name.c_str());
    const int signal = interrupt_signal.load();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    for (;;) ::pause();
}

// The remover's thread, started by the first temporary file rather than by
// every run: most runs that make none (standard output, info) never pay for it.
void start_remover() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::sem_init(&interrupted, 0, 0) != 0) return;
        try {
            std::thread(remove_on_signal).detach();
        } catch (const std::system_error&) {
            return;  // no thread to be had: a signal still ends the program, as without the handler
        }
        int expected = kNothingToRemove;
        if (!interrupt_state.compare_exchange_strong(expected, kRemoverWaiting)) {
            // A signal came first and is ending the program: nothing more is made.
            for (;;) ::pause();
        }
    });
}

// Creates a temporary file from `pattern` (ending in XXXXXX, replaced) and notes it.
int create_temporary(std::vector<char>& pattern) {
    start_remover();
    Temporaries& t = temporaries();
    {
        std::unique_lock hold(t.lock);
        t.settled.wait(hold, [&] { return !t.ending; });
        ++t.creating;
    }
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    const int error = errno;
    {
        std::lock_guard hold(t.lock);
        --t.creating;
        if (fd >= 0) t.names.insert(pattern.data());
    }
    t.settled.notify_all();
    errno = error;
    return fd;
}

void forget_temporary(const char* name) {
    Temporaries& t = temporaries();
    std::lock_guard hold(t.lock);
    t.names.erase(name);
}

// The flush that makes a descriptor's file durable; tests count it.
SyncCall sync_call = ::fsync;

// New outputs and the folders that gained or changed a name, flushed once at the end of the run.
struct Unflushed {
    std::mutex lock;
    std::vector<fs::path> files;
    std::set<fs::path> folders;
};
Unflushed& unflushed() {
    static Unflushed u;
    return u;
}

void note_unflushed(const fs::path* file, const fs::path& folder) {
    Unflushed& u = unflushed();
    std::lock_guard hold(u.lock);
    if (file) u.files.push_back(*file);
    u.folders.insert(folder);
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

Target resolve_target(const fs::path& output, FolderKeys* folders) {
    Target t;
    t.path = output;
    struct stat s;
    // Most outputs are no link: one lstat tells what they are, or that the name is free.
    const bool named = ::lstat(output.c_str(), &s) == 0;
    const bool link = named && S_ISLNK(s.st_mode);
    // Whether the name leads to a file, with that file's facts in `s`.
    const bool leads = named && (!link || ::stat(output.c_str(), &s) == 0);
    // /dev/stdout names a pipe through a link that names no path: such outputs are taken as named.
    if (leads && !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode)) {
        t.exists = t.direct = true;
        t.key = key_of(s);
        return t;
    }
    // The file a link names, at any depth, is the one written (or made, for a link to no file yet).
    for (int i = 0; link && i < kMostLinks; ++i) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(t.path, ec))) break;
        fs::path to = fs::read_symlink(t.path, ec);
        if (ec) break;
        t.path = to.is_absolute() ? to : t.path.parent_path() / to;
    }
    if (leads) {
        t.exists = true;
        t.key = key_of(s);
        return t;
    }
    // A name not yet taken is told by its folder and the name in it.
    const fs::path folder = t.path.parent_path().empty() ? fs::path(".") : t.path.parent_path();
    std::optional<FileKey> key;
    const auto known = folders ? folders->find(folder.string()) : FolderKeys::iterator{};
    if (folders && known != folders->end()) {
        key = known->second;
    } else {
        if (::stat(folder.c_str(), &s) == 0) key = key_of(s);
        if (folders) folders->emplace(folder.string(), key);
    }
    if (key) {
        t.key = key;
        t.key->name = t.path.filename().string();
    }
    return t;
}

namespace {

// Flushes `path`'s file, opened anew (its writer has closed it); a file gone meanwhile has nothing to flush.
bool flush_by_name(const fs::path& path, int flags, int& error) {
    Descriptor d{::open(path.c_str(), flags | O_CLOEXEC)};
    if (d.fd < 0) {
        error = errno;
        return error == ENOENT;
    }
    if (sync_call(d.fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace

namespace {

enum class Linked { done, exists, unsupported, failed };

// A new name's file is made unnamed in its folder (O_TMPFILE) and takes the
// name only once it is complete: no name ever holds part of it, an interrupted
// run leaves nothing behind, even killed, and the folder is changed once.
// linkat(), like link(), never replaces a file that appeared meanwhile.
Linked write_unnamed(const fs::path& path, const fs::path& folder, const std::vector<uint8_t>& bytes,
                     Failure& failure) {
    // The mode is what a new file gets: 0666 less the umask.
    Descriptor out{::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    if (out.fd < 0) {
        const int error = errno;
        // A file system without unnamed files, or a kernel from before them.
        if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) return Linked::unsupported;
        failure = failed("cannot create a file in " + folder.string(), error);
        return Linked::failed;
    }
    if (!write_all(out.fd, bytes.data(), bytes.size())) {
        failure = failed("cannot write " + path.string(), errno);
        return Linked::failed;
    }
    // Its writeback begins now, so that the flush at the end finds it done.
    (void)::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    const std::string self = "/proc/self/fd/" + std::to_string(out.fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return Linked::done;
    // Anything else (no /proc, say): a named temporary file tells what is wrong, if anything is.
    return errno == EEXIST ? Linked::exists : Linked::unsupported;
}

Written write_once(const Target& target, const std::vector<uint8_t>& bytes, Existing existing, bool unnamed,
                   Failure& failure);

}  // namespace

// Off only in tests, which try the named temporary file's way for new names too.
std::atomic<bool> unnamed_files{true};

Written write_file_safely(const Target& target, const std::vector<uint8_t>& bytes, Existing existing,
                          Failure& failure) {
    return write_once(target, bytes, existing, unnamed_files.load(std::memory_order_relaxed), failure);
}

void set_unnamed_files(bool on) { unnamed_files = on; }

namespace {

// As write_file_safely; `unnamed` lets a new name be written as an unnamed file.
Written write_once(const Target& target, const std::vector<uint8_t>& bytes, Existing existing, bool unnamed,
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
    if (!replacing && unnamed) {
        switch (write_unnamed(path, folder, bytes, failure)) {
            case Linked::done: note_unflushed(&path, folder); return Written::done;
            case Linked::failed: return Written::failed;
            case Linked::unsupported: break;
            case Linked::exists:
                if (existing == Existing::keep) return Written::exists;
                // It appeared meanwhile, and is replaced as any file is: flushed first.
                return write_once(target, bytes, existing, false, failure);
        }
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
    // The old picture must outlive a power cut until the new one is on disk:
    // flushed before it takes the name. A new name waits for the end of the run.
    if (replacing) ok = ok && sync_call(fd) == 0;
    // Its writeback begins now, so that the flush at the end finds it done.
    else if (ok) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    bool flushed = replacing;
    if (ok && !replacing) {
        // link fails on a name that appeared meanwhile, so a new name never replaces a file unflushed.
        if (::link(name.data(), path.c_str()) == 0) {
            ::unlink(name.data());
            note_unflushed(&path, folder);
            return Written::done;
        }
        saved = errno;
        if (saved == EEXIST && existing == Existing::keep) {
            ::unlink(name.data());
            return Written::exists;
        }
        // Replaced after all (it appeared, or the file system has no hard links): flushed first, as any replacement.
        ok = (saved == EEXIST || saved == EPERM || saved == EOPNOTSUPP) && existing == Existing::replace &&
             flush_by_name(name.data(), O_RDONLY, saved);
        flushed = true;
    }
    if (ok && std::rename(name.data(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(name.data());
        failure = failed("cannot write " + path.string(), saved);
        return Written::failed;
    }
    note_unflushed(flushed ? nullptr : &path, folder);
    return Written::done;
}

}  // namespace

bool make_folders(const fs::path& folder, Failure& failure) {
    // The folders to be made, and the ones above them whose names they become.
    std::vector<fs::path> made;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        failure = failed("cannot create the folder " + folder.string(), ec ? ec.value() : ENOTDIR);
        return false;
    }
    for (const fs::path& p : made) {
        const fs::path above = p.parent_path().empty() ? fs::path(".") : p.parent_path();
        note_unflushed(nullptr, above);
    }
    return true;
}

void set_sync_call(SyncCall call) { sync_call = call ? call : ::fsync; }

std::vector<Unflushable> flush_outputs(unsigned jobs) {
    Unflushed& u = unflushed();
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    {
        std::lock_guard hold(u.lock);
        files.swap(u.files);
        folders.assign(u.folders.begin(), u.folders.end());
        u.folders.clear();
    }
    std::vector<Unflushable> failures;
    std::mutex failures_lock;
    // Files first, side by side, since a file system commits flushes that wait
    // together at once; then each folder, once, for the names in it.
    auto flush_all = [&](const std::vector<fs::path>& paths, int flags) {
        std::atomic<size_t> next{0};
        std::vector<size_t> retry;  // short of descriptors beside the other flushes: tried again alone
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
                int error = 0;
                if (flush_by_name(paths[i], flags, error)) continue;
                std::lock_guard hold(failures_lock);
                if (error == EMFILE || error == ENFILE) retry.push_back(i);
                else failures.push_back({paths[i], failed("cannot flush " + paths[i].string() + " to disk", error)});
            }
        };
        const size_t threads = std::min<size_t>(std::max(jobs, 1u), paths.size());
        std::vector<std::thread> started;
        try {
            for (size_t t = 1; t < threads; ++t) started.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: this one flushes what they would have.
        }
        work();
        for (std::thread& t : started) t.join();
        std::sort(retry.begin(), retry.end());
        for (size_t i : retry) {
            int error = 0;
            if (!flush_by_name(paths[i], flags, error))
                failures.push_back({paths[i], failed("cannot flush " + paths[i].string() + " to disk", error)});
        }
    };
    flush_all(files, O_RDONLY);
    flush_all(folders, O_RDONLY | O_DIRECTORY);
    std::sort(failures.begin(), failures.end(),
              [](const Unflushable& a, const Unflushable& b) { return a.path < b.path; });
    return failures;
}

void remove_temporaries_on_interrupt() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        // A signal ignored when the program started (nohup, a background job) stays ignored.
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = on_interrupt;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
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
