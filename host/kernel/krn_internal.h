// What the stand-in kernel's services share, private to the kernel's sources:
// the one state every call locks, the trace it records into, and the UTF-16
// names of files. Nothing here is part of the kernel's interface.
#ifndef KRN_INTERNAL_H
#define KRN_INTERNAL_H

#include "krn_control.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krn {

constexpr uint8_t kUninitialisedByte = 0xCD;  // a filter must not rely on a new block's contents

// ---- The kernel's state ------------------------------------------------------------

struct MemFile {
    std::vector<uint8_t> bytes;
};

struct Handle {
    int fd = -1;                      // an OS file, or
    std::shared_ptr<MemFile> memory;  // an in-memory file
    size_t position = 0;
};

struct Block {
    uint32_t size;
    int32_t line;
    std::string source;
    int32_t number;
};

struct State {
    std::mutex mutex;
    bool tracing = true;
    bool fill_new_blocks = true;
    std::vector<KrnTraceEntry> trace;

    int32_t alloc_countdown = 0;
    int32_t open_countdown = 0;
    int32_t read_countdown = 0, read_short = 0;
    int32_t write_countdown = 0, write_short = 0;
    bool result_set[5] = {};
    int32_t result[5] = {};
    const void* registered = nullptr;

    std::map<const void*, Block> blocks;
    int32_t block_numbering = 0;
    std::map<int32_t, Handle> handles;
    int32_t next_handle = 100;
    int32_t live_bitmaps = 0;
    int32_t live_access = 0;
    int32_t bad_releases = 0;

    std::map<std::u16string, std::shared_ptr<MemFile>> memfiles;
};

// The kernel's one state; every service locks its mutex.
State& state();

// Appends a trace entry; the caller holds the mutex.
void record(State& s, const char* service, const std::string& text, int32_t line = 0,
            const char16_t* source = nullptr);

// Whether calls are traced; read without the lock, so that an untraced call
// spends nothing on describing itself.
std::atomic<bool>& tracing_flag();

// printf into a string for the trace; nothing when calls are not traced.
std::string fmt(const char* format, ...);

// True when a countdown set by a test reaches this call.
bool countdown_hits(int32_t& countdown);

// ---- UTF-16 names ----------------------------------------------------------

std::u16string to_u16(const char16_t* s);
// UTF-8 of a UTF-16 name; false on an unpaired surrogate.
bool utf16_to_utf8(const std::u16string& in, std::string& out);
std::string utf8_of(const char16_t* s);
// A name for the trace; nothing when calls are not traced.
std::string printable(const char16_t* s);

}  // namespace krn

#endif  // KRN_INTERNAL_H
