// What every reader shares: the size limits, the reduction of a large picture
// while it is read, and the composition of samples onto the background.
#pragma once

#include "picture.h"
#include "reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Twice the 576 x 720 page in each direction: anything larger is reduced while
// it is read, and the kernel's resize does the final fit.
constexpr uint64_t kReducedWidth = 1152;
constexpr uint64_t kReducedHeight = 1440;
// The largest picture read at all, checked from the header.
constexpr uint64_t kMaxPixels = uint64_t{1} << 32;

// The smallest integer box factor that brings width x height within
// kReducedWidth x kReducedHeight (1 when it already fits, or when `limits`
// says the picture is not to be reduced).
uint64_t reduction_factor(uint64_t width, uint64_t height, const ReadLimits& limits);

// False, with the reason in `error`, for a picture with no pixels or more than
// kMaxPixels of them.
bool size_is_readable(uint64_t width, uint64_t height, std::string& error);

// False, with "needs about 785 MB to decode, more than the 256 MB allowed
// (--max-memory)" in `error`, when `bytes` (what the file's header makes the
// reader or its library allocate) is more than the budget allows. Readers call
// it before they allocate.
bool fits_budget(uint64_t bytes, const ReadLimits& limits, std::string& error);

extern const char kOutOfMemory[];  // "out of memory": never told as damage

// The EXIF orientations: how the stored rows map onto the picture as seen.
enum Orientation : int {
    kTopLeft = 1,      // as stored
    kTopRight = 2,     // mirrored left to right
    kBottomRight = 3,  // turned half a turn
    kBottomLeft = 4,   // mirrored top to bottom
    kLeftTop = 5,      // transposed
    kRightTop = 6,     // to be turned a quarter clockwise
    kRightBottom = 7,  // transversed
    kLeftBottom = 8,   // to be turned a quarter counterclockwise
};

// Builds the Image a reader hands on, from 8-bit rows of grey (1 sample) or RGB
// (3 samples) as the file stores them. A picture larger than twice the page is
// averaged over f x f blocks as its rows arrive, so only one row of sums is
// kept (or, for rows that arrive out of order, one sum per reduced sample).
class Reducer {
public:
    static constexpr size_t kIndexedSlack = 8;
    enum class Order { top_first, any };

    // Sizes the result for a stored picture of width x height. The factor is
    // taken from the picture as seen, after `orientation`. Fails with
    // fits_budget's words, before allocating, when the Reducer's own peak
    // (buffer_bytes) and `beside` (what the reader and its library hold at the
    // same time) come to more than `limits` allows.
    bool begin(uint64_t width, uint64_t height, int channels, bool bilevel, std::string& error,
               int orientation = kTopLeft, Order order = Order::top_first, const ReadLimits& limits = {},
               uint64_t beside = 0);

    // The most the Reducer holds at once for such a picture: the reduced
    // samples, the sums (a row of them, or one a reduced sample for
    // Order::any), and a second copy of the samples while a picture is turned.
    static uint64_t buffer_bytes(uint64_t width, uint64_t height, int channels, int orientation = kTopLeft,
                                 Order order = Order::top_first, const ReadLimits& limits = {});

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint64_t factor() const { return factor_; }

    // Pixels x0, x0 + step, ... (count of them) of stored row y; `channels`
    // samples each. With Order::top_first, y never goes back to a row whose
    // block of rows has been left.
    void put(uint32_t y, uint32_t x0, uint32_t step, uint32_t count, const uint8_t* samples);
    void row(uint32_t y, const uint8_t* samples) { put(y, 0, 1, width_, samples); }
    // The same pixels of stored row y as put's, given as indices of `depth`
    // bits (1, 2, 4 or 8, packed first pixel highest, with kIndexedSlack
    // readable bytes past the row's end), each standing for `channels` samples
    // in `lut`. A picture of two colours is summed a block at a time by
    // counting bits, without a sample a pixel.
    void put_indexed(uint32_t y, uint32_t x0, uint32_t step, uint32_t count, const uint8_t* packed, int depth,
                     const uint8_t* lut);

    // The picture as seen: reduced, turned upright, and grey when every pixel is.
    void finish(Image& image);

private:
    void flush_band(uint32_t out_row);
    uint32_t* band_sums(uint32_t y);  // stored row y's row of sums, the band before it flushed

