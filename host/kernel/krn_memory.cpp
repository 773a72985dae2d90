// Memory services: the host kernel's allocator, as a tagged allocator that
// knows every live block with the line and source that asked for it, so tests
// can tell what a filter still holds and whether it frees anything twice.
#include "krn_internal.h"

#include <cstdlib>
#include <cstring>

using namespace krn;

namespace {

std::string block_name(State& s, const void* block) {
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) return block ? "unknown block" : "null";
    return fmt("#%d", it->second.number);
}

}  // namespace

KRN_API void* krnAlloc(uint32_t size, int32_t flags, int32_t line, const char16_t* source) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnAlloc(%u, %d)", size, flags);
    void* block = nullptr;
    if (!countdown_hits(s.alloc_countdown)) block = std::malloc(size ? size : 1);
    if (!block) {
        record(s, "krnAlloc", call + " = null", line, source);
        return nullptr;
    }
    if (s.fill_new_blocks) std::memset(block, kUninitialisedByte, size);
    int32_t number = ++s.block_numbering;
    s.blocks[block] = Block{size, line, utf8_of(source), number};
    record(s, "krnAlloc", call + fmt(" = #%d", number), line, source);
    return block;
}

KRN_API void krnFree(void* block, int32_t line, const char16_t* source) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    record(s, "krnFree", "krnFree(" + block_name(s, block) + ")", line, source);
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) {
        ++s.bad_releases;
        return;
    }
    s.blocks.erase(it);
    std::free(block);
}
