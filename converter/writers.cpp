#include "writers.h"

#include "png_message.h"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <new>

namespace {

void png_write_to_vector(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    // No exception may cross libpng's frames: a failed allocation becomes its
    // error, raised once the handler has freed the exception.
    bool stored = true;
    try {
        out->insert(out->end(), data, data + count);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    if (!stored) png_error(png, "out of memory");
}

void png_flush_nothing(png_structp) {}

struct PngLayout {
    int width, height, bit_depth, colour_type;
    int level;
    int transforms;  // PNG_TRANSFORM_*
};

// Writes a PNG of the rows at `rows[0..height)`, handed to libpng as they are.
bool write_png(const PngLayout& layout, const std::vector<png_bytep>& rows, std::vector<uint8_t>& out,
               std::string& error) {
    PngMessage message;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, png_error_to_message, png_ignore_warning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    // Without an info record png_write_png returns having written nothing.
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    out.clear();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = std::string("cannot make the PNG: ") + message.text;
        return false;
    }
    png_set_write_fn(png, &out, png_write_to_vector, png_flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width), static_cast<png_uint_32>(layout.height),
                 layout.bit_depth, layout.colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, layout.level);
    if (layout.bit_depth < 8) {
        // Filters predict bytes from their neighbours, which means nothing when a
        // byte holds eight pixels; the runs of equal bytes are what deflate finds.
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    png_set_rows(png, info, const_cast<png_bytepp>(rows.data()));
    png_write_png(png, info, layout.transforms, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool encode_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error, int level) {
    const size_t row_bytes = static_cast<size_t>(bits.width + 7) / 8;
    std::vector<png_bytep> rows(static_cast<size_t>(bits.height));
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(bits.rows.data() + y * row_bytes);
    out.reserve(bits.rows.size() / 4);
    // In a grey PNG a set bit is white; in the picture it is black: libpng
    // inverts each row as it takes it.
    return write_png({bits.width, bits.height, 1, PNG_COLOR_TYPE_GRAY, level, PNG_TRANSFORM_INVERT_MONO}, rows, out,
                     error);
}

bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error) {
    const size_t row_bytes = static_cast<size_t>(image.width) * image.channels;
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(image.pixels.data() + y * row_bytes);
    return write_png({image.width, image.height, 8, image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                      Z_DEFAULT_COMPRESSION, PNG_TRANSFORM_IDENTITY},
                     rows, out, error);
}

std::vector<uint8_t> encode_pbm(const Bits& bits) {
    std::string head = "P4\n" + std::to_string(bits.width) + " " + std::to_string(bits.height) + "\n";
    std::vector<uint8_t> out;
    out.reserve(head.size() + bits.rows.size());
    out.assign(head.begin(), head.end());
    out.insert(out.end(), bits.rows.begin(), bits.rows.end());
    return out;
}
