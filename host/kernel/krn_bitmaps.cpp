// Bitmap services: the host kernel's bitmaps, here holding real pixels at 1, 4,
// 8, 16, 24 and 32 bits behind the kernel's own bytes of the 216-byte
// descriptor: palettes, copies, pixel access and the resize that fits a
// picture onto a page. Also the services a host program uses to make bitmaps
// and reach their rows.
#include "krn_internal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace krn;

namespace {

// Mark that attach_store writes at the start of a descriptor. The helpers below read the store
// pointer only when it matches, so a descriptor the kernel did not fill in is refused instead of
// followed.
constexpr uint32_t kBitmapMagic = 0x4B424D50;  // "KBMP"
// Tells the one descriptor that must release a store from those that merely share it after
// krnCopyDescriptor.
constexpr uint32_t kOwnsPixels = 1;
constexpr int32_t kMaxPaletteEntries = 256;

// ---- Bitmap pixel stores -----------------------------------------------------

struct PixelStore : KernelAllocated {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits_per_pixel = 0;
    // Bytes from one row to the next, a multiple of four. Row y starts at y * stride in `pixels`,
    // and the bytes past the last pixel are padding.
    int32_t stride = 0;
    int32_t palette_count = 0;
    // Four bytes per entry, with room for 256 at every depth, so krnSetPalette can store more
    // entries than the depth can index; white_value allows for that.
    uint8_t palette[kMaxPaletteEntries * 4] = {};
    // Grants begun on this store and not yet ended. It belongs to the store, not the descriptor,
    // so descriptors that share a store also share this count.
    int32_t access = 0;
    Bytes pixels;
};

// The kernel's own fields inside the 216-byte descriptor.
constexpr size_t kMagicAt = 0;
constexpr size_t kFlagsAt = 4;
constexpr size_t kStrideAt = 24;
constexpr size_t kStoreAt = 56;

// Copies the bytes instead of casting the address, because an offset into the descriptor promises
// neither the alignment nor the type of T. The caller must name the same T that set_field was
// given for that offset.
template <typename T>
T get_field(const BitmapDescriptor* d, size_t at) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(d) + at, sizeof v);
    return v;
}
template <typename T>
void set_field(BitmapDescriptor* d, size_t at, T v) {
    std::memcpy(reinterpret_cast<uint8_t*>(d) + at, &v, sizeof v);
}

bool supported_depth(int32_t bpp) {
    return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// Rounds the row up to whole 32-bit words. A row of 10 pixels at 24 bits needs 240 bits, (240 +
// 31) / 32 is 8 words, and the stride is 32 bytes; at 1 bit the same row takes one word, 4 bytes.
int32_t stride_for(int32_t width, int32_t bpp) {
    return static_cast<int32_t>(((static_cast<int64_t>(width) * bpp + 31) / 32) * 4);
}

const char* bitmap_name(const BitmapDescriptor* b) { return b ? "bitmap" : "null"; }

// Null covers three cases: no descriptor, a descriptor without the mark, and a marked one whose
// store was freed or could not be made. Callers need only this one test before using pixels.
PixelStore* store_of(const BitmapDescriptor* b) {
    if (!b || get_field<uint32_t>(b, kMagicAt) != kBitmapMagic) return nullptr;
    return get_field<PixelStore*>(b, kStoreAt);
}

// A shared descriptor has a store but not the flag, so resizing or freeing through it is refused
// and the owner's pixels stay where they are.
bool owns_pixels(const BitmapDescriptor* b) {
    return store_of(b) && (get_field<uint32_t>(b, kFlagsAt) & kOwnsPixels);
}

// A krnCopyBitmap copy that could not be made: it holds no pixels, so resize
// and access refuse it, and krnFreeBitmap releases it like any copy.
bool copy_without_pixels(const BitmapDescriptor* b) {
    return b && get_field<uint32_t>(b, kMagicAt) == kBitmapMagic && !get_field<PixelStore*>(b, kStoreAt) &&
           (get_field<uint32_t>(b, kFlagsAt) & kOwnsPixels);
}

// Makes a descriptor and its store agree. It does not release the store attached before, so the
// caller must delete or hand over that one first. With a null store the public size and depth
// fields keep their old values, while the stride becomes 0.
void attach_store(BitmapDescriptor* b, PixelStore* store, bool owned) {
    set_field<uint32_t>(b, kMagicAt, kBitmapMagic);
    set_field<uint32_t>(b, kFlagsAt, owned ? kOwnsPixels : 0);
    set_field<int32_t>(b, kStrideAt, store ? store->stride : 0);
    set_field<PixelStore*>(b, kStoreAt, store);
    if (store) {
        b->width = store->width;
        b->height = store->height;
        b->bits_per_pixel = store->bits_per_pixel;
    }
}

// ---- Pixels of any depth -------------------------------------------------------

uint32_t get_pixel(const PixelStore& p, int32_t x, int32_t y) {
    // The row offset is computed as size_t because a large page can exceed 32 bits. Neither x nor
    // y is checked here; callers keep them inside the store.
    const uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    switch (p.bits_per_pixel) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 and shifts it right by 5.
        case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
        // Even x takes the high half of the byte and odd x the low half, so x = 5 is the low half
        // of byte 2.
        case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
        case 8: return row[x];
        // Low byte first, unlike the 24 and 32-bit cases, which place the first byte in bits 16 to
        // 23.
        case 16: return row[2 * x] | (row[2 * x + 1] << 8);
        case 24: return (row[3 * x] << 16) | (row[3 * x + 1] << 8) | row[3 * x + 2];
        default: return (row[4 * x] << 16) | (row[4 * x + 1] << 8) | row[4 * x + 2];
    }
}

