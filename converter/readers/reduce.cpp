/*
 * Sizes a picture against the limits and averages it down while its rows arrive, so the full-size
 * pixels need not be held. A reader calls begin, which checks size and budget before allocating,
 * then feeds rows through put or put_indexed, and ends with finish. At factor 1 samples go
 * straight to the output; otherwise they add up in 32-bit sums that band_sums picks by row and
 * flush_band divides into output rows. Finish flushes what is still pending, turns the picture
 * upright and drops colour that is only grey. Composer::set separately prepares the table that
 * scales opaque samples to 8 bits.
 */
#include "reduce.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

const char kCutShort[] = "the file ends before its picture does";
const char kOutOfMemory[] = "out of memory";

// Both divisions round up, and the larger result serves both directions. 3000 x 2000 gives 3
// across and 2 down, so the factor is 3 and the result 1000 x 667.
uint64_t reduction_factor(uint64_t width, uint64_t height, const ReadLimits& limits) {
    if (!limits.reduce) return 1;
    const uint64_t across = (width + kReducedWidth - 1) / kReducedWidth;
    const uint64_t down = (height + kReducedHeight - 1) / kReducedHeight;
    return std::max<uint64_t>({1, across, down});
}

namespace {
// Whole megabytes, rounded up, so that a need just over the budget never reads
// as equal to it.
std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MB"; }
}  // namespace

bool fits_budget(uint64_t bytes, const ReadLimits& limits, std::string& error) {
    // A need exactly equal to the budget still passes.
    if (bytes <= limits.memory_bytes) return true;
    error = "needs about " + megabytes(bytes) + " to decode, more than the " + megabytes(limits.memory_bytes) +
            " allowed (--max-memory)";
    return false;
}

bool size_is_readable(uint64_t width, uint64_t height, std::string& error) {
    if (width == 0 || height == 0) {
        error = "its header gives it no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")";
        return false;
    }
    if (width * height > kMaxPixels) {  // both come from 32-bit fields, so the product cannot wrap
        // The limit is spelled out in this text, so a change to kMaxPixels has to be made here
        // too.
        error = "it is too large: " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, more than the 4294967296 (2^32) mpconv reads";
        return false;
    }
    return true;
}

void Composer::set(int colours, bool alpha, bool premultiplied, uint32_t maxval, Background background) {
    colours_ = colours;
    alpha_ = alpha;
    premultiplied_ = premultiplied;
    background_ = background;
    // A maxval of 0 is taken as 1, since both the table below and the blending in row() divide by
    // it.
    maxval_ = maxval == 0 ? 1 : maxval;
    scale_.clear();
    // Samples with alpha are scaled to 8 bits as they are blended, so they need no table.
    if (alpha_) return;
    scale_.resize(maxval_ + size_t{1});
    // Adding half of maxval rounds to nearest: at maxval 15, a sample of 7 gives (1785 + 7) / 15 =
    // 119. The 64-bit counter lets the loop end even at the largest 32-bit maxval.
    for (uint64_t v = 0; v <= maxval_; ++v) scale_[v] = static_cast<uint8_t>((v * 255 + maxval_ / 2) / maxval_);
}

namespace {

// Orientations 5 to 8 swap width and height; the range test relies on their being consecutive in
// the enum.
bool turns_sideways(int orientation) { return orientation >= kLeftTop && orientation <= kLeftBottom; }

}  // namespace

uint64_t Reducer::buffer_bytes(uint64_t width, uint64_t height, int channels, int orientation, Order order,
                               const ReadLimits& limits) {
    if (orientation < kTopLeft || orientation > kLeftBottom) orientation = kTopLeft;
    // The page limits apply to the picture as seen, so a sideways one swaps its sides first.
    // Stored 1400 x 1000 with kRightTop is seen as 1000 x 1400 and keeps factor 1, where the
    // stored shape would give 2.
    const uint64_t factor =
        turns_sideways(orientation) ? reduction_factor(height, width, limits) : reduction_factor(width, height, limits);
    const uint64_t out_width = (width + factor - 1) / factor, out_height = (height + factor - 1) / factor;
    const uint64_t samples = out_width * out_height * static_cast<uint64_t>(channels);
    // For 3000 x 2000 RGB at factor 3 the samples take 2,001,000 bytes. The sums add 12,000 for
    // rows in order, but 8,004,000 for Order::any, which keeps a sum for each reduced sample.
    const uint64_t sums = factor == 1 ? 0
                                      : (order == Order::any ? out_height : 1) * out_width * channels * sizeof(uint32_t);
    // finish() lets the sums go before it makes the turned copy.
    return std::max(samples + sums, orientation == kTopLeft ? samples : 2 * samples);
}

