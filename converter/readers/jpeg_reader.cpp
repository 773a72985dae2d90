// JPEG through libjpeg-turbo's libjpeg API. A large photo is shrunk by the
// decoder's own DCT scaling (n/8, down to 1/8) and what remains by box
// averaging; the EXIF orientation turns phone photos upright.
#include "formats.h"

#ifdef MPCONV_WITH_JPEG

#include "reduce.h"

#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <vector>

namespace {

struct JpegError {
    jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is a pointer to this
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool cut_short;
};

void on_jpeg_error(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    info->err->format_message(info, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings pass, except the one that says the data ran out: libjpeg would
// otherwise fill the rest of the picture with grey and call it done.
void on_jpeg_message(j_common_ptr info, int level) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    if (level == -1 && info->err->msg_code == JWRN_JPEG_EOF) {
        e->cut_short = true;
        info->err->format_message(info, e->message);
        std::longjmp(e->jump, 1);
    }
}

void on_jpeg_output(j_common_ptr) {}

// ---- EXIF ----------------------------------------------------------------------

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;

// The orientation in an APP1 "Exif\0\0" segment: a TIFF header, then the first
// directory's 12-byte entries. 1 when absent or unreadable.
int exif_orientation(const jpeg_saved_marker_ptr markers) {
    for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 14) continue;
        const uint8_t* d = m->data;
        if (d[0] != 'E' || d[1] != 'x' || d[2] != 'i' || d[3] != 'f' || d[4] != 0 || d[5] != 0) continue;
        const uint8_t* t = d + 6;
        const size_t n = m->data_length - 6;
        const bool little = t[0] == 'I' && t[1] == 'I';
        if (!little && !(t[0] == 'M' && t[1] == 'M')) continue;
        auto u16 = [&](size_t at) -> uint32_t { return little ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1]; };
        auto u32 = [&](size_t at) -> uint32_t {
            return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
        };
        if (u16(2) != 42) continue;
        const size_t ifd = u32(4);
        if (ifd + 2 > n) continue;
        const size_t entries = u16(ifd);
        for (size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= n; ++i) {
            const size_t e = ifd + 2 + 12 * i;
            if (u16(e) == kOrientationTag && u16(e + 2) == kShortType) {
                const uint32_t v = u16(e + 8);
                return v >= kTopLeft && v <= kLeftBottom ? static_cast<int>(v) : kTopLeft;
            }
        }
    }
    return kTopLeft;
}

// ---- Decode --------------------------------------------------------------------

struct JpegRun {
    std::FILE* file;
    Reducer* reducer;
    std::vector<uint8_t>* raw;
    std::vector<uint8_t>* page;
    std::string* error;
    jpeg_decompress_struct info;
    JpegError err;
    bool created = false;
};

// Plain C: libjpeg may longjmp out of it at any call.
bool decode_jpeg(JpegRun* run) {
    jpeg_decompress_struct* info = &run->info;
    jpeg_create_decompress(info);
    run->created = true;
    jpeg_stdio_src(info, run->file);
    jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(info, TRUE);
    if (!size_is_readable(info->image_width, info->image_height, *run->error)) return false;
    const int orientation = exif_orientation(info->marker_list);
    // The decoder scales by n/8 almost for free: the largest n that fits the
    // picture (as seen) within twice the page, else 1/8 and the box the rest.
    const bool sideways = orientation >= kLeftTop;
    const uint64_t seen_w = sideways ? info->image_height : info->image_width;
    const uint64_t seen_h = sideways ? info->image_width : info->image_height;
    unsigned eighths = 8;
    while (eighths > 1 && ((seen_w * eighths + 7) / 8 > kReducedWidth || (seen_h * eighths + 7) / 8 > kReducedHeight))
        --eighths;
    info->scale_num = eighths;
    info->scale_denom = 8;
    const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    const bool grey = info->num_components == 1;
    info->out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(info);
    const uint32_t width = info->output_width, height = info->output_height;
    const int colours = grey ? 1 : 3;
    if (!run->reducer->begin(width, height, colours, false, *run->error, orientation)) return false;
    run->raw->resize(static_cast<size_t>(width) * info->output_components);
    run->page->resize(static_cast<size_t>(width) * colours);
    // Adobe's CMYK JPEGs store their inks inverted.
    const bool inverted = info->saw_Adobe_marker;
    while (info->output_scanline < height) {
        const uint32_t y = info->output_scanline;
        JSAMPROW rows[1] = {run->raw->data()};
        if (jpeg_read_scanlines(info, rows, 1) != 1) {
            run->err.cut_short = true;
            std::snprintf(run->err.message, sizeof run->err.message, "no data for row %u", y);
            return false;
        }
        const uint8_t* row = run->raw->data();
        if (cmyk) {
            uint8_t* to = run->page->data();
            for (uint32_t x = 0; x < width; ++x, row += 4, to += 3) {
                const unsigned k = inverted ? row[3] : 255 - row[3];
                for (int c = 0; c < 3; ++c) {
                    const unsigned ink = inverted ? row[c] : 255 - row[c];
                    to[c] = static_cast<uint8_t>((ink * k + 127) / 255);
                }
            }
            row = run->page->data();
        }
        run->reducer->row(y, row);
    }
    jpeg_finish_decompress(info);
    return true;
}

bool guarded_jpeg(JpegRun* run) {
    if (setjmp(run->err.jump)) return false;
    return decode_jpeg(run);
}

}  // namespace

bool read_jpeg(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    (void)limits;
    Reducer reducer;
    std::vector<uint8_t> raw, page;
    JpegRun run{file, &reducer, &raw, &page, &error, {}, {}};
    run.info.err = jpeg_std_error(&run.err.manager);
    run.err.manager.error_exit = on_jpeg_error;
    run.err.manager.emit_message = on_jpeg_message;
    run.err.manager.output_message = on_jpeg_output;
    run.err.message[0] = 0;
    run.err.cut_short = false;
    struct Release {
        JpegRun& run;
        ~Release() {
            if (run.created) jpeg_destroy_decompress(&run.info);
        }
    } release{run};
    error.clear();
    if (!guarded_jpeg(&run)) {
        if (error.empty())
            // libjpeg reads ahead in 4 KB pieces, so the file's end-of-file flag
            // says nothing here; its own warning does.
            error = run.err.cut_short ? kCutShort
                                                         : std::string("its JPEG data is damaged: ") + run.err.message;
        return false;
    }
    reducer.finish(image);
    return true;
}

#else

bool read_jpeg(std::FILE*, Image&, std::string& error) {
    error = "mpconv was built without JPEG support";
    return false;
}

#endif
