// Pictures from hosts that hold alpha, made into what the saver takes.
#include "macpaint_host.h"

namespace hostlib {

Image compose_on_white(const uint8_t* pixels, int width, int height, size_t stride, int channels) {
    Image out;
    if (width <= 0 || height <= 0 || channels < 1 || channels > 4) return out;
    const bool alpha = channels == 2 || channels == 4;
    const int colours = alpha ? channels - 1 : channels;
    out.width = width;
    out.height = height;
    out.channels = colours;
    out.pixels.resize(static_cast<size_t>(width) * height * colours);
    uint8_t* to = out.pixels.data();
    for (int y = 0; y < height; ++y) {
        const uint8_t* from = pixels + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x, from += channels, to += colours) {
            const unsigned a = alpha ? from[colours] : 255;
            // The page under a pixel shows through as much as the pixel is clear.
            for (int c = 0; c < colours; ++c) to[c] = static_cast<uint8_t>((from[c] * a + 255 * (255 - a) + 127) / 255);
        }
    }
    return out;
}

}  // namespace hostlib
