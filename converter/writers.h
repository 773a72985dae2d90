// Writing the pictures that `decode` makes.
#pragma once

#include "picture.h"

#include <string>
#include <vector>

// --png-level runs from 0 (stored, fastest) to 9 (smallest); writers.cpp maps
// it onto libdeflate's 0 to 12.
inline constexpr int kMostPngLevel = 9;
// The --png-level of a 1-bit PNG unless asked otherwise: libdeflate's level 6,
// the last that keeps a batch to PNG within 2.5 times a batch to PBM on the
// sample page (2.3x; level 5 takes 2.7x). Over the corpus it makes files 2 %
// larger than pnmtopng's, and 5 (libdeflate's 7) 1 % smaller.
inline constexpr int kDefaultPngLevel = 4;

// The bytes of a 1-bit PNG (grey, 0 black) or a PBM (P4) file of `bits`.
// `level` is --png-level's, 0 to kMostPngLevel; a PNG fails only for want of
// memory, an empty picture or rows of the wrong size, saying so in `error`.
bool encode_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error, int level = kDefaultPngLevel);
std::vector<uint8_t> encode_pbm(const Bits& bits);
// The bytes of an 8-bit PNG of `image` (grey or RGB).
bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error);
