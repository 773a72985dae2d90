// GIF through giflib: the first frame, composed onto its logical screen. The
// screen around the frame and the frame's transparent pixels are white. Only
// the frame's pixels cost work: the screen around it, however large, is
// reckoned block by block.
#include "formats.h"

#ifdef MPCONV_WITH_GIF

#include "reduce.h"

#include <gif_lib.h>

#include <algorithm>
#include <vector>

namespace {

int read_from_file(GifFileType* gif, GifByteType* out, int count) {
    return static_cast<int>(std::fread(out, 1, static_cast<size_t>(count), static_cast<std::FILE*>(gif->UserData)));
}

std::string gif_words(int code) {
    const char* text = GifErrorString(code);
    return text ? text : "error " + std::to_string(code);
}

struct GifCloser {
    GifFileType* gif = nullptr;
    ~GifCloser() {
        int ignored;
        if (gif) DGifCloseFile(gif, &ignored);
    }
};

constexpr int kGraphicControlBytes = 4;  // flags, delay (2), transparent index
constexpr int kTransparentFlag = 0x01;

// Rows of an interlaced frame come in four passes: every 8th from 0, every
// 8th from 4, every 4th from 2, every 2nd from 1.
constexpr int kPassStart[4] = {0, 4, 2, 1};
constexpr int kPassStep[4] = {8, 8, 4, 2};

struct Rect {
    uint32_t left, top, width, height;
};

// The length of [a, a + n) that falls in [b, b + m).
uint64_t overlap(uint64_t a, uint64_t n, uint64_t b, uint64_t m) {
    const uint64_t from = std::max(a, b), to = std::min(a + n, b + m);
    return to > from ? to - from : 0;
}

// The first frame on its white screen, reduced by the screen's box factor as
// the reducer would: sums are kept only for the blocks the frame reaches, in
// any row order, and every other block is white.
class FrameOnScreen {
public:
    FrameOnScreen(uint32_t screen_w, uint32_t screen_h, Rect frame, int channels)
        : screen_w_(screen_w), screen_h_(screen_h), frame_(frame), ch_(channels),
          f_(reduction_factor(screen_w, screen_h)) {
        out_w_ = static_cast<uint32_t>((screen_w + f_ - 1) / f_);
        out_h_ = static_cast<uint32_t>((screen_h + f_ - 1) / f_);
        bx0_ = static_cast<uint32_t>(frame.left / f_);
        by0_ = static_cast<uint32_t>(frame.top / f_);
        span_w_ = static_cast<uint32_t>((uint64_t{frame.left} + frame.width - 1) / f_) - bx0_ + 1;
        span_h_ = static_cast<uint32_t>((uint64_t{frame.top} + frame.height - 1) / f_) - by0_ + 1;
    }

    // Bytes this takes: the sums, the reduced picture, and a frame row of samples.
    uint64_t bytes() const {
        return uint64_t{span_w_} * span_h_ * ch_ * sizeof(uint32_t) + uint64_t{out_w_} * out_h_ * ch_ +
               uint64_t{frame_.width} * ch_;
    }

    void begin() { sums_.assign(static_cast<size_t>(span_w_) * span_h_ * ch_, 0); }

    // Frame row `r` (0 at the frame's top) as page samples.
    void row(uint32_t r, const uint8_t* samples) {
        const uint64_t y = uint64_t{frame_.top} + r;
        uint32_t* at = sums_.data() + (static_cast<size_t>(y / f_ - by0_) * span_w_) * ch_;
        // Block by block: the frame's first block may be cut by its left edge.
        const size_t ch = static_cast<size_t>(ch_);
        uint64_t left = f_ - frame_.left % f_;
        for (uint32_t x = 0; x < frame_.width; left = f_, at += ch) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, frame_.width - x));
            for (size_t c = 0; c < ch; ++c) {
                uint32_t sum = 0;
                for (size_t i = c; i < n * ch; i += ch) sum += samples[i];
                at[c] += sum;
            }
            samples += n * ch;
            x += static_cast<uint32_t>(n);
        }
    }

    void finish(Image& image, bool bilevel) {
        image.width = static_cast<int>(out_w_);
        image.height = static_cast<int>(out_h_);
        image.channels = ch_;
        image.bilevel = bilevel && f_ == 1;
        image.pixels.assign(static_cast<size_t>(out_w_) * out_h_ * ch_, 255);
        const uint32_t* sums = sums_.data();
        for (uint32_t by = by0_; by < by0_ + span_h_; ++by) {
            const uint64_t rows = std::min<uint64_t>(f_, screen_h_ - uint64_t{by} * f_);
            const uint64_t frame_rows = overlap(uint64_t{by} * f_, rows, frame_.top, frame_.height);
            uint8_t* to = image.pixels.data() + (static_cast<size_t>(by) * out_w_ + bx0_) * ch_;
            for (uint32_t bx = bx0_; bx < bx0_ + span_w_; ++bx) {
                const uint64_t cols = std::min<uint64_t>(f_, screen_w_ - uint64_t{bx} * f_);
                const uint64_t n = rows * cols;
                const uint64_t white = n - frame_rows * overlap(uint64_t{bx} * f_, cols, frame_.left, frame_.width);
                for (int c = 0; c < ch_; ++c, ++sums, ++to)
                    *to = static_cast<uint8_t>((*sums + 255 * white + n / 2) / n);
            }
        }
        sums_.clear();
        sums_.shrink_to_fit();
        // A colour table whose used entries are all grey gives a grey picture, as every reader's does.
        if (ch_ == 3) {
            std::vector<uint8_t>& p = image.pixels;
            bool all_grey = true;
            for (size_t i = 0; all_grey && i < p.size(); i += 3) all_grey = p[i] == p[i + 1] && p[i] == p[i + 2];
            if (!all_grey) return;
            for (size_t i = 0, j = 0; i < p.size(); i += 3, ++j) p[j] = p[i];
            p.resize(p.size() / 3);
            image.channels = 1;
        }
    }