// Mirror of get_pixel: a value read from one store can be written unchanged to another of the same
// depth. Depths below 8 bits rewrite only their own part of the byte, so the neighbouring pixels
// survive.
void put_pixel(PixelStore& p, int32_t x, int32_t y, uint32_t v) {
    uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    switch (p.bits_per_pixel) {
        case 1: {
            uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
            row[x >> 3] = static_cast<uint8_t>(v ? (row[x >> 3] | bit) : (row[x >> 3] & ~bit));
            break;
        }
        case 4: {
            uint8_t& b = row[x >> 1];
            b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (v & 0xF))
                        : static_cast<uint8_t>((b & 0x0F) | ((v & 0xF) << 4));
            break;
        }
        case 8: row[x] = static_cast<uint8_t>(v); break;
        case 16:
            row[2 * x] = static_cast<uint8_t>(v);
            row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            break;
        case 24:
            row[3 * x] = static_cast<uint8_t>(v >> 16);
            row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(v);
            break;
        default:
            row[4 * x] = static_cast<uint8_t>(v >> 16);
            row[4 * x + 1] = static_cast<uint8_t>(v >> 8);
            row[4 * x + 2] = static_cast<uint8_t>(v);
            // The fourth byte carries no colour. get_pixel ignores it, and it is written as 0 so
            // that the row contents are predictable.
            row[4 * x + 3] = 0;
            break;
    }
}

bool paletted(int32_t bpp) { return bpp <= 8; }

// The pixel value that shows white: the brightest palette entry, or all channels full.
uint32_t white_value(const PixelStore& p) {
    // At 16 bits the value has fifteen bits set and the top one clear.
    if (!paletted(p.bits_per_pixel)) return p.bits_per_pixel == 16 ? 0x7FFF : 0xFFFFFF;
    uint32_t best = 0;
    // Starting below zero lets even an all-black palette choose an entry, index 0. The strict
    // comparison further down keeps the first of equally bright entries.
    int best_level = -1;
    // Bounded twice: by the entries that were set, and by what a pixel can hold. A 4-bit bitmap
    // given 256 entries looks at the first 16 only, since a higher index could not be stored. With
    // no entries the answer is 0.
    for (int32_t i = 0; i < p.palette_count && i < (1 << p.bits_per_pixel); ++i) {
        const uint8_t* e = p.palette + 4 * i;
        int level = e[0] + e[1] + e[2];
        if (level > best_level) {
            best_level = level;
            best = static_cast<uint32_t>(i);
        }
    }
    return best;
}

