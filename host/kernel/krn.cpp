// The stand-in host kernel: the least real kernel a filter module needs, working
// for real. Files go through the operating system (or in-memory files a test
// registered), memory through a tagged allocator that knows every live block,
// and bitmaps really hold pixels. Every service call is traced, and any service
// can be made to fail, for the tests.
#include "krn_control.h"
#include "krn_stand_in.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Marks a descriptor that attach_store has set up. store_of reads the pixel store pointer only
// behind this mark, so a record without it is treated as having no pixels.
constexpr uint32_t kBitmapMagic = 0x4B424D50;  // "KBMP"
// Set in the one descriptor that may free or replace a store; descriptors made by
// krnCopyDescriptor have it cleared.
constexpr uint32_t kOwnsPixels = 1;
constexpr int32_t kMaxPaletteEntries = 256;
constexpr uint8_t kUninitialisedByte = 0xCD;  // a filter must not rely on a new block's contents

// ---- UTF-16 names ----------------------------------------------------------

std::u16string to_u16(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// UTF-8 of a UTF-16 name; false on an unpaired surrogate.
bool utf16_to_utf8(const std::u16string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate needs a low one right after it; at the end of the name, or before
            // anything else, the name is refused.
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, which the four-byte branch below writes as F0 9F 98 80.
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

// Gives text for any input, with a placeholder for a null or malformed name, so callers need not
// check first. Unlike printable, it works whether or not calls are traced.
std::string utf8_of(const char16_t* s) {
    std::string out;
    if (!s) return "(null)";
    if (!utf16_to_utf8(to_u16(s), out)) return "(bad UTF-16)";
    return out;
}

// Declared early because printable needs the flag before its definition further down.
std::atomic<bool>& tracing_flag();

// A name for the trace; nothing when calls are not traced.
std::string printable(const char16_t* s) {
    if (!tracing_flag().load(std::memory_order_relaxed)) return {};
    return utf8_of(s);
}

// ---- Bitmap pixel stores -----------------------------------------------------

struct PixelStore {
    // Size and depth of the pixels really held. A caller can change the descriptor's own fields,
    // as the load fuzzer does with the depth, so the pixel code goes by these values instead.
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits_per_pixel = 0;
    // Bytes from one row to the next, padding included; a multiple of 4.
    int32_t stride = 0;
    int32_t palette_count = 0;
    // Four bytes an entry. The first three are added up as brightness by white_value; the fourth
    // is stored but not looked at.
    uint8_t palette[kMaxPaletteEntries * 4] = {};
    // Accesses begun and not yet ended on this store. Descriptors that share the store share this
    // count.
    int32_t access = 0;
    std::vector<uint8_t> pixels;
};

// The kernel's own fields inside the 216-byte descriptor.
constexpr size_t kMagicAt = 0;
// These offsets fall inside the descriptor's kernel_0, kernel_24 and kernel_56 bytes, which
// filters leave alone. The pointer at 56 has 160 bytes of room, enough on 32-bit and 64-bit
// builds.
constexpr size_t kFlagsAt = 4;
constexpr size_t kStrideAt = 24;
constexpr size_t kStoreAt = 56;

// Copies bytes rather than casting the address, because the descriptor declares these places as
// plain byte arrays and promises no alignment for a pointer.
template <typename T>
T get_field(const BitmapDescriptor* d, size_t at) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(d) + at, sizeof v);
    return v;
}
// T decides how many bytes are written, so it must be the same type get_field later reads at that
// offset.
template <typename T>
void set_field(BitmapDescriptor* d, size_t at, T v) {
    std::memcpy(reinterpret_cast<uint8_t*>(d) + at, &v, sizeof v);
}

