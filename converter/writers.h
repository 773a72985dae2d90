// Writing the pictures that `decode` makes.
#pragma once

#include "picture.h"

#include <string>
#include <vector>

// The bytes of a 1-bit PNG (grey, 0 black) or a PBM (P4) file of `bits`.
bool encode_png(const Bits& bits, std::vector<uint8_t>& out, std::string& error);
std::vector<uint8_t> encode_pbm(const Bits& bits);
// The bytes of an 8-bit PNG of `image` (grey or RGB).
bool encode_png(const Image& image, std::vector<uint8_t>& out, std::string& error);