bool Reducer::begin(uint64_t width, uint64_t height, int channels, bool bilevel, std::string& error, int orientation,
                    Order order, const ReadLimits& limits, uint64_t beside) {
    // The size check comes first because it rules out zero sides and bounds the products that the
    // budget estimate then computes.
    if (!size_is_readable(width, height, error)) return false;
    if (orientation < kTopLeft || orientation > kLeftBottom) orientation = kTopLeft;
    if (!fits_budget(buffer_bytes(width, height, channels, orientation, order, limits) + beside, limits, error))
        return false;
    width_ = static_cast<uint32_t>(width);
    height_ = static_cast<uint32_t>(height);
    channels_ = channels;
    orientation_ = orientation;
    order_ = order;
    // This must choose the same factor as buffer_bytes, or the budget would have been checked
    // against other buffers than those allocated below.
    factor_ = turns_sideways(orientation) ? reduction_factor(height, width, limits) : reduction_factor(width, height, limits);
    // Averaging black and white makes greys, so a reduced picture is no longer bilevel.
    bilevel_ = bilevel && factor_ == 1;
    out_width_ = static_cast<uint32_t>((width + factor_ - 1) / factor_);
    out_height_ = static_cast<uint32_t>((height + factor_ - 1) / factor_);
    // Without reduction, pixels that never arrive stay at 255. So does a reduced row in top_first
    // order if none of its stored rows came.
    out_.assign(static_cast<size_t>(out_width_) * out_height_ * channels_, 255);
    sums_.clear();
    if (factor_ > 1) {
        const size_t band_rows = order == Order::any ? out_height_ : 1;
        sums_.assign(band_rows * out_width_ * channels_, 0);
    }
    band_ = 0;
    band_open_ = false;
    return true;
}

void Reducer::put(uint32_t y, uint32_t x0, uint32_t step, uint32_t count, const uint8_t* samples) {
    if (y >= height_ || x0 >= width_) return;
    // Clips the run to the row's right edge by rounding up: width 10, x0 3 and step 4 leave (7 +
    // 3) / 4 = 2 pixels, at columns 3 and 7. The step must be at least 1.
    count = std::min<uint64_t>(count, (uint64_t{width_} - x0 + step - 1) / step);
    const int ch = channels_;
    if (factor_ == 1) {
        // At factor 1 the output is as wide as the stored row, so width_ serves as its stride.
        uint8_t* to = out_.data() + (static_cast<size_t>(y) * width_ + x0) * ch;
        if (step == 1) {
            std::copy(samples, samples + static_cast<size_t>(count) * ch, to);
            return;
        }
        for (uint32_t i = 0; i < count; ++i, to += static_cast<size_t>(step) * ch, samples += ch)
            std::copy(samples, samples + ch, to);
        return;
    }
    uint32_t* sums = band_sums(y);
    if (step == 1) {
        // A block at a time: the sum over a block's columns runs without a
        // test a pixel (a division a pixel would be the slow part).
        uint64_t x = x0;
        for (uint32_t left = count; left > 0;) {
            const uint64_t block = x / factor_;
            // Takes the pixels up to the block's edge or the end of the run. With factor 3 and x
            // at 4, block 1 ends before column 6, so at most 2 are taken.
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, (block + 1) * factor_ - x));
            uint32_t* at = sums + static_cast<size_t>(block) * ch;
            if (ch == 1) {
                // A local total avoids a store for each pixel, which the compiler might otherwise
                // need because byte pointers may alias the sums.
                uint32_t sum = 0;
                for (uint32_t i = 0; i < n; ++i) sum += samples[i];
                at[0] += sum;
            } else {
                for (uint32_t i = 0; i < n; ++i)
                    for (int c = 0; c < ch; ++c) at[c] += samples[static_cast<size_t>(i) * ch + c];
            }
            samples += static_cast<size_t>(n) * ch;
            x += n;
            left -= n;
        }
        return;
    }
    // Spaced pixels may land in a different block each time, so the block is worked out for each
    // one.
    for (uint64_t i = 0, x = x0; i < count; ++i, x += step, samples += ch) {
        uint32_t* at = sums + static_cast<size_t>(x / factor_) * ch;
        for (int c = 0; c < ch; ++c) at[c] += samples[c];
    }
}

