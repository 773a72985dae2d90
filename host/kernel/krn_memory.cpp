// Memory services: the host kernel's allocator, as a tagged allocator that
// knows every live block with the line and source that asked for it, so tests
// can tell what a filter still holds and whether it frees anything twice.
#include "krn_internal.h"

#include <cstdlib>
#include <cstring>

using namespace krn;

namespace {

struct FreeBlock {
    void operator()(void* block) const noexcept { std::free(block); }
};

}  // namespace

KRN_API void* krnAlloc(uint32_t size, int32_t flags, int32_t line, const char16_t* source) {
    return guarded<void*>("krnAlloc", nullptr, [&]() -> void* {
        State& s = state();
        std::lock_guard lock(s.mutex);
        std::unique_ptr<void, FreeBlock> block;
        if (!countdown_hits(s.alloc_countdown)) block.reset(std::malloc(size ? size : 1));
        if (!block) {
            record(s, "krnAlloc", [&] { return fmt("krnAlloc(%u, %d) = null", size, flags); }, line, source);
            return nullptr;
        }
        // The block is the caller's only once the kernel knows it.
        const uint32_t number = s.block_numbering + 1;
        Block known{size, line, {}, number};
        if (source && !utf16_to_utf8(view_of(source), known.source)) known.source = "(bad UTF-16)";
        s.blocks.emplace(block.get(), std::move(known));
        s.block_numbering = number;
        if (s.fill_new_blocks) std::memset(block.get(), kUninitialisedByte, size);
        record(s, "krnAlloc", [&] { return fmt("krnAlloc(%u, %d) = #%u", size, flags, number); }, line, source);
        return block.release();
    });
}

KRN_API void krnFree(void* block, int32_t line, const char16_t* source) {
    locked("krnFree", [&](State& s) {
        auto it = s.blocks.find(block);
        if (it == s.blocks.end()) {
            ++s.bad_releases;
            record(s, "krnFree", [&] { return std::string(block ? "krnFree(unknown block)" : "krnFree(null)"); },
                   line, source);
            return;
        }
        const uint32_t number = it->second.number;
        s.blocks.erase(it);
        std::free(block);
        record(s, "krnFree", [&] { return fmt("krnFree(#%u)", number); }, line, source);
    });
}