private:
    uint32_t screen_w_, screen_h_;
    Rect frame_;
    int ch_;
    uint64_t f_;
    uint32_t out_w_, out_h_, bx0_, by0_, span_w_, span_h_;
    // A block holds at most (65535 / 1152 + 1)^2 pixels, so 255 times that fits 32 bits.
    std::vector<uint32_t> sums_;
};

}  // namespace

bool read_gif(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    int code = 0;
    GifCloser c;
    c.gif = DGifOpen(file, read_from_file, &code);
    GifFileType* gif = c.gif;
    auto failed = [&](int why) {
        if (why == D_GIF_ERR_NOT_ENOUGH_MEM) {
            error = "out of memory";
        } else {
            error = why == D_GIF_ERR_READ_FAILED || cut_short(file) ? kCutShort : "its GIF data is damaged: " + gif_words(why);
        }
        return false;
    };
    if (!gif) return failed(code);
    int transparent = -1;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return failed(gif->Error);
        if (record == TERMINATE_RECORD_TYPE) {
            error = "its GIF data is damaged: it holds no picture";
            return false;
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int ext_code;
            GifByteType* ext;
            if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return failed(gif->Error);
            if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= kGraphicControlBytes)
                transparent = (ext[1] & kTransparentFlag) ? ext[4] : -1;
            while (ext)
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return failed(gif->Error);
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) break;
    }
    if (DGifGetImageDesc(gif) == GIF_ERROR) return failed(gif->Error);
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || map->ColorCount < 1) {
        error = "its GIF data is damaged: it has no colour table";
        return false;
    }
    if (desc.Width < 1 || desc.Height < 1 || desc.Left < 0 || desc.Top < 0) {
        error = "its GIF data is damaged: its frame has no pixels";
        return false;
    }
    const Rect frame{static_cast<uint32_t>(desc.Left), static_cast<uint32_t>(desc.Top),
                     static_cast<uint32_t>(desc.Width), static_cast<uint32_t>(desc.Height)};
    // A screen smaller than its first frame is grown to hold it, as viewers do.
    const uint32_t screen_w = std::max(static_cast<uint32_t>(gif->SWidth), frame.left + frame.width);
    const uint32_t screen_h = std::max(static_cast<uint32_t>(gif->SHeight), frame.top + frame.height);
    if (!size_is_readable(screen_w, screen_h, error)) return false;
    // The colour table as page samples: grey when every entry is, so that a
    // grey picture is read as one sample a pixel.
    const int colours = std::min(map->ColorCount, 256);
    bool black_and_white = true, grey = true;
    for (int i = 0; i < colours; ++i) {
        const GifColorType& e = map->Colors[i];
        grey = grey && e.Red == e.Green && e.Red == e.Blue;
        black_and_white = black_and_white && grey && (e.Red == 0 || e.Red == 255);
    }
    const int ch = grey ? 1 : 3;
    uint8_t table[256 * 3];
    std::fill(std::begin(table), std::end(table), 255);  // transparent: white
    bool beyond[256];  // an index past the table, which giftopnm refuses too
    for (int i = 0; i < 256; ++i) beyond[i] = i >= colours && i != transparent;
    for (int i = 0; i < colours; ++i) {
        if (i == transparent) continue;
        const GifColorType& e = map->Colors[i];
        uint8_t* t = table + i * ch;
        t[0] = e.Red;
        if (ch == 3) {
            t[1] = e.Green;
            t[2] = e.Blue;
        }
    }
    FrameOnScreen screen(screen_w, screen_h, frame, ch);
    // giflib holds no more than its tables; the frame's row of indices is this reader's.
    if (!fits_budget(screen.bytes() + frame.width, limits, error)) return false;
    screen.begin();
    std::vector<GifPixelType> line(frame.width);
    std::vector<uint8_t> samples(static_cast<size_t>(frame.width) * ch);
    auto put_frame_row = [&](uint32_t r) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return failed(gif->Error);
        const GifPixelType* from = line.data();
        bool past = false;
        uint8_t* to = samples.data();
        if (ch == 1) {
            for (uint32_t x = 0; x < frame.width; ++x) {
                past |= beyond[from[x]];
                to[x] = table[from[x]];
            }
        } else {
            for (uint32_t x = 0; x < frame.width; ++x, to += 3) {
                past |= beyond[from[x]];
                const uint8_t* t = table + from[x] * 3;
                to[0] = t[0];
                to[1] = t[1];
                to[2] = t[2];
            }
        }
        if (past) {
            const GifPixelType* bad = std::find_if(from, from + frame.width, [&](GifPixelType v) { return beyond[v]; });
            error = "its GIF data is damaged: colour index " + std::to_string(*bad) + " is past its table of " +
                    std::to_string(colours);
            return false;
        }
        screen.row(r, samples.data());
        return true;
    };
    if (desc.Interlace) {
        for (int pass = 0; pass < 4; ++pass)
            for (uint32_t r = static_cast<uint32_t>(kPassStart[pass]); r < frame.height; r += kPassStep[pass])
                if (!put_frame_row(r)) return false;
    } else {
        for (uint32_t r = 0; r < frame.height; ++r)
            if (!put_frame_row(r)) return false;
    }
    screen.finish(image, black_and_white);
    return true;
}

#else

bool read_gif(std::FILE*, Image&, std::string& error, const ReadLimits&) {
    error = "mpconv was built without GIF support";
    return false;
}

#endif
