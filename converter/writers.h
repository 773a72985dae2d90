// Writing the pictures that `decode` makes.
#pragma once

#include "picture.h"

#include <string>
#include <vector>

// --png-level runs from 0 (stored, fastest) to 9 (smallest); writers.cpp maps
// it onto libdeflate's 0 to 12.
inline constexpr int kMostPngLevel = 9;
// The --png-level of a 1-bit PNG unless asked otherwise: libdeflate's level 5,
// the highest that keeps a batch to PNG within 2.5 times a batch to PBM on the
// sample page with room to spare (about 2.0 times; level 4 took 2.2 to 2.7 from
// run to run) and within 4 times over the corpus. Its files are 2.8 % larger
// than pnmtopng's over the corpus; level 5's are 0.6 % smaller.
inline constexpr int kDefaultPngLevel = 3;

// The bytes of a 1-bit PNG (grey, 0 black) or a PBM (P4) file of `bits`.
// `level` is --png-level's, 0 to kMostPngLevel; a PNG fails only for want of
// memory, an empty picture or rows of the wrong size, saying so in `error`.
bool encode_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error, int level = kDefaultPngLevel);
std::vector<uint8_t> encode_pbm(const Bits& bits);
// The bytes of an 8-bit PNG of `image` (grey or RGB), by libpng
// (colour_png.cpp): for make_samples and the tests, not linked into mpconv.
bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error);
