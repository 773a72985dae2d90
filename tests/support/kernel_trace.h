// Reading the stand-in kernel's trace and counts from a test.
#pragma once

#include "krn_control.h"

#include <string>
#include <vector>

// The kernel keeps no trace unless a test asks for one. A test program that
// reads the trace holds one of these for its whole run.
struct TraceEveryCall {
    TraceEveryCall() { krnTestTraceEnable(1); }
};

inline std::vector<KrnTraceEntry> trace_entries() {
    std::vector<KrnTraceEntry> out;
    KrnTraceEntry e;
    for (int32_t i = 0; krnTestTraceGet(i, &e); ++i) out.push_back(e);
    return out;
}

// The trace as text, one entry a line.
inline std::vector<std::string> trace() {
    std::vector<std::string> out;
    for (const auto& e : trace_entries()) out.emplace_back(e.text);
    return out;
}

// Only the entries of the given services ("krnFree", "note", ...).
inline std::vector<std::string> trace_of(const std::vector<std::string>& services) {
    std::vector<std::string> out;
    for (const auto& e : trace_entries())
        for (const auto& s : services)
            if (s == e.service) out.emplace_back(e.text);
    return out;
}

// The caller's source lines of the krnAlloc and krnFree calls in the trace, in
// order; -1 for a call that names another source than `source`.
inline std::vector<int32_t> allocation_lines(const std::string& source) {
    std::vector<int32_t> out;
    for (const auto& e : trace_entries()) {
        std::string service = e.service;
        if (service == "krnAlloc" || service == "krnFree") out.push_back(e.source == source ? e.line : -1);
    }
    return out;
}

// What the kernel still holds for a caller.
struct Held {
    int32_t blocks, handles, bitmaps, access, bad_releases;
    bool operator==(const Held&) const = default;
};

inline Held held() {
    return {krnTestLiveBlocks(), krnTestLiveHandles(), krnTestLiveBitmaps(), krnTestLiveAccess(),
            krnTestBadReleases()};
}

inline std::string describe(const Held& h) {
    return "blocks " + std::to_string(h.blocks) + ", handles " + std::to_string(h.handles) + ", bitmaps " +
           std::to_string(h.bitmaps) + ", access " + std::to_string(h.access) + ", bad releases " +
           std::to_string(h.bad_releases);
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  " + l + "\n";
    return out;
}