uint32_t* Reducer::band_sums(uint32_t y) {
    const uint32_t out_row = static_cast<uint32_t>(y / factor_);
    if (order_ == Order::any) return sums_.data() + static_cast<size_t>(out_row) * out_width_ * channels_;
    // In top_first order one row of sums serves every band, so the old band is written out and
    // zeroed before the new one starts. Returning to a flushed band would overwrite its averages
    // with sums of the late rows alone.
    if (band_open_ && out_row != band_) flush_band(band_);
    band_ = out_row;
    band_open_ = true;
    return sums_.data();
}

namespace {

// The set bits among bits [from, to) of a row packed first pixel highest, 57
// at a time through an 8-byte window read big-endian (the row has 8 bytes of
// slack past its end).
uint64_t ones_in(const uint8_t* bits, uint64_t from, uint64_t to) {
    uint64_t n = 0;
    while (from < to) {
        const uint64_t take = std::min<uint64_t>(to - from, 57);  // 64 bits hold 7 of offset and 57
        uint64_t window;
        std::memcpy(&window, bits + (from >> 3), sizeof window);
        if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
        // The left shift drops the bits before `from`, the right shift those past the piece. For
        // bits 10 to 12 the window starts at byte 1, moves left by 2 and right by 61, leaving
        // three bits to count. Since take is at least 1, the shift stays below 64.
        n += std::popcount((window << (from & 7)) >> (64 - take));
        from += take;
    }
    return n;
}

}  // namespace

void Reducer::put_indexed(uint32_t y, uint32_t x0, uint32_t step, uint32_t count, const uint8_t* packed, int depth,
                          const uint8_t* lut) {
    if (y >= height_ || x0 >= width_) return;
    count = std::min<uint64_t>(count, (uint64_t{width_} - x0 + step - 1) / step);
    // An empty run must stop here, because count - 1 below would wrap.
    if (count == 0) return;
    const int ch = channels_;
    const unsigned mask = (1u << depth) - 1;
    const unsigned per_byte = 8 / static_cast<unsigned>(depth);
    auto index = [&](uint64_t i) {
        // The index counts from the start of `packed`, not from column x0. At depth 2, pixel 5 is
        // in byte 1, shifted down by 4. The result is not checked against the table, so `lut`
        // needs an entry for each index the row can hold.
        return packed[i / per_byte] >> ((per_byte - 1 - i % per_byte) * static_cast<unsigned>(depth)) & mask;
    };
    if (factor_ == 1) {
        uint8_t* to = out_.data() + (static_cast<size_t>(y) * width_ + x0) * ch;
        for (uint32_t i = 0; i < count; ++i, to += static_cast<size_t>(step) * ch) {
            const uint8_t* from = lut + index(i) * ch;
            std::copy(from, from + ch, to);
        }
        return;
    }
    // Block X holds the pixels i with X f <= x0 + i step < (X + 1) f: a run of
    // the row, whatever the step.
    uint32_t* sums = band_sums(y);
    const uint64_t last_x = x0 + uint64_t{count - 1} * step;
    uint64_t i = 0;
    for (uint64_t block = x0 / factor_; block <= last_x / factor_; ++block) {
        const uint64_t edge = (block + 1) * factor_;  // the next block's first column
        // The first i at or past the edge, rounded up. With factor 3, x0 1, step 2 and count 5,
        // the columns are 1, 3, 5, 7, 9 and the ends come out as 1, 3, 4, 5. A step wider than a
        // block can leave an empty run, which adds nothing.
        const uint64_t end = std::min<uint64_t>(count, (edge - x0 + step - 1) / step);
        uint32_t* at = sums + static_cast<size_t>(block) * ch;
        if (depth == 1) {
            // Two colours: a block's sum is its count of each.
            const uint64_t ones = ones_in(packed, i, end), zeros = end - i - ones;
            for (int c = 0; c < ch; ++c) at[c] += static_cast<uint32_t>(zeros * lut[c] + ones * lut[ch + c]);
            i = end;
            continue;
        }
        for (; i < end; ++i) {
            const uint8_t* from = lut + index(i) * ch;
            for (int c = 0; c < ch; ++c) at[c] += from[c];
        }
    }
}

