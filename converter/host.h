// The host side of the MacPaint filter: the row sink of a load, the row supply
// of a save (with dithering), all through the stand-in kernel.
#pragma once

#include "filter_host.h"
#include "picture.h"

#include <filesystem>
#include <string>

// The module's three working entry points, however the host found them.
struct FilterEntries {
    FltInfoProc info = nullptr;
    FltLoadProc load = nullptr;
    FltSaveProc save = nullptr;
};

struct Probed {
    bool opened = false;
    FilterResult result = FLT_OPEN_FAILED;
    FileInfoRecord info{};
};
Probed probe_file(const FilterEntries& module, const std::filesystem::path& path);

struct Decoded {
    FilterResult result = FLT_OPEN_FAILED;
    int rows = 0;  // rows the module delivered
    Bits bits;     // the picture, when result is FLT_SUCCESS
};
Decoded decode_file(const FilterEntries& module, const std::filesystem::path& path);

enum class Dither { atkinson, floyd_steinberg, none };

struct Encoded {
    FilterResult result = FLT_NO_MEMORY;
    bool direct_rows = false;
    std::vector<uint8_t> file;  // the MacPaint file, when result is FLT_SUCCESS
};
// Saves `image` as a MacPaint file, written whole into the kernel's in-memory
// file `name` and returned. The module stores what follows the last ':', '\' or
// '/' of `name` as the MacBinary name, so "job17\\Sunset" stores "Sunset"; calls
// running side by side need names that differ before that point. A 576 x 720
// 1-bit picture goes through direct rows; anything else through the pixel-data
// path, where the kernel fits it onto the page and the row supply dithers it.
Encoded encode_image(const FilterEntries& module, const Image& image, const std::u16string& name, Dither dither);

// Error diffusion (or a threshold at middle grey) of 8-bit grey to 1 bit, a set bit black.
Bits dither_grey(const std::vector<uint8_t>& grey, int width, int height, Dither dither);
