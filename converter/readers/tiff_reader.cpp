// TIFF through libtiff: the first page. Grey and RGB pictures stored in strips
// are read a row at a time (so a 1-bit fax page stays 1-bit, and 16-bit
// samples are scaled properly); anything else (palettes, tiles, planes, CMYK,
// YCbCr) goes through libtiff's RGBA reader a band of rows at a time.
#include "formats.h"

#ifdef MPCONV_WITH_TIFF

#include "reduce.h"

#include <tiffio.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace {

struct TiffRun {
    std::FILE* file;
    char message[300] = "";
};

tmsize_t read_proc(thandle_t h, void* out, tmsize_t n) {
    auto* run = static_cast<TiffRun*>(h);
    return static_cast<tmsize_t>(std::fread(out, 1, static_cast<size_t>(n), run->file));
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
    auto* run = static_cast<TiffRun*>(h);
    if (fseeko(run->file, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(run->file));
}
int close_proc(thandle_t) { return 0; }  // the caller closes the file
toff_t size_proc_of(std::FILE* file) {
    const off_t at = ftello(file);
    fseeko(file, 0, SEEK_END);
    const off_t size = ftello(file);
    fseeko(file, at, SEEK_SET);
    return static_cast<toff_t>(size);
}
toff_t size_proc(thandle_t h) { return size_proc_of(static_cast<TiffRun*>(h)->file); }
// The file is mapped when it can be: libtiff 4.5 refuses uncompressed tiles
// read through TIFFRGBAImage from a file it has not mapped. Mapped pages are
// the page cache's, not the reader's.
int map_proc(thandle_t h, void** base, toff_t* size) {
    auto* run = static_cast<TiffRun*>(h);
    struct stat about;
    const int fd = fileno(run->file);
    if (fd < 0 || fstat(fd, &about) != 0 || !S_ISREG(about.st_mode) || about.st_size <= 0) return 0;
    void* at = mmap(nullptr, static_cast<size_t>(about.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return 0;
    *base = at;
    *size = static_cast<toff_t>(about.st_size);
    return 1;
}
void unmap_proc(thandle_t, void* base, toff_t size) { munmap(base, static_cast<size_t>(size)); }

// The first error is the one worth telling; warnings are dropped.
int on_tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* run = static_cast<TiffRun*>(user);
    if (!run->message[0]) std::vsnprintf(run->message, sizeof run->message, format, args);
    return 1;
}
int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A mapped file sets no end-of-file flag, so a file cut short shows as a
// directory or a strip that starts or ends past the file's last byte.
bool points_past_end(std::FILE* file, TIFF* tiff) {
    const toff_t size = size_proc_of(file);
    if (tiff) {
        const uint32_t n = TIFFNumberOfStrips(tiff);  // tiles too, when tiled
        for (uint32_t i = 0; i < n; ++i)
            if (TIFFGetStrileOffset(tiff, i) + TIFFGetStrileByteCount(tiff, i) > size) return true;
        return false;
    }
    uint8_t head[16] = {};
    if (fseeko(file, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, file) < 8) return true;
    const bool little = head[0] == 'I';
    auto number = [&](int at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{head[at + i]} << (8 * (little ? i : bytes - 1 - i));
        return v;
    };
    const bool big = number(2, 2) == 43;
    const uint64_t directory = big ? number(8, 8) : number(4, 4);
    return directory + (big ? 8 : 2) > size;
}

struct TiffRelease {
    TIFF* tiff = nullptr;
    TIFFOpenOptions* options = nullptr;
    TIFFRGBAImage rgba{};
    bool rgba_begun = false;
    ~TiffRelease() {
        if (rgba_begun) TIFFRGBAImageEnd(&rgba);
        if (tiff) TIFFClose(tiff);
        if (options) TIFFOpenOptionsFree(options);
    }
};

// Row by row: strips, one plane, grey or RGB, 1, 8 or 16 bits, with or
// without one alpha sample.
bool read_by_rows(TIFF* tiff, uint32_t width, uint32_t height, int orientation, Reducer& out, std::string& error) {
    uint16_t bits = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    const int colours = rgb ? 3 : 1;
    bool alpha = false, premultiplied = false;
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0 && spp > colours) {
        alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
        premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    const bool inverted = photometric == PHOTOMETRIC_MINISWHITE;
    if (!out.begin(width, height, colours, bits == 1, error, orientation)) return false;
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tiff)));
    std::vector<uint16_t> samples(static_cast<size_t>(width) * spp);
    std::vector<uint16_t> used(static_cast<size_t>(width) * (colours + (alpha ? 1 : 0)));
    std::vector<uint8_t> page(static_cast<size_t>(width) * colours);
    const uint32_t maxval = (1u << bits) - 1;
    Composer composer;
    composer.set(colours, alpha, premultiplied, maxval);
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, line.data(), y, 0) < 0) return false;
        if (bits == 1) {  // one sample a pixel, most significant bit first
            const uint8_t zero = inverted ? 255 : 0;
            for (uint32_t x = 0; x < width; ++x)
                page[x] = ((line[x >> 3] >> (7 - (x & 7))) & 1) ? static_cast<uint8_t>(255 - zero) : zero;
            out.row(y, page.data());
            continue;
        }
        const size_t n = static_cast<size_t>(width) * spp;
        if (bits == 8) {
            for (size_t i = 0; i < n; ++i) samples[i] = line[i];
        } else {  // 16 bits, already in this machine's order
            std::memcpy(samples.data(), line.data(), n * 2);
        }
        // Keep the colour samples and the alpha; drop any other extra sample.
        const int keep = colours + (alpha ? 1 : 0);
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < keep; ++c) {
                uint16_t v = samples[static_cast<size_t>(x) * spp + c];
                if (inverted && c < colours) v = static_cast<uint16_t>(maxval - v);
                used[static_cast<size_t>(x) * keep + c] = v;
            }
        composer.row(used.data(), width, page.data());
        out.row(y, page.data());
    }
    return true;
}

