// PNG through libpng, a row at a time; interlaced pictures pass by pass, each
// pixel put where its pass says.
//
// libpng keeps only IHDR, PLTE, tRNS, pHYs (9 bytes: the pixels' shape) and
// the image data: every other chunk is read past, never into memory, whatever
// length it claims. So all a picture
// needs is known from IHDR (libpng's rows, mpconv's rows and the Reducer's
// buffers) and is checked against the budget before any of it is allocated;
// libpng's allocations are counted as well, and refused past its share.
#include "formats.h"
#include "png_message.h"
#include "reduce.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// zlib's inflate state and 32 KB window, libpng's 8 KB of image data at a time
// and its own records.
constexpr uint64_t kPngFixedBytes = uint64_t{64} << 10;

// libpng's two rows (the one being read and the one before, for the filters),
// each the row rounded up to 8 pixels, a pixel and a filter byte over, and 48
// bytes of alignment.
uint64_t libpng_row_bytes(uint64_t width, uint64_t pixel_bits) {
    const uint64_t pixel_bytes = (pixel_bits + 7) / 8;
    return 2 * (((width + 7) / 8 * 8 * pixel_bits + 7) / 8 + 1 + pixel_bytes + 48);
}

// libpng's allocations, counted against its share of the budget: what IHDR
// leaves for it once mpconv's own buffers are set aside.
struct PngMemory {
    uint64_t allowed;
    uint64_t used = 0;
    uint64_t refused = 0;  // what libpng would have held, had an allocation not been refused
};

// Each block carries its size ahead of what libpng sees.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

png_voidp png_allocate(png_structp png, png_alloc_size_t size) {
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    if (size > memory->allowed || memory->used > memory->allowed - size) {
        memory->refused = memory->used + size;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    memory->used += size;
    return block + kBlockHeader;
}

void png_release(png_structp png, png_voidp at) {
    if (!at) return;
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    unsigned char* block = static_cast<unsigned char*>(at) - kBlockHeader;
    png_alloc_size_t size;
    std::memcpy(&size, block, sizeof size);
    memory->used -= size;
    std::free(block);
}

// What the decode shares with libpng's callbacks and leaves for the caller to
// release: nothing that needs a destructor lives in a frame a longjmp leaves.
struct PngRun {
    std::FILE* file;
    Reducer* reducer;
    Composer* composer;
    std::vector<uint8_t>* raw;   // one row as libpng hands it
    std::vector<uint16_t>* wide; // a 16-bit row as samples
    std::vector<uint8_t>* page;  // the same row on the page
    std::string* error;
    const ReadLimits* limits;
    PngMemory* memory;
    uint64_t own = 0;  // mpconv's buffers, beside libpng's
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngMessage message;
    png_uint_32 density_x = 0, density_y = 0;  // pHYs: pixels a unit across and down
};

void read_from_file(png_structp png, png_bytep out, png_size_t count) {
    auto* run = static_cast<PngRun*>(png_get_io_ptr(png));
    if (std::fread(out, 1, count, run->file) != count) png_error(png, "read error");
}

// What each index of a palette, or grey value of fewer than 8 bits, shows on
// the page, tRNS composed onto the background as for any other alpha: 3
// samples an entry for a palette, 1 for grey. An index past the palette is
// opaque black, as libpng expands it.
void index_table(png_structp png, png_infop info, int bit_depth, Composer& composer, uint8_t* table,
                 Background background) {
    const unsigned entries = 1u << bit_depth;
    png_bytep trans_alpha = nullptr;
    int trans_count = 0;
    png_color_16p trans_grey = nullptr;
    const bool trns = png_get_tRNS(png, info, &trans_alpha, &trans_count, &trans_grey) != 0;
    uint8_t pixels[256 * 4];
    uint8_t* at = pixels;
    png_colorp palette = nullptr;
    int palette_count = 0;
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) {
        png_get_PLTE(png, info, &palette, &palette_count);
        for (unsigned i = 0; i < entries; ++i) {
            const bool listed = static_cast<int>(i) < palette_count;
            *at++ = listed ? palette[i].red : 0;
            *at++ = listed ? palette[i].green : 0;
            *at++ = listed ? palette[i].blue : 0;
            if (trns) *at++ = static_cast<int>(i) < trans_count && trans_alpha ? trans_alpha[i] : 255;
        }
        composer.set(3, trns, false, 255, background);
    } else {
        for (unsigned i = 0; i < entries; ++i) {
            *at++ = static_cast<uint8_t>(i * (255 / (entries - 1)));
            if (trns) *at++ = trans_grey && trans_grey->gray == i ? 0 : 255;
        }
        composer.set(1, trns, false, 255, background);
    }
    composer.row(pixels, entries, table);
}

