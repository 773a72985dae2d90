// Fitting a picture onto the page and stretching its tones, in the host
// library, before the module's save path takes it as it takes any host's.
#include "fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hostlib {

namespace {

using macpaint::kRows;
using macpaint::kWidth;

// The source samples one target sample takes along an axis, and their weights.
struct Taps {
    std::vector<int> first;     // the first source sample of each target sample
    std::vector<size_t> start;  // where its weights start in `weight`; one more entry ends the last
    std::vector<float> weight;  // summing to 1 for each target sample
};

Taps taps_for(int from, int to) {
    Taps t;
    t.first.reserve(static_cast<size_t>(to));
    t.start.reserve(static_cast<size_t>(to) + 1);
    for (int i = 0; i < to; ++i) {
        t.start.push_back(t.weight.size());
        if (to < from) {
            // The target sample covers [a, b) of the source.
            const double a = static_cast<double>(i) * from / to, b = static_cast<double>(i + 1) * from / to;
            const int s0 = static_cast<int>(std::floor(a));
            const int s1 = std::min(from, static_cast<int>(std::ceil(b)));
            t.first.push_back(s0);
            for (int s = s0; s < s1; ++s)
                t.weight.push_back(static_cast<float>((std::min(b, s + 1.0) - std::max(a, static_cast<double>(s))) / (b - a)));
        } else if (to > from) {
            // The target sample's centre, in source samples, between the two nearest.
            const double c = std::clamp((i + 0.5) * from / to - 0.5, 0.0, static_cast<double>(from - 1));
            const int s0 = static_cast<int>(std::floor(c));
            const double f = c - s0;
            t.first.push_back(s0);
            t.weight.push_back(static_cast<float>(1.0 - f));
            if (s0 + 1 < from && f > 0) t.weight.push_back(static_cast<float>(f));
        } else {
            t.first.push_back(i);
            t.weight.push_back(1.0f);
        }
    }
    t.start.push_back(t.weight.size());
    return t;
}

// Pixel replication: a black-and-white picture enlarged keeps its edges sharp
// rather than turning them into grey for the dithering to scatter.
std::vector<uint8_t> replicate(const std::vector<uint8_t>& grey, int width, int height, int to_width, int to_height) {
    std::vector<uint8_t> out(static_cast<size_t>(to_width) * to_height);
    std::vector<int> column(static_cast<size_t>(to_width));
    for (int x = 0; x < to_width; ++x)
        column[x] = std::min(width - 1, static_cast<int>((x + 0.5) * width / to_width));
    for (int y = 0; y < to_height; ++y) {
        const int from = std::min(height - 1, static_cast<int>((y + 0.5) * height / to_height));
        const uint8_t* in = grey.data() + static_cast<size_t>(from) * width;
        uint8_t* row = out.data() + static_cast<size_t>(y) * to_width;
        for (int x = 0; x < to_width; ++x) row[x] = in[column[x]];
    }
    return out;
}

std::vector<uint8_t> grey_of(const Image& image) {
    if (image.channels == 1) return image.pixels;
    const size_t count = static_cast<size_t>(image.width) * image.height;
    std::vector<uint8_t> grey(count);
    for (size_t i = 0; i < count; ++i)
        grey[i] = luminance(image.pixels[3 * i], image.pixels[3 * i + 1], image.pixels[3 * i + 2]);
    return grey;
}

// The middle `width` x `height` of a picture at least that large.
Image cropped(const Image& image, int width, int height) {
    Image out;
    out.width = width;
    out.height = height;
    out.channels = image.channels;
    out.bilevel = image.bilevel;
    const int left = (image.width - width) / 2, top = (image.height - height) / 2;
    const size_t row_bytes = static_cast<size_t>(width) * image.channels;
    out.pixels.resize(row_bytes * height);
    for (int y = 0; y < height; ++y)
        std::memcpy(out.pixels.data() + y * row_bytes,
                    image.pixels.data() + (static_cast<size_t>(top + y) * image.width + left) * image.channels,
                    row_bytes);
    return out;
}

int rounded_size(double size, int most) { return std::clamp(static_cast<int>(size + 0.5), 1, most); }

}  // namespace

