// Trace and fault controls: what tests use to watch and steer the kernel. The
// shared state and the trace every service records into when a test asks,
// the allocator of the kernel's own records and its fault, faults and set
// answers, counts of what is still held, and the module registration the
// load notification reaches, whose answer a test can set.
#include "krn_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace krn {

State& state() {
    // Built on the first call, so services can use it no matter which source file's globals are
    // set up first.
    static State s;
    return s;
}

namespace {

// Cuts the text to fit and always ends it: a 30-character name in a 24-byte field keeps 23
// characters. `size` must be at least 1, since size - 1 would wrap around at 0.
void copy_text(char* to, size_t size, const std::string& from) {
    size_t n = std::min(size - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// The kernel's own allocations, counted and made to fail without the lock:
// some services allocate before they take it.
std::atomic<int32_t> internal_countdown{0};
std::atomic<int32_t> internal_allocations{0};

// Takes one off the countdown and reports the call that took the last one: set to 3, it answers
// false, false, true, then false until set again. A failed exchange reloads `left`, so two threads
// cannot both use up the same step.
bool internal_fault_hits() {
    int32_t left = internal_countdown.load(std::memory_order_relaxed);
    while (left > 0 && !internal_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left == 1;
}

}  // namespace

// Does not return. allocate relies on that, as it goes straight on to use the memory otherwise.
void out_of_memory() {
#if KRN_EXCEPTIONS
    throw std::bad_alloc();
#else
    std::abort();
#endif
}

void* allocate(size_t bytes) {
    // Counted before the fault is checked, so an allocation made to fail is included in
    // krnTestInternalAllocs.
    internal_allocations.fetch_add(1, std::memory_order_relaxed);
    if (internal_fault_hits()) out_of_memory();
    return ::operator new(bytes);
}

void deallocate(void* block) noexcept { ::operator delete(block); }

// Allocates exactly the size in use and drops any spare capacity of the source. An empty source
// allocates nothing, so it does not use up a step of the fault countdown.
Bytes::Bytes(const Bytes& other) {
    if (!other.size_) return;
    data_ = static_cast<uint8_t*>(allocate(other.size_));
    std::memcpy(data_, other.data_, other.size_);
    size_ = capacity_ = other.size_;
}

// The new block is obtained before the old one is released, so if memory runs out the old contents
// are still intact. `keep` must not exceed either the old size or the new capacity; size_ is left
// for the caller to set.
void Bytes::reallocate(size_t capacity, size_t keep) {
    uint8_t* block = static_cast<uint8_t*>(allocate(capacity ? capacity : 1));
    if (keep) std::memcpy(block, data_, keep);
    deallocate(data_);
    data_ = block;
    capacity_ = capacity;
}

void Bytes::assign(size_t count, uint8_t value) {
    // Keeps nothing, as every byte is about to be overwritten. An existing block that is large
    // enough is reused.
    if (count > capacity_) reallocate(count, 0);
    if (count) std::memset(data_, value, count);
    size_ = count;
}

// `from` must not point into this object's own bytes, since growing releases them before they are
// copied.
void Bytes::assign(const uint8_t* from, size_t count) {
    if (count > capacity_) reallocate(count, 0);
    if (count) std::memcpy(data_, from, count);
    size_ = count;
}

void Bytes::resize(size_t count) {
    // Grows by at least half, so a file written in small pieces is not copied at each write: from
    // a capacity of 100, asking for 101 gives 150, while asking for 400 gives 400.
    if (count > capacity_) reallocate(std::max(count, capacity_ + capacity_ / 2), size_);
    // Clears everything past the old size, including bytes left over in the block from before an
    // earlier shrink.
    if (count > size_) std::memset(data_ + size_, 0, count - size_);
    size_ = count;
}

void store_entry(State& s, const char* service, const std::string& text, int32_t line, const char16_t* source) {
    KrnTraceEntry e{};
    copy_text(e.service, sizeof e.service, service);
    copy_text(e.text, sizeof e.text, text);
    e.line = line;
    if (source) copy_text(e.source, sizeof e.source, printable(source));
    s.trace.push_back(e);
}

// Takes the lock itself and builds a string, which can run out of memory again; being noexcept, it
// must keep such a failure from getting out.
void note_failure(const char* service, const char* why) noexcept {
    ignoring_failure([&] {
        State& s = state();
        std::lock_guard lock(s.mutex);
        record(s, service, [&] { return std::string(service) + ": " + why; });
    });
}

std::string fmt(const char* format, ...) {
    // Longer text is cut at 511 characters, and store_entry then cuts it further to fit the trace
    // entry.
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// With the countdown at 2, the first call answers false and the second true; at 0 it stays off.
// The counter is a plain integer in the shared state, so the caller must hold the lock.
bool countdown_hits(int32_t& countdown) {
    if (countdown <= 0) return false;
    return --countdown == 0;
}

}  // namespace krn

using namespace krn;

// ---- Module registration -----------------------------------------------------------------

KRN_API int32_t krnRegisterModule(const void* address) {
    return locked("krnRegisterModule", 0, [&](State& s) {
        // The address is kept even when a test has set a refusing answer, so the test can still
        // see what was passed.
        s.registered = address;
        int32_t result = s.result_set[KRN_TEST_REGISTER] ? s.result[KRN_TEST_REGISTER] : 1;
        record(s, "krnRegisterModule", [&] { return fmt("krnRegisterModule(address) = %d", result); });
        return result;
    });
}

// ---- Test control ----------------------------------------------------------------------

KRN_API void krnTestReset(void) {
    locked("krnTestReset", [](State& s) {
        s.trace.clear();
        s.alloc_countdown = s.open_countdown = s.read_countdown = s.write_countdown = 0;
        s.read_short = s.write_short = 0;
        for (bool& set : s.result_set) set = false;
        s.registered = nullptr;
        s.block_numbering = 0;
        s.bad_releases = 0;
        // These two live outside State and are atomic, because allocations can happen without the
        // lock.
        internal_countdown.store(0);
        internal_allocations.store(0);
    });
}

KRN_API void krnTestFillNewBlocks(int32_t on) {
    locked("krnTestFillNewBlocks", [&](State& s) { s.fill_new_blocks = on != 0; });
}

KRN_API void krnTestTraceEnable(int32_t on) {
    locked("krnTestTraceEnable", [&](State& s) { s.tracing = on != 0; });
}

KRN_API int32_t krnTestTraceCount(void) {
    return locked("krnTestTraceCount", 0, [](State& s) { return static_cast<int32_t>(s.trace.size()); });
}

KRN_API int32_t krnTestTraceGet(int32_t index, KrnTraceEntry* entry) {
    return locked("krnTestTraceGet", 0, [&](State& s) {
        if (index < 0 || static_cast<size_t>(index) >= s.trace.size() || !entry) return 0;
        *entry = s.trace[static_cast<size_t>(index)];
        return 1;
    });
}

KRN_API void krnTestNote(const char* text) {
    // A null text is recorded as an empty note.
    locked("krnTestNote", [&](State& s) { record(s, "note", [&] { return std::string(text ? text : ""); }); });
}

KRN_API void krnTestFailAlloc(int32_t nth) {
    locked("krnTestFailAlloc", [&](State& s) { s.alloc_countdown = nth; });
}

KRN_API void krnTestFailOpen(int32_t nth) {
    locked("krnTestFailOpen", [&](State& s) { s.open_countdown = nth; });
}

// Negative values are stored as 0, which switches the fault off.
KRN_API void krnTestFailInternalAlloc(int32_t nth) { internal_countdown.store(nth > 0 ? nth : 0); }

KRN_API int32_t krnTestInternalAllocs(void) { return internal_allocations.load(); }

KRN_API void krnTestReadFault(int32_t nth, int32_t short_by) {
    locked("krnTestReadFault", [&](State& s) {
        s.read_countdown = nth;
        s.read_short = short_by;
    });
}

KRN_API void krnTestWriteFault(int32_t nth, int32_t short_by) {
    locked("krnTestWriteFault", [&](State& s) {
        s.write_countdown = nth;
        s.write_short = short_by;
    });
}

KRN_API void krnTestSetResult(KrnTestService service, int32_t result) {
    locked("krnTestSetResult", [&](State& s) {
        // The bound is the last service in the enumeration. Adding one after it means raising the
        // bound here and in krnTestClearResult, and making sure the arrays in State have room.
        if (service < 0 || service > KRN_TEST_RESIZE_IGNORED) return;
        s.result_set[service] = true;
        s.result[service] = result;
    });
}

KRN_API void krnTestClearResult(KrnTestService service) {
    locked("krnTestClearResult", [&](State& s) {
        if (service < 0 || service > KRN_TEST_RESIZE_IGNORED) return;
        // The old answer stays in `result` but is ignored, since services look at `result_set`
        // first.
        s.result_set[service] = false;
    });
}

KRN_API const void* krnTestRegisteredAddress(void) {
    return locked<const void*>("krnTestRegisteredAddress", nullptr, [](State& s) { return s.registered; });
}

KRN_API int32_t krnTestLiveBlocks(void) {
    return locked("krnTestLiveBlocks", -1, [](State& s) { return static_cast<int32_t>(s.blocks.size()); });
}

KRN_API int32_t krnTestLiveHandles(void) {
    return locked("krnTestLiveHandles", -1, [](State& s) { return static_cast<int32_t>(s.handles.size()); });
}

KRN_API int32_t krnTestLiveBitmaps(void) {
    // Kept by hand: krnCreateBitmap and krnCopyBitmap raise it, krnFreeBitmap lowers it, and a
    // resize leaves it alone.
    return locked("krnTestLiveBitmaps", -1, [](State& s) { return s.live_bitmaps; });
}

KRN_API int32_t krnTestLiveAccess(void) {
    return locked("krnTestLiveAccess", -1, [](State& s) { return s.live_access; });
}

KRN_API int32_t krnTestBadReleases(void) {
    return locked("krnTestBadReleases", -1, [](State& s) { return s.bad_releases; });
}
