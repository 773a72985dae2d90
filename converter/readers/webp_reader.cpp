// WebP through libwebp's incremental decoder, fed from the file in pieces. A
// large picture is scaled down by the decoder itself, so only the reduced
// picture is ever held. Of an animation, the frame asked for (the first by
// default) on its canvas, as for GIF (libwebp's animation decoder holds the
// file and one whole canvas, and composes the frames before it).
#include "formats.h"

#ifdef MPCONV_WITH_WEBP

#include "reduce.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <vector>

namespace {

constexpr size_t kPiece = 64 * 1024;

// libwebp's own name for each status, as dwebp prints it.
std::string webp_words(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "it uses a WebP feature this libwebp does not decode";
        case VP8_STATUS_NOT_ENOUGH_DATA: return kCutShort;
        case VP8_STATUS_INVALID_PARAM: return "its WebP data is damaged: INVALID_PARAM";
        case VP8_STATUS_BITSTREAM_ERROR: return "its WebP data is damaged: BITSTREAM_ERROR";
        default: return "its WebP data is damaged: status " + std::to_string(static_cast<int>(status));
    }
}

// What libwebp's decoder holds beside its output while it decodes a picture of
// width x height: lossless pictures are decoded whole as 32-bit pixels (and a
// few rows more); lossy ones keep about 128 bytes a column of macroblock rows,
// and their alpha plane twice over (the plane and its lossless decoding).
uint64_t decoder_bytes(int format, bool alpha, uint64_t width, uint64_t height) {
    constexpr uint64_t kArgbCacheRows = 17, kLossyColumnBytes = 128;
    if (format == 2) return 4 * width * (height + kArgbCacheRows);
    return kLossyColumnBytes * width + (alpha ? 2 * width * height : 0);
}

uint64_t file_size(std::FILE* file) {
    const off_t at = ftello(file);
    if (at < 0 || fseeko(file, 0, SEEK_END) != 0) return 0;
    const off_t size = ftello(file);
    fseeko(file, at, SEEK_SET);
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

struct AnimationRelease {
    WebPDemuxer* demux = nullptr;
    WebPAnimDecoder* decoder = nullptr;
    ~AnimationRelease() {
        if (decoder) WebPAnimDecoderDelete(decoder);
        if (demux) WebPDemuxDelete(demux);
    }
};

// libwebp's status for a frame that would not decode.
VP8StatusCode frame_status(const WebPIterator& frame) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return VP8_STATUS_INVALID_PARAM;
    config.output.colorspace = MODE_RGBA;
    const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
    WebPFreeDecBuffer(&config.output);
    return status;
}

// The animation decoder holds the whole file, the canvas twice (as composed
// and as disposed), and a frame's decoder; this reader a row.
bool read_frame(std::FILE* file, std::vector<uint8_t>& data, const WebPBitstreamFeatures& features, Image& image,
                std::string& error, const ReadLimits& limits) {
    const uint64_t canvas_w = static_cast<uint64_t>(features.width), canvas_h = static_cast<uint64_t>(features.height);
    const uint64_t canvas = canvas_w * canvas_h * 4;
    const uint64_t size = std::max<uint64_t>(file_size(file), data.size());
    if (!fits_budget(size + 2 * canvas + canvas_w * 3 + reducer_bytes(canvas_w, canvas_h, 3, limits), limits, error))
        return false;
    std::vector<uint8_t> piece(kPiece);
    for (size_t got; (got = std::fread(piece.data(), 1, kPiece, file)) > 0;)
        data.insert(data.end(), piece.data(), piece.data() + got);
    WebPData bytes{data.data(), data.size()};
    AnimationRelease release;
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    release.demux = WebPDemuxPartial(&bytes, &state);
    if (!release.demux || state == WEBP_DEMUX_PARSE_ERROR) {
        error = "its WebP data is damaged: its chunks cannot be parsed";
        return false;
    }
    if (state != WEBP_DEMUX_DONE) {
        error = kCutShort;
        return false;
    }
    WebPIterator first;
    if (!WebPDemuxGetFrame(release.demux, 1, &first)) {
        error = "its WebP data is damaged: its animation has no frame";
        return false;
    }
    const int frames = static_cast<int>(WebPDemuxGetI(release.demux, WEBP_FF_FRAME_COUNT));
    if (limits.frame >= frames) {
        WebPDemuxReleaseIterator(&first);
        error = no_such_frame(frames, limits.frame, false);
        return false;
    }
    WebPBitstreamFeatures frame;
    const VP8StatusCode status = WebPGetFeatures(first.fragment.bytes, first.fragment.size, &frame);
    const bool frame_whole = first.complete;
    WebPDemuxReleaseIterator(&first);
    if (status != VP8_STATUS_OK || !frame_whole) {
        error = frame_whole ? webp_words(status) : kCutShort;
        return false;
    }
    const uint64_t frame_w = static_cast<uint64_t>(frame.width), frame_h = static_cast<uint64_t>(frame.height);
    if (!fits_budget(size + 2 * canvas + decoder_bytes(frame.format, frame.has_alpha != 0, frame_w, frame_h) +
                         canvas_w * 3 + reducer_bytes(canvas_w, canvas_h, 3, limits),
                     limits, error))
        return false;
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        error = "mpconv was built against a different libwebp";
        return false;
    }
    options.color_mode = MODE_RGBA;
    // The file parsed whole above, so the animation decoder fails only for want of memory.
    release.decoder = WebPAnimDecoderNew(&bytes, &options);
    if (!release.decoder) {
        error = "out of memory";
        return false;
    }
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(release.decoder, &info)) {
        error = "its WebP data is damaged: its animation has no canvas";
        return false;
    }
    Reducer reducer;
    if (!reducer.begin(info.canvas_width, info.canvas_height, 3, false, error, kTopLeft, Reducer::Order::top_first,
                       limits))
        return false;
    uint8_t* pixels = nullptr;
    int timestamp = 0;
    // The frames before the one asked for are composed under it.
    for (int n = 0; n <= limits.frame; ++n) {
        if (WebPAnimDecoderGetNext(release.decoder, &pixels, &timestamp)) continue;
        WebPAnimDecoderDelete(release.decoder);
        release.decoder = nullptr;
        WebPIterator again;
        VP8StatusCode why = VP8_STATUS_OUT_OF_MEMORY;
        if (WebPDemuxGetFrame(release.demux, n + 1, &again)) {
            why = frame_status(again);
            WebPDemuxReleaseIterator(&again);
        }
        error = why == VP8_STATUS_OK ? "out of memory" : webp_words(why);
        return false;
    }
    Composer composer;
    composer.set(3, true, false, 255, limits.background);
    std::vector<uint8_t> row(static_cast<size_t>(info.canvas_width) * 3);
    for (uint32_t y = 0; y < info.canvas_height; ++y) {
        composer.row(pixels + static_cast<size_t>(y) * info.canvas_width * 4, info.canvas_width, row.data());
        reducer.row(y, row.data());
    }
    reducer.finish(image);
    image.alpha_varies = composer.alpha_varied();
    image.frames = frames;
    return true;
}