std::vector<uint8_t> resample_grey(const std::vector<uint8_t>& grey, int width, int height, int to_width,
                                   int to_height) {
    const Taps across = taps_for(width, to_width), down = taps_for(height, to_height);
    std::vector<uint8_t> out(static_cast<size_t>(to_width) * to_height);
    std::vector<float> row(static_cast<size_t>(width));
    for (int y = 0; y < to_height; ++y) {
        // The source rows this target row takes, weighted, then the same across.
        std::fill(row.begin(), row.end(), 0.0f);
        for (size_t k = down.start[y]; k < down.start[y + 1]; ++k) {
            const uint8_t* in = grey.data() + static_cast<size_t>(down.first[y] + (k - down.start[y])) * width;
            const float w = down.weight[k];
            for (int x = 0; x < width; ++x) row[x] += w * in[x];
        }
        uint8_t* target = out.data() + static_cast<size_t>(y) * to_width;
        for (int x = 0; x < to_width; ++x) {
            float v = 0.0f;
            for (size_t k = across.start[x]; k < across.start[x + 1]; ++k)
                v += across.weight[k] * row[static_cast<size_t>(across.first[x]) + (k - across.start[x])];
            target[x] = static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
        }
    }
    return out;
}

void normalize_grey(std::vector<uint8_t>& grey) {
    if (grey.empty()) return;
    size_t histogram[256] = {};
    for (uint8_t v : grey) ++histogram[v];
    // Percentiles rather than the extremes: a few stray dots of black or white, or
    // a thin frame, would otherwise leave the rest of a dark photo as it was.
    const size_t cut = grey.size() / 200;
    int low = 0, high = 255;
    for (size_t below = 0; low < 255 && (below += histogram[low]) <= cut;) ++low;
    for (size_t above = 0; high > 0 && (above += histogram[high]) <= cut;) --high;
    if (low >= high) {
        low = 0, high = 255;
        while (histogram[low] == 0) ++low;
        while (histogram[high] == 0) --high;
    }
    if (low >= high) return;  // one grey level: nothing to stretch
    uint8_t level[256];
    for (int v = 0; v < 256; ++v)
        level[v] = static_cast<uint8_t>(std::clamp((v - low) * 255.0 / (high - low) + 0.5, 0.0, 255.0));
    for (uint8_t& v : grey) v = level[v];
}

Prepared prepare(const Image& image, Fit fit, bool normalize) {
    Prepared p;
    int width = image.width, height = image.height;
    if (width <= 0 || height <= 0) return p;  // nothing to fit: the kernel refuses it
    if (fit == Fit::exact) {
        p.placed = {0, 0, kWidth, kRows};
        return p;
    }
    // Non-square pixels: the axis with fewer pixels a unit gets more of them,
    // so that nothing the file holds is lost before the fit.
    double stretch_x = 1.0, stretch_y = 1.0;
    if (fit != Fit::none && image.density_x > 0 && image.density_y > 0 && image.density_x != image.density_y) {
        if (image.density_x > image.density_y) stretch_y = image.density_x / image.density_y;
        else stretch_x = image.density_y / image.density_x;
    }
    const double w = image.width * stretch_x, h = image.height * stretch_y;
    if (fit == Fit::none) {
        width = std::min(image.width, kWidth);
        height = std::min(image.height, kRows);
        if (width != image.width || height != image.height) {
            p.image = cropped(image, width, height);
            p.changed = true;
        }
    } else {
        // As the kernel's resize computes it, so that a picture left to it lands where it says.
        const double scale = fit == Fit::page ? std::min(kWidth / w, kRows / h) : std::min({1.0, kWidth / w, kRows / h});
        width = rounded_size(w * scale, kWidth);
        height = rounded_size(h * scale, kRows);
        const bool kernel_shrinks = stretch_x == 1.0 && stretch_y == 1.0 && width <= image.width && height <= image.height;
        if (!kernel_shrinks) {
            const std::vector<uint8_t> grey = grey_of(image);
            const bool grows = width >= image.width && height >= image.height;
            p.image.bilevel = image.bilevel && grows;
            p.image.pixels = p.image.bilevel ? replicate(grey, image.width, image.height, width, height)
                                             : resample_grey(grey, image.width, image.height, width, height);
            p.image.width = width;
            p.image.height = height;
            p.image.channels = 1;
            p.changed = true;
        }
    }
    p.placed = {(kWidth - width) / 2, (kRows - height) / 2, width, height};
    if (normalize && !image.bilevel) {
        const Image& source = p.picture(image);
        std::vector<uint8_t> grey = grey_of(source);
        normalize_grey(grey);
        p.image.width = source.width;
        p.image.height = source.height;
        p.image.channels = 1;
        p.image.bilevel = false;
        p.image.pixels = std::move(grey);
        p.changed = true;
    }
    return p;
}

}  // namespace hostlib