// Uses the store's current palette, so a palette meant for the page must be in place before this
// call.
void fill_white(PixelStore& p) {
    const uint32_t white = white_value(p);
    switch (p.bits_per_pixel) {
        case 1: std::fill(p.pixels.begin(), p.pixels.end(), static_cast<uint8_t>(white ? 0xFF : 0x00)); return;
        // Multiplying by 0x11 puts the index in both halves of the byte: index 3 becomes 0x33 and
        // index 15 becomes 0xFF.
        case 4: std::fill(p.pixels.begin(), p.pixels.end(), static_cast<uint8_t>(white * 0x11)); return;
        case 8: std::fill(p.pixels.begin(), p.pixels.end(), static_cast<uint8_t>(white)); return;
        default:
            // Deeper pixels do not repeat bytewise, so the first row is written pixel by pixel and
            // then copied to the others. new_store refuses a height below 1, so row 0 exists.
            for (int32_t x = 0; x < p.width; ++x) put_pixel(p, x, 0, white);
            for (int32_t y = 1; y < p.height; ++y)
                std::memcpy(p.pixels.data() + static_cast<size_t>(y) * p.stride, p.pixels.data(), static_cast<size_t>(p.stride));
    }
}

// Depth is not checked: krnCreateBitmap tests it first, and krnResizeBitmap passes the depth of an
// existing store. A size outside 1 to 65536 gives null, while running out of memory leaves through
// out_of_memory instead.
std::unique_ptr<PixelStore> new_store(int32_t width, int32_t height, int32_t bpp) {
    if (width <= 0 || height <= 0 || width > 65536 || height > 65536) return nullptr;
    auto p = std::make_unique<PixelStore>();
    p->width = width;
    p->height = height;
    p->bits_per_pixel = bpp;
    p->stride = stride_for(width, bpp);
    p->pixels.assign(static_cast<size_t>(p->stride) * height, 0);
    if (bpp == 1) {
        p->palette_count = 2;
        // In a new 1-bit bitmap index 0 is white and index 1 black, so fill_white leaves all its
        // bits clear until another palette is set.
        const uint8_t entries[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
        std::memcpy(p->palette, entries, sizeof entries);
    } else if (paletted(bpp)) {
        p->palette_count = 1 << bpp;
        for (int32_t i = 0; i < p->palette_count; ++i) {
            // Spreads the greys evenly from 0 to 255. At 4 bits entry 5 is 5 * 255 / 15 = 85; at 8
            // bits each entry equals its own index.
            uint8_t level = static_cast<uint8_t>(i * 255 / (p->palette_count - 1));
            p->palette[4 * i] = p->palette[4 * i + 1] = p->palette[4 * i + 2] = level;
        }
    }
    return p;
}

// Scales `from` down to fit `to` keeping its aspect ratio (never enlarging), centred
// on the white page `to` already holds. 8 and 24 bits average the source area each
// target pixel covers (an 8-bit bitmap's indices as grey levels); other depths take
// the nearest pixel.
void fit_onto_page(const PixelStore& from, PixelStore& to) {
    // A 200 x 100 picture on a 100 x 100 page gets min(1.0, 0.5, 1.0) = 0.5, so it becomes 100 x
    // 50 and is placed at left 0, top 25. Both stores must have the same depth, since pixel values
    // are carried over without conversion.
    double scale = std::min({1.0, static_cast<double>(to.width) / from.width,
                             static_cast<double>(to.height) / from.height});
    // A very thin picture could round to nothing, so at least one pixel is kept; the limits that
    // follow stop rounding from passing the page edge.
    int32_t w = std::max<int32_t>(1, static_cast<int32_t>(from.width * scale + 0.5));
    int32_t h = std::max<int32_t>(1, static_cast<int32_t>(from.height * scale + 0.5));
    w = std::min(w, to.width);
    h = std::min(h, to.height);
    int32_t left = (to.width - w) / 2;
    int32_t top = (to.height - h) / 2;
    bool average = from.bits_per_pixel == 8 || from.bits_per_pixel == 24;
    for (int32_t y = 0; y < h; ++y) {
        // Each target row covers source rows y0 up to but not including y1. Shrinking 100 rows to
        // 50 gives row 3 the rows 6 and 7. The lower bound on y1 keeps the range from being empty,
        // so the pixel count used as divisor below is at least 1.
        int64_t y0 = static_cast<int64_t>(y) * from.height / h;
        int64_t y1 = std::max<int64_t>(y0 + 1, static_cast<int64_t>(y + 1) * from.height / h);
        for (int32_t x = 0; x < w; ++x) {
            int64_t x0 = static_cast<int64_t>(x) * from.width / w;
            int64_t x1 = std::max<int64_t>(x0 + 1, static_cast<int64_t>(x + 1) * from.width / w);
            uint32_t v;
            if (!average) {
                // Takes the pixel in the middle of the covered area. Averaging would be
                // meaningless for 1 and 4-bit indices, and at 16 bits the channels do not fall on
                // the byte boundaries that the averaging below splits on.
                v = get_pixel(from, static_cast<int32_t>((x0 + x1 - 1) / 2),
                              static_cast<int32_t>((y0 + y1 - 1) / 2));
            } else {
                // 64-bit sums, because a whole 65536 x 65536 picture may fall on one target pixel.
                // At 8 bits the first two sums stay 0 and the third holds the average index.
                uint64_t sum[3] = {};
                for (int64_t sy = y0; sy < y1; ++sy)
                    for (int64_t sx = x0; sx < x1; ++sx) {
                        uint32_t p = get_pixel(from, static_cast<int32_t>(sx), static_cast<int32_t>(sy));
                        sum[0] += (p >> 16) & 0xFF;
                        sum[1] += (p >> 8) & 0xFF;
                        sum[2] += p & 0xFF;
                    }
                uint64_t n = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
                // Adding half the divisor rounds to nearest: a sum of 6 over 4 pixels gives (6 +
                // 2) / 4 = 2, not 1.
                v = static_cast<uint32_t>((((sum[0] + n / 2) / n) << 16) | (((sum[1] + n / 2) / n) << 8) |
                                          ((sum[2] + n / 2) / n));
            }
            put_pixel(to, left + x, top + y, v);
        }
    }
}

}  // namespace

