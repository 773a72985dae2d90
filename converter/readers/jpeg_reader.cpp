// JPEG through libjpeg-turbo's libjpeg API. A large photo is shrunk by the
// decoder's own DCT scaling (n/8, down to 1/8) and what remains by box
// averaging; the EXIF orientation turns phone photos upright.
//
// A JPEG in several scans (progressive, or one component a scan) is held whole
// as DCT coefficients until its last scan: 128 bytes an 8 x 8 block of every
// component. That size, known from the frame and first scan headers, is checked
// against the budget before libjpeg allocates it. Every scan costs a pass over
// the blocks it covers whatever its data, so what a file's scans may cost is
// capped too, by its picture and by its size. Any of libjpeg's corrupt-data
// warnings fails the file.
#include "formats.h"

#ifdef MPCONV_WITH_JPEG

#include "reduce.h"

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Like djpeg -maxscans: cjpeg's richest progression (ten components) has 60
// scans, so more than 100 is a file made to keep the decoder busy.
constexpr int kMaxScans = 100;
// What a scan costs libjpeg-turbo whatever its data, in looks at a coefficient
// (about half a nanosecond each): a pass over its blocks, about 10 a block (40
// when arithmetic-coded), and for a refinement scan a look at each coefficient
// of its band in every block.
constexpr uint64_t kLooksPerBlock = 10;
constexpr uint64_t kArithmeticLooksPerBlock = 40;
constexpr uint64_t kRefinementLooks = kLooksPerBlock + 63;  // a refinement of a whole block's AC band
// The scans together may cost 6 refinements of every block: cjpeg's
// progressions cost 2 to 2.5, and 6 over the largest picture the default
// budget holds take libjpeg-turbo well under a second.
constexpr uint64_t kMaxPasses = 6;
// And whatever the picture, about half a second of looks, and 512 more for
// each byte of the file: Huffman-coded blocks cost at least 2 bits each (cjpeg
// writes a white progressive picture in 500 looks a byte), while arithmetic
// coding can say a picture of 65500 x 65500 is white in 127 bytes.
constexpr uint64_t kFreeLooks = uint64_t{1} << 30;
constexpr uint64_t kLooksPerByte = 512;

// An 8 x 8 block of 16-bit coefficients.
constexpr uint64_t kBlockBytes = 64 * sizeof(JCOEF);
// libjpeg's tables, its 4 KB of input and its records, and its rows: a few of
// each component's and of colour conversion's, 16 bytes a column and component
// at most (measured against libjpeg-turbo's own count of what it allocates).
constexpr uint64_t kJpegFixedBytes = uint64_t{64} << 10;
constexpr uint64_t kJpegColumnBytes = 16;

struct JpegError {
    jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is a pointer to this
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool cut_short;
    bool out_of_memory;
    bool over_budget;  // libjpeg's own check of the coefficient buffers failed
    bool refused;      // `message` is mpconv's own sentence
};

void on_jpeg_error(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    info->err->format_message(info, e->message);
    e->out_of_memory = info->err->msg_code == JERR_OUT_OF_MEMORY;
    // Without backing store, a buffer past max_memory_to_use fails this way.
    e->over_budget = info->err->msg_code == JERR_NO_BACKING_STORE;
    std::longjmp(e->jump, 1);
}

// Every corrupt-data warning (level -1: data ending early, bad Huffman codes,
// extraneous bytes, a bogus progression) fails the file, as it makes djpeg
// exit 2: libjpeg would otherwise fill what it lost with grey and call it done.
// Trace messages (levels 0 and up) pass.
void on_jpeg_message(j_common_ptr info, int level) {
    if (level != -1) return;
    auto* e = reinterpret_cast<JpegError*>(info->err);
    e->cut_short = info->err->msg_code == JWRN_JPEG_EOF;
    info->err->format_message(info, e->message);
    std::longjmp(e->jump, 1);
}

void on_jpeg_output(j_common_ptr) {}

// ---- EXIF ----------------------------------------------------------------------

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;
// The most a marker segment holds after its 2-byte length.
constexpr size_t kMaxSegmentBytes = 65533;

constexpr uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};

bool starts_exif(const uint8_t* d, size_t length) {
    return length >= sizeof kExifHeader && std::memcmp(d, kExifHeader, sizeof kExifHeader) == 0;
}

