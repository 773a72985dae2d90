// Draws the project's sample pictures: a MacPaint-sized page of shapes and
// strokes as PBM, and a photo-like colour gradient as PNG.
#include "mac_format.h"
#include "writers.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Shapes are drawn by setting bits in an all-zero page, so overlaps simply merge and the drawing
// order doesn't matter.
Bits page() {
    Bits b;
    using macpaint::kRowBytes;
    using macpaint::kRows;
    using macpaint::kWidth;
    b.width = kWidth;
    b.height = kRows;
    b.rows.assign(macpaint::kPictureBytes, 0);
    auto dot = [&](int x, int y) {
        // Points off the page are dropped, so shapes need no clipping of their own. The leftmost
        // pixel is a byte's high bit: x = 10 sets 0x20 in byte 1 of its row.
        if (x >= 0 && y >= 0 && x < kWidth && y < kRows) b.rows[y * kRowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    };
    for (int t = 0; t < 3; ++t)  // a frame three pixels thick
        for (int x = 24; x < 552; ++x) dot(x, 24 + t), dot(x, 695 - t);
    for (int t = 0; t < 3; ++t)
        for (int y = 24; y < 696; ++y) dot(24 + t, y), dot(551 - t, y);
    // Cells are ten pixels wide: (60, 60) gives 6 + 6, even and blank, while (70, 60) gives 7 + 6,
    // odd and set.
    for (int y = 60; y < 200; ++y)  // a checkered box
        for (int x = 60; x < 260; ++x)
            if (((x / 10) + (y / 10)) % 2) dot(x, y);
    for (int y = 0; y < kRows; ++y)  // a ring and a filled disc
        for (int x = 0; x < kWidth; ++x) {
            double r = std::hypot(x - 410.0, y - 130.0);
            if ((r > 60 && r < 72) || r < 30) dot(x, y);
        }
    for (int i = 0; i < 12; ++i)  // a fan of lines
        for (int t = 0; t < 110; ++t) {
            // Steps of 7.5 degrees, from level up to 82.5; the sine is subtracted below because
            // rows count downwards.
            double a = i * 3.14159 / 24;
            dot(60 + static_cast<int>(t * std::cos(a)), 670 - static_cast<int>(t * std::sin(a)));
        }
    for (int line = 0; line < 10; ++line)  // lines of text-like strokes
        for (int letter = 0; letter < 36; ++letter) {
            // The last letter starts at 535 and ends at 542, inside the frame's right edge, which
            // begins at 549.
            int x0 = 290 - 250 + 40 + letter * 13, y0 = 250 + line * 30;
            if ((letter * 5 + line) % 9 == 0) continue;  // word spaces
            int shape = (letter * 7 + line * 3) % 6;
            for (int y = 0; y < 16; ++y) {
                dot(x0, y0 + y);
                if (shape > 2) dot(x0 + 7, y0 + y);
            }
            for (int x = 0; x < 8; ++x) {
                if (shape != 1) dot(x0 + x, y0);
                if (shape % 2 == 0) dot(x0 + x, y0 + 15);
                if (shape == 5) dot(x0 + x, y0 + 8);
            }
        }
    return b;
}

Image gradient() {
    Image im;
    im.width = 960;
    im.height = 640;
    im.channels = 3;
    im.pixels.resize(static_cast<size_t>(im.width) * im.height * 3);
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            // Dividing by the size less one makes the last column and row reach exactly 1.
            double u = x / (im.width - 1.0), v = y / (im.height - 1.0);
            double sky = 1.0 - 0.6 * v;
            double sun = std::exp(-(std::pow(u - 0.7, 2) + std::pow(v - 0.3, 2)) * 30);
            // The hill's edge waves between v = 0.55 and 0.75; below it the sky and sun are
            // ignored.
            double hill = v > 0.65 + 0.1 * std::sin(u * 7) ? 1.0 : 0.0;
            double r = hill ? 0.25 + 0.2 * u : 0.45 * sky + sun;
            double g = hill ? 0.45 - 0.2 * v : 0.6 * sky + 0.8 * sun;
            double bl = hill ? 0.2 : 0.95 * sky + 0.3 * sun;
            uint8_t* p = im.pixels.data() + (static_cast<size_t>(y) * im.width + x) * 3;
            // Near the sun the sum passes 1 (red is about 1.37 at its centre), which would not fit
            // a byte. No term goes below 0, so only the top is capped.
            p[0] = static_cast<uint8_t>(std::fmin(1.0, r) * 255);
            p[1] = static_cast<uint8_t>(std::fmin(1.0, g) * 255);
            p[2] = static_cast<uint8_t>(std::fmin(1.0, bl) * 255);
        }
    return im;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_samples PAGE.pbm GRADIENT.png\n");
        return 2;
    }
    std::vector<uint8_t> png;
    std::string error;
    // Encoded before either file is opened, so a failed encoding leaves both paths untouched.
    if (!encode_png(gradient(), png, error)) {
        std::fprintf(stderr, "make_samples: %s\n", error.c_str());
        return 1;
    }
    if (!save(argv[1], encode_pbm(page())) || !save(argv[2], png)) {
        std::fprintf(stderr, "make_samples: cannot write the samples\n");
        return 1;
    }
    return 0;
}