bool supported_depth(int32_t bpp) {
    return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// Rounds a row up to whole 32-bit words: 576 pixels of 1 bit give (576 + 31) / 32 = 18 words, or
// 72 bytes, while 577 pixels give 19 words, or 76 bytes.
int32_t stride_for(int32_t width, int32_t bpp) {
    return static_cast<int32_t>(((static_cast<int64_t>(width) * bpp + 31) / 32) * 4);
}

// ---- Handles -------------------------------------------------------------------

struct MemFile {
    // Shared by the name table and every handle open on the file, so a write through one handle is
    // seen by the others.
    std::vector<uint8_t> bytes;
};

// One open file of either kind. The shared pointer keeps an in-memory file's bytes alive after its
// name is removed or given new contents. position serves in-memory files; an OS file keeps its
// place in the descriptor.
struct Handle {
    int fd = -1;                      // an OS file, or
    std::shared_ptr<MemFile> memory;  // an in-memory file
    size_t position = 0;
};

// What krnAlloc was told about a live block. The number counts successful allocations since the
// last krnTestReset, so a trace can name blocks without printing addresses that differ from run to
// run.
struct Block {
    uint32_t size;
    int32_t line;
    std::string source;
    int32_t number;
};

// Everything the kernel remembers between calls, guarded by the mutex. The file services release
// the mutex around operating system calls, so they must not rely on a map iterator after taking it
// back.
struct State {
    std::mutex mutex;
    // Read by record under the mutex. tracing_flag holds the same switch for reading without it,
    // and krnTestTraceEnable sets both.
    bool tracing = true;
    bool fill_new_blocks = true;
    std::vector<KrnTraceEntry> trace;

    // Countdowns to a forced failure: 0 is off, 1 hits the next call, 2 the one after. Each hits
    // once and is then off.
    int32_t alloc_countdown = 0;
    int32_t open_countdown = 0;
    // How the read that is hit goes wrong: KRN_TEST_FAIL for an error, otherwise the number of
    // bytes held back.
    int32_t read_countdown = 0, read_short = 0;
    int32_t write_countdown = 0, write_short = 0;
    // Forced answers, indexed by KrnTestService; an entry in result counts only while its
    // result_set flag is true.
    bool result_set[5] = {};
    int32_t result[5] = {};
    const void* registered = nullptr;

    std::map<const void*, Block> blocks;
    int32_t block_numbering = 0;
    std::map<int32_t, Handle> handles;
    // Counts up and is not wound back by a close or by krnTestReset, so a stale handle is reported
    // as unknown instead of reaching a file opened later.
    int32_t next_handle = 100;
    // Counts stores with an owner: krnCreateBitmap and krnCopyBitmap add one, krnFreeBitmap takes
    // one away. A resize swaps one store for another and leaves it alone.
    int32_t live_bitmaps = 0;
    int32_t live_access = 0;
    // Closes, frees and access ends that matched nothing live. They are counted rather than
    // stopping the program, so a test can check for zero at the end.
    int32_t bad_releases = 0;

    std::map<std::u16string, std::shared_ptr<MemFile>> memfiles;
};

// Built on the first call, so it is ready even if a service is called while other globals are
// still being initialised.
State& state() {
    static State s;
    return s;
}

// Cuts text that does not fit at size - 1 characters and always ends it with a NUL. size must be
// at least 1, or size - 1 wraps round.
void copy_text(char* to, size_t size, const std::string& from) {
    size_t n = std::min(size - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// Appends a trace entry; the caller holds the mutex.
void record(State& s, const char* service, const std::string& text, int32_t line = 0,
            const char16_t* source = nullptr) {
    if (!s.tracing) return;
    KrnTraceEntry e{};
    copy_text(e.service, sizeof e.service, service);
    copy_text(e.text, sizeof e.text, text);
    e.line = line;
    if (source) copy_text(e.source, sizeof e.source, printable(source));
    s.trace.push_back(e);
}

// Whether calls are traced; read without the lock, so that an untraced call
// spends nothing on describing itself.
std::atomic<bool>& tracing_flag() {
    static std::atomic<bool> on{true};
    return on;
}

// Formats trace text, cut at 511 characters. It returns an empty string while tracing is off, so
// its result must not be used for anything but the trace.
std::string fmt(const char* format, ...) {
    if (!tracing_flag().load(std::memory_order_relaxed)) return {};
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// True when a countdown set by a test reaches this call.
bool countdown_hits(int32_t& countdown) {
    // A countdown of 3 answers false twice, true on the third call, and then rests at 0, where
    // this test keeps it off.
    if (countdown <= 0) return false;
    return --countdown == 0;
}

// Looks the block up among the live ones, so it must run with the mutex held and before the block
// is erased.
std::string block_name(State& s, const void* block) {
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) return block ? "unknown block" : "null";
    return fmt("#%d", it->second.number);
}

std::string bitmap_name(const BitmapDescriptor* b) { return b ? "bitmap" : "null"; }

// The way from a descriptor to its pixels. Null comes back for a null descriptor, for one without
// the magic, and for one already freed, which keeps the magic but has a null store.
PixelStore* store_of(const BitmapDescriptor* b) {
    if (!b || get_field<uint32_t>(b, kMagicAt) != kBitmapMagic) return nullptr;
    return get_field<PixelStore*>(b, kStoreAt);
}

// False for a null or freed bitmap and for a krnCopyDescriptor copy, so such a descriptor can
// neither free nor resize pixels.
bool owns_pixels(const BitmapDescriptor* b) {
    return store_of(b) && (get_field<uint32_t>(b, kFlagsAt) & kOwnsPixels);
}

// Points the descriptor at a store, or at none. It does not delete a store that was attached
// before; the caller must have dealt with that. With a null store the size and depth fields keep
// their old values.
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
    // Neither this nor put_pixel checks x and y; callers keep them inside the store's size.
    const uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    switch (p.bits_per_pixel) {
        // The leftmost pixel is the top bit: x = 10 is in byte 1, shifted down by 7 - 2 = 5.
        case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
        // An even x is the high half of the byte, an odd x the low half.
        case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
        case 8: return row[x];
        case 16: return row[2 * x] | (row[2 * x + 1] << 8);
        // The first byte in memory becomes bits 16 to 23 of the value, and put_pixel writes it
        // back the same way, so a copied pixel keeps its byte order.
        case 24: return (row[3 * x] << 16) | (row[3 * x + 1] << 8) | row[3 * x + 2];
        default: return (row[4 * x] << 16) | (row[4 * x + 1] << 8) | row[4 * x + 2];
    }
}

void put_pixel(PixelStore& p, int32_t x, int32_t y, uint32_t v) {
    uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    switch (p.bits_per_pixel) {
        case 1: {
            // Changes one bit and keeps the seven neighbours: x = 10 gives the mask 0x20 in byte
            // 1.
            uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
            row[x >> 3] = static_cast<uint8_t>(v ? (row[x >> 3] | bit) : (row[x >> 3] & ~bit));
            break;
        }
        case 4: {
            uint8_t& b = row[x >> 1];
            // Keeps the other pixel's half of the byte, so the two can be written in either order.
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
            // get_pixel does not read the fourth byte, so it is written as zero to keep the result
            // the same from run to run.
            row[4 * x + 3] = 0;
            break;
    }
}

bool paletted(int32_t bpp) { return bpp <= 8; }

// The pixel value that shows white: the brightest palette entry, or all channels full.
uint32_t white_value(const PixelStore& p) {
    // 16-bit white is 0x7FFF: five full bits for each channel, with the top bit clear.
    if (!paletted(p.bits_per_pixel)) return p.bits_per_pixel == 16 ? 0x7FFF : 0xFFFFFF;
    uint32_t best = 0;
    int best_level = -1;
    // Stops at the last index a pixel of this depth can hold, since krnSetPalette accepts up to
    // 256 entries at any depth. The first of equally bright entries wins, and an empty palette
    // gives 0.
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

void fill_white(PixelStore& p) {
    const uint32_t white = white_value(p);
    switch (p.bits_per_pixel) {
        case 1: std::fill(p.pixels.begin(), p.pixels.end(), static_cast<uint8_t>(white ? 0xFF : 0x00)); return;
        // Puts the index into both halves of the byte: 0xF * 0x11 = 0xFF.
        case 4: std::fill(p.pixels.begin(), p.pixels.end(), static_cast<uint8_t>(white * 0x11)); return;
        case 8: std::fill(p.pixels.begin(), p.pixels.end(), static_cast<uint8_t>(white)); return;
        default:
            // These depths need several bytes a pixel, so row 0 is written pixel by pixel and then
            // copied whole to the other rows.
            for (int32_t x = 0; x < p.width; ++x) put_pixel(p, x, 0, white);
            for (int32_t y = 1; y < p.height; ++y)
                std::memcpy(p.pixels.data() + static_cast<size_t>(y) * p.stride, p.pixels.data(), static_cast<size_t>(p.stride));
    }
}

std::unique_ptr<PixelStore> new_store(int32_t width, int32_t height, int32_t bpp) {
    // Refuses empty and oversized pages with null, which krnCreateBitmap and krnResizeBitmap turn
    // into FLT_NO_MEMORY.
    if (width <= 0 || height <= 0 || width > 65536 || height > 65536) return nullptr;
    auto p = std::make_unique<PixelStore>();
    p->width = width;
    p->height = height;
    p->bits_per_pixel = bpp;
    p->stride = stride_for(width, bpp);
    // Zeroed pixels are not white at every depth or palette, so callers run fill_white once the
    // palette is settled.
    p->pixels.assign(static_cast<size_t>(p->stride) * height, 0);
    if (bpp == 1) {
        p->palette_count = 2;
        // Entry 0 is white and entry 1 black, so in a new 1-bit bitmap a set bit is black.
        const uint8_t entries[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
        std::memcpy(p->palette, entries, sizeof entries);
    } else if (paletted(bpp)) {
        p->palette_count = 1 << bpp;
        for (int32_t i = 0; i < p->palette_count; ++i) {
            // An even grey ramp from black to white: steps of 17 at 4 bits (index 15 gives 255),
            // and the index itself at 8 bits.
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
    // The tighter side decides, and 1.0 stops a small picture from growing. A 1152 x 720 source on
    // a 576 x 720 page has scale 0.5, becomes 576 x 360 and sits 180 rows from the top.
    double scale = std::min({1.0, static_cast<double>(to.width) / from.width,
                             static_cast<double>(to.height) / from.height});
    // Rounds to the nearest pixel but keeps at least one: a 5000 x 1 source on a 576-wide page
    // would otherwise round to a height of 0 and vanish, and h is divided by below.
    int32_t w = std::max<int32_t>(1, static_cast<int32_t>(from.width * scale + 0.5));
    int32_t h = std::max<int32_t>(1, static_cast<int32_t>(from.height * scale + 0.5));
    w = std::min(w, to.width);
    h = std::min(h, to.height);
    int32_t left = (to.width - w) / 2;
    int32_t top = (to.height - h) / 2;
    bool average = from.bits_per_pixel == 8 || from.bits_per_pixel == 24;
    for (int32_t y = 0; y < h; ++y) {
        // Source rows y0 up to but not including y1 belong to this target row: going from 1440
        // rows to 720, row 10 takes rows 20 and 21. The product is 64-bit because 65535 * 65536
        // does not fit in 32 bits.
        int64_t y0 = static_cast<int64_t>(y) * from.height / h;
        int64_t y1 = std::max<int64_t>(y0 + 1, static_cast<int64_t>(y + 1) * from.height / h);
        for (int32_t x = 0; x < w; ++x) {
            int64_t x0 = static_cast<int64_t>(x) * from.width / w;
            int64_t x1 = std::max<int64_t>(x0 + 1, static_cast<int64_t>(x + 1) * from.width / w);
            uint32_t v;
            if (!average) {
                // Takes the middle pixel of the span, the lower one of an even count: for columns
                // 20 and 21 that is (20 + 22 - 1) / 2 = 20.
                v = get_pixel(from, static_cast<int32_t>((x0 + x1 - 1) / 2),
                              static_cast<int32_t>((y0 + y1 - 1) / 2));
            } else {
                // For 8 bits the index is all in the low byte, so the first two sums stay 0 and
                // the third gives the averaged index.
                uint64_t sum[3] = {};
                for (int64_t sy = y0; sy < y1; ++sy)
                    for (int64_t sx = x0; sx < x1; ++sx) {
                        uint32_t p = get_pixel(from, static_cast<int32_t>(sx), static_cast<int32_t>(sy));
                        sum[0] += (p >> 16) & 0xFF;
                        sum[1] += (p >> 8) & 0xFF;
                        sum[2] += p & 0xFF;
                    }
                uint64_t n = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
                // Adding n / 2 rounds to the nearest value: a sum of 510 over 4 pixels gives 512 /
                // 4 = 128 rather than 127.
                v = static_cast<uint32_t>((((sum[0] + n / 2) / n) << 16) | (((sum[1] + n / 2) / n) << 8) |
                                          ((sum[2] + n / 2) / n));
            }
            // The value is stored without conversion, so both stores must have the same depth;
            // krnResizeBitmap creates the page with the old one's.
            put_pixel(to, left + x, top + y, v);
        }
    }
}

// ---- Opening files ---------------------------------------------------------------

int open_os_file(const char16_t* name, int32_t flags, int32_t permission) {
#if defined(_WIN32)
    // Binary mode stops the C runtime from translating line ends, which would change picture bytes
    // and counts.
    int oflag = _O_BINARY | _O_NOINHERIT;
    // The low two bits choose the access: 2 is read and write, 1 is write, and both 0 and 3 open
    // for reading.
    oflag |= (flags & 0x3) == 2 ? _O_RDWR : (flags & 0x3) == 1 ? _O_WRONLY : _O_RDONLY;
    if (flags & KRN_OPEN_CREATE) oflag |= _O_CREAT;
    if (flags & KRN_OPEN_TRUNCATE) oflag |= _O_TRUNC;
    int pmode = 0;
    if (permission & KRN_PERMISSION_WRITE) pmode |= _S_IREAD | _S_IWRITE;
    if (permission & KRN_PERMISSION_READ) pmode |= _S_IREAD;
    if (pmode == 0) pmode = _S_IREAD;
    // wchar_t is 16 bits wide on Windows, so the name's units carry over one for one, without
    // passing through UTF-8.
    std::wstring wide(name, name + std::char_traits<char16_t>::length(name));
    return _wopen(wide.c_str(), oflag, pmode);
#else
    std::string path;
    // A malformed or empty name fails here, before the file system is asked.
    if (!utf16_to_utf8(to_u16(name), path) || path.empty()) return -1;
    int oflag = O_CLOEXEC;
    oflag |= (flags & 0x3) == 2 ? O_RDWR : (flags & 0x3) == 1 ? O_WRONLY : O_RDONLY;
    if (flags & KRN_OPEN_CREATE) oflag |= O_CREAT;
    if (flags & KRN_OPEN_TRUNCATE) oflag |= O_TRUNC;
    // A created file is never write-only: "write" permission means read and write.
    mode_t mode = (permission & KRN_PERMISSION_WRITE) ? 0666 : 0444;
    // The mode matters only when the call creates the file, and the process umask may take bits
    // away from it.
    return ::open(path.c_str(), oflag, mode);
#endif
}

int64_t os_read(int fd, void* buffer, uint32_t count) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    // The system may hand over less than asked, so this goes on until count is reached or the file
    // ends. A short result therefore means end of file, and an error gives -1 even after some
    // bytes arrived.
    while (done < count) {
#if defined(_WIN32)
        int n = _read(fd, p + done, count - done);
#else
        ssize_t n = ::read(fd, p + done, count - done);
        // A signal arriving before any byte was read is not an error; the same read is tried
        // again.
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
        // Unlike os_read, this reports the bytes already written when a later piece fails, so a
        // disk that fills up shows as a short count. Stopping on 0 also keeps the loop from
        // spinning without progress.
        if (n <= 0) return done ? static_cast<int64_t>(done) : -1;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Applies a pending short or failed transfer to a count the call would move.
int64_t apply_fault(int32_t& countdown, int32_t short_by, uint32_t count, bool& fail) {
    // Returns how many bytes krnWrite should really move. With a fault of 30 due, a count of 100
    // becomes 70 and a count of 20 becomes 0; KRN_TEST_FAIL sets fail instead. Calls before the
    // fault keep their full count.
    fail = false;
    if (!countdown_hits(countdown)) return count;
    if (short_by == KRN_TEST_FAIL) {
        fail = true;
        return 0;
    }
    return count > static_cast<uint32_t>(short_by) ? count - static_cast<uint32_t>(short_by) : 0;
}

}  // namespace

// ---- File services -------------------------------------------------------------------

KRN_API int32_t krnOpen(const char16_t* name, int32_t flags, int32_t permission) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    std::string call = fmt("krnOpen(\"%s\", 0x%x, 0x%x)", printable(name).c_str(), flags, permission);
    // The null check comes first, so a call with no name does not use up a pending open failure.
    if (!name || countdown_hits(s.open_countdown)) {
        record(s, "krnOpen", call + " = -1");
        return -1;
    }
    Handle h;
    // Registered in-memory names are tried before the file system and must match unit for unit.
    // For them the create flag and the permission have no effect.
    auto mem = s.memfiles.find(to_u16(name));
    if (mem != s.memfiles.end()) {
        h.memory = mem->second;
        // Truncates only when write access is asked for too. The bytes are shared, so other
        // handles on the file see it emptied as well.
        if ((flags & KRN_OPEN_TRUNCATE) && (flags & 0x3)) h.memory->bytes.clear();
    } else {
        // Opens without the lock, so a slow file system does not hold up other threads' calls.
        lock.unlock();
        int fd = open_os_file(name, flags, permission);
        lock.lock();
        if (fd < 0) {
            record(s, "krnOpen", call + " = -1");
            return -1;
        }
        h.fd = fd;
    }
    int32_t handle = s.next_handle++;
    s.handles[handle] = h;
    record(s, "krnOpen", call + fmt(" = %d", handle));
    return handle;
}

KRN_API int32_t krnRead(int32_t file, void* buffer, uint32_t count) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    auto it = s.handles.find(file);
    // A null buffer is accepted when count is 0. Calls refused here leave the read countdown as it
    // was.
    if (it == s.handles.end() || (!buffer && count)) {
        record(s, "krnRead", fmt("krnRead(%d, %u) = -1", file, count));
        return -1;
    }
    const bool fault = countdown_hits(s.read_countdown);
    // Copied while the lock is held, because another thread may set a new fault during the OS read
    // below.
    const int32_t short_by = s.read_short;
    int64_t got;
    Handle& h = it->second;
    if (fault && short_by == KRN_TEST_FAIL) {
        got = -1;
    } else if (h.memory) {
        const auto& bytes = h.memory->bytes;
        // krnSeek can leave the position past the end; nothing is available there and the read
        // gives 0.
        size_t available = h.position < bytes.size() ? bytes.size() - h.position : 0;
        size_t n = std::min<size_t>(count, available);
        if (n) std::memcpy(buffer, bytes.data() + h.position, n);
        h.position += n;
        got = static_cast<int64_t>(n);
    } else {
        // Copied out because the handle's map entry may be erased by another thread while the lock
        // is released.
        int fd = h.fd;
        lock.unlock();
        got = os_read(fd, buffer, count);
        lock.lock();
    }
    if (fault && got > 0 && short_by > 0) {
        // Deliver `short_by` bytes fewer than the file gave: they are not in the
        // buffer, and the file position stays before them.
        int64_t withheld = std::min<int64_t>(short_by, got);
        // With 128 bytes read and a fault of 1, the caller gets 127, byte 127 of the buffer
        // becomes 0xCD, and the position moves back by one, so the next read delivers the withheld
        // byte.
        got -= withheld;
        std::memset(static_cast<uint8_t*>(buffer) + got, kUninitialisedByte, static_cast<size_t>(withheld));
        // Looked up again, since the handle may have been closed while the lock was released.
        auto again = s.handles.find(file);
        if (again != s.handles.end()) {
            if (again->second.memory) {
                again->second.position -= static_cast<size_t>(withheld);
            } else {
#if defined(_WIN32)
                _lseeki64(again->second.fd, -withheld, SEEK_CUR);
#else
                ::lseek(again->second.fd, static_cast<off_t>(-withheld), SEEK_CUR);
#endif
            }
        }
    }
    record(s, "krnRead", fmt("krnRead(%d, %u) = %lld", file, count, static_cast<long long>(got)));
    return static_cast<int32_t>(got);
}

KRN_API int32_t krnSeek(int32_t file, int32_t offset, int32_t high, int32_t origin) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnSeek(%d, %d, %d, %d)", file, offset, high, origin);
    auto it = s.handles.find(file);
    int64_t where = -1;
    if (it != s.handles.end() && origin >= 0 && origin <= 2) {
        // Joins the halves with the sign in high: an offset of -128 needs high = -1 to mean 128
        // back. With high = 0 the same offset means 4294967168 forward.
        int64_t distance = (static_cast<int64_t>(high) << 32) | static_cast<uint32_t>(offset);
        Handle& h = it->second;
        if (h.memory) {
            int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(h.position)
                                                          : static_cast<int64_t>(h.memory->bytes.size());
            // Only places before the start are refused. Past the end is allowed, as in an OS file:
            // a read there gives 0 bytes, and a write first fills the gap.
            if (base + distance >= 0) {
                h.position = static_cast<size_t>(base + distance);
                where = base + distance;
            }
        } else {
#if defined(_WIN32)
            where = _lseeki64(h.fd, distance, origin);
#else
            where = ::lseek(h.fd, static_cast<off_t>(distance), origin);
#endif
        }
    }
    int32_t result = where < 0 ? -1 : static_cast<int32_t>(where);
    record(s, "krnSeek", call + fmt(" = %d", result));
    return result;
}

KRN_API int32_t krnWrite(int32_t file, const void* buffer, uint32_t count) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    auto it = s.handles.find(file);
    if (it == s.handles.end() || (!buffer && count)) {
        record(s, "krnWrite", fmt("krnWrite(%d, %u) = -1", file, count));
        return -1;
    }
    bool fail;
    // A short fault shrinks the count before anything is written, so the file holds exactly the
    // bytes reported.
    uint32_t want = static_cast<uint32_t>(apply_fault(s.write_countdown, s.write_short, count, fail));
    int64_t put;
    if (fail) {
        put = -1;
    } else if (it->second.memory) {
        Handle& h = it->second;
        auto& bytes = h.memory->bytes;
        // Grows the file only when the write passes its end; a gap left by a seek is filled with
        // zeros.
        if (bytes.size() < h.position + want) bytes.resize(h.position + want);
        if (want) std::memcpy(bytes.data() + h.position, buffer, want);
        h.position += want;
        put = want;
    } else {
        int fd = it->second.fd;
        lock.unlock();
        // A count that a fault cut down to 0 does not reach the OS; it reports 0 bytes, not an
        // error.
        put = want ? os_write(fd, buffer, want) : 0;
        lock.lock();
    }
    record(s, "krnWrite", fmt("krnWrite(%d, %u) = %lld", file, count, static_cast<long long>(put)));
    return static_cast<int32_t>(put);
}

KRN_API int32_t krnClose(int32_t file) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.handles.find(file);
    if (it == s.handles.end()) {
        // A second close of the same handle ends up here too, since the first one erased it.
        ++s.bad_releases;
        record(s, "krnClose", fmt("krnClose(%d) = -1", file));
        return -1;
    }
    int result = 0;
    if (!it->second.memory) {
#if defined(_WIN32)
        result = _close(it->second.fd);
#else
        result = ::close(it->second.fd);
#endif
    }
    // The entry goes even if the OS close reported an error, so the handle stops counting as live.
    // For an in-memory file this drops the handle's share of the bytes.
    s.handles.erase(it);
    record(s, "krnClose", fmt("krnClose(%d)", file));
    return result;
}

// ---- Memory --------------------------------------------------------------------------

KRN_API void* krnAlloc(uint32_t size, int32_t flags, int32_t line, const char16_t* source) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnAlloc(%u, %d)", size, flags);
    void* block = nullptr;
    // A request for 0 bytes still gets a block of its own, so null can only mean failure. A forced
    // failure leaves block null and takes the same path as a real one.
    if (!countdown_hits(s.alloc_countdown)) block = std::malloc(size ? size : 1);
    if (!block) {
        record(s, "krnAlloc", call + " = null", line, source);
        return nullptr;
    }
    if (s.fill_new_blocks) std::memset(block, kUninitialisedByte, size);
    int32_t number = ++s.block_numbering;
    // Uses utf8_of rather than printable, so the source name is kept for the block even while
    // tracing is off.
    s.blocks[block] = Block{size, line, utf8_of(source), number};
    record(s, "krnAlloc", call + fmt(" = #%d", number), line, source);
    return block;
}

KRN_API void krnFree(void* block, int32_t line, const char16_t* source) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Recorded before the erase below, which would lose the block's number.
    record(s, "krnFree", "krnFree(" + block_name(s, block) + ")", line, source);
    auto it = s.blocks.find(block);
    // Null is not in the map either, so unlike free, releasing null counts as a bad release. An
    // unknown address is not passed on to free.
    if (it == s.blocks.end()) {
        ++s.bad_releases;
        return;
    }
    s.blocks.erase(it);
    std::free(block);
}

