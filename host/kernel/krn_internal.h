// What the stand-in kernel's services share, private to the kernel's sources:
// the one state every call locks, the trace it records into when a test asks,
// the allocator of the kernel's own records, the guard that keeps every
// failure inside a service, and the UTF-16 names of files. Nothing here is
// part of the kernel's interface.
#ifndef KRN_INTERNAL_H
#define KRN_INTERNAL_H

#include "krn_control.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if defined(__cpp_exceptions)
#define KRN_EXCEPTIONS 1
#else
#define KRN_EXCEPTIONS 0  // the page's build: running out of memory ends the program there
#endif

namespace krn {

constexpr uint8_t kUninitialisedByte = 0xCD;  // a filter must not rely on a new block's contents

// ---- Failures stay inside a service ------------------------------------------------

// Records in the trace that `service` failed by an exception: `why`.
void note_failure(const char* service, const char* why) noexcept;

// Runs the body of a service and answers `failed` when it throws (running out
// of memory, above all): the callers are C, and no exception may reach them.
// A body changes the kernel's state only once nothing can fail any more.
template <typename Result, typename Body>
Result guarded(const char* service, Result failed, Body&& body) noexcept {
#if KRN_EXCEPTIONS
    try {
        return body();
    } catch (const std::bad_alloc&) {
        note_failure(service, "out of memory");
    } catch (...) {
        note_failure(service, "failed");
    }
    return failed;
#else
    (void)service;
    (void)failed;
    return body();
#endif
}

// Runs `body` and ignores its failure: for what must never fail a service.
template <typename Body>
void ignoring_failure(Body&& body) noexcept {
#if KRN_EXCEPTIONS
    try {
        body();
    } catch (...) {
    }
#else
    body();
#endif
}

// ---- The kernel's own memory --------------------------------------------------------

// Every allocation the kernel makes for its own records and pixels goes
// through here, so that a test can make the nth one fail as memory running out
// would (krnTestFailInternalAlloc). Throws std::bad_alloc.
void* allocate(size_t bytes);
void deallocate(void* block) noexcept;
// Throws std::bad_alloc (without exceptions, ends the program).
[[noreturn]] void out_of_memory();

template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <typename U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) out_of_memory();
        return static_cast<T*>(krn::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { krn::deallocate(p); }
    template <typename U>
    bool operator==(const Allocator<U>&) const noexcept { return true; }
};

// Records the kernel makes with new and delete.
struct KernelAllocated {
    static void* operator new(size_t bytes) { return allocate(bytes); }
    static void operator delete(void* block) noexcept { deallocate(block); }
};

// Bytes the kernel owns (pixels, in-memory files): one block from allocate(),
// filled and copied with memset and memcpy. A change that cannot get its
// memory throws and leaves the bytes as they were.
class Bytes {
  public:
    Bytes() = default;
    Bytes(const Bytes& other);
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { deallocate(data_); }

    void assign(size_t count, uint8_t value);
    void assign(const uint8_t* from, size_t count);
    // Keeps the bytes below `count`; new ones are zero. Grows by half again at
    // least, so that many short writes cost few copies.
    void resize(size_t count);
    void clear() noexcept { size_ = 0; }

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    uint8_t* begin() noexcept { return data_; }
    uint8_t* end() noexcept { return data_ + size_; }

  private:
    // Replaces the block by one of `capacity` bytes holding the first `keep`.
    void reallocate(size_t capacity, size_t keep);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
using U16String = std::basic_string<char16_t, std::char_traits<char16_t>, Allocator<char16_t>>;
template <typename Key, typename Value>
using Map = std::map<Key, Value, std::less<>, Allocator<std::pair<const Key, Value>>>;

// ---- The kernel's state ------------------------------------------------------------

struct MemFile {
    Bytes bytes;
};

struct Handle {
    int fd = -1;                      // an OS file, or
    std::shared_ptr<MemFile> memory;  // an in-memory file
    size_t position = 0;
};

struct Block {
    uint32_t size;
    int32_t line;
    String source;
    uint32_t number;
};

struct State {
    std::mutex mutex;
    bool tracing = false;  // only a test turns it on: the trace grows by every call
    bool fill_new_blocks = true;
    std::vector<KrnTraceEntry> trace;

    int32_t alloc_countdown = 0;
    int32_t open_countdown = 0;
    int32_t read_countdown = 0, read_short = 0;
    int32_t write_countdown = 0, write_short = 0;
    bool result_set[5] = {};
    int32_t result[5] = {};
    const void* registered = nullptr;

    Map<const void*, Block> blocks;
    uint32_t block_numbering = 0;
    Map<int32_t, Handle> handles;
    int32_t next_handle = 100;
    int32_t live_bitmaps = 0;
    int32_t live_access = 0;
    int32_t bad_releases = 0;

    Map<U16String, std::shared_ptr<MemFile>> memfiles;
};

// The kernel's one state; every service locks its mutex.
State& state();

// Appends a trace entry; the caller holds the mutex.
void store_entry(State& s, const char* service, const std::string& text, int32_t line, const char16_t* source);

// Records a call when tracing is on. `describe` makes its text only then, and
// an entry that cannot be stored is dropped: the trace never fails a service.
template <typename Describe>
void record(State& s, const char* service, Describe&& describe, int32_t line = 0,
            const char16_t* source = nullptr) noexcept {
    if (!s.tracing) return;
    ignoring_failure([&] { store_entry(s, service, describe(), line, source); });
}

// Runs `body(state)` with the state locked, guarded: `failed` when it throws.
template <typename Result, typename Body>
Result locked(const char* service, Result failed, Body&& body) noexcept {
    return guarded(service, failed, [&]() -> Result {
        State& s = state();
        std::lock_guard lock(s.mutex);
        return body(s);
    });
}

template <typename Body>
void locked(const char* service, Body&& body) noexcept {
    guarded(service, 0, [&] {
        State& s = state();
        std::lock_guard lock(s.mutex);
        body(s);
        return 0;
    });
}

// printf into a string, for the trace.
std::string fmt(const char* format, ...);

// True when a countdown set by a test reaches this call.
bool countdown_hits(int32_t& countdown);

// ---- UTF-16 names ----------------------------------------------------------

// The name as a view, empty for null.
std::u16string_view view_of(const char16_t* s);
// UTF-8 of a UTF-16 name, into a String (or, for the trace, a std::string);
// false on an unpaired surrogate.
template <typename Text>
bool utf16_to_utf8(std::u16string_view in, Text& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}
// A name for the trace.
std::string printable(const char16_t* s);

}  // namespace krn

#endif  // KRN_INTERNAL_H
