// The 8-bit PNG (grey or RGB) of a picture, through libpng: make_samples and
// the tests write their pictures with it. mpconv itself writes only 1-bit
// pictures (writers.cpp), so it links no libpng.
#include "writers.h"

#include "png_message.h"

#include <png.h>

#include <csetjmp>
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

// Writes an 8-bit PNG of the rows at `rows[0..height)` at libpng's default
// filters and zlib level.
bool write_png(int width, int height, int colour_type, const std::vector<png_bytep>& rows, std::vector<uint8_t>& out,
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
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, const_cast<png_bytepp>(rows.data()));
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error) {
    const size_t row_bytes = static_cast<size_t>(image.width) * image.channels;
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(image.pixels.data() + y * row_bytes);
    return write_png(image.width, image.height, image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, rows,
                     out, error);
}
