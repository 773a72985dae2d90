// Writing the pictures that `decode` makes.
#pragma once

#include "picture.h"

#include <string>
#include <vector>

// The zlib level of a 1-bit PNG unless asked otherwise. On MacPaint pages
// level 5 makes files within 4% of level 6's (what pnmtopng writes) in about
// two thirds of its time; level 1 takes half as long again but makes files 11%
// larger, and level 9 saves 1.5% more at seven times the cost.
inline constexpr int kDefaultPngLevel = 5;

// The bytes of a 1-bit PNG (grey, 0 black) or a PBM (P4) file of `bits`.
// `level` is zlib's, 0 (stored) to 9 (smallest).
bool encode_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error, int level = kDefaultPngLevel);
std::vector<uint8_t> encode_pbm(const Bits& bits);
// The bytes of an 8-bit PNG of `image` (grey or RGB).
bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error);
