// Trace and fault controls: what tests use to watch and steer the kernel. The
// shared state and the trace every service records into, faults and set
// answers, counts of what is still held, and the module registration the load
// notification reaches, whose answer a test can set.
#include "krn_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace krn {

State& state() {
    static State s;
    return s;
}

namespace {

void copy_text(char* to, size_t size, const std::string& from) {
    size_t n = std::min(size - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

}  // namespace

void record(State& s, const char* service, const std::string& text, int32_t line,
            const char16_t* source) {
    if (!s.tracing) return;
    KrnTraceEntry e{};
    copy_text(e.service, sizeof e.service, service);
    copy_text(e.text, sizeof e.text, text);
    e.line = line;
    if (source) copy_text(e.source, sizeof e.source, printable(source));
    s.trace.push_back(e);
}

std::atomic<bool>& tracing_flag() {
    static std::atomic<bool> on{true};
    return on;
}

std::string fmt(const char* format, ...) {
    if (!tracing_flag().load(std::memory_order_relaxed)) return {};
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

bool countdown_hits(int32_t& countdown) {
    if (countdown <= 0) return false;
    return --countdown == 0;
}


}  // namespace krn

using namespace krn;

// ---- Module registration -----------------------------------------------------------------

KRN_API int32_t krnRegisterModule(const void* address) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.registered = address;
    int32_t result = s.result_set[KRN_TEST_REGISTER] ? s.result[KRN_TEST_REGISTER] : 1;
    record(s, "krnRegisterModule", fmt("krnRegisterModule(address) = %d", result));
    return result;
}

// ---- Test control ----------------------------------------------------------------------

KRN_API void krnTestReset(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.trace.clear();
    s.alloc_countdown = s.open_countdown = s.read_countdown = s.write_countdown = 0;
    s.read_short = s.write_short = 0;
    for (bool& set : s.result_set) set = false;
    s.registered = nullptr;
    s.block_numbering = 0;
    s.bad_releases = 0;
}

KRN_API void krnTestFillNewBlocks(int32_t on) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.fill_new_blocks = on != 0;
}

KRN_API void krnTestTraceEnable(int32_t on) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.tracing = on != 0;
    tracing_flag().store(on != 0, std::memory_order_relaxed);
}

KRN_API int32_t krnTestTraceCount(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int32_t>(s.trace.size());
}

KRN_API int32_t krnTestTraceGet(int32_t index, KrnTraceEntry* entry) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (index < 0 || static_cast<size_t>(index) >= s.trace.size() || !entry) return 0;
    *entry = s.trace[static_cast<size_t>(index)];
    return 1;
}

KRN_API void krnTestNote(const char* text) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    record(s, "note", text ? text : "");
}

KRN_API void krnTestFailAlloc(int32_t nth) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.alloc_countdown = nth;
}

KRN_API void krnTestFailOpen(int32_t nth) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.open_countdown = nth;
}

KRN_API void krnTestReadFault(int32_t nth, int32_t short_by) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.read_countdown = nth;
    s.read_short = short_by;
}

KRN_API void krnTestWriteFault(int32_t nth, int32_t short_by) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.write_countdown = nth;
    s.write_short = short_by;
}

KRN_API void krnTestSetResult(KrnTestService service, int32_t result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (service < 0 || service > KRN_TEST_RESIZE_IGNORED) return;
    s.result_set[service] = true;
    s.result[service] = result;
}

KRN_API void krnTestClearResult(KrnTestService service) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (service < 0 || service > KRN_TEST_RESIZE_IGNORED) return;
    s.result_set[service] = false;
}

KRN_API const void* krnTestRegisteredAddress(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.registered;
}

KRN_API int32_t krnTestLiveBlocks(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int32_t>(s.blocks.size());
}

KRN_API int32_t krnTestLiveHandles(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int32_t>(s.handles.size());
}

KRN_API int32_t krnTestLiveBitmaps(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.live_bitmaps;
}

KRN_API int32_t krnTestLiveAccess(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.live_access;
}

KRN_API int32_t krnTestBadReleases(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.bad_releases;
}