// ---- Bitmaps -----------------------------------------------------------------------

KRN_API int32_t krnSetPalette(BitmapDescriptor* bitmap, const uint8_t* entries, int32_t count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnSetPalette(%s, %d)", bitmap_name(bitmap).c_str(), count);
    if (entries && count > 0) {
        call += " [";
        // Shows at most the first four entries; the trace's text has a fixed size.
        for (int32_t i = 0; i < std::min(count, 4); ++i)
            call += fmt("%s%02X %02X %02X %02X", i ? ", " : "", entries[4 * i], entries[4 * i + 1],
                        entries[4 * i + 2], entries[4 * i + 3]);
        call += count > 4 ? ", ...]" : "]";
    }
    PixelStore* p = store_of(bitmap);
    // A count of 0 is allowed and empties the palette. entries must hold four bytes for each of
    // count entries.
    if (!p || !entries || count < 0 || count > kMaxPaletteEntries) {
        record(s, "krnSetPalette", call + " = -1");
        return -1;
    }
    // Changes the store, so descriptors sharing it see the new palette. The descriptor's own
    // palette_count field is left as it was.
    std::memcpy(p->palette, entries, static_cast<size_t>(count) * 4);
    p->palette_count = count;
    record(s, "krnSetPalette", call + " = 1");
    return 1;
}