    uint32_t width_ = 0, height_ = 0;
    uint64_t factor_ = 1;
    int channels_ = 1;
    bool bilevel_ = false;
    int orientation_ = kTopLeft;
    Order order_ = Order::top_first;
    uint32_t out_width_ = 0, out_height_ = 0;
    std::vector<uint8_t> out_;
    // Sums of the block rows being gathered: one reduced row for rows that come
    // top first, every reduced row otherwise. A block holds at most about
    // 2^32 / 1152 pixels, so 255 times that fits 32 bits.
    std::vector<uint32_t> sums_;
    uint32_t band_ = 0;
    bool band_open_ = false;
};

// Turns rows of `colours` samples (1 or 3) a pixel, followed by an alpha
// sample when `alpha`, at `maxval`, into 8-bit rows composed onto the
// background (`colours` samples a pixel). `premultiplied` says the colours
// already carry their alpha.
class Composer {
public:
    void set(int colours, bool alpha, bool premultiplied, uint32_t maxval, Background background = Background::white);

    // Whether the alpha of the pixels composed so far differed from pixel to pixel.
    bool alpha_varied() const { return alpha_ && least_alpha_ < most_alpha_; }

    template <typename Sample>
    void row(const Sample* in, uint32_t width, uint8_t* out) {
        const size_t n = static_cast<size_t>(width) * colours_;
        if (!alpha_) {
            if (maxval_ == 255 && sizeof(Sample) == 1) {
                for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i]);
                return;
            }
            const uint8_t* scale = scale_.data();
            for (size_t i = 0; i < n; ++i) out[i] = scale[in[i] > maxval_ ? maxval_ : in[i]];
            return;
        }
        const uint64_t m = maxval_, full = m * m, under = background_ == Background::white ? m : 0;
        for (uint32_t x = 0; x < width; ++x, in += colours_ + 1, out += colours_) {
            const uint64_t a = in[colours_] > m ? m : uint64_t{in[colours_]};
            least_alpha_ = a < least_alpha_ ? a : least_alpha_;
            most_alpha_ = a > most_alpha_ ? a : most_alpha_;
            for (int c = 0; c < colours_; ++c) {
                const uint64_t v = in[c] > m ? m : uint64_t{in[c]};
                // The background under a pixel shows through as much as the pixel is clear.
                const uint64_t over = premultiplied_ ? v * m + under * (m - a) : v * a + under * (m - a);
                const uint64_t w = (over * 255 + full / 2) / full;
                out[c] = static_cast<uint8_t>(w > 255 ? 255 : w);
            }
        }
    }

private:
    int colours_ = 1;
    bool alpha_ = false, premultiplied_ = false;
    uint32_t maxval_ = 255;
    Background background_ = Background::white;
    uint64_t least_alpha_ = UINT64_MAX, most_alpha_ = 0;
    std::vector<uint8_t> scale_;  // an opaque sample to 8 bits, rounded
};

// True when a reader's failure came from the file ending early.
inline bool cut_short(std::FILE* file) { return std::feof(file) != 0; }

extern const char kCutShort[];  // "the file ends before its picture does"

// What Reducer::begin and finish allocate for a stored picture of width x
// height (sizes already checked by size_is_readable): the reduced picture
// (twice when it is turned), and the sums while it is reduced.
inline uint64_t reducer_bytes(uint64_t width, uint64_t height, int channels, const ReadLimits& limits,
                              int orientation = kTopLeft, Reducer::Order order = Reducer::Order::top_first) {
    const bool sideways = orientation >= kLeftTop && orientation <= kLeftBottom;
    const uint64_t f = sideways ? reduction_factor(height, width, limits) : reduction_factor(width, height, limits);
    const uint64_t out_w = (width + f - 1) / f, out_h = (height + f - 1) / f;
    const uint64_t out = out_w * out_h * static_cast<uint64_t>(channels);
    const uint64_t sums = f == 1 ? 0 : (order == Reducer::Order::any ? out : out_w * channels) * sizeof(uint32_t);
    return out * (orientation == kTopLeft ? 1 : 2) + sums;
}
