// TIFF through libtiff: the page asked for, the first by default, with its
// resolution. Grey and RGB pictures stored in strips are read a row at a time
// (so a 1-bit fax page stays 1-bit, and 16-bit samples are scaled properly);
// anything else (palettes, tiles, planes, CMYK, YCbCr) goes through libtiff's
// RGBA reader a band of rows at a time.
#include "formats.h"

#ifdef MPCONV_WITH_TIFF

#include "reduce.h"

#include <tiffio.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct TiffRun {
    std::FILE* file;
    char message[300] = "";
    // Once rows are being read, a warning means pixels were lost or made up
    // (a fax line cut short, a run past the row's end): the first one is kept.
    bool reading = false;
    char warning[300] = "";
    bool mapped = false;
    bool alpha_varies = false;  // the page's alpha differed from pixel to pixel
};

// libtiff's words, after the name of the routine that said them.
void put_words(char (&to)[300], const char* module, const char* format, va_list args) {
    if (to[0]) return;
    char words[sizeof to];
    std::vsnprintf(words, sizeof words, format, args);
    const size_t name = module ? std::strlen(module) : 0;
    const bool named = name == 0 || (std::strncmp(words, module, name) == 0 && words[name] == ':');
    const std::string said = named ? std::string(words) : std::string(module) + ": " + words;
    std::snprintf(to, sizeof to, "%.*s", static_cast<int>(sizeof to - 1), said.c_str());
}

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
    run->mapped = true;
    return 1;
}
void unmap_proc(thandle_t, void* base, toff_t size) { munmap(base, static_cast<size_t>(size)); }

// The first error is the one worth telling; warnings count only among the rows
// (those about the directory, such as a tag mpconv has no use for, are dropped).
int on_tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    put_words(static_cast<TiffRun*>(user)->message, module, format, args);
    return 1;
}
int on_tiff_warning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* run = static_cast<TiffRun*>(user);
    if (run->reading) put_words(run->warning, module, format, args);
    return 1;
}

// A mapped file sets no end-of-file flag, so a file cut short shows as a
// directory or a strip that starts or ends past the file's last byte.
bool points_past_end(std::FILE* file, TIFF* tiff) {
    const toff_t size = size_proc_of(file);
    if (tiff) {
        const uint32_t n = TIFFNumberOfStrips(tiff);  // tiles too, when tiled
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t at = TIFFGetStrileOffset(tiff, i), bytes = TIFFGetStrileByteCount(tiff, i);
            if (at > size || bytes > size - at) return true;
        }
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

// Rows are turned into page samples this many pixels at a time, so that only
// libtiff's own row is as wide as the picture.
constexpr uint32_t kPiece = 4096;

// The pages of a TIFF: the directories chained from its header, each giving
// where the next one is. A chain that loops back on itself counts each page
// once; a chain longer than this is counted this far.
constexpr uint64_t kMostPages = uint64_t{1} << 20;

uint64_t number_in(const uint8_t* b, int bytes, bool little) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{b[i]} << (8 * (little ? i : bytes - 1 - i));
    return v;
}

// Where the directory after the one at `at` is; 0 when there is none or it cannot be read.
uint64_t next_directory(std::FILE* file, uint64_t at, bool little, bool big) {
    uint8_t b[8];
    const int count_bytes = big ? 8 : 2, link_bytes = big ? 8 : 4;
    const uint64_t entry_bytes = big ? 20 : 12;
    if (at > INT64_MAX || fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fread(b, 1, static_cast<size_t>(count_bytes), file) != static_cast<size_t>(count_bytes))
        return 0;
    const uint64_t entries = number_in(b, count_bytes, little);
    if (entries > (uint64_t{1} << 40)) return 0;  // far past any file
    const uint64_t link = at + static_cast<uint64_t>(count_bytes) + entries * entry_bytes;
    if (link > INT64_MAX || fseeko(file, static_cast<off_t>(link), SEEK_SET) != 0 ||
        std::fread(b, 1, static_cast<size_t>(link_bytes), file) != static_cast<size_t>(link_bytes))
        return 0;
    return number_in(b, link_bytes, little);
}