KRN_API int32_t krnCopyDescriptor(BitmapDescriptor* to, const BitmapDescriptor* from, uint32_t size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnCopyDescriptor(%u)", size);
    if (!to || !from || size != sizeof(BitmapDescriptor)) {
        record(s, "krnCopyDescriptor", call + " = -1");
        return -1;
    }
    // Takes the store pointer along with the rest, so the copy is usable only until its source is
    // freed or resized to another size, either of which deletes the store.
    std::memcpy(to, from, sizeof(BitmapDescriptor));
    // The copy shares the source's pixel data and owns nothing to release.
    if (store_of(to)) set_field<uint32_t>(to, kFlagsAt, 0);
    record(s, "krnCopyDescriptor", call + " = 1");
    return 1;
}

KRN_API int32_t krnCopyBitmap(BitmapDescriptor* to, const BitmapDescriptor* from, uint32_t size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnCopyBitmap(%u)", size);
    if (!to || !from || size != sizeof(BitmapDescriptor)) {
        record(s, "krnCopyBitmap", call + " = -1");
        return -1;
    }
    // Done before the source is checked for pixels, so a call that then fails has still
    // overwritten to.
    std::memcpy(to, from, sizeof(BitmapDescriptor));
    PixelStore* source = store_of(from);
    if (!source) {
        record(s, "krnCopyBitmap", call + " = -1");
        return -1;
    }
    // A copy of its own, pixels and palette included: changes to one bitmap do not show in the
    // other, and each must be freed.
    auto copy = std::make_unique<PixelStore>(*source);
    // Accesses open on the source are not open on the copy. Keeping the count would make
    // krnFreeBitmap take them off live_access a second time.
    copy->access = 0;
    attach_store(to, copy.release(), true);
    // The descriptor's own fields stay as the source had them.
    to->width = from->width;
    to->height = from->height;
    to->bits_per_pixel = from->bits_per_pixel;
    ++s.live_bitmaps;
    record(s, "krnCopyBitmap", call + " = 1");
    return 1;
}