// The orientation in an APP1 "Exif\0\0" segment: a TIFF header, then the first
// directory's 12-byte entries. 1 when absent or unreadable.
int exif_orientation(const uint8_t* d, size_t length) {
    if (length < 14 || !starts_exif(d, length)) return kTopLeft;
    const uint8_t* t = d + 6;
    const size_t n = length - 6;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return kTopLeft;
    auto u16 = [&](size_t at) -> uint32_t { return little ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1]; };
    auto u32 = [&](size_t at) -> uint32_t { return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
    if (u16(2) != 42) return kTopLeft;
    const size_t ifd = u32(4);
    if (ifd + 2 > n) return kTopLeft;
    const size_t entries = u16(ifd);
    for (size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= n; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if (u16(e) == kOrientationTag && u16(e + 2) == kShortType) {
            const uint32_t v = u16(e + 8);
            return v >= kTopLeft && v <= kLeftBottom ? static_cast<int>(v) : kTopLeft;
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
    const ReadLimits* limits;
    jpeg_decompress_struct info;
    JpegError err;
    jpeg_progress_mgr progress;
    bool created = false;
    // The first EXIF segment, kept by read_app1: only one is ever held, however
    // many APP1 segments the file has.
    std::array<uint8_t, kMaxSegmentBytes> exif{};
    size_t exif_length = 0;
    bool exif_seen = false;
    uint64_t blocks = 0;  // in the whole picture, every component
    uint64_t looks = 0;   // what the scans so far cost
    uint64_t file_bytes = 0;
    int scans = 0;
    uint64_t need = 0;  // what the header says decoding takes
    unsigned density_x = 0, density_y = 0;  // JFIF's, across and down the picture as seen
};

// A byte of the file through libjpeg's source. The stdio source never
// suspends: at the end of the file it warns, which fails the file.
unsigned next_byte(j_decompress_ptr info) {
    jpeg_source_mgr* src = info->src;
    if (src->bytes_in_buffer == 0) src->fill_input_buffer(info);
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

// APP1 segments in place of libjpeg's saving of markers, which would keep
// every one (64 KB each) for as long as the file goes on: the first EXIF
// segment is kept, the rest skipped.
boolean read_app1(j_decompress_ptr info) {
    auto* run = static_cast<JpegRun*>(info->client_data);
    const unsigned high = next_byte(info);
    const unsigned length = high << 8 | next_byte(info);
    size_t left = length >= 2 ? length - 2 : 0;
    if (!run->exif_seen) {
        size_t got = 0;
        for (; left > 0 && got < sizeof kExifHeader; --left, ++got) run->exif[got] = static_cast<uint8_t>(next_byte(info));
        if (starts_exif(run->exif.data(), got)) {
            for (; left > 0; --left, ++got) run->exif[got] = static_cast<uint8_t>(next_byte(info));
            run->exif_length = got;
            run->exif_seen = true;
        }
    }
    if (left > 0) info->src->skip_input_data(info, static_cast<long>(left));
    return TRUE;
}

// Called between libjpeg's steps; at the start of each scan it adds up what
// the scan costs before any of its data is decoded.
void on_jpeg_progress(j_common_ptr common) {
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    auto* run = static_cast<JpegRun*>(info->client_data);
    if (info->input_scan_number == run->scans) return;
    run->scans = info->input_scan_number;
    const uint64_t blocks = uint64_t{info->MCUs_per_row} * info->MCU_rows_in_scan * info->blocks_in_MCU;
    const uint64_t band = info->Ah != 0 ? info->Se - info->Ss + 1 : 0;
    run->looks += blocks * ((info->arith_code ? kArithmeticLooksPerBlock : kLooksPerBlock) + band);
    JpegError& e = run->err;
    if (run->scans > kMaxScans)
        std::snprintf(e.message, sizeof e.message, "it has more than %d scans, more than any encoder writes", kMaxScans);
    else if (run->looks > kMaxPasses * kRefinementLooks * run->blocks)
        std::snprintf(e.message, sizeof e.message,
                      "its scans would take more than %d passes over the picture, where a progressive JPEG takes 2 or 3",
                      static_cast<int>(kMaxPasses));
    else if (run->looks > kFreeLooks + kLooksPerByte * run->file_bytes)
        std::snprintf(e.message, sizeof e.message,
                      "decoding it would take over a second, far more than its %llu bytes call for",
                      static_cast<unsigned long long>(run->file_bytes));
    else
        return;
    e.refused = true;
    std::longjmp(e.jump, 1);
}

// Plain C: libjpeg may longjmp out of it at any call.
bool decode_jpeg(JpegRun* run) {
    jpeg_decompress_struct* info = &run->info;
    jpeg_create_decompress(info);
    run->created = true;
    info->client_data = run;
    info->progress = &run->progress;
    // The file's size, for what its scans may cost; libjpeg reads it from the start.
    if (std::fseek(run->file, 0, SEEK_END) == 0) {
        const long size = std::ftell(run->file);
        run->file_bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    std::rewind(run->file);
    jpeg_stdio_src(info, run->file);
    jpeg_set_marker_processor(info, JPEG_APP0 + 1, read_app1);
    jpeg_read_header(info, TRUE);
    if (!size_is_readable(info->image_width, info->image_height, *run->error)) return false;
    const int orientation = run->exif_seen ? exif_orientation(run->exif.data(), run->exif_length) : kTopLeft;
    // The decoder scales by n/8 almost for free: the largest n that fits the
    // picture (as seen) within twice the page, else 1/8 and the box the rest.
    const bool sideways = orientation >= kLeftTop;
    const uint64_t seen_w = sideways ? info->image_height : info->image_width;
    const uint64_t seen_h = sideways ? info->image_width : info->image_height;
    unsigned eighths = 8;
    while (run->limits->reduce && eighths > 1 &&
           ((seen_w * eighths + 7) / 8 > kReducedWidth || (seen_h * eighths + 7) / 8 > kReducedHeight))
        --eighths;
    // JFIF's density, in dots an inch or a centimetre or as a bare aspect ratio: its ratio is the pixels' shape.
    if (info->saw_JFIF_marker && info->X_density > 0 && info->Y_density > 0) {
        run->density_x = sideways ? info->Y_density : info->X_density;
        run->density_y = sideways ? info->X_density : info->Y_density;
    }
    info->scale_num = eighths;
    info->scale_denom = 8;
    const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    const bool grey = info->num_components == 1;
    info->out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(info);
    // The coefficient buffers as libjpeg sizes them: each component's blocks,
    // rounded up to whole MCUs.
    for (int c = 0; c < info->num_components; ++c) {
        const jpeg_component_info& comp = info->comp_info[c];
        const uint64_t h = comp.h_samp_factor, v = comp.v_samp_factor;
        run->blocks += (comp.width_in_blocks + h - 1) / h * h * ((comp.height_in_blocks + v - 1) / v * v);
    }
    const bool whole = info->progressive_mode || info->comps_in_scan < info->num_components;
    const uint32_t width = info->output_width, height = info->output_height;
    const int colours = grey ? 1 : 3;
    const uint64_t rows = uint64_t{width} * info->output_components + uint64_t{width} * colours;
    const uint64_t library = (whole ? run->blocks * kBlockBytes : 0) + kJpegFixedBytes +
                             kJpegColumnBytes * width * static_cast<uint64_t>(info->num_components);
    run->need = rows + library +
                Reducer::buffer_bytes(width, height, colours, orientation, Reducer::Order::top_first, *run->limits);
    if (!run->reducer->begin(width, height, colours, false, *run->error, orientation, Reducer::Order::top_first,
                             *run->limits, rows + library))
        return false;
    // libjpeg's own check of what it allocates for the coefficients, in case
    // the count above ever falls short of it.
    info->mem->max_memory_to_use = static_cast<long>(run->limits->memory_bytes - (run->need - library));
    run->raw->resize(static_cast<size_t>(width) * info->output_components);
    run->page->resize(static_cast<size_t>(width) * colours);
    jpeg_start_decompress(info);
    // Adobe's CMYK JPEGs store their inks inverted.
    const bool inverted = info->saw_Adobe_marker;
    while (info->output_scanline < height) {
        const uint32_t y = info->output_scanline;
        JSAMPROW row_pointer[1] = {run->raw->data()};
        if (jpeg_read_scanlines(info, row_pointer, 1) != 1) {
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
    Reducer reducer;
    std::vector<uint8_t> raw, page;
    std::unique_ptr<JpegRun> run(new JpegRun{file, &reducer, &raw, &page, &error, &limits, {}, {}, {}});
    run->info.err = jpeg_std_error(&run->err.manager);
    run->err.manager.error_exit = on_jpeg_error;
    run->err.manager.emit_message = on_jpeg_message;
    run->err.manager.output_message = on_jpeg_output;
    run->progress.progress_monitor = on_jpeg_progress;
    struct Release {
        JpegRun& run;
        ~Release() {
            if (run.created) jpeg_destroy_decompress(&run.info);
        }
    } release{*run};
    error.clear();
    if (!guarded_jpeg(run.get())) {
        if (!error.empty()) return false;
        // libjpeg reads ahead in 4 KB pieces, so the file's end-of-file flag
        // says nothing here; its own warning does.
        if (run->err.refused)
            error = run->err.message;
        else if (run->err.out_of_memory)
            error = kOutOfMemory;
        else if (run->err.over_budget)
            fits_budget(std::max(run->need, limits.memory_bytes + 1), limits, error);
        else if (run->err.cut_short)
            error = kCutShort;
        else
            error = std::string("its JPEG data is damaged: ") + run->err.message;
        return false;
    }
    reducer.finish(image);
    image.density_x = run->density_x;
    image.density_y = run->density_y;
    return true;
}

#else

bool read_jpeg(std::FILE*, Image&, std::string& error, const ReadLimits&) {
    error = "mpconv was built without JPEG support";
    return false;
}

#endif
