// WebP through libwebp's incremental decoder, fed from the file in pieces. A
// large picture is scaled down by the decoder itself, so only the reduced
// picture is ever held. Of an animation, the first frame on its canvas, as
// for GIF (libwebp's animation decoder holds the file and one whole canvas).
#include "formats.h"

#ifdef MPCONV_WITH_WEBP

#include "reduce.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <vector>

namespace {

constexpr size_t kPiece = 64 * 1024;

std::string webp_words(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "it uses a WebP feature this libwebp does not decode";
        case VP8_STATUS_NOT_ENOUGH_DATA: return kCutShort;
        default: return "its WebP data is damaged";
    }
}

struct AnimationRelease {
    WebPAnimDecoder* decoder = nullptr;
    ~AnimationRelease() {
        if (decoder) WebPAnimDecoderDelete(decoder);
    }
};

bool read_first_frame(std::FILE* file, std::vector<uint8_t>& data, Image& image, std::string& error) {
    std::vector<uint8_t> piece(kPiece);
    for (size_t got; (got = std::fread(piece.data(), 1, kPiece, file)) > 0;)
        data.insert(data.end(), piece.data(), piece.data() + got);
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        error = "mpconv was built against a different libwebp";
        return false;
    }
    options.color_mode = MODE_RGBA;
    WebPData bytes{data.data(), data.size()};
    AnimationRelease release;
    release.decoder = WebPAnimDecoderNew(&bytes, &options);
    if (!release.decoder) {
        error = "its WebP data is damaged: its animation cannot be decoded";
        return false;
    }
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(release.decoder, &info)) {
        error = "its WebP data is damaged: its animation has no canvas";
        return false;
    }
    Reducer reducer;
    if (!reducer.begin(info.canvas_width, info.canvas_height, 3, false, error)) return false;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(release.decoder, &canvas, &timestamp)) {
        error = "its WebP data is damaged: its first frame cannot be decoded";
        return false;
    }
    Composer composer;
    composer.set(3, true, false, 255);
    std::vector<uint8_t> row(static_cast<size_t>(info.canvas_width) * 3);
    for (uint32_t y = 0; y < info.canvas_height; ++y) {
        composer.row(canvas + static_cast<size_t>(y) * info.canvas_width * 4, info.canvas_width, row.data());
        reducer.row(y, row.data());
    }
    reducer.finish(image);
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
    (void)limits;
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
    if (!size_is_readable(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height), error))
        return false;
    if (features.has_animation) return read_first_frame(file, head, image, error);
    const uint64_t f = reduction_factor(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height));
    if (f > 1) {
        config.options.use_scaling = 1;
        config.options.scaled_width = static_cast<int>((features.width + f - 1) / f);
        config.options.scaled_height = static_cast<int>((features.height + f - 1) / f);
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
    const uint32_t width = static_cast<uint32_t>(config.output.width);
    const uint32_t height = static_cast<uint32_t>(config.output.height);
    Reducer reducer;
    if (!reducer.begin(width, height, 3, false, error)) return false;
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    Composer composer;
    composer.set(3, features.has_alpha != 0, false, 255);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* from = rgba.rgba + static_cast<size_t>(y) * static_cast<size_t>(rgba.stride);
        composer.row(from, width, row.data());
        reducer.row(y, row.data());
    }
    reducer.finish(image);
    return true;
}

#else

bool read_webp(std::FILE*, Image&, std::string& error) {
    error = "mpconv was built without WebP support";
    return false;
}

#endif
