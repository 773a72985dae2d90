// Reading the pictures that `encode` takes.
#pragma once

#include "picture.h"

#include <filesystem>
#include <string>

// Reads a PNG, PBM, PGM or PPM file, by its content. On failure returns false
// and says why in `error`.
bool read_image(const std::filesystem::path& path, Image& image, std::string& error);
