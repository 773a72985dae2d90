// Before the module sees a picture: its pixels made square, the picture scaled
// or cropped to fit the page as asked, its grey levels stretched; and where it
// then lands on the page. The kernel's resize is left what it does for every
// host, shrinking a larger picture and centring a smaller one.
#pragma once

#include "macpaint_host.h"

#include <cstdint>
#include <vector>

namespace hostlib {

// Where a picture lands on the page: centred, at its size there.
struct Placement {
    int left = 0, top = 0, width = 0, height = 0;
};

// The picture the kernel is to take, and where it lands.
struct Prepared {
    bool changed = false;  // `image` holds it; else it is the caller's as it was
    Image image;
    Placement placed;
    const Image& picture(const Image& original) const { return changed ? image : original; }
};

Prepared prepare(const Image& image, Fit fit, bool normalize);

// 8-bit grey at another size: each target pixel the average of the source
// area it covers along an axis that shrinks, bilinear along one that grows.
std::vector<uint8_t> resample_grey(const std::vector<uint8_t>& grey, int width, int height, int to_width,
                                   int to_height);

// The grey levels stretched so that the 0.5th percentile becomes black and the
// 99.5th white (the darkest and lightest levels when those two are one level).
void normalize_grey(std::vector<uint8_t>& grey);

// A pixel's grey level, as the dithering sees its colour.
inline uint8_t luminance(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

}  // namespace hostlib
