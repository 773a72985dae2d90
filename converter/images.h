// Pictures on the host side: reading PNG, PBM, PGM and PPM of any size and
// depth, and writing 1-bit PNG and PBM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct Image {
    int width = 0;
    int height = 0;
    int channels = 1;    // 1: grey, 3: RGB; 8 bits each, 0 black, 255 white
    bool bilevel = false;  // every pixel is 0 or 255 and the file said so (1-bit)
    std::vector<uint8_t> pixels;  // rows top first, width * channels bytes each
};

// Reads a PNG, PBM, PGM or PPM file, by its content. On failure returns false
// and says why in `error`.
bool read_image(const std::filesystem::path& path, Image& image, std::string& error);

// A 1-bit picture: rows of (width + 7) / 8 bytes, most significant bit
// leftmost, a set bit black.
struct Bits {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rows;
};

// The bytes of a 1-bit PNG (grey, 0 black) or a PBM (P4) file of `bits`.
bool encode_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error);
std::vector<uint8_t> encode_pbm(const Bits& bits);
// The bytes of an 8-bit PNG of `image` (grey or RGB).
bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error);
