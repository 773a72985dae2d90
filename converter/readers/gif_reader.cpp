// GIF through giflib: the first frame, composed onto its logical screen. The
// screen around the frame and the frame's transparent pixels are white.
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

}  // namespace

bool read_gif(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    (void)limits;
    int code = 0;
    GifCloser c;
    c.gif = DGifOpen(file, read_from_file, &code);
    GifFileType* gif = c.gif;
    auto failed = [&](int why) {
        error = why == D_GIF_ERR_READ_FAILED || cut_short(file) ? kCutShort : "its GIF data is damaged: " + gif_words(why);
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
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map || map->ColorCount < 1) {
        error = "its GIF data is damaged: it has no colour table";
        return false;
    }
    if (frame.Width < 1 || frame.Height < 1 || frame.Left < 0 || frame.Top < 0) {
        error = "its GIF data is damaged: its frame has no pixels";
        return false;
    }
    // A screen smaller than its first frame is grown to hold it, as viewers do.
    const uint32_t screen_w = static_cast<uint32_t>(std::max(gif->SWidth, frame.Left + frame.Width));
    const uint32_t screen_h = static_cast<uint32_t>(std::max(gif->SHeight, frame.Top + frame.Height));
    // The colour table as page samples: grey when every entry is, so that a
    // grey picture is read as one sample a pixel.
    bool black_and_white = true, grey = true;
    for (int i = 0; i < map->ColorCount; ++i) {
        const GifColorType& e = map->Colors[i];
        grey = grey && e.Red == e.Green && e.Red == e.Blue;
        black_and_white = black_and_white && grey && (e.Red == 0 || e.Red == 255);
    }
    const int ch = grey ? 1 : 3;
    uint8_t table[256 * 3];
    std::fill(std::begin(table), std::end(table), 255);  // transparent, or beyond the table: white
    for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
        if (i == transparent) continue;
        const GifColorType& e = map->Colors[i];
        uint8_t* t = table + i * ch;
        t[0] = e.Red;
        if (ch == 3) {
            t[1] = e.Green;
            t[2] = e.Blue;
        }
    }
    Reducer reducer;
    if (!reducer.begin(screen_w, screen_h, ch, black_and_white, error, kTopLeft,
                       frame.Interlace ? Reducer::Order::any : Reducer::Order::top_first))
        return false;
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    std::vector<uint8_t> row(static_cast<size_t>(screen_w) * ch, 255);
    const uint32_t top = static_cast<uint32_t>(frame.Top), bottom = top + static_cast<uint32_t>(frame.Height);
    for (uint32_t y = 0; y < top; ++y) reducer.row(y, row.data());
    auto put_frame_row = [&](uint32_t y) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
        uint8_t* to = row.data() + static_cast<size_t>(frame.Left) * ch;
        const GifPixelType* from = line.data();
        if (ch == 1) {
            for (int x = 0; x < frame.Width; ++x) to[x] = table[from[x]];
        } else {
            for (int x = 0; x < frame.Width; ++x, to += 3) {
                const uint8_t* t = table + from[x] * 3;
                to[0] = t[0];
                to[1] = t[1];
                to[2] = t[2];
            }
        }
        reducer.row(y, row.data());
        return true;
    };
    if (frame.Interlace) {
        for (int pass = 0; pass < 4; ++pass)
            for (uint32_t y = top + kPassStart[pass]; y < bottom; y += kPassStep[pass])
                if (!put_frame_row(y)) return failed(gif->Error);
    } else {
        for (uint32_t y = top; y < bottom; ++y)
            if (!put_frame_row(y)) return failed(gif->Error);
    }
    std::fill(row.begin(), row.end(), 255);
    for (uint32_t y = bottom; y < screen_h; ++y) reducer.row(y, row.data());
    reducer.finish(image);
    return true;
}

#else

bool read_gif(std::FILE*, Image&, std::string& error) {
    error = "mpconv was built without GIF support";
    return false;
}

#endif