// Plain C: libpng may longjmp out of it at any call.
bool decode_png(PngRun* run) {
    png_structp png = run->png;
    png_infop info = run->info;
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (!size_is_readable(width, height, *run->error)) return false;
    int unit = PNG_RESOLUTION_UNKNOWN;  // a unit or none, the ratio is the pixels' shape
    png_get_pHYs(png, info, &run->density_x, &run->density_y, &unit);
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    const bool grey = !(color_type & PNG_COLOR_MASK_COLOR);
    const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // A palette, or grey of fewer than 8 bits, comes as libpng stores it: each
    // pixel an index into a table of what it shows on the page, expanded by
    // nobody.
    const bool indexed = color_type == PNG_COLOR_TYPE_PALETTE || (grey && bit_depth < 8);
    // Otherwise the rows as the transforms below make them: 8 or 16 bits a
    // sample, a palette as RGB, tRNS as alpha.
    const int colours = grey ? 1 : 3;
    const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) || trns;
    const int channels = colours + (alpha ? 1 : 0);
    const int depth = bit_depth == 16 ? 16 : 8;
    const int pixel_bits = indexed ? bit_depth : channels * depth;
    const uint64_t row_bytes = (uint64_t{width} * pixel_bits + 7) / 8;
    const Reducer::Order order = interlaced ? Reducer::Order::any : Reducer::Order::top_first;
    const uint64_t own_rows = row_bytes + (indexed ? Reducer::kIndexedSlack : uint64_t{width} * colours) +
                              (depth == 16 ? uint64_t{width} * channels * 2 : 0);
    const uint64_t library = kPngFixedBytes + libpng_row_bytes(width, pixel_bits);
    Reducer& out = *run->reducer;
    if (!out.begin(width, height, colours, grey && bit_depth == 1, *run->error, kTopLeft, order, *run->limits,
                   own_rows + library))
        return false;
    run->own = own_rows + Reducer::buffer_bytes(width, height, colours, kTopLeft, order, *run->limits);
    run->memory->allowed = run->limits->memory_bytes - run->own;
    uint8_t table[256 * 3];
    if (indexed) {
        index_table(png, info, bit_depth, *run->composer, table, run->limits->background);
    } else {
        if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
        if (grey && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (trns) png_set_tRNS_to_alpha(png);
    }
    // Interlace handling stays off: each pass comes as its own narrower rows.
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != row_bytes ||
        (!indexed && (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != depth)))
        png_error(png, "its rows are not as IHDR describes them");
    run->raw->resize(row_bytes + (indexed ? Reducer::kIndexedSlack : 0));
    if (!indexed) {
        run->composer->set(colours, alpha, false, depth == 16 ? 65535 : 255, run->limits->background);
        run->page->resize(static_cast<size_t>(width) * colours);
        if (depth == 16) run->wide->resize(static_cast<size_t>(width) * channels);
    }
    const int passes = interlaced ? 7 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const png_uint_32 cols = interlaced ? PNG_PASS_COLS(width, pass) : width;
        const png_uint_32 rows = interlaced ? PNG_PASS_ROWS(height, pass) : height;
        if (cols == 0 || rows == 0) continue;  // libpng skips an empty pass too
        const png_uint_32 x0 = interlaced ? PNG_PASS_START_COL(pass) : 0;
        const png_uint_32 step = interlaced ? PNG_PASS_COL_OFFSET(pass) : 1;
        for (png_uint_32 r = 0; r < rows; ++r) {
            png_read_row(png, run->raw->data(), nullptr);
            const png_uint_32 y = interlaced ? PNG_ROW_FROM_PASS_ROW(r, pass) : r;
            const uint8_t* raw = run->raw->data();
            if (indexed) {
                out.put_indexed(y, x0, step, cols, raw, bit_depth, table);
                continue;
            }
            if (depth == 16) {
                uint16_t* wide = run->wide->data();
                const size_t n = static_cast<size_t>(cols) * channels;
                for (size_t i = 0; i < n; ++i) wide[i] = static_cast<uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
                run->composer->row(wide, cols, run->page->data());
            } else {
                run->composer->row(raw, cols, run->page->data());
            }
            out.put(y, x0, step, cols, run->page->data());
        }
    }
    png_read_end(png, nullptr);
    return true;
}