struct DecoderRelease {
    WebPIDecoder* decoder = nullptr;
    WebPDecoderConfig* config;
    ~DecoderRelease() {
        if (decoder) WebPIDelete(decoder);
        WebPFreeDecBuffer(&config->output);
    }
};

}  // namespace

bool read_webp(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        error = "mpconv was built against a different libwebp";
        return false;
    }
    DecoderRelease release{nullptr, &config};
    // The header first: enough of the file to know the picture's size.
    std::vector<uint8_t> head;
    VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
    while (status == VP8_STATUS_NOT_ENOUGH_DATA) {
        const size_t had = head.size();
        head.resize(had + kPiece);
        const size_t got = std::fread(head.data() + had, 1, kPiece, file);
        head.resize(had + got);
        status = WebPGetFeatures(head.data(), head.size(), &config.input);
        if (got == 0 && status == VP8_STATUS_NOT_ENOUGH_DATA) break;
    }
    if (status != VP8_STATUS_OK) {
        error = webp_words(status);
        return false;
    }
    const WebPBitstreamFeatures& features = config.input;
    const uint64_t width = static_cast<uint64_t>(features.width), height = static_cast<uint64_t>(features.height);
    if (!size_is_readable(width, height, error)) return false;
    if (features.has_animation) return read_frame(file, head, features, image, error, limits);
    const uint64_t f = reduction_factor(width, height, limits);
    const uint64_t out_w = (width + f - 1) / f, out_h = (height + f - 1) / f;
    const uint64_t out_channels = features.has_alpha ? 4 : 3;
    // The decoder's output (scaled by the decoder, through its rescaler's two
    // rows of 32-bit sums), its own working memory, the file as it is fed in,
    // and this reader's row and reduced picture.
    const uint64_t output = out_w * out_h * out_channels + (f > 1 ? 2 * out_w * out_channels * 4 : 0);
    const uint64_t need = output + decoder_bytes(features.format, features.has_alpha != 0, width, height) +
                          std::max<uint64_t>(file_size(file), head.size()) + out_w * 3 + reducer_bytes(out_w, out_h, 3, limits);
    if (!fits_budget(need, limits, error)) return false;
    if (f > 1) {
        config.options.use_scaling = 1;
        config.options.scaled_width = static_cast<int>(out_w);
        config.options.scaled_height = static_cast<int>(out_h);
    }
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    release.decoder = WebPIDecode(head.data(), head.size(), &config);
    if (!release.decoder) {
        error = "out of memory";
        return false;
    }
    status = WebPIAppend(release.decoder, head.data(), head.size());  // copied in
    head.clear();
    head.shrink_to_fit();
    std::vector<uint8_t> piece(kPiece);
    while (status == VP8_STATUS_SUSPENDED) {
        const size_t got = std::fread(piece.data(), 1, kPiece, file);
        if (got == 0) {
            status = VP8_STATUS_NOT_ENOUGH_DATA;
            break;
        }
        status = WebPIAppend(release.decoder, piece.data(), got);
    }
    if (status != VP8_STATUS_OK) {
        error = webp_words(status);
        return false;
    }
    const WebPRGBABuffer& rgba = config.output.u.RGBA;
    const uint32_t w = static_cast<uint32_t>(config.output.width);
    const uint32_t h = static_cast<uint32_t>(config.output.height);
    Reducer reducer;
    if (!reducer.begin(w, h, 3, false, error, kTopLeft, Reducer::Order::top_first, limits)) return false;
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    Composer composer;
    composer.set(3, features.has_alpha != 0, false, 255, limits.background);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* from = rgba.rgba + static_cast<size_t>(y) * static_cast<size_t>(rgba.stride);
        composer.row(from, w, row.data());
        reducer.row(y, row.data());
    }
    reducer.finish(image);
    image.alpha_varies = composer.alpha_varied();
    return true;
}

#else

bool read_webp(std::FILE*, Image&, std::string& error, const ReadLimits&) {
    error = "mpconv was built without WebP support";
    return false;
}

#endif