// Counted before libtiff opens the file, in constant memory (Brent's way of
// finding a loop): libtiff's own count keeps a record of every directory.
uint64_t count_pages(std::FILE* file) {
    uint8_t head[16] = {};
    if (fseeko(file, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, file) < 8) return 0;
    const bool little = head[0] == 'I';
    const bool big = number_in(head + 2, 2, little) == 43;
    const uint64_t first = big ? number_in(head + 8, 8, little) : number_in(head + 4, 4, little);
    if (first == 0) return 0;
    auto next = [&](uint64_t at) { return next_directory(file, at, little, big); };
    uint64_t power = 1, length = 1, tortoise = first, hare = next(first), steps = 1;
    while (hare != 0 && hare != tortoise && steps < kMostPages) {
        if (power == length) {
            tortoise = hare;
            power *= 2;
            length = 0;
        }
        hare = next(hare);
        ++length;
        ++steps;
    }
    if (hare != tortoise || hare == 0) return steps;
    // A loop of `length` directories: the pages before it, and the loop's once.
    tortoise = hare = first;
    for (uint64_t i = 0; i < length; ++i) hare = next(hare);
    uint64_t before = 0;
    while (tortoise != hare && before < kMostPages) {
        tortoise = next(tortoise);
        hare = next(hare);
        ++before;
    }
    return std::min(before + length, kMostPages);
}

// Row by row: strips, one plane, grey or RGB, 1, 8 or 16 bits, with or
// without one alpha sample.
bool read_by_rows(TIFF* tiff, uint32_t width, uint32_t height, int orientation, Reducer& out, std::string& error,
                  TiffRun& run, const ReadLimits& limits) {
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
    if (!out.begin(width, height, colours, bits == 1, error, orientation, Reducer::Order::top_first, limits))
        return false;
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize64(tiff)));
    const int keep = colours + (alpha ? 1 : 0);
    std::vector<uint16_t> used(static_cast<size_t>(kPiece) * keep);
    std::vector<uint8_t> page(static_cast<size_t>(kPiece) * colours + 8);
    // Each byte of a 1-bit row as its eight page samples.
    uint8_t spread[256][8];
    for (int v = 0; v < 256; ++v)
        for (int b = 0; b < 8; ++b) spread[v][b] = ((v >> (7 - b)) & 1) != inverted ? 255 : 0;
    const uint32_t maxval = (1u << bits) - 1;
    const bool as_stored = bits == 8 && spp == colours && !inverted;
    Composer composer;
    composer.set(colours, alpha, premultiplied, maxval, limits.background);
    run.reading = true;
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, line.data(), y, 0) < 0 || run.warning[0]) return false;
        if (as_stored) {  // 8-bit samples that are already the page's
            out.row(y, line.data());
            continue;
        }
        for (uint32_t x0 = 0; x0 < width; x0 += kPiece) {
            const uint32_t n = std::min(kPiece, width - x0);
            if (bits == 1) {  // one sample a pixel, most significant bit first; kPiece is whole bytes
                const uint8_t* from = line.data() + x0 / 8;
                for (uint32_t i = 0; i < n; i += 8) std::memcpy(page.data() + i, spread[from[i / 8]], 8);
                out.put(y, x0, 1, n, page.data());
                continue;
            }
            // Keep the colour samples and the alpha; drop any other extra sample.
            for (uint32_t i = 0; i < n; ++i) {
                const size_t from = (static_cast<size_t>(x0) + i) * spp;
                for (int c = 0; c < keep; ++c) {
                    uint16_t v;
                    if (bits == 8) {
                        v = line[from + static_cast<size_t>(c)];
                    } else {  // 16 bits, already in this machine's order
                        std::memcpy(&v, line.data() + (from + static_cast<size_t>(c)) * 2, 2);
                    }
                    if (inverted && c < colours) v = static_cast<uint16_t>(maxval - v);
                    used[static_cast<size_t>(i) * keep + c] = v;
                }
            }
            composer.row(used.data(), n, page.data());
            out.put(y, x0, 1, n, page.data());
        }
    }
    run.alpha_varies = composer.alpha_varied();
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

// libtiff reads a band of this many rows, whole strips or tiles where that is
// cheap, and at most about 16 MB.
uint32_t rgba_band(TIFF* tiff, uint32_t width) {
    uint32_t band = 0;
    if (TIFFIsTiled(tiff)) {
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &band);
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &band);
    }
    const uint32_t most = std::max<uint32_t>(1, static_cast<uint32_t>((16u << 20) / (uint64_t{width} * 4)));
    return std::clamp<uint32_t>(band, 1, most);
}

