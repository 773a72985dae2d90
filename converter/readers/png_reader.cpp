// PNG through libpng, a row at a time; interlaced pictures pass by pass, each
// pixel put where its pass says.
#include "formats.h"
#include "png_message.h"
#include "reduce.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace {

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
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngMessage message;
};

void read_from_file(png_structp png, png_bytep out, png_size_t count) {
    auto* run = static_cast<PngRun*>(png_get_io_ptr(png));
    if (std::fread(out, 1, count, run->file) != count) png_error(png, "read error");
}

// Plain C: libpng may longjmp out of it at any call.
bool decode_png(PngRun* run) {
    png_structp png = run->png;
    png_infop info = run->info;
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (!size_is_readable(width, height, *run->error)) return false;
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    const bool grey = !(color_type & PNG_COLOR_MASK_COLOR);
    const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (grey && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // Interlace handling stays off: each pass comes as its own narrower rows.
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int colours = channels >= 3 ? 3 : 1;
    const bool alpha = channels == 2 || channels == 4;
    Reducer& out = *run->reducer;
    if (!out.begin(width, height, colours, grey && bit_depth == 1, *run->error,
                   kTopLeft, interlaced ? Reducer::Order::any : Reducer::Order::top_first))
        return false;
    run->composer->set(colours, alpha, false, depth == 16 ? 65535 : 255);
    run->raw->resize(png_get_rowbytes(png, info));
    run->page->resize(static_cast<size_t>(width) * colours);
    if (depth == 16) run->wide->resize(static_cast<size_t>(width) * channels);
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
    (void)limits;
    error.clear();
    if (!size_in_ihdr_is_readable(file, error)) return false;
    Reducer reducer;
    Composer composer;
    std::vector<uint8_t> raw, page;
    std::vector<uint16_t> wide;
    PngRun run{file, &reducer, &composer, &raw, &wide, &page, &error, nullptr, nullptr, {}};
    run.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run.message, png_error_to_message, png_ignore_warning);
    if (run.png) run.info = png_create_info_struct(run.png);
    struct Release {
        PngRun& run;
        ~Release() { png_destroy_read_struct(&run.png, run.info ? &run.info : nullptr, nullptr); }
    } release{run};
    if (!run.png || !run.info) {
        error = "out of memory";
        return false;
    }
    png_set_read_fn(run.png, &run, read_from_file);
    // libpng's default cap of a million pixels a side would refuse a long
    // strip; the limit that matters is the 2^32 pixels checked from IHDR.
    png_set_user_limits(run.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    error.clear();
    if (!guarded_png(&run)) {
        if (error.empty()) error = cut_short(file) ? kCutShort : std::string("its PNG data is damaged: ") + run.message.text;
        return false;
    }
    reducer.finish(image);
    return true;
}
