/*
 * Turns a picture file held wholly in memory into rows of 8-bit grey or RGB samples. read_image
 * loads the file and picks a decoder by its first bytes, not by its name: one parses Netpbm kinds
 * 1 to 6 by hand, the other drives libpng through callbacks. Both fill the Image's size, channel
 * count, bilevel flag and pixels, with 255 as white. A failure returns false with a message in
 * error, and by then the Image may already hold a size and some pixels, so its contents count only
 * after true.
 */
#include "reader.h"

#include <png.h>

#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// ---- Netpbm ------------------------------------------------------------------

struct PnmReader {
    // A reference, so the bytes must outlive the reader.
    const std::vector<uint8_t>& data;
    // The next unread byte, shared by the header parsing and the raster loops, so both must leave
    // it exactly where the next read starts.
    size_t at = 0;

    void skip_space_and_comments() {
        while (at < data.size()) {
            if (data[at] == '#') {
                while (at < data.size() && data[at] != '\n') ++at;
            } else if (std::isspace(data[at])) {
                ++at;
            } else {
                return;
            }
        }
    }
    // Reads one decimal number and stops on the byte after its last digit, which is how the caller
    // knows where a raw raster begins. False means there was no digit or the value went past the
    // cap.
    bool number(long& value) {
        skip_space_and_comments();
        if (at >= data.size() || !std::isdigit(data[at])) return false;
        value = 0;
        while (at < data.size() && std::isdigit(data[at])) {
            value = value * 10 + (data[at++] - '0');
            // Checked after each digit, so a long run of digits stops early instead of
            // overflowing: 1000000 passes and 1000001 does not.
            if (value > 1000000) return false;
        }
        return true;
    }
};

// Needs at least two bytes of data, which read_image has checked along with the magic number. The
// digit decides everything: 1 to 3 are text, 4 to 6 raw; 1 and 4 are bits, 3 and 6 are RGB.
bool read_pnm(const std::vector<uint8_t>& data, Image& image, std::string& error) {
    const char kind = static_cast<char>(data[1]);
    PnmReader r{data, 2};
    long width, height, maxval = 1;
    if (!r.number(width) || !r.number(height) || width < 1 || height < 1) {
        error = "its PNM header is damaged";
        return false;
    }
    // Bitmaps carry no maxval in their header, so theirs stays 1 and the next number would already
    // be raster.
    const bool bits = kind == '1' || kind == '4';
    if (!bits && (!r.number(maxval) || maxval < 1 || maxval > 65535)) {
        error = "its PNM header is damaged";
        return false;
    }
    if (width * height > 100000000L) {
        error = "the picture is too large";
        return false;
    }
    const bool plain = kind == '1' || kind == '2' || kind == '3';
    const int channels = (kind == '3' || kind == '6') ? 3 : 1;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.channels = channels;
    image.bilevel = bits;
    image.pixels.assign(static_cast<size_t>(width) * height * channels, 255);
    const size_t samples = image.pixels.size();
    if (!plain) ++r.at;  // the single whitespace byte before the raster
    if (bits && !plain) {
        // Each raw bitmap row is padded to a whole byte: a width of 10 takes 2 bytes. The one size
        // check below covers every index in the loop.
        const size_t row_bytes = static_cast<size_t>(width + 7) / 8;
        if (data.size() < r.at + row_bytes * height) {
            error = "the file ends before its picture does";
            return false;
        }
        for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x) {
                // The leftmost pixel is the highest bit, and a set bit is black. For x = 9 this
                // reads the row's second byte with mask 0x40.
                uint8_t byte = data[r.at + y * row_bytes + x / 8];
                image.pixels[y * width + x] = (byte & (0x80 >> (x % 8))) ? 0 : 255;
            }
        return true;
    }
    const int sample_bytes = maxval > 255 ? 2 : 1;
    for (size_t i = 0; i < samples; ++i) {
        long v;
        if (plain) {
            if (bits) {  // P1 digits need no separators
                r.skip_space_and_comments();
                if (r.at >= data.size() || (data[r.at] != '0' && data[r.at] != '1')) {
                    error = "the file ends before its picture does";
                    return false;
                }
                // In a bitmap 1 means black, so the digit is inverted; with maxval 1 the scaling
                // below then gives 0 or 255.
                v = data[r.at++] == '1' ? 0 : 1;
            } else if (!r.number(v)) {
                error = "the file ends before its picture does";
                return false;
            }
        } else {
            if (r.at + sample_bytes > data.size()) {
                error = "the file ends before its picture does";
                return false;
            }
            // Two-byte samples are stored high byte first.
            v = sample_bytes == 2 ? (data[r.at] << 8) | data[r.at + 1] : data[r.at];
            r.at += sample_bytes;
        }
        // Without this clamp a sample of 300 under a maxval of 255 would scale to 300 and wrap to
        // 44 in the cast.
        if (v > maxval) v = maxval;
        // Adding half of maxval rounds to nearest: 500 of 1000 gives 128000 / 1000 = 128, where
        // plain division would give 127.
        image.pixels[i] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
    }
    return true;
}

