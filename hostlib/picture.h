// Pictures on the host side: what a reader hands to the saver, and the 1-bit
// pictures a load gives back.
#pragma once

#include <cstdint>
#include <vector>

struct Image {
    int width = 0;
    int height = 0;
    int channels = 1;    // 1: grey, 3: RGB; 8 bits each, 0 black, 255 white
    bool bilevel = false;  // every pixel is 0 or 255 and the file said so (1-bit)
    std::vector<uint8_t> pixels;  // rows top first, width * channels bytes each
};

// A 1-bit picture: rows of (width + 7) / 8 bytes, most significant bit
// leftmost, a set bit black.
struct Bits {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rows;
};