void Reducer::flush_band(uint32_t out_row) {
    const int ch = channels_;
    // Blocks at the bottom and right edges may be partial and are divided by the pixels they
    // really cover. With 2000 rows at factor 3, the last reduced row covers only 2.
    const uint64_t rows = std::min<uint64_t>(factor_, height_ - uint64_t{out_row} * factor_);
    uint32_t* sums = sums_.data() + (order_ == Order::any ? static_cast<size_t>(out_row) * out_width_ * ch : 0);
    uint8_t* to = out_.data() + static_cast<size_t>(out_row) * out_width_ * ch;
    for (uint32_t X = 0; X < out_width_; ++X) {
        const uint64_t cols = std::min<uint64_t>(factor_, width_ - uint64_t{X} * factor_);
        const uint64_t n = rows * cols;
        for (int c = 0; c < ch; ++c, ++sums, ++to) {
            *to = static_cast<uint8_t>((*sums + n / 2) / n);
            *sums = 0;
        }
    }
}

// Sets only the size, channels, bilevel flag and pixels of the image; its other fields are left as
// they were. The output buffer is given away or emptied, so begin must run before the Reducer is
// used again.
void Reducer::finish(Image& image) {
    if (factor_ > 1) {
        if (order_ == Order::any) {
            for (uint32_t r = 0; r < out_height_; ++r) flush_band(r);
        } else if (band_open_) {
            // The last band has no later row to push it out, so it is flushed here.
            flush_band(band_);
        }
        // The sums go before the turned copy is allocated, as buffer_bytes assumes when it takes
        // the larger of the two needs instead of their total.
        sums_.clear();
        sums_.shrink_to_fit();
    }
    const int ch = channels_;
    const uint32_t w = out_width_, h = out_height_;
    image.bilevel = bilevel_;
    if (orientation_ == kTopLeft) {
        image.width = static_cast<int>(w);
        image.height = static_cast<int>(h);
        image.pixels = std::move(out_);
    } else {
        // Seen (x, y) comes from stored (sx, sy).
        const bool sideways = turns_sideways(orientation_);
        const uint32_t seen_w = sideways ? h : w, seen_h = sideways ? w : h;
        std::vector<uint8_t> seen(out_.size());
        for (uint32_t y = 0; y < seen_h; ++y)
            for (uint32_t x = 0; x < seen_w; ++x) {
                // Walks the seen picture and looks up each stored pixel. For kRightTop with w 3
                // and h 2, seen (0, 0) comes from stored (0, 1), the bottom left corner, which is
                // a quarter turn clockwise.
                uint32_t sx = x, sy = y;
                switch (orientation_) {
                    case kTopRight: sx = w - 1 - x; break;
                    case kBottomRight: sx = w - 1 - x; sy = h - 1 - y; break;
                    case kBottomLeft: sy = h - 1 - y; break;
                    case kLeftTop: sx = y; sy = x; break;
                    case kRightTop: sx = y; sy = h - 1 - x; break;
                    case kRightBottom: sx = w - 1 - y; sy = h - 1 - x; break;
                    case kLeftBottom: sx = w - 1 - y; sy = x; break;
                    default: break;
                }
                const uint8_t* from = out_.data() + (static_cast<size_t>(sy) * w + sx) * ch;
                std::copy(from, from + ch, seen.data() + (static_cast<size_t>(y) * seen_w + x) * ch);
            }
        image.width = static_cast<int>(seen_w);
        image.height = static_cast<int>(seen_h);
        image.pixels = std::move(seen);
        out_.clear();
    }
    image.channels = ch;
    if (ch == 3) {
        // A colour file holding only greys is a grey picture, whatever format carried it.
        const std::vector<uint8_t>& p = image.pixels;
        bool grey = true;
        // Stops at the first pixel whose three samples differ.
        for (size_t i = 0; grey && i < p.size(); i += 3) grey = p[i] == p[i + 1] && p[i] == p[i + 2];
        if (grey) {
            // `p` is the same vector as image.pixels. Packing in place works because the write
            // position j never passes the read position i.
            for (size_t i = 0, j = 0; i < p.size(); i += 3, ++j) image.pixels[j] = p[i];
            image.pixels.resize(p.size() / 3);
            image.channels = 1;
        }
    }
}