KRN_API int32_t krnResizeBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height, int32_t mode) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnResizeBitmap(%s, %d, %d, %d)", bitmap_name(bitmap).c_str(), width, height, mode);
    // Returns the forced answer without touching the bitmap, even when that answer says success,
    // so a test can see whether a filter checks the size afterwards.
    if (s.result_set[KRN_TEST_RESIZE_IGNORED]) {
        record(s, "krnResizeBitmap", call + fmt(" = %d", s.result[KRN_TEST_RESIZE_IGNORED]));
        return s.result[KRN_TEST_RESIZE_IGNORED];
    }
    int32_t result = 1;
    // Here a forced value below 1 fails with the bitmap unchanged, while 1 or more lets the real
    // resize go on and is then returned if it works.
    if (s.result_set[KRN_TEST_RESIZE]) result = s.result[KRN_TEST_RESIZE];
    // A descriptor that only shares its pixels is refused, since replacing the store would leave
    // the owner pointing at deleted memory.
    PixelStore* old = owns_pixels(bitmap) ? store_of(bitmap) : nullptr;
    if (result >= 1) {
        std::unique_ptr<PixelStore> page;
        if (old) page = new_store(width, height, old->bits_per_pixel);
        if (!page) {
            result = FLT_NO_MEMORY;
        } else if (old->width != width || old->height != height) {
            // The palette must be in place before fill_white, which searches it for the index that
            // shows white.
            page->palette_count = old->palette_count;
            std::memcpy(page->palette, old->palette, sizeof page->palette);
            // Accesses begun before the resize are ended on the new store, so the count moves over
            // and live_access stays in balance.
            page->access = old->access;
            fill_white(*page);
            fit_onto_page(*old, *page);
            // Deleted only after its pixels were scaled onto the page. Row pointers from
            // krnBitmapRow and shared descriptors of the old store are invalid from here on.
            delete old;
            attach_store(bitmap, page.release(), true);
        } else {
            // The pixels already have the wanted size; only the descriptor's fields, which a
            // caller may have changed, are brought back in line.
            bitmap->width = width;
            bitmap->height = height;
        }
    }
    record(s, "krnResizeBitmap", call + fmt(" = %d", result));
    return result;
}