// ---- Bitmaps -----------------------------------------------------------------------

KRN_API int32_t krnSetPalette(BitmapDescriptor* bitmap, const uint8_t* entries, int32_t count) {
    return locked("krnSetPalette", -1, [&](State& s) {
        PixelStore* p = store_of(bitmap);
        // A count of 0 is accepted and leaves no entries in use, which krnGetPalette then reports.
        // The descriptor's public palette_count is not touched here.
        const int32_t result = !p || !entries || count < 0 || count > kMaxPaletteEntries ? -1 : 1;
        if (result == 1) {
            std::memcpy(p->palette, entries, static_cast<size_t>(count) * 4);
            p->palette_count = count;
        }
        record(s, "krnSetPalette", [&] {
            std::string call = fmt("krnSetPalette(%s, %d)", bitmap_name(bitmap), count);
            if (entries && count > 0) {
                call += " [";
                for (int32_t i = 0; i < std::min(count, 4); ++i)
                    call += fmt("%s%02X %02X %02X %02X", i ? ", " : "", entries[4 * i], entries[4 * i + 1],
                                entries[4 * i + 2], entries[4 * i + 3]);
                call += count > 4 ? ", ...]" : "]";
            }
            return call + fmt(" = %d", result);
        });
        return result;
    });
}

KRN_API int32_t krnCopyDescriptor(BitmapDescriptor* to, const BitmapDescriptor* from, uint32_t size) {
    return locked("krnCopyDescriptor", -1, [&](State& s) {
        const int32_t result = !to || !from || size != sizeof(BitmapDescriptor) ? -1 : 1;
        if (result == 1) {
            std::memcpy(to, from, sizeof(BitmapDescriptor));
            // The copy shares the source's pixel data and owns nothing to release.
            if (store_of(to)) set_field<uint32_t>(to, kFlagsAt, 0);
        }
        record(s, "krnCopyDescriptor", [&] { return fmt("krnCopyDescriptor(%u) = %d", size, result); });
        return result;
    });
}