// Through TIFFRGBAImage: premultiplied 8-bit RGBA, top row first, in bands.
bool read_as_rgba(TIFF* tiff, TiffRelease& release, uint32_t width, uint32_t height, int orientation,
                  Reducer& out, std::string& error, TiffRun& run, const ReadLimits& limits) {
    TIFFRGBAImage& rgba = release.rgba;
    char why[1024] = "";
    // Stop at the first strip or tile that fails: pixels libtiff could not read are lost, not white.
    if (!TIFFRGBAImageOK(tiff, why) || !TIFFRGBAImageBegin(&rgba, tiff, 1, why)) {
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
    if (!out.begin(width, height, 3, bilevel, error, orientation, Reducer::Order::top_first, limits)) return false;
    const uint32_t band = rgba_band(tiff, width);
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * band);
    std::vector<uint8_t> page(static_cast<size_t>(kPiece) * 3);
    std::vector<uint8_t> rgba8(static_cast<size_t>(kPiece) * 4);
    Composer composer;
    composer.set(3, true, true, 255, limits.background);
    uint32_t least_alpha = 255, most_alpha = 0;
    run.reading = true;
    for (uint32_t y = 0; y < height; y += band) {
        const uint32_t rows = std::min(band, height - y);
        rgba.row_offset = static_cast<int>(y);
        rgba.col_offset = 0;
        if (!TIFFRGBAImageGet(&rgba, pixels.data(), width, rows) || run.warning[0]) return false;
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t x0 = 0; x0 < width; x0 += kPiece) {
                const uint32_t n = std::min(kPiece, width - x0);
                const uint32_t* from = pixels.data() + static_cast<size_t>(r) * width + x0;
                bool opaque = true;
                for (uint32_t x = 0; x < n; ++x) {
                    rgba8[4 * x] = static_cast<uint8_t>(TIFFGetR(from[x]));
                    rgba8[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(from[x]));
                    rgba8[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(from[x]));
                    rgba8[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(from[x]));
                    opaque = opaque && TIFFGetA(from[x]) == 255;
                    least_alpha = std::min<uint32_t>(least_alpha, TIFFGetA(from[x]));
                    most_alpha = std::max<uint32_t>(most_alpha, TIFFGetA(from[x]));
                }
                if (opaque) {  // nothing of the page shows through: the colours as they are
                    for (uint32_t x = 0; x < n; ++x)
                        for (int c = 0; c < 3; ++c) page[3 * x + c] = rgba8[4 * x + c];
                } else {
                    composer.row(rgba8.data(), n, page.data());
                }
                out.put(y + r, x0, 1, n, page.data());
            }
    }
    run.alpha_varies = least_alpha < most_alpha;
    return true;
}

// What the codec holds beside the rows it hands back, for a strip or tile of
// `segment` decoded bytes and `width` pixels: fax keeps runs of the line and
// the one above, JPEG a row of MCUs (baseline), and a few decode a whole
// strip or tile at once; the rest stream.
uint64_t codec_bytes(uint16_t compression, uint64_t segment, uint64_t width, uint64_t spp) {
    switch (compression) {
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: return 4 * 4 * (width + 32) + width / 8 + 1;
        case COMPRESSION_JPEG: return 2 * 16 * width * spp;
        case COMPRESSION_OJPEG:
        case COMPRESSION_JBIG:
        case COMPRESSION_PIXARLOG:
        case COMPRESSION_SGILOG:
        case COMPRESSION_SGILOG24:
        case COMPRESSION_LERC:
        case COMPRESSION_WEBP:
        case COMPRESSION_JXL: return 4 * segment;
        default: return 0;
    }
}

// What reading the first page takes, from its directory: libtiff's row (or
// the RGBA band and the strip or tile libtiff reads it from), the codec's own,
// the compressed bytes of the largest strip or tile unless the file is
// mapped, and the reduced picture.
uint64_t tiff_bytes(TIFF* tiff, uint32_t width, uint32_t height, int orientation, bool by_rows, const TiffRun& run,
                    const ReadLimits& limits) {
    uint16_t compression = COMPRESSION_NONE, spp = 1, planar = PLANARCONFIG_CONTIG, fill = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fill);
    const bool tiled = TIFFIsTiled(tiff);
    const uint64_t segment = tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    uint64_t segment_width = width;
    if (tiled) {
        uint32_t tile_width = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
        segment_width = tile_width;
    }
    uint64_t bytes = codec_bytes(compression, segment, segment_width, spp);
    if (by_rows) {
        bytes += TIFFScanlineSize64(tiff) + uint64_t{kPiece} * (4 * sizeof(uint16_t) + 3);
    } else {
        const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
        bytes += uint64_t{width} * rgba_band(tiff, width) * 4 + segment * planes + uint64_t{kPiece} * 7;
    }
    if (!run.mapped || fill == FILLORDER_LSB2MSB) {
        uint64_t largest = 0;
        const uint32_t n = TIFFNumberOfStrips(tiff);
        for (uint32_t i = 0; i < n; ++i) largest = std::max(largest, TIFFGetStrileByteCount(tiff, i));
        bytes += largest;
    }
    return bytes + reducer_bytes(width, height, 3, limits, orientation);
}

}  // namespace