KRN_API int32_t krnBeginAccess(BitmapDescriptor* bitmap, int32_t mode) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnBeginAccess(%s, %d)", bitmap_name(bitmap).c_str(), mode);
    PixelStore* p = store_of(bitmap);
    int32_t result = p ? 1 : -1;
    if (s.result_set[KRN_TEST_BEGIN_ACCESS]) result = s.result[KRN_TEST_BEGIN_ACCESS];
    // Counted only on an answer of exactly 1 with real pixels behind it. After any other forced
    // answer no access is open, and a krnEndAccess to match it would count as a bad release.
    if (result == 1 && p) {
        ++p->access;
        ++s.live_access;
    }
    record(s, "krnBeginAccess", call + fmt(" = %d", result));
    return result;
}

KRN_API int32_t krnEndAccess(BitmapDescriptor* bitmap, int32_t mode, int32_t result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string call = fmt("krnEndAccess(%s, %d, %d)", bitmap_name(bitmap).c_str(), mode, result);
    PixelStore* p = store_of(bitmap);
    // An end without an open access is noted, but the call still gives its normal answer below.
    if (!p || p->access <= 0) {
        ++s.bad_releases;
    } else {
        --p->access;
        --s.live_access;
    }
    // Hands the caller's own result back unless a test forces another, so a filter can return its
    // status through this call.
    int32_t answer = s.result_set[KRN_TEST_END_ACCESS] ? s.result[KRN_TEST_END_ACCESS] : result;
    record(s, "krnEndAccess", call + fmt(" = %d", answer));
    return answer;
}

