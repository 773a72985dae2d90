// Reading the pictures that `encode` takes: PNG, JPEG, GIF, WebP, TIFF and the
// netpbm formats, each through the library made for it, recognised by content.
//
// A picture larger than twice the 576 x 720 page in either direction comes out
// reduced by one integer box factor (the same both ways), averaged while it is
// read, unless the caller wants it one pixel for one pixel; alpha is composed
// onto white or black; samples are 8 bits. Each reader says how many frames or
// pages its file holds, and reads the one asked for; the file's pixel
// densities come along where it gives them. No reader aborts, exits or
// prints: every failure is `false` and a sentence in `error`.
#pragma once

#include "picture.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// How much memory one picture's reading may take beyond the process's own,
// whatever the file's header claims: 256 MB unless `--max-memory` says otherwise.
constexpr uint64_t kDefaultMemoryBudget = uint64_t{256} << 20;

struct ReadLimits {
    uint64_t memory_bytes = kDefaultMemoryBudget;
    Background background = Background::white;  // what shows through transparent pixels
    int frame = 0;  // the frame of an animation (GIF, WebP) or page of a TIFF to read, 0 the first
    // False: never reduced, one pixel for one pixel (for a fit that crops),
    // as far as the budget allows.
    bool reduce = true;
};

// "it has 2 frames, so there is no frame 3": the words for a frame past the
// last, said by the readers and by the registry in front of their modules.
inline std::string no_such_frame(int frames, int frame, bool pages) {
    const char* one = pages ? "page" : "frame";
    return "it has " + std::to_string(frames) + " " + one + (frames == 1 ? "" : "s") + ", so there is no " + one + " " +
           std::to_string(frame + 1);
}

// Reads the picture in `file`, which must be seekable and at its start; the
// caller keeps and closes it.
bool read_image(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits = {});

// Opens `path` and reads it as above.
bool read_image(const std::filesystem::path& path, Image& image, std::string& error,
                const ReadLimits& limits = {});

// Whether the first bytes of a file (up to kSniffBytes of them) are those of a
// format read_image knows, built or not; standard input is sniffed this way
// before any of it is spooled.
constexpr size_t kSniffBytes = 12;
bool sniffs_as_readable(const uint8_t* head, size_t size);

// The formats this build reads, for messages and help; with every library
// present: "PNG, JPEG, GIF, WebP, TIFF, PBM/PGM/PPM/PAM". A reader built
// without its library refuses its files with "mpconv was built without X support".
std::string readable_formats();
