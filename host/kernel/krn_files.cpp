// File services: what the host's kernel does for a filter's reads and writes,
// done here through the operating system's C runtime (UTF-16 names, C-runtime
// style flags), or on files a host or test registered in memory. Also the
// conversion of UTF-16 names every service uses.
#include "krn_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace krn {

// ---- UTF-16 names ----------------------------------------------------------

std::u16string_view view_of(const char16_t* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

// Gives the trace something readable for any name, with a placeholder for a null or malformed one,
// so recording a call does not depend on its name being valid.
std::string printable(const char16_t* s) {
    if (!s) return "(null)";
    std::string out;
    if (!utf16_to_utf8(view_of(s), out)) return "(bad UTF-16)";
    return out;
}

}  // namespace krn

using namespace krn;

namespace {

// ---- Opening files ---------------------------------------------------------------

int open_os_file(const char16_t* name, int32_t flags, int32_t permission) {
#if defined(_WIN32)
    // Binary mode stops the runtime from translating line ends, which would change byte counts and
    // positions. The handle is also kept from child processes, as O_CLOEXEC does on the other
    // branch.
    int oflag = _O_BINARY | _O_NOINHERIT;
    // The low two bits choose the access: 2 reads and writes, 1 only writes, and both 0 and 3 only
    // read.
    oflag |= (flags & 0x3) == 2 ? _O_RDWR : (flags & 0x3) == 1 ? _O_WRONLY : _O_RDONLY;
    if (flags & KRN_OPEN_CREATE) oflag |= _O_CREAT;
    if (flags & KRN_OPEN_TRUNCATE) oflag |= _O_TRUNC;
    int pmode = 0;
    if (permission & KRN_PERMISSION_WRITE) pmode |= _S_IREAD | _S_IWRITE;
    if (permission & KRN_PERMISSION_READ) pmode |= _S_IREAD;
    // A created file needs some permission, so with neither bit given it becomes read-only.
    if (pmode == 0) pmode = _S_IREAD;
    const std::u16string_view utf16 = view_of(name);
    // Makes a terminated wide copy, since _wopen needs wchar_t. The kernel's own allocator is used
    // here, so this copy too can be made to fail by a test.
    std::basic_string<wchar_t, std::char_traits<wchar_t>, Allocator<wchar_t>> wide(utf16.begin(), utf16.end());
    return _wopen(wide.c_str(), oflag, pmode);
#else
    String path;
    // A name that does not convert is answered like a file that cannot be opened.
    if (!utf16_to_utf8(view_of(name), path) || path.empty()) return -1;
    int oflag = O_CLOEXEC;
    oflag |= (flags & 0x3) == 2 ? O_RDWR : (flags & 0x3) == 1 ? O_WRONLY : O_RDONLY;
    if (flags & KRN_OPEN_CREATE) oflag |= O_CREAT;
    if (flags & KRN_OPEN_TRUNCATE) oflag |= O_TRUNC;
    // A created file is never write-only: "write" permission means read and write.
    mode_t mode = (permission & KRN_PERMISSION_WRITE) ? 0666 : 0444;
    // The system still removes the bits of the process's umask from this mode when it creates a
    // file.
    return ::open(path.c_str(), oflag, mode);
#endif
}

// Keeps reading until the count is met, since one system call may deliver less. A result below
// `count` therefore means the end of the file; an error gives -1 even if some bytes had already
// arrived.
int64_t os_read(int fd, void* buffer, uint32_t count) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
#if defined(_WIN32)
        int n = _read(fd, p + done, count - done);
#else
        ssize_t n = ::read(fd, p + done, count - done);
        // A signal interrupted the call before any data moved, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

int64_t os_write(int fd, const void* buffer, uint32_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
#if defined(_WIN32)
        int n = _write(fd, p + done, count - done);
#else
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
#endif
        // Unlike os_read, this reports what was already written: if 4096 of 10000 bytes went out
        // before the error, the answer is 4096, and -1 only if nothing did. Stopping at 0 also
        // prevents an endless loop when no progress is made.
        if (n <= 0) return done ? static_cast<int64_t>(done) : -1;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// The OS file's new position, or -1.
int64_t os_seek(int fd, int64_t distance, int origin) {
#if defined(_WIN32)
    return _lseeki64(fd, distance, origin);
#else
    return ::lseek(fd, static_cast<off_t>(distance), origin);
#endif
}

// Applies a pending short or failed transfer to a count the call would move.
int64_t apply_fault(int32_t& countdown, int32_t short_by, uint32_t count, bool& fail) {
    fail = false;
    // Each call uses up one step of the countdown, whether or not it is the one that fails.
    if (!countdown_hits(countdown)) return count;
    if (short_by == KRN_TEST_FAIL) {
        fail = true;
        return 0;
    }
    // Stops at zero instead of wrapping: 100 bytes with 30 short leaves 70, and with 200 short
    // leaves 0.
    return count > static_cast<uint32_t>(short_by) ? count - static_cast<uint32_t>(short_by) : 0;
}

constexpr int32_t kFirstHandle = 100;
// Sizes and positions are 32-bit answers (krnSeek, krnRead, krnMemFileGet).
constexpr size_t kMostMemoryFileBytes = INT32_MAX;

// The next handle number; after the largest, numbering starts again past those still open.
int32_t take_handle_number(State& s) {
    int32_t number;
    do {
        number = s.next_handle;
        // The largest number is tested before adding, because stepping past it would overflow.
        // After it comes 100 again, and the loop skips numbers whose handles are still open.
        s.next_handle = number == INT32_MAX ? kFirstHandle : number + 1;
    } while (s.handles.count(number));
    return number;
}

}  // namespace

// ---- File services -------------------------------------------------------------------

KRN_API int32_t krnOpen(const char16_t* name, int32_t flags, int32_t permission) {
    return guarded("krnOpen", -1, [&] {
        // The handle's record is made first, so that a file is created only
        // when the kernel can know it.
        Map<int32_t, Handle> scratch;
        // A map node is built in a temporary map and taken out again. Inserting it later only
        // relinks it and needs no memory; the key 0 is a placeholder until the real number is
        // known.
        auto record_node = scratch.extract(scratch.emplace(0, Handle{}).first);
        State& s = state();
        std::unique_lock lock(s.mutex);
        auto describe = [&](int32_t result) {
            return [=] {
                return fmt("krnOpen(\"%s\", 0x%x, 0x%x) = %d", printable(name).c_str(), flags, permission, result);
            };
        };
        // A null name is refused before the countdown is touched, so it does not use up a fault
        // meant for a real open.
        if (!name || countdown_hits(s.open_countdown)) {
            record(s, "krnOpen", describe(-1));
            return -1;
        }
        Handle& h = record_node.mapped();
        auto mem = s.memfiles.find(view_of(name));
        if (mem != s.memfiles.end()) {
            // Memory files are looked up before the operating system is asked, and hide a disk
            // file of the same name. The handle shares the contents, so they last until it is
            // closed even if the name is removed or replaced.
            h.memory = mem->second;
            // Emptying the file needs write access as well as the truncate flag; a read-only open
            // leaves the bytes alone.
            if ((flags & KRN_OPEN_TRUNCATE) && (flags & 0x3)) h.memory->bytes.clear();
        } else {
            // Opening can take long, so other threads may use the kernel meanwhile. `h` lies in
            // the node this call still holds, so nothing done by them can move it.
            lock.unlock();
            h.fd = open_os_file(name, flags, permission);
            lock.lock();
            if (h.fd < 0) {
                record(s, "krnOpen", describe(-1));
                return -1;
            }
        }
        // A number is taken only once the open has succeeded, so failed opens leave no gaps in the
        // numbering.
        const int32_t handle = take_handle_number(s);
        record_node.key() = handle;
        s.handles.insert(std::move(record_node));
        record(s, "krnOpen", describe(handle));
        return handle;
    });
}

KRN_API int32_t krnRead(int32_t file, void* buffer, uint32_t count) {
    return guarded("krnRead", -1, [&] {
        State& s = state();
        std::unique_lock lock(s.mutex);
        auto it = s.handles.find(file);
        // A null buffer is allowed when nothing is to be read.
        if (it == s.handles.end() || (!buffer && count)) {
            record(s, "krnRead", [&] { return fmt("krnRead(%d, %u) = -1", file, count); });
            return -1;
        }
        // Both values are taken while the lock is held, because it is released during a disk read
        // and another thread could set a new fault then.
        const bool fault = countdown_hits(s.read_countdown);
        const int32_t short_by = s.read_short;
        int64_t got;
        Handle& h = it->second;
        if (fault && short_by == KRN_TEST_FAIL) {
            got = -1;
        } else if (h.memory) {
            const auto& bytes = h.memory->bytes;
            // A seek may have left the position past the end. The test yields 0 then, where a
            // plain subtraction would wrap to a huge count. With 10 bytes and position 8, a
            // request for 5 delivers 2.
            size_t available = h.position < bytes.size() ? bytes.size() - h.position : 0;
            size_t n = std::min<size_t>(count, available);
            if (n) std::memcpy(buffer, bytes.data() + h.position, n);
            h.position += n;
            got = static_cast<int64_t>(n);
        } else {
            // The descriptor is copied out because `h` may no longer exist once the lock is
            // released: another thread can close the handle.
            int fd = h.fd;
            lock.unlock();
            got = os_read(fd, buffer, count);
            lock.lock();
        }
        if (fault && got > 0 && short_by > 0) {
            // Deliver `short_by` bytes fewer than the file gave: they are not in the
            // buffer, and the file position stays before them.
            int64_t withheld = std::min<int64_t>(short_by, got);
            got -= withheld;
            std::memset(static_cast<uint8_t*>(buffer) + got, kUninitialisedByte, static_cast<size_t>(withheld));
            // Looked up again instead of using `h`, since the handle may have been closed while
            // the lock was released.
            auto again = s.handles.find(file);
            if (again != s.handles.end()) {
                if (again->second.memory) {
                    again->second.position -= static_cast<size_t>(withheld);
                } else {
                    os_seek(again->second.fd, -withheld, SEEK_CUR);
                }
            }
        }
        record(s, "krnRead", [&] { return fmt("krnRead(%d, %u) = %lld", file, count, static_cast<long long>(got)); });
        return static_cast<int32_t>(got);
    });
}

KRN_API int32_t krnSeek(int32_t file, int32_t offset, int32_t high, int32_t origin) {
    return locked("krnSeek", -1, [&](State& s) {
        auto it = s.handles.find(file);
        int64_t where = -1;
        if (it != s.handles.end() && origin >= 0 && origin <= 2) {
            // Joins two 32-bit halves into one signed distance. The low half is made unsigned
            // first so that its sign does not spread into the high half: offset -1 with high -1 is
            // -1, but with high 0 it is 4294967295.
            int64_t distance = (static_cast<int64_t>(high) << 32) | static_cast<uint32_t>(offset);
            Handle& h = it->second;
            if (h.memory) {
                // Origin 0 counts from the start, 1 from the current position and 2 from the end.
                int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(h.position)
                                                              : static_cast<int64_t>(h.memory->bytes.size());
                const int64_t to = base + distance;
                // A position past the end is accepted, and a later write fills the gap. A refused
                // target leaves the old position in place.
                if (to >= 0 && static_cast<uint64_t>(to) <= kMostMemoryFileBytes) {
                    h.position = static_cast<size_t>(to);
                    where = to;
                }
            } else {
                where = os_seek(h.fd, distance, origin);
            }
        }
        int32_t result = where < 0 ? -1 : static_cast<int32_t>(where);
        record(s, "krnSeek", [&] { return fmt("krnSeek(%d, %d, %d, %d) = %d", file, offset, high, origin, result); });
        return result;
    });
}

KRN_API int32_t krnWrite(int32_t file, const void* buffer, uint32_t count) {
    return guarded("krnWrite", -1, [&] {
        State& s = state();
        std::unique_lock lock(s.mutex);
        auto it = s.handles.find(file);
        if (it == s.handles.end() || (!buffer && count)) {
            record(s, "krnWrite", [&] { return fmt("krnWrite(%d, %u) = -1", file, count); });
            return -1;
        }
        bool fail;
        // Reduces the request before any data moves, so a short write really leaves out the
        // missing bytes and the position matches the answer.
        uint32_t want = static_cast<uint32_t>(apply_fault(s.write_countdown, s.write_short, count, fail));
        int64_t put;
        if (fail) {
            put = -1;
        } else if (it->second.memory && uint64_t{it->second.position} + want > kMostMemoryFileBytes) {
            put = -1;
        } else if (it->second.memory) {
            Handle& h = it->second;
            auto& bytes = h.memory->bytes;
            // Grows only when writing past the end; resize clears the gap. With 10 bytes, position
            // 20 and 5 to write, the file becomes 25 bytes with zeros from 10 to 19.
            if (bytes.size() < h.position + want) bytes.resize(h.position + want);
            if (want) std::memcpy(bytes.data() + h.position, buffer, want);
            h.position += want;
            put = want;
        } else {
            int fd = it->second.fd;
            lock.unlock();
            // Nothing is sent to the system for an empty write, including one that a fault has cut
            // down to nothing.
            put = want ? os_write(fd, buffer, want) : 0;
            lock.lock();
        }
        record(s, "krnWrite", [&] { return fmt("krnWrite(%d, %u) = %lld", file, count, static_cast<long long>(put)); });
        return static_cast<int32_t>(put);
    });
}

KRN_API int32_t krnClose(int32_t file) {
    return locked("krnClose", -1, [&](State& s) {
        auto it = s.handles.find(file);
        if (it == s.handles.end()) {
            ++s.bad_releases;
            record(s, "krnClose", [&] { return fmt("krnClose(%d) = -1", file); });
            return -1;
        }
        int result = 0;
        // A memory file has no descriptor to close; erasing the record below gives up its share of
        // the contents.
        if (!it->second.memory) {
#if defined(_WIN32)
            result = _close(it->second.fd);
#else
            result = ::close(it->second.fd);
#endif
        }
        // The handle is forgotten even if the system reports an error on closing, so the caller
        // gets that error but must not close the number again.
        s.handles.erase(it);
        record(s, "krnClose", [&] { return fmt("krnClose(%d)", file); });
        return result;
    });
}

// ---- In-memory files -------------------------------------------------------------------

KRN_API int32_t krnMemFileAdd(const char16_t* name, const void* data, uint32_t size) {
    if (!name) return FLT_CREATE_FAILED;
    if (size > kMostMemoryFileBytes) return FLT_NO_MEMORY;
    return guarded("krnMemFileAdd", FLT_NO_MEMORY, [&] {
        // Everything is made before the lock, and a file of that name is replaced only then.
        auto file = std::allocate_shared<MemFile>(Allocator<MemFile>());
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // Null data gives an empty file whatever `size` says.
        if (bytes) file->bytes.assign(bytes, size);
        U16String key(view_of(name));
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Handles already open on a file of this name keep the old contents; only later opens see
        // the new ones.
        s.memfiles.insert_or_assign(std::move(key), std::move(file));
        return FLT_SUCCESS;
    });
}

KRN_API int32_t krnMemFileGet(const char16_t* name, void* data, uint32_t max) {
    return locked("krnMemFileGet", -1, [&](State& s) {
        auto it = s.memfiles.find(view_of(name));
        if (it == s.memfiles.end()) return -1;
        const auto& bytes = it->second->bytes;
        // Copies at most `max` bytes but answers with the full size, so a call with null data can
        // be used to learn how large a buffer is needed.
        if (data && max) std::memcpy(data, bytes.data(), std::min<size_t>(max, bytes.size()));
        return static_cast<int32_t>(bytes.size());
    });
}

KRN_API void krnMemFileRemove(const char16_t* name) {
    locked("krnMemFileRemove", [&](State& s) {
        auto it = s.memfiles.find(view_of(name));
        // Removing an unknown name does nothing. Open handles still hold the contents and can go
        // on reading and writing them.
        if (it != s.memfiles.end()) s.memfiles.erase(it);
    });
}
