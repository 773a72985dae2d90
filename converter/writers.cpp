#include "writers.h"

#include <png.h>

#include <cstdio>
#include <cstring>

namespace {

struct PngMessage {
    char text[200] = "";
};

void png_error_to_message(png_structp png, png_const_charp message) {
    auto* m = static_cast<PngMessage*>(png_get_error_ptr(png));
    std::snprintf(m->text, sizeof m->text, "%s", message);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

void png_write_to_vector(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

void png_flush_nothing(png_structp) {}

// Writes a PNG whose row y comes from row_at(y, buffer).
template <typename RowAt>
bool write_png(int width, int height, int bit_depth, int colour_type, size_t row_bytes, RowAt row_at,
               std::vector<uint8_t>& out, std::string& error) {
    PngMessage message;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, png_error_to_message, png_ignore_warning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    out.clear();
    std::vector<uint8_t> buffer(row_bytes);  // made before setjmp, which libpng may jump back to
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = std::string("cannot make the PNG: ") + message.text;
        return false;
    }
    png_set_write_fn(png, &out, png_write_to_vector, png_flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bit_depth, colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, row_at(y, buffer.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool encode_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error) {
    const size_t row_bytes = static_cast<size_t>(bits.width + 7) / 8;
    // In a grey PNG a set bit is white; in the picture it is black.
    auto row_at = [&](int y, uint8_t* buffer) {
        for (size_t i = 0; i < row_bytes; ++i) buffer[i] = static_cast<uint8_t>(~bits.rows[y * row_bytes + i]);
        return buffer;
    };
    return write_png(bits.width, bits.height, 1, PNG_COLOR_TYPE_GRAY, row_bytes, row_at, out, error);
}

bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error) {
    const size_t row_bytes = static_cast<size_t>(image.width) * image.channels;
    auto row_at = [&](int y, uint8_t*) { return const_cast<png_bytep>(image.pixels.data() + y * row_bytes); };
    return write_png(image.width, image.height, 8, image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                     row_bytes, row_at, out, error);
}

std::vector<uint8_t> encode_pbm(const Bits& bits) {
    std::string head = "P4\n" + std::to_string(bits.width) + " " + std::to_string(bits.height) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), bits.rows.begin(), bits.rows.end());
    return out;
}
