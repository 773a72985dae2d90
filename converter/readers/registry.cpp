// The formats `encode` reads, one row each, and the sniff that picks one from
// the file's first bytes (never from its name). MacPaint input is the module's
// business and is not listed.
//
// mpconv is built with MPCONV_READER_MODULES: each reader below is then its
// module (readers/modules.h), loaded when a file of its format is first read.
// Tests, fuzzers and make_samples link the readers in.
#include "reader.h"

#include "formats.h"
#ifdef MPCONV_READER_MODULES
#include "modules.h"
#endif

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct Head {
    uint8_t bytes[kSniffBytes];
    size_t size;
    bool starts(const char* magic, size_t n, size_t at = 0) const {
        return size >= at + n && std::memcmp(bytes + at, magic, n) == 0;
    }
};

bool is_png(const Head& h) { return h.starts("\x89PNG\r\n\x1a\n", 8); }
bool is_jpeg(const Head& h) { return h.starts("\xff\xd8\xff", 3); }
bool is_gif(const Head& h) { return h.starts("GIF87a", 6) || h.starts("GIF89a", 6); }
bool is_webp(const Head& h) { return h.starts("RIFF", 4) && h.starts("WEBP", 4, 8); }
// Classic TIFF and BigTIFF, in either byte order.
bool is_tiff(const Head& h) {
    return h.starts("II*\0", 4) || h.starts("MM\0*", 4) || h.starts("II+\0", 4) || h.starts("MM\0+", 4);
}
// P1 to P6 (PBM, PGM, PPM, plain and raw) and P7 (PAM).
bool is_pnm(const Head& h) { return h.size >= 2 && h.bytes[0] == 'P' && h.bytes[1] >= '1' && h.bytes[1] <= '7'; }

// Whether this build has each reader's library (PNG it always has).
#ifdef MPCONV_WITH_JPEG
constexpr bool kJpeg = true;
#else
constexpr bool kJpeg = false;
#endif
#ifdef MPCONV_WITH_GIF
constexpr bool kGif = true;
#else
constexpr bool kGif = false;
#endif
#ifdef MPCONV_WITH_WEBP
constexpr bool kWebp = true;
#else
constexpr bool kWebp = false;
#endif
#ifdef MPCONV_WITH_TIFF
constexpr bool kTiff = true;
#else
constexpr bool kTiff = false;
#endif
#ifdef MPCONV_WITH_NETPBM
constexpr bool kNetpbm = true;
#else
constexpr bool kNetpbm = false;
#endif

struct Format {
    const char* name;
    bool built;  // else its reader only says so, and the list leaves it out
    bool (*is)(const Head&);
    bool (*read)(std::FILE*, Image&, std::string&, const ReadLimits&);
};

constexpr Format kFormats[] = {
    {"PNG", true, is_png, read_png},     {"JPEG", kJpeg, is_jpeg, read_jpeg}, {"GIF", kGif, is_gif, read_gif},
    {"WebP", kWebp, is_webp, read_webp}, {"TIFF", kTiff, is_tiff, read_tiff},
    {"PBM/PGM/PPM/PAM", kNetpbm, is_pnm, read_pnm},
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

#ifdef MPCONV_READER_MODULES
bool read_png(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    return read_with_module("png", "PNG", file, image, error, limits);
}
bool read_jpeg(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    return read_with_module("jpeg", "JPEG", file, image, error, limits);
}
bool read_gif(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    return read_with_module("gif", "GIF", file, image, error, limits);
}
bool read_webp(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    return read_with_module("webp", "WebP", file, image, error, limits);
}
bool read_tiff(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    return read_with_module("tiff", "TIFF", file, image, error, limits);
}
bool read_pnm(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    return read_with_module("pnm", "netpbm", file, image, error, limits);
}
#endif

std::string readable_formats() {
    std::string list;
    for (const Format& f : kFormats) {
        if (!f.built) continue;
        if (!list.empty()) list += ", ";
        list += f.name;
    }
    return list;
}

bool sniffs_as_readable(const uint8_t* bytes, size_t size) {
    Head head{};
    head.size = std::min(size, kSniffBytes);
    std::memcpy(head.bytes, bytes, head.size);
    for (const Format& f : kFormats)
        if (f.is(head)) return true;
    return false;
}

bool read_image(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    Head head{};
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        error = "cannot be read";
        return false;
    }
    head.size = std::fread(head.bytes, 1, kSniffBytes, file);
    if (std::ferror(file) || std::fseek(file, 0, SEEK_SET) != 0) {
        error = "cannot be read";
        return false;
    }
    std::clearerr(file);
    for (const Format& f : kFormats) {
        if (!f.is(head)) continue;
        image = Image{};
        try {
            if (f.read(file, image, error, limits)) {
                // A reader of a format with frames refuses one past its last itself.
                if (limits.frame < image.frames) return true;
                error = no_such_frame(image.frames, limits.frame, image.pages);
            }
        } catch (const std::bad_alloc&) {
            error = "out of memory";
        }
        image = Image{};
        return false;
    }
    error = "not a picture mpconv reads (" + readable_formats() + ")";
    return false;
}

bool read_image(const std::filesystem::path& path, Image& image, std::string& error, const ReadLimits& limits) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = errno == ENOENT ? "no such file" : "cannot be read";
        return false;
    }
    return read_image(file.get(), image, error, limits);
}
