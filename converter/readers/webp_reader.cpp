// WebP through libwebp's incremental decoder, fed from the file in pieces. A
// large picture is scaled down by the decoder itself, so only the reduced
// picture is ever held.
#include "formats.h"
#include "reduce.h"

#include <webp/decode.h>

#include <vector>

namespace {

constexpr size_t kPiece = 64 * 1024;

std::string webp_words(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "it uses a WebP feature libwebp does not decode here (an animation?)";
        case VP8_STATUS_NOT_ENOUGH_DATA: return kCutShort;
        default: return "its WebP data is damaged";
    }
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

bool read_webp(std::FILE* file, Image& image, std::string& error) {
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
    if (features.has_animation) {
        error = "it is an animated WebP, which mpconv does not read";
        return false;
    }
    if (!size_is_readable(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height), error))
        return false;
    const uint64_t f = reduction_factor(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height));
    if (f > 1) {
        config.options.use_scaling = 1;
        config.options.scaled_width = static_cast<int>((features.width + f - 1) / f);
        config.options.scaled_height = static_cast<int>((features.height + f - 1) / f);
    }
    // Premultiplied, so that the page shows through as colour + (255 - alpha).
    config.output.colorspace = features.has_alpha ? MODE_rgbA : MODE_RGB;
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
    composer.set(3, features.has_alpha != 0, true, 255);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* from = rgba.rgba + static_cast<size_t>(y) * static_cast<size_t>(rgba.stride);
        composer.row(from, width, row.data());
        reducer.row(y, row.data());
    }
    reducer.finish(image);
    return true;
}