KRN_API int32_t krnFreeBitmap(BitmapDescriptor* bitmap) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A second free lands here as well, because the first one left the descriptor with no store.
    if (!owns_pixels(bitmap)) {
        ++s.bad_releases;
        record(s, "krnFreeBitmap", "krnFreeBitmap(" + bitmap_name(bitmap) + ") = -1");
        return -1;
    }
    PixelStore* p = store_of(bitmap);
    // Accesses still open go with the store, or live_access would stay raised for good.
    s.live_access -= p->access;
    delete p;
    // Clears the pointer and the ownership flag but keeps the magic, so later calls on this
    // descriptor find no pixels instead of deleted ones.
    attach_store(bitmap, nullptr, false);
    --s.live_bitmaps;
    record(s, "krnFreeBitmap", "krnFreeBitmap(" + bitmap_name(bitmap) + ")");
    return 1;
}

KRN_API int32_t krnRegisterModule(const void* address) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Kept even when the result is forced to a failure, so a test can check the address in both
    // cases.
    s.registered = address;
    int32_t result = s.result_set[KRN_TEST_REGISTER] ? s.result[KRN_TEST_REGISTER] : 1;
    record(s, "krnRegisterModule", fmt("krnRegisterModule(address) = %d", result));
    return result;
}

// ---- Host-side bitmap services -------------------------------------------------------