// ---- PNG ---------------------------------------------------------------------

struct PngSource {
    const std::vector<uint8_t>& data;
    size_t at;
};

// Hands libpng the next count bytes. A short read must end in png_error, which does not return,
// since libpng takes a normal return to mean the buffer was filled.
void png_read_from_memory(png_structp png, png_bytep out, png_size_t count) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (src->at + count > src->data.size()) png_error(png, "the file ends before its picture does");
    std::memcpy(out, src->data.data() + src->at, count);
    src->at += count;
}

struct PngMessage {
    char text[200] = "";
};

// libpng requires its error handler not to return. The text is copied, cut to 199 characters if
// longer, and control jumps to the setjmp in read_png, which frees libpng's structures and reports
// it.
void png_error_to_message(png_structp png, png_const_charp message) {
    auto* m = static_cast<PngMessage*>(png_get_error_ptr(png));
    std::snprintf(m->text, sizeof m->text, "%s", message);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

bool read_png(const std::vector<uint8_t>& data, Image& image, std::string& error) {
    PngMessage message;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, png_error_to_message, png_ignore_warning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    PngSource source{data, 0};
    // Everything libpng may jump past is made before setjmp.
    std::vector<png_bytep> rows;
    std::vector<uint8_t> raw;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = std::string("its PNG data is damaged: ") + message.text;
        return false;
    }
    png_set_read_fn(png, &source, png_read_from_memory);
    png_set_user_limits(png, 100000, 100000);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    // Raised through libpng so that it takes the same cleanup path as a decoding error, before the
    // pixel buffers are allocated.
    if (static_cast<uint64_t>(width) * height > 100000000ULL) png_error(png, "the picture is too large");
    const bool grey = !(color_type & PNG_COLOR_MASK_COLOR);
    // Taken from the stored depth, because the transforms below expand the samples to 8 bits. A
    // palette of two colours does not count as bilevel.
    bool bilevel = grey && bit_depth == 1;
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if (grey && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_strip_16(png);
    png_set_interlace_handling(png);
    // Applies the transforms requested above, so they must all come before it and the channel
    // count must be read after it: 1 or 3 for colour alone, 2 or 4 with alpha.
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.channels = channels >= 3 ? 3 : 1;
    image.bilevel = bilevel;
    // The whole picture is kept at once because an interlaced file returns to the same rows in
    // several passes.
    raw.resize(static_cast<size_t>(width) * height * channels);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = raw.data() + static_cast<size_t>(y) * width * channels;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    image.pixels.resize(static_cast<size_t>(width) * height * image.channels);
    const bool alpha = channels == 2 || channels == 4;
    for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
        // A transparent pixel shows the white page beneath it.
        const unsigned a = alpha ? raw[i * channels + channels - 1] : 255;
        // Blends with white, the 127 rounding to nearest: a black sample at alpha 128 gives (0 +
        // 255 * 127 + 127) / 255 = 127. At alpha 255 the sample comes through unchanged.
        for (int c = 0; c < image.channels; ++c)
            image.pixels[i * image.channels + c] =
                static_cast<uint8_t>((raw[i * channels + c] * a + 255 * (255 - a) + 127) / 255);
    }
    return true;
}

}  // namespace

bool read_image(const std::filesystem::path& path, Image& image, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::filesystem::exists(path) ? "cannot be read" : "no such file";
        return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length is tested first so that a file shorter than the signature is not read past its
    // end.
    if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) return read_png(data, image, error);
    if (data.size() >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6') return read_pnm(data, image, error);
    error = "not a PNG, PBM, PGM or PPM picture";
    return false;
}

