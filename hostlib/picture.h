// Pictures on the host side: what a reader hands to the saver, and the 1-bit
// pictures a load gives back.
#pragma once

#include <cstdint>
#include <vector>

// What shows through where a picture is transparent.
enum class Background { white, black };

struct Image {
    int width = 0;
    int height = 0;
    int channels = 1;    // 1: grey, 3: RGB; 8 bits each, 0 black, 255 white
    bool bilevel = false;  // every pixel is 0 or 255 and the file said so (1-bit)
    std::vector<uint8_t> pixels;  // rows top first, width * channels bytes each
    // Pixels across and down a unit, as the file gives them (only their ratio
    // counts); 0 when it gives none, and then its pixels are square.
    double density_x = 0, density_y = 0;
    // Its alpha varied from pixel to pixel before it was composed onto the
    // background: what it shows depends on that background.
    bool alpha_varies = false;
    int frames = 1;      // frames or pages the file holds; the pixels are one of them
    bool pages = false;  // they are a document's pages (TIFF) rather than an animation's frames
};

// A 1-bit picture: rows of (width + 7) / 8 bytes, most significant bit
// leftmost, a set bit black.
struct Bits {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rows;
};