KRN_API int32_t krnCreateBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                                int32_t bits_per_pixel) {
    if (!bitmap) return FLT_NO_MEMORY;
    if (!supported_depth(bits_per_pixel)) return FLT_BAD_BITS_PER_PIXEL;
    // Built and filled before the lock is taken, as nothing shared is touched until the bitmap is
    // counted.
    auto p = new_store(width, height, bits_per_pixel);
    if (!p) return FLT_NO_MEMORY;
    fill_white(*p);
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Must come before attach_store, whose magic, flags, stride and pointer lie inside the cleared
    // bytes.
    std::memset(bitmap, 0, sizeof *bitmap);
    bitmap->palette_count = p->palette_count;
    bitmap->orientation = ORIENTATION_TOP_DOWN;
    attach_store(bitmap, p.release(), true);
    ++s.live_bitmaps;
    return 1;
}

// Returns a pointer into the store itself, null for a row outside it. Rows are counted as stored,
// whatever the orientation field says, and the pointer lasts until the bitmap is freed or resized
// to another size.
KRN_API uint8_t* krnBitmapRow(const BitmapDescriptor* bitmap, int32_t index) {
    PixelStore* p = store_of(bitmap);
    if (!p || index < 0 || index >= p->height) return nullptr;
    return p->pixels.data() + static_cast<size_t>(index) * p->stride;
}

KRN_API int32_t krnBitmapStride(const BitmapDescriptor* bitmap) {
    PixelStore* p = store_of(bitmap);
    return p ? p->stride : 0;
}

KRN_API int32_t krnGetPalette(const BitmapDescriptor* bitmap, uint8_t* entries, int32_t max) {
    PixelStore* p = store_of(bitmap);
    if (!p) return 0;
    // Copies no more than max entries, but the return value is the full count, so a call with null
    // entries asks how many there are.
    if (entries && max > 0) std::memcpy(entries, p->palette, static_cast<size_t>(std::min(max, p->palette_count)) * 4);
    return p->palette_count;
}

// ---- Test control ----------------------------------------------------------------------

KRN_API void krnTestReset(void) {
    // Forgets the trace, pending faults, forced results and bad releases. Live blocks, handles,
    // bitmaps and in-memory files stay, so something leaked before the reset still shows in the
    // live counts after it.
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.trace.clear();
    s.alloc_countdown = s.open_countdown = s.read_countdown = s.write_countdown = 0;
    s.read_short = s.write_short = 0;
    for (bool& set : s.result_set) set = false;
    s.registered = nullptr;
    // Numbering starts again from #1, so a block still live from before may share its number with
    // a new one.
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
    // Both switches change together; with only one set, calls would either be described for
    // nothing or be recorded with empty text.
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
    // An index outside the trace or a null entry gives 0 and writes nothing.
    if (index < 0 || static_cast<size_t>(index) >= s.trace.size() || !entry) return 0;
    *entry = s.trace[static_cast<size_t>(index)];
    return 1;
}

KRN_API void krnTestNote(const char* text) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Puts a test's own remark in order among the service calls; null becomes an empty text.
    record(s, "note", text ? text : "");
}

KRN_API void krnTestFailAlloc(int32_t nth) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Counted from now: 1 fails the next allocation, and 0 cancels a failure still waiting.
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
    // KRN_TEST_FAIL makes that read return -1; a positive number makes it deliver that many bytes
    // fewer.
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
    // The service is used as an array index, so values outside the enumeration are dropped here.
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

KRN_API void krnMemFileAdd(const char16_t* name, const void* data, uint32_t size) {
    if (!name) return;
    auto file = std::make_shared<MemFile>();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Null data gives an empty file, whatever size says.
    if (bytes) file->bytes.assign(bytes, bytes + size);
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces an earlier file of the same name. Handles already open on that one go on with the
    // old bytes.
    s.memfiles[to_u16(name)] = file;
}

KRN_API int32_t krnMemFileGet(const char16_t* name, void* data, uint32_t max) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.memfiles.find(to_u16(name));
    if (it == s.memfiles.end()) return -1;
    const auto& bytes = it->second->bytes;
    // Copies at most max bytes, while the result is the full size, so a first call with null data
    // can tell the caller how much room to make.
    if (data && max) std::memcpy(data, bytes.data(), std::min<size_t>(max, bytes.size()));
    return static_cast<int32_t>(bytes.size());
}

KRN_API void krnMemFileRemove(const char16_t* name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Removes the name only; a handle still open keeps the bytes until it is closed. An unknown
    // name changes nothing.
    s.memfiles.erase(to_u16(name));
}
