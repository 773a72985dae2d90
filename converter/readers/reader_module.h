// What passes between mpconv and a reader module (mpconv-reader-png.so and the
// rest, one a format): plain C structs and one C function, so that nothing of
// either side's C++ runtime crosses. mpconv carries its own copy of the C++
// runtime for its start-up; a module uses Debian's shared one. The module reads
// into an Image of its own and shows it to mpconv, which copies what it keeps.
//
// Every field of Image and ReadLimits crosses here: a field added to either is
// added to the structs below and to the four functions at the end.
#pragma once

#include "picture.h"
#include "reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {

struct MpconvReadLimits {
    uint64_t memory_bytes;
    int32_t background_black;  // transparent pixels show black, else white
    int32_t frame;             // the frame or page to read, 0 the first
    int32_t reduce;            // reduce a large picture while it is read
};

// A picture as the module read it, valid only while mpconv's take() runs.
struct MpconvPicture {
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t bilevel;
    const uint8_t* pixels;
    size_t size;  // bytes at pixels
    double density_x, density_y;  // pixels a unit across and down; 0 when the file gives none
    int32_t alpha_varies;
    int32_t frames;  // frames or pages the file holds
    int32_t pages;   // they are pages (TIFF) rather than frames
};

struct MpconvReadCall {
    FILE* file;  // seekable and at its start; mpconv keeps and closes it
    MpconvReadLimits limits;
    // Called once, by a read that succeeded; 0 when mpconv cannot keep the
    // picture (out of memory), which fails the read.
    int (*take)(void* context, const MpconvPicture* picture);
    void* context;
    char error[512];  // why the read failed, when it did
};

// The one function a reader module exports: 1 when it read the picture, 0 when
// not, `error` saying why. Its name carries the version of these structs, so
// that a module from another build is refused by name.
#define MPCONV_READ_FUNCTION mpconv_read_picture_2
int MPCONV_READ_FUNCTION(MpconvReadCall* call) noexcept;
typedef int (*MpconvReadFunction)(MpconvReadCall* call);
#define MPCONV_QUOTED(name) #name
#define MPCONV_NAME_OF(name) MPCONV_QUOTED(name)

}  // extern "C"

// ---- Each side's copies -----------------------------------------------------------------

inline MpconvReadLimits limits_to_module(const ReadLimits& limits) {
    return {limits.memory_bytes, limits.background == Background::black ? 1 : 0, limits.frame, limits.reduce ? 1 : 0};
}

inline ReadLimits limits_from_host(const MpconvReadLimits& limits) {
    ReadLimits l;
    l.memory_bytes = limits.memory_bytes;
    l.background = limits.background_black ? Background::black : Background::white;
    l.frame = limits.frame;
    l.reduce = limits.reduce != 0;
    return l;
}

inline MpconvPicture picture_to_host(const Image& image) {
    return {image.width,       image.height,       image.channels,
            image.bilevel ? 1 : 0, image.pixels.data(), image.pixels.size(),
            image.density_x,   image.density_y,    image.alpha_varies ? 1 : 0,
            image.frames,      image.pages ? 1 : 0};
}

// False, with `error` set, when the picture is not one a reader makes.
// Throws std::bad_alloc.
inline bool picture_from_module(const MpconvPicture& p, Image& image, std::string& error) {
    const bool shape = p.width > 0 && p.height > 0 && (p.channels == 1 || p.channels == 3) && p.pixels &&
                       uint64_t{p.size} == uint64_t(p.width) * uint64_t(p.height) * uint64_t(p.channels);
    if (!shape) {
        error = "the reader gave a picture of " + std::to_string(p.width) + " x " + std::to_string(p.height) + " x " +
                std::to_string(p.channels) + " samples in " + std::to_string(p.size) + " bytes";
        return false;
    }
    image.width = p.width;
    image.height = p.height;
    image.channels = p.channels;
    image.bilevel = p.bilevel != 0;
    image.pixels.assign(p.pixels, p.pixels + p.size);
    image.density_x = p.density_x;
    image.density_y = p.density_y;
    image.alpha_varies = p.alpha_varies != 0;
    image.frames = p.frames;
    image.pages = p.pages != 0;
    return true;
}