KRN_API int32_t krnCopyBitmap(BitmapDescriptor* to, const BitmapDescriptor* from, uint32_t size) {
    // Copying onto itself is refused because the steps below would detach the source's store
    // before it could be read.
    if (!to || !from || to == from || size != sizeof(BitmapDescriptor)) {
        locked("krnCopyBitmap",
               [&](State& s) { record(s, "krnCopyBitmap", [&] { return fmt("krnCopyBitmap(%u) = -1", size); }); });
        return -1;
    }
    // Until its pixels are copied, the copy is one without pixels: that is
    // what it stays when they cannot be.
    std::memcpy(to, from, sizeof(BitmapDescriptor));
    // Detaches the source's store pointer that the plain copy brought along. Without this, a
    // failed copy would look like an owner of the source's pixels, and freeing it would release
    // them.
    attach_store(to, nullptr, true);
    return locked("krnCopyBitmap", -1, [&](State& s) {
        PixelStore* source = store_of(from);
        int32_t result = -1;
        if (source) {
            std::unique_ptr<PixelStore> copy(new PixelStore(*source));
            // Grants were given on the source's store, so the copy starts with none; otherwise
            // freeing it would take them off the live count a second time.
            copy->access = 0;
            attach_store(to, copy.release(), true);
            // The descriptor's own fields stay as the source had them.
            to->width = from->width;
            to->height = from->height;
            to->bits_per_pixel = from->bits_per_pixel;
            // Counted only once the pixels exist, which matches krnFreeBitmap: it releases a copy
            // without pixels but does not lower this count.
            ++s.live_bitmaps;
            result = 1;
        }
        record(s, "krnCopyBitmap", [&] { return fmt("krnCopyBitmap(%u) = %d", size, result); });
        return result;
    });
}

KRN_API int32_t krnResizeBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height, int32_t mode) {
    return locked("krnResizeBitmap", FLT_NO_MEMORY, [&](State& s) {
        auto describe = [&](int32_t result) {
            // Captures by value because the returned function is called after `result`, a
            // parameter of describe, has gone.
            return [=] {
                return fmt("krnResizeBitmap(%s, %d, %d, %d) = %d", bitmap_name(bitmap), width, height, mode, result);
            };
        };
        if (s.result_set[KRN_TEST_RESIZE_IGNORED]) {
            record(s, "krnResizeBitmap", describe(s.result[KRN_TEST_RESIZE_IGNORED]));
            return s.result[KRN_TEST_RESIZE_IGNORED];
        }
        int32_t result = 1;
        if (s.result_set[KRN_TEST_RESIZE]) result = s.result[KRN_TEST_RESIZE];
        // A descriptor that only shares pixels counts as having none here, and the call then ends
        // in FLT_NO_MEMORY like one whose page could not be made.
        PixelStore* old = owns_pixels(bitmap) ? store_of(bitmap) : nullptr;
        if (result >= 1) {
            std::unique_ptr<PixelStore> page;
            // Made even when the size turns out unchanged, in which case it is dropped again.
            // Until the new page is complete the old store is untouched, so a failure leaves the
            // bitmap as it was.
            if (old) page = new_store(width, height, old->bits_per_pixel);
            if (!page) {
                result = FLT_NO_MEMORY;
            } else if (old->width != width || old->height != height) {
                // The palette has to be in place before fill_white, which looks up white in it.
                page->palette_count = old->palette_count;
                std::memcpy(page->palette, old->palette, sizeof page->palette);
                // Open grants move to the new store, so each later krnEndAccess still finds its
                // grant. The live counts need no change, as one store replaces another.
                page->access = old->access;
                fill_white(*page);
                fit_onto_page(*old, *page);
                delete old;
                attach_store(bitmap, page.release(), true);
            } else {
                // The store already fits, so only the descriptor's public fields are brought into
                // line, in case the caller had changed them.
                bitmap->width = width;
                bitmap->height = height;
            }
        }
        record(s, "krnResizeBitmap", describe(result));
        return result;
    });
}

KRN_API int32_t krnBeginAccess(BitmapDescriptor* bitmap, int32_t mode) {
    return locked("krnBeginAccess", -1, [&](State& s) {
        PixelStore* p = store_of(bitmap);
        int32_t result = p ? 1 : -1;
        if (s.result_set[KRN_TEST_BEGIN_ACCESS]) result = s.result[KRN_TEST_BEGIN_ACCESS];
        // Counts a grant only if the final answer is 1 and there is a store, so a refusal set by a
        // test needs no krnEndAccess.
        if (result == 1 && p) {
            ++p->access;
            ++s.live_access;
        }
        record(s, "krnBeginAccess",
               [&] { return fmt("krnBeginAccess(%s, %d) = %d", bitmap_name(bitmap), mode, result); });
        return result;
    });
}

