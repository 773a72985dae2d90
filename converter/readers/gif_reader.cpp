// GIF through giflib: a frame composed onto its logical screen, the first by
// default. The screen around the frame and the frame's transparent pixels show
// the background. Of the first frame only its pixels cost work: the screen
// around it, however large, is reckoned block by block. A later frame is
// drawn over the ones before it as a viewer draws them, each put away as its
// disposal says, on a screen held whole. The frames after the one taken are
// counted from their bytes, none decoded.
#include "formats.h"

#ifdef MPCONV_WITH_GIF

#include "reduce.h"

#include <gif_lib.h>

#include <algorithm>
#include <memory>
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
// How a frame is put away before the next is drawn: bits 2 to 4 of the flags.
constexpr int kDisposalShift = 2, kDisposalMask = 7;
constexpr int kDisposeToBackground = 2, kDisposeToPrevious = 3;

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

// The first frame on its screen of background, reduced by the screen's box
// factor as the reducer would: sums are kept only for the blocks the frame
// reaches, in any row order, and every other block is background.
class FrameOnScreen {
public:
    FrameOnScreen(uint32_t screen_w, uint32_t screen_h, Rect frame, int channels, uint8_t background,
                  const ReadLimits& limits)
        : screen_w_(screen_w), screen_h_(screen_h), frame_(frame), ch_(channels), background_(background),
          f_(reduction_factor(screen_w, screen_h, limits)) {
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
        image.pixels.assign(static_cast<size_t>(out_w_) * out_h_ * ch_, background_);
        const uint32_t* sums = sums_.data();
        for (uint32_t by = by0_; by < by0_ + span_h_; ++by) {
            const uint64_t rows = std::min<uint64_t>(f_, screen_h_ - uint64_t{by} * f_);
            const uint64_t frame_rows = overlap(uint64_t{by} * f_, rows, frame_.top, frame_.height);
            uint8_t* to = image.pixels.data() + (static_cast<size_t>(by) * out_w_ + bx0_) * ch_;
            for (uint32_t bx = bx0_; bx < bx0_ + span_w_; ++bx) {
                const uint64_t cols = std::min<uint64_t>(f_, screen_w_ - uint64_t{bx} * f_);
                const uint64_t n = rows * cols;
                const uint64_t around = n - frame_rows * overlap(uint64_t{bx} * f_, cols, frame_.left, frame_.width);
                for (int c = 0; c < ch_; ++c, ++sums, ++to)
                    *to = static_cast<uint8_t>((*sums + background_ * around + n / 2) / n);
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
    uint8_t background_;
    uint64_t f_;
    uint32_t out_w_, out_h_, bx0_, by0_, span_w_, span_h_;
    // A block holds at most (65535 / 1152 + 1)^2 pixels, so 255 times that fits 32 bits.
    std::vector<uint32_t> sums_;
};

// A frame's colour table as page samples (`channels` an entry), its
// transparent index showing the background.
struct Palette {
    int colours = 0;
    bool grey = true, black_and_white = true;
    uint8_t samples[256 * 3];
    bool beyond[256];  // an index past the table, which giftopnm refuses too

    void make(const ColorMapObject& map, int transparent, int channels, uint8_t background) {
        colours = std::min(map.ColorCount, 256);
        grey = black_and_white = true;
        for (int i = 0; i < colours; ++i) {
            const GifColorType& e = map.Colors[i];
            grey = grey && e.Red == e.Green && e.Red == e.Blue;
            black_and_white = black_and_white && grey && (e.Red == 0 || e.Red == 255);
        }
        std::fill(std::begin(samples), std::end(samples), background);
        for (int i = 0; i < 256; ++i) beyond[i] = i >= colours && i != transparent;
        for (int i = 0; i < colours; ++i) {
            if (i == transparent) continue;
            const GifColorType& e = map.Colors[i];
            uint8_t* t = samples + i * channels;
            t[0] = e.Red;
            if (channels == 3) {
                t[1] = e.Green;
                t[2] = e.Blue;
            }
        }
    }
};

// What the Graphic Control Extension before a frame says of it.
struct Control {
    int transparent = -1;
    int disposal = 0;
};

// A frame's rows of indices, top first whatever its interlacing, to `row`
// (frame row, indices); false with the reason in `error`.
template <typename Row>
bool frame_rows(GifFileType* gif, const Rect& frame, const Palette& palette, std::vector<GifPixelType>& line,
                std::string& error, int& code, Row&& row) {
    line.resize(frame.width);
    auto one = [&](uint32_t r) {
        if (DGifGetLine(gif, line.data(), static_cast<int>(frame.width)) == GIF_ERROR) {
            code = gif->Error;
            return false;
        }
        const GifPixelType* bad =
            std::find_if(line.data(), line.data() + frame.width, [&](GifPixelType v) { return palette.beyond[v]; });
        if (bad != line.data() + frame.width) {
            error = "its GIF data is damaged: colour index " + std::to_string(*bad) + " is past its table of " +
                    std::to_string(palette.colours);
            return false;
        }
        row(r, line.data());
        return true;
    };
    if (gif->Image.Interlace) {
        for (int pass = 0; pass < 4; ++pass)
            for (uint32_t r = static_cast<uint32_t>(kPassStart[pass]); r < frame.height; r += kPassStep[pass])
                if (!one(r)) return false;
    } else {
        for (uint32_t r = 0; r < frame.height; ++r)
            if (!one(r)) return false;
    }
    return true;
}

// Skips data sub-blocks up to and including the empty one that ends them.
bool skip_sub_blocks(std::FILE* file) {
    uint8_t block[255];
    for (int size; (size = std::fgetc(file)) > 0;)
        if (std::fread(block, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) return false;
    return !std::feof(file);
}

// The frames from here to the file's end, counted from their descriptors and
// read past, none decoded: giflib would keep a record of each.
int count_frames(std::FILE* file) {
    constexpr int kExtension = 0x21, kDescriptor = 0x2C;
    constexpr size_t kDescriptorBytes = 9;  // left, top, width, height (2 each), flags
    constexpr int kLocalTable = 0x80, kTableSize = 7;
    int frames = 0;
    for (;;) {
        const int introducer = std::fgetc(file);
        if (introducer == kExtension) {
            if (std::fgetc(file) == EOF || !skip_sub_blocks(file)) return frames;
        } else if (introducer == kDescriptor) {
            uint8_t d[kDescriptorBytes];
            if (std::fread(d, 1, sizeof d, file) != sizeof d) return frames;
            ++frames;
            if ((d[8] & kLocalTable) && std::fseek(file, 3L << ((d[8] & kTableSize) + 1), SEEK_CUR) != 0) return frames;
            if (std::fgetc(file) == EOF || !skip_sub_blocks(file)) return frames;  // the code size, then the data
        } else {
            return frames;  // the trailer, the end, or bytes that are no record
        }
    }
}

// The screen held whole, for a frame after the first: frames are drawn over
// it in turn and put away as their disposal says.
class Screen {
public:
    Screen(uint32_t width, uint32_t height, uint8_t background)
        : width_(width), height_(height), background_(background),
          samples_(static_cast<size_t>(width) * height * 3, background) {}

    // What drawing on it takes: the screen, and at most as much again to keep
    // what a frame disposed of to the previous covers.
    static uint64_t bytes(uint64_t width, uint64_t height) { return 2 * width * height * 3; }

    void draw_row(const Rect& frame, uint32_t r, const GifPixelType* indices, int transparent, const Palette& palette) {
        const uint64_t y = uint64_t{frame.top} + r;
        if (y >= height_) return;
        uint8_t* to = samples_.data() + (static_cast<size_t>(y) * width_) * 3;
        for (uint32_t x = 0; x < frame.width && uint64_t{frame.left} + x < width_; ++x) {
            if (indices[x] == transparent) continue;
            const uint8_t* from = palette.samples + indices[x] * 3;
            std::copy(from, from + 3, to + (static_cast<size_t>(frame.left) + x) * 3);
        }
    }

    // Before a frame that disposes to the previous is drawn: what it covers.
    void keep(const Rect& frame) { copy(frame, true); }
    void restore(const Rect& frame) { copy(frame, false); }
    void clear(const Rect& frame) {
        each_row(frame, [&](uint8_t* row, size_t bytes, size_t) { std::fill(row, row + bytes, background_); });
    }

    const uint8_t* row(uint32_t y) const { return samples_.data() + static_cast<size_t>(y) * width_ * 3; }
    void release() {
        samples_.clear();
        samples_.shrink_to_fit();
        kept_.clear();
        kept_.shrink_to_fit();
    }

private:
    template <typename Each>
    void each_row(const Rect& frame, Each&& each) {
        if (frame.left >= width_ || frame.top >= height_) return;
        const uint32_t w = std::min(frame.width, width_ - frame.left), h = std::min(frame.height, height_ - frame.top);
        for (uint32_t r = 0; r < h; ++r)
            each(samples_.data() + (static_cast<size_t>(frame.top + r) * width_ + frame.left) * 3, size_t{w} * 3,
                 size_t{r} * w * 3);
    }
    void copy(const Rect& frame, bool out) {
        if (out) kept_.resize(size_t{std::min(frame.width, width_)} * std::min(frame.height, height_) * 3);
        each_row(frame, [&](uint8_t* row, size_t bytes, size_t at) {
            if (out) std::copy(row, row + bytes, kept_.data() + at);
            else std::copy(kept_.data() + at, kept_.data() + at + bytes, row);
        });
    }

    uint32_t width_, height_;
    uint8_t background_;
    std::vector<uint8_t> samples_;  // RGB, rows top first
    std::vector<uint8_t> kept_;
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
    const uint8_t background = limits.background == Background::black ? 0 : 255;
    Control control;
    std::unique_ptr<Screen> held;  // for a frame after the first
    uint32_t screen_w = 0, screen_h = 0;
    bool black_and_white = true;
    std::vector<GifPixelType> line;
    Palette palette;
    for (int index = 0;; ++index) {
        for (;;) {
            GifRecordType record;
            if (DGifGetRecordType(gif, &record) == GIF_ERROR) return failed(gif->Error);
            if (record == TERMINATE_RECORD_TYPE) {
                error = index == 0 ? "its GIF data is damaged: it holds no picture"
                                   : no_such_frame(index, limits.frame, false);
                return false;
            }
            if (record == EXTENSION_RECORD_TYPE) {
                int ext_code;
                GifByteType* ext;
                if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return failed(gif->Error);
                if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= kGraphicControlBytes) {
                    control.transparent = (ext[1] & kTransparentFlag) ? ext[4] : -1;
                    control.disposal = (ext[1] >> kDisposalShift) & kDisposalMask;
                }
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
        if (index == 0) {
            // A screen smaller than its first frame is grown to hold it, as viewers do.
            screen_w = std::max(static_cast<uint32_t>(gif->SWidth), frame.left + frame.width);
            screen_h = std::max(static_cast<uint32_t>(gif->SHeight), frame.top + frame.height);
            if (!size_is_readable(screen_w, screen_h, error)) return false;
            // Whatever the screen shows that no frame covers is the background.
            image.alpha_varies = frame.left > 0 || frame.top > 0 || frame.width < screen_w || frame.height < screen_h;
        }
        if (limits.frame == 0) {
            // The colour table as page samples: grey when every entry is, so
            // that a grey picture is read as one sample a pixel.
            palette.make(*map, control.transparent, 3, background);
            const int ch = palette.grey ? 1 : 3;
            if (ch == 1) palette.make(*map, control.transparent, 1, background);
            FrameOnScreen screen(screen_w, screen_h, frame, ch, background, limits);
            // giflib holds no more than its tables; the frame's row of indices is this reader's.
            if (!fits_budget(screen.bytes() + frame.width, limits, error)) return false;
            screen.begin();
            std::vector<uint8_t> samples(static_cast<size_t>(frame.width) * ch);
            bool clear = false;
            const bool read = frame_rows(gif, frame, palette, line, error, code, [&](uint32_t r, const GifPixelType* from) {
                uint8_t* to = samples.data();
                for (uint32_t x = 0; x < frame.width; ++x, to += ch) {
                    clear = clear || from[x] == control.transparent;
                    std::copy(palette.samples + from[x] * ch, palette.samples + (from[x] + 1) * ch, to);
                }
                screen.row(r, samples.data());
            });
            if (!read) return error.empty() ? failed(code) : false;
            screen.finish(image, palette.black_and_white);
            image.alpha_varies = image.alpha_varies || clear;
            break;
        }
        // A frame after the first: every frame up to it is drawn over the screen.
        if (!held) {
            const uint64_t need = Screen::bytes(screen_w, screen_h) +
                                  Reducer::buffer_bytes(screen_w, screen_h, 3, kTopLeft, Reducer::Order::top_first, limits) +
                                  frame.width;
            if (!fits_budget(need, limits, error)) return false;
            held = std::make_unique<Screen>(screen_w, screen_h, background);
        }
        palette.make(*map, control.transparent, 3, background);
        black_and_white = black_and_white && palette.black_and_white;
        if (control.disposal == kDisposeToPrevious && index < limits.frame) held->keep(frame);
        bool clear = false;
        const bool read = frame_rows(gif, frame, palette, line, error, code, [&](uint32_t r, const GifPixelType* from) {
            for (uint32_t x = 0; x < frame.width && !clear; ++x) clear = from[x] == control.transparent;
            held->draw_row(frame, r, from, control.transparent, palette);
        });
        if (!read) return error.empty() ? failed(code) : false;
        image.alpha_varies = image.alpha_varies || clear;
        if (index == limits.frame) {
            Reducer reducer;
            if (!reducer.begin(screen_w, screen_h, 3, black_and_white, error, kTopLeft, Reducer::Order::top_first, limits,
                               Screen::bytes(screen_w, screen_h)))
                return false;
            for (uint32_t y = 0; y < screen_h; ++y) reducer.row(y, held->row(y));
            held->release();
            reducer.finish(image);
            break;
        }
        if (control.disposal == kDisposeToBackground) {
            held->clear(frame);
            image.alpha_varies = true;
        } else if (control.disposal == kDisposeToPrevious) {
            held->restore(frame);
        }
        control = Control{};
    }
    image.frames = limits.frame + 1 + count_frames(file);
    return true;
}

#else

bool read_gif(std::FILE*, Image&, std::string& error, const ReadLimits&) {
    error = "mpconv was built without GIF support";
    return false;
}

#endif