bool by_rows_fits(TIFF* tiff) {
    uint16_t bits = 1, spp = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, photometric = 0;
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    if (TIFFIsTiled(tiff) || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT) return false;
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)
        return (bits == 1 && spp == 1) || ((bits == 8 || bits == 16) && spp >= 1);
    if (photometric == PHOTOMETRIC_RGB) return (bits == 8 || bits == 16) && spp >= 3;
    return false;
}

// Through TIFFRGBAImage: premultiplied 8-bit RGBA, top row first, in bands.
bool read_as_rgba(TIFF* tiff, TiffRelease& release, uint32_t width, uint32_t height, int orientation,
                  Reducer& out, std::string& error, TiffRun& run) {
    TIFFRGBAImage& rgba = release.rgba;
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tiff, why) || !TIFFRGBAImageBegin(&rgba, tiff, 0, why)) {
        error = std::string("its TIFF data is not one mpconv reads: ") + (why[0] ? why : run.message);
        return false;
    }
    release.rgba_begun = true;
    // Rows as stored; the reducer turns the picture as the row path does.
    rgba.req_orientation = static_cast<uint16_t>(orientation);
    // 1-bit grey comes out of libtiff as exact black and white.
    uint16_t bits = 1, spp = 1, photometric = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    const bool bilevel = bits == 1 && spp == 1 &&
                         (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
    if (!out.begin(width, height, 3, bilevel, error, orientation, Reducer::Order::top_first)) return false;
    uint32_t band = 0;
    if (TIFFIsTiled(tiff)) {
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &band);
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &band);
    }
    // A band is whole strips or tiles where that is cheap, and at most about 16 MB.
    const uint32_t most = std::max<uint32_t>(1, static_cast<uint32_t>((16u << 20) / (uint64_t{width} * 4)));
    band = std::clamp<uint32_t>(band, 1, most);
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * band);
    std::vector<uint8_t> page(static_cast<size_t>(width) * 3);
    std::vector<uint8_t> rgba8(static_cast<size_t>(width) * 4);
    Composer composer;
    composer.set(3, true, true, 255);
    for (uint32_t y = 0; y < height; y += band) {
        const uint32_t rows = std::min(band, height - y);
        rgba.row_offset = static_cast<int>(y);
        rgba.col_offset = 0;
        if (!TIFFRGBAImageGet(&rgba, pixels.data(), width, rows)) return false;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* from = pixels.data() + static_cast<size_t>(r) * width;
            for (uint32_t x = 0; x < width; ++x) {
                rgba8[4 * x] = static_cast<uint8_t>(TIFFGetR(from[x]));
                rgba8[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(from[x]));
                rgba8[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(from[x]));
                rgba8[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(from[x]));
            }
            composer.row(rgba8.data(), width, page.data());
            out.row(y + r, page.data());
        }
    }
    return true;
}

}  // namespace

bool read_tiff(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    (void)limits;
    TiffRun run{file};
    TiffRelease release;
    release.options = TIFFOpenOptionsAlloc();
    if (!release.options) {
        error = "out of memory";
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(release.options, on_tiff_error, &run);
    TIFFOpenOptionsSetWarningHandlerExtR(release.options, on_tiff_warning, &run);
    auto failed = [&](const std::string& fallback) {
        if (error.empty())
            error = cut_short(file) || points_past_end(file, release.tiff) ? kCutShort
                                    : "its TIFF data is damaged: " + (run.message[0] ? std::string(run.message) : fallback);
        return false;
    };
    error.clear();
    release.tiff = TIFFClientOpenExt("picture", "r", &run, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                     map_proc, unmap_proc, release.options);
    if (!release.tiff) return failed("no picture directory");
    TIFF* tiff = release.tiff;
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height))
        return failed("no picture size");
    if (!size_is_readable(width, height, error)) return false;
    // The TIFF orientation tag counts as EXIF's does (EXIF took it from TIFF).
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;
    Reducer reducer;
    const bool ok = by_rows_fits(tiff) ? read_by_rows(tiff, width, height, orientation, reducer, error)
                                       : read_as_rgba(tiff, release, width, height, orientation, reducer, error, run);
    if (!ok) return failed("a strip or tile could not be decoded");
    reducer.finish(image);
    return true;
}

#else

bool read_tiff(std::FILE*, Image&, std::string& error) {
    error = "mpconv was built without TIFF support";
    return false;
}

#endif