KRN_API int32_t krnEndAccess(BitmapDescriptor* bitmap, int32_t mode, int32_t result) {
    return locked("krnEndAccess", result, [&](State& s) {
        PixelStore* p = store_of(bitmap);
        if (!p || p->access <= 0) {
            ++s.bad_releases;
        } else {
            --p->access;
            --s.live_access;
        }
        // A set answer changes only what is returned; the grant has already been given back above.
        int32_t answer = s.result_set[KRN_TEST_END_ACCESS] ? s.result[KRN_TEST_END_ACCESS] : result;
        record(s, "krnEndAccess", [&] {
            return fmt("krnEndAccess(%s, %d, %d) = %d", bitmap_name(bitmap), mode, result, answer);
        });
        return answer;
    });
}

KRN_API int32_t krnFreeBitmap(BitmapDescriptor* bitmap) {
    return locked("krnFreeBitmap", -1, [&](State& s) {
        if (copy_without_pixels(bitmap)) {
            attach_store(bitmap, nullptr, false);
        } else if (owns_pixels(bitmap)) {
            PixelStore* p = store_of(bitmap);
            // Grants still open end with the pixels, because the store that counted them is about
            // to go.
            s.live_access -= p->access;
            delete p;
            // Clears the pointer and the ownership flag, so freeing the same descriptor twice
            // lands in the last branch and counts as a bad release.
            attach_store(bitmap, nullptr, false);
            --s.live_bitmaps;
        } else {
            ++s.bad_releases;
            record(s, "krnFreeBitmap", [&] { return fmt("krnFreeBitmap(%s) = -1", bitmap_name(bitmap)); });
            return -1;
        }
        record(s, "krnFreeBitmap", [&] { return fmt("krnFreeBitmap(%s)", bitmap_name(bitmap)); });
        return 1;
    });
}

// ---- Host-side bitmap services -------------------------------------------------------
// (Reading a bitmap's own fields, as the last three do, cannot fail.)

KRN_API int32_t krnCreateBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                                int32_t bits_per_pixel) {
    if (!bitmap) return FLT_NO_MEMORY;
    if (!supported_depth(bits_per_pixel)) return FLT_BAD_BITS_PER_PIXEL;
    return guarded("krnCreateBitmap", FLT_NO_MEMORY, [&] {
        // Allocated and filled before the lock is taken, so a large page does not hold up other
        // services. A size new_store refuses is answered as FLT_NO_MEMORY, the same as a lack of
        // memory.
        auto p = new_store(width, height, bits_per_pixel);
        if (!p) return FLT_NO_MEMORY;
        fill_white(*p);
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Clears the whole descriptor first; the fields and the store attached afterwards would be
        // lost in any other order.
        std::memset(bitmap, 0, sizeof *bitmap);
        bitmap->palette_count = p->palette_count;
        bitmap->orientation = ORIENTATION_TOP_DOWN;
        attach_store(bitmap, p.release(), true);
        ++s.live_bitmaps;
        return FLT_SUCCESS;
    });
}

KRN_API uint8_t* krnBitmapRow(const BitmapDescriptor* bitmap, int32_t index) {
    PixelStore* p = store_of(bitmap);
    if (!p || index < 0 || index >= p->height) return nullptr;
    // Points into the store itself, so it holds only until the bitmap is freed or resized to
    // another size. With a stride of 32, row 2 starts 64 bytes in.
    return p->pixels.data() + static_cast<size_t>(index) * p->stride;
}

KRN_API int32_t krnBitmapStride(const BitmapDescriptor* bitmap) {
    PixelStore* p = store_of(bitmap);
    return p ? p->stride : 0;
}

KRN_API int32_t krnGetPalette(const BitmapDescriptor* bitmap, uint8_t* entries, int32_t max) {
    PixelStore* p = store_of(bitmap);
    if (!p) return 0;
    // Copies no more than `max` entries, yet the full count is returned: asking for 16 of 256
    // copies 64 bytes and answers 256. Passing null entries therefore just asks for the count.
    if (entries && max > 0) std::memcpy(entries, p->palette, static_cast<size_t>(std::min(max, p->palette_count)) * 4);
    return p->palette_count;
}
