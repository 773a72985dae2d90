// GIF through giflib: the first frame, composed onto its logical screen. The
// screen around the frame and the frame's transparent pixels are white. Only
// the frame's pixels cost work: the screen around it, however large, is
// reckoned block by block. giflib reads the blocks; their LZW codes are
// decoded here, since giflib takes a code not yet defined for some other
// string where giftopnm refuses the file.
#include "formats.h"

#ifdef MPCONV_WITH_GIF

#include "reduce.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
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

// LZW as GIF codes it: codes of 3 to 12 bits, low bit first, a clear code
// and an end code after the literals. Each code's string is kept whole, so a
// long one is copied out at once rather than traced back a pixel at a time.
constexpr int kLzwCodes = 4096;
constexpr int kLzwBitsMost = 12;
// The strings of one table hold no more bytes than the pixels decoded while it
// filled, and never more than every code at its longest.
constexpr uint64_t kLzwStringsMost = uint64_t{kLzwCodes} * (kLzwCodes + 1) / 2;

class Lzw {
public:
    // Each literal code stands for `literal[code]` (an index, or the page
    // sample it gives), and `refused[code]` marks an index past the table.
    Lzw(int code_size, const uint8_t* literal, const bool* refused)
        : clear_(1 << code_size), width_start_(code_size + 1), literal_(literal), refused_(refused) {
        reset();
    }

    enum class Status { more, ended, bad_code, bad_index };

    // Decodes the codes in `bytes` into `put`, which says whether it wants
    // more; stops at the end code or once it wants no more.
    template <typename Put>
    Status feed(const uint8_t* bytes, size_t n, Put& put) {
        for (size_t i = 0; i < n; ++i) {
            bits_ |= uint32_t{bytes[i]} << held_;
            held_ += 8;
            while (held_ >= width_) {
                const int code = static_cast<int>(bits_ & ((1u << width_) - 1));
                bits_ >>= width_;
                held_ -= width_;
                if (code == clear_) {
                    reset();
                    continue;
                }
                if (code == clear_ + 1) return Status::ended;
                if (code < clear_ && refused_[code]) {
                    bad_ = code;
                    return Status::bad_index;
                }
                if (!step(code, put)) return Status::bad_code;
                if (!wanted_) return Status::ended;  // the frame is whole
            }
        }
        return Status::more;
    }

    int bad() const { return bad_; }

private:
    void reset() {
        strings_.resize(static_cast<size_t>(clear_));
        for (int c = 0; c < clear_; ++c) {
            strings_[static_cast<size_t>(c)] = literal_[c];
            at_[c] = static_cast<uint32_t>(c);
            length_[c] = 1;
        }
        next_ = clear_ + 2;
        width_ = width_start_;
        prev_ = -1;
    }

    template <typename Put>
    bool step(int code, Put& put) {
        if (prev_ < 0) {  // just after a clear code: a literal
            if (code >= clear_) return refuse(code);
        } else if (code < next_ || (code == next_ && next_ < kLzwCodes)) {
            if (next_ < kLzwCodes) {
                // The previous string and the first index of this one, which
                // for the code being defined is the previous string's first.
                const uint32_t from = at_[prev_], n = length_[prev_];
                const size_t to = strings_.size();
                strings_.resize(to + n + 1);
                std::memmove(strings_.data() + to, strings_.data() + from, n);
                strings_[to + n] = strings_[code == next_ ? from : at_[code]];
                at_[next_] = static_cast<uint32_t>(to);
                length_[next_] = static_cast<uint16_t>(n + 1);
                if (++next_ == (1 << width_) && width_ < kLzwBitsMost) ++width_;
            }
        } else {
            return refuse(code);
        }
        wanted_ = put(strings_.data() + at_[code], length_[code]);
        prev_ = code;
        return true;
    }

    bool refuse(int code) {
        bad_ = code;
        return false;
    }

    const int clear_, width_start_;
    const uint8_t* literal_;
    const bool* refused_;
    int next_ = 0, width_ = 0, prev_ = -1, bad_ = -1;
    bool wanted_ = true;
    uint32_t bits_ = 0;
    int held_ = 0;
    uint32_t at_[kLzwCodes];
    uint16_t length_[kLzwCodes];
    std::vector<uint8_t> strings_;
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
    // giflib holds no more than its tables; the frame's row of indices and the
    // decoder's strings are this reader's.
    const uint64_t pixels = uint64_t{frame.width} * frame.height;
    const uint64_t strings = std::min(kLzwStringsMost, pixels + kLzwCodes);
    if (!fits_budget(screen.bytes() + frame.width + strings, limits, error)) return false;
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return failed(gif->Error);
    if (code_size < 1 || code_size > 8) {
        error = "its GIF data is damaged: its LZW codes start at " + std::to_string(code_size) + " bits";
        return false;
    }
    screen.begin();
    // A grey frame is decoded straight to page samples; a colour one to indices.
    uint8_t literal[256];
    for (int i = 0; i < 256; ++i) literal[i] = ch == 1 ? table[i] : static_cast<uint8_t>(i);
    std::vector<uint8_t> line(frame.width);
    std::vector<uint8_t> samples(ch == 1 ? 0 : static_cast<size_t>(frame.width) * ch);
    // Where the decoded pixels go: along the row, then to the next row in the
    // frame's order (four passes when interlaced).
    uint32_t x = 0, rows_done = 0, r = 0;
    int pass = 0;
    auto finish_row = [&] {
        if (ch == 1) {
            screen.row(r, line.data());
        } else {
            uint8_t* to = samples.data();
            for (uint32_t i = 0; i < frame.width; ++i, to += 3) {
                const uint8_t* t = table + line[i] * 3;
                to[0] = t[0];
                to[1] = t[1];
                to[2] = t[2];
            }
            screen.row(r, samples.data());
        }
        ++rows_done;
        if (!desc.Interlace) {
            ++r;
            return;
        }
        r += static_cast<uint32_t>(kPassStep[pass]);
        while (r >= frame.height && pass < 3) r = static_cast<uint32_t>(kPassStart[++pass]);
    };
    // What comes after the frame's last pixel is skipped, as giftopnm skips it.
    auto put = [&](const uint8_t* run, size_t n) -> bool {
        while (n > 0 && rows_done < frame.height) {
            const size_t take = std::min<size_t>(n, frame.width - x);
            std::memcpy(line.data() + x, run, take);
            run += take;
            n -= take;
            x += static_cast<uint32_t>(take);
            if (x == frame.width) {
                x = 0;
                finish_row();
            }
        }
        return rows_done < frame.height;
    };
    Lzw lzw(code_size, literal, beyond);
    Lzw::Status status = Lzw::Status::more;
    while (block && status == Lzw::Status::more && rows_done < frame.height) {
        status = lzw.feed(block + 1, block[0], put);
        if (status == Lzw::Status::more && rows_done < frame.height && DGifGetCodeNext(gif, &block) == GIF_ERROR)
            return failed(gif->Error);
    }
    if (status == Lzw::Status::bad_index) {
        error = "its GIF data is damaged: colour index " + std::to_string(lzw.bad()) + " is past its table of " +
                std::to_string(colours);
        return false;
    }
    if (status == Lzw::Status::bad_code) {
        error = "its GIF data is damaged: LZW code " + std::to_string(lzw.bad()) + " is not yet defined";
        return false;
    }
    if (rows_done < frame.height) {
        error = "its GIF data is damaged: " + gif_words(D_GIF_ERR_EOF_TOO_SOON);
        return false;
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
