// Pictures from hosts that hold alpha, made into what the saver takes.
#include "macpaint_host.h"

namespace hostlib {

Image compose(const uint8_t* pixels, int width, int height, size_t stride, int channels, Background background) {
    Image out;
    if (width <= 0 || height <= 0 || channels < 1 || channels > 4) return out;
    const bool alpha = channels == 2 || channels == 4;
    const int colours = alpha ? channels - 1 : channels;
    const unsigned under = background == Background::black ? 0 : 255;
    out.width = width;
    out.height = height;
    out.channels = colours;
    out.pixels.resize(static_cast<size_t>(width) * height * colours);
    uint8_t* to = out.pixels.data();
    const unsigned first = alpha ? pixels[colours] : 255;
    for (int y = 0; y < height; ++y) {
        const uint8_t* from = pixels + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x, from += channels, to += colours) {
            const unsigned a = alpha ? from[colours] : 255;
            out.alpha_varies = out.alpha_varies || a != first;
            // The background under a pixel shows through as much as the pixel is clear.
            for (int c = 0; c < colours; ++c) to[c] = static_cast<uint8_t>((from[c] * a + under * (255 - a) + 127) / 255);
        }
    }
    return out;
}

Image image_from_rgba(const uint8_t* rgba, int width, int height, Background background) {
    Image image = compose(rgba, width, height, static_cast<size_t>(width) * 4, 4, background);
    const size_t count = static_cast<size_t>(image.width) * image.height;
    const std::vector<uint8_t>& p = image.pixels;
    bool grey = true;
    for (size_t i = 0; grey && i < count; ++i) grey = p[3 * i] == p[3 * i + 1] && p[3 * i] == p[3 * i + 2];
    // A grey picture goes in as grey, as mpconv's readers hand it over.
    if (!grey) return image;
    for (size_t i = 0; i < count; ++i) image.pixels[i] = p[3 * i];
    image.pixels.resize(count);
    image.channels = 1;
    bool bilevel = width == macpaint::kWidth && height == macpaint::kRows;
    for (size_t i = 0; bilevel && i < count; ++i) bilevel = image.pixels[i] == 0 || image.pixels[i] == 255;
    image.bilevel = bilevel;
    return image;
}

}  // namespace hostlib