bool read_tiff(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    TiffRun run{file};
    TiffRelease release;
    release.options = TIFFOpenOptionsAlloc();
    if (!release.options) {
        error = "out of memory";
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(release.options, on_tiff_error, &run);
    TIFFOpenOptionsSetWarningHandlerExtR(release.options, on_tiff_warning, &run);
    // No single allocation of libtiff's beyond the budget, whatever this
    // reader's reckoning below misses.
    TIFFOpenOptionsSetMaxSingleMemAlloc(release.options,
                                        static_cast<tmsize_t>(std::min<uint64_t>(limits.memory_bytes, INT64_MAX)));
    auto failed = [&](const std::string& fallback) {
        if (!error.empty()) return false;
        const std::string words = run.message[0] ? run.message : run.warning[0] ? run.warning : fallback;
        const size_t asked = words.find("Memory allocation of ");
        if (asked != std::string::npos && words.find("limit defined in open options") != std::string::npos) {
            // libtiff's own refusal of an allocation past the budget, said as the budget's.
            const uint64_t bytes = std::strtoull(words.c_str() + asked + std::strlen("Memory allocation of "), nullptr, 10);
            fits_budget(std::max(bytes, limits.memory_bytes + 1), limits, error);
        } else if (words.find("Out of memory") != std::string::npos || words.find("No space") != std::string::npos ||
                   words.find("memory usage limit") != std::string::npos) {
            error = "out of memory";
        } else if (cut_short(file) || points_past_end(file, release.tiff)) {
            error = kCutShort;
        } else {
            error = "its TIFF data is damaged: " + words;
        }
        return false;
    };
    error.clear();
    const uint64_t pages = std::max<uint64_t>(1, count_pages(file));
    std::clearerr(file);
    if (fseeko(file, 0, SEEK_SET) != 0) {
        error = "cannot be read";
        return false;
    }
    if (static_cast<uint64_t>(limits.frame) >= pages) {
        error = no_such_frame(static_cast<int>(pages), limits.frame, true);
        return false;
    }
    release.tiff = TIFFClientOpenExt("picture", "r", &run, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                     map_proc, unmap_proc, release.options);
    if (!release.tiff) return failed("no picture directory");
    TIFF* tiff = release.tiff;
    if (limits.frame > 0 && !TIFFSetDirectory(tiff, static_cast<tdir_t>(limits.frame)))
        return failed("page " + std::to_string(limits.frame + 1) + " cannot be read");
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height))
        return failed("no picture size");
    if (!size_is_readable(width, height, error)) return false;
    // Every strip or tile must lie in the file before anything is set aside for it.
    if (points_past_end(file, tiff)) return failed("a strip or tile lies past the end of the file");
    // The TIFF orientation tag counts as EXIF's does (EXIF took it from TIFF).
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;
    const bool by_rows = by_rows_fits(tiff);
    if (!fits_budget(tiff_bytes(tiff, width, height, orientation, by_rows, run, limits), limits, error)) return false;
    // Pixels a unit across and down, as seen once the orientation has turned the page.
    float x_resolution = 0, y_resolution = 0;
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x_resolution) && TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y_resolution) &&
        x_resolution > 0 && y_resolution > 0 && std::isfinite(x_resolution) && std::isfinite(y_resolution)) {
        const bool sideways = orientation >= ORIENTATION_LEFTTOP;
        image.density_x = sideways ? y_resolution : x_resolution;
        image.density_y = sideways ? x_resolution : y_resolution;
    }
    Reducer reducer;
    const bool ok = by_rows ? read_by_rows(tiff, width, height, orientation, reducer, error, run, limits)
                            : read_as_rgba(tiff, release, width, height, orientation, reducer, error, run, limits);
    if (!ok) return failed("a strip or tile could not be decoded");
    reducer.finish(image);
    image.alpha_varies = run.alpha_varies;
    image.frames = static_cast<int>(pages);
    image.pages = true;
    return true;
}

#else

bool read_tiff(std::FILE*, Image&, std::string& error, const ReadLimits&) {
    error = "mpconv was built without TIFF support";
    return false;
}

#endif