// A warning about the image data means pixels lost or made up ("Too much image
// data", "Extra compressed data", a zlib error in IDAT, an index past the
// palette): it fails the file like an error, and so does any warning once an
// allocation has been refused, though libpng would read on without it.
// Warnings about the chunks libpng skips pass.
void on_png_warning(png_structp png, png_const_charp message) {
    if (static_cast<PngMemory*>(png_get_mem_ptr(png))->refused) png_error_to_message(png, message);
    for (const char* words : {"IDAT", "image data", "compressed data", "palette index"})
        if (std::strstr(message, words)) png_error_to_message(png, message);
}

// libpng's and zlib's words for a failed allocation ("Out of memory",
// "insufficient memory").
bool out_of_memory(const char* message) {
    return std::strstr(message, "Out of memory") || std::strstr(message, "out of memory") ||
           std::strstr(message, "insufficient memory");
}

bool guarded_png(PngRun* run) {
    if (setjmp(png_jmpbuf(run->png))) return false;
    return decode_png(run);
}

// The size from IHDR, which the signature must be followed by, before libpng
// reads on through the chunks ahead of the image data.
// Signature 8, length 4, "IHDR" 4, then 13 bytes of fields and a CRC of 4.
constexpr size_t kIhdrEnd = 33;

bool size_in_ihdr_is_readable(std::FILE* file, std::string& error) {
    uint8_t head[kIhdrEnd];
    const size_t got = std::fread(head, 1, kIhdrEnd, file);
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        error = "cannot be read";
        return false;
    }
    auto u32 = [&](size_t at) {
        return uint64_t{head[at]} << 24 | uint64_t{head[at + 1]} << 16 | uint64_t{head[at + 2]} << 8 | head[at + 3];
    };
    // Anything wrong with the chunk itself is for libpng to tell.
    if (got < kIhdrEnd || std::memcmp(head + 12, "IHDR", 4) != 0 ||
        crc32(crc32(0, nullptr, 0), head + 12, 17) != u32(29))
        return true;
    const uint64_t width = u32(16), height = u32(20);
    return width == 0 || height == 0 || size_is_readable(width, height, error);
}

}  // namespace

bool read_png(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    error.clear();
    if (!size_in_ihdr_is_readable(file, error)) return false;
    Reducer reducer;
    Composer composer;
    std::vector<uint8_t> raw, page;
    std::vector<uint16_t> wide;
    PngMemory memory{limits.memory_bytes};
    PngRun run{file, &reducer, &composer, &raw, &wide, &page, &error, &limits, &memory, 0, nullptr, nullptr, {}};
    run.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &run.message, png_error_to_message, on_png_warning, &memory,
                                       png_allocate, png_release);
    if (run.png) run.info = png_create_info_struct(run.png);
    struct Release {
        PngRun& run;
        ~Release() { png_destroy_read_struct(&run.png, run.info ? &run.info : nullptr, nullptr); }
    } release{run};
    if (!run.png || !run.info) {
        error = kOutOfMemory;
        return false;
    }
    png_set_read_fn(run.png, &run, read_from_file);
    // Nothing but the pixels is used, so text, profiles and unknown chunks are
    // read past: a chunk claiming 2 GB costs a 2 GB read, never a buffer.
    png_set_keep_unknown_chunks(run.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    static const png_byte kPhys[] = {'p', 'H', 'Y', 's', 0};
    png_set_keep_unknown_chunks(run.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kPhys, 1);
    // libpng's default cap of a million pixels a side would refuse a long
    // strip; the limit that matters is the 2^32 pixels checked from IHDR.
    png_set_user_limits(run.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    error.clear();
    if (!guarded_png(&run)) {
        if (memory.refused)
            fits_budget(memory.refused + run.own, limits, error);
        else if (error.empty())
            error = out_of_memory(run.message.text) ? kOutOfMemory
                    : cut_short(file)               ? kCutShort
                                                    : std::string("its PNG data is damaged: ") + run.message.text;
        return false;
    }
    reducer.finish(image);
    image.density_x = run.density_x;
    image.density_y = run.density_y;
    image.alpha_varies = composer.alpha_varied();
    return true;
}
