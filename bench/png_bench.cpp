// mpconv's 1-bit PNG writer (libdeflate) beside the writer it replaced (libpng
// and zlib at level 5, no filter) and the PBM writer, on the pictures named on
// the command line (576 x 720 PBM files). Every PNG is read back by libpng and
// compared with its picture before anything is timed; after the run a table
// gives each figure and the ratios.
//
//   png_bench [Google Benchmark flags] PAGE.pbm...
#include "pictures.h"
#include "report.h"
#include "writers.h"

#include <benchmark/benchmark.h>

#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The level the previous writer used by default.
constexpr int kZlibLevel = 5;

// One picture from the command line. `name` is the key that ties together its entry in `sizes`,
// its three benchmarks and its row in the table.
struct Page {
    std::string name;
    Bits bits;
};

// Filled completely before main registers any benchmark: the benchmarks hold references to the
// elements, which a later push_back could move.
std::vector<Page>& pages() {
    static std::vector<Page> all;
    return all;
}

// ---- The previous writer: libpng, zlib level 5, no filter, rows inverted by libpng --------------

void append_to_vector(png_structp png, png_bytep data, png_size_t count) {
    // The pointer given to png_set_write_fn comes back here, so each chunk libpng emits is
    // appended to the caller's `out`.
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

// Passed in place of a null pointer, for which libpng would use its own flush and treat the vector
// as a FILE.
void flush_nothing(png_structp) {}

// Everything with a destructor is made before the setjmp, which a libpng error jumps back to.
bool zlib_png(const Bits& bits, std::vector<uint8_t>& out) {
    // Rows are packed eight pixels to a byte and padded to a whole byte: 576 pixels give (576 + 7)
    // / 8 = 72 bytes.
    const size_t row_bytes = static_cast<size_t>(bits.width + 7) / 8;
    std::vector<png_bytep> rows(static_cast<size_t>(bits.height));
    // libpng's row pointers are not const, but writing leaves the picture as it is: the inversion
    // is done on libpng's own copy of each row.
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(bits.rows.data() + y * row_bytes);
    out.clear();
    // Only a first guess at the size, since the vector grows when needed. A caller that passes the
    // same vector again keeps its capacity, as clear() does not release it.
    out.reserve(bits.rows.size() / 4);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 on the way in. A libpng error in any call below returns here with a nonzero
    // value, and this branch frees both structs.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, append_to_vector, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bits.width), static_cast<png_uint_32>(bits.height), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, kZlibLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_rows(png, info, rows.data());
    // In `bits` a set bit is black, while in a 1-bit grey PNG 0 is black, so every bit has to be
    // flipped. This one call writes the header, the rows and the end.
    png_write_png(png, info, PNG_TRANSFORM_INVERT_MONO, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- Checks before timing ----------------------------------------------------------------

// libpng reads `png` back as exactly the pixels of `bits` (a set bit black).
bool reads_back(const Bits& bits, const std::vector<uint8_t>& png) {
    png_image image;
    // libpng's simplified API requires a zeroed struct with only the version filled in before
    // reading begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    // Asks for one byte per pixel, so 1-bit samples arrive as 0 or 255. It must be set before
    // PNG_IMAGE_SIZE, which computes the buffer size from it.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) return false;
    // Must come before the loop, which indexes `grey` by the dimensions of `bits` and would
    // otherwise run past a smaller image.
    if (static_cast<int>(image.width) != bits.width || static_cast<int>(image.height) != bits.height) return false;
    const size_t row_bytes = static_cast<size_t>(bits.width + 7) / 8;
    for (int y = 0; y < bits.height; ++y)
        for (int x = 0; x < bits.width; ++x) {
            // The leftmost pixel is the top bit: x = 10 is in byte 1 of its row, under the mask
            // 0x80 >> 2 = 0x20.
            const bool black = bits.rows[static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x / 8)] & (0x80 >> (x % 8));
            if (grey[static_cast<size_t>(y) * static_cast<size_t>(bits.width) + static_cast<size_t>(x)] != (black ? 0 : 255))
                return false;
        }
    return true;
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take every byte as it is, whitespace included. A file that cannot be
    // opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Benchmarks ------------------------------------------------------------------------

void set_bytes(benchmark::State& state, const Page& p) {
    // Counts the packed picture going in, not the file coming out, so the throughput of all three
    // writers is on the same scale.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.bits.rows.size()));
}

void libdeflate_writer(benchmark::State& state, const Page& p) {
    std::vector<uint8_t> out;
    std::string error;
    for (auto _ : state) {
        // The result is not checked here because main has already made the same call for this page
        // and compared the pixels.
        encode_png(p.bits, out, error, kDefaultPngLevel);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, p);
}

void zlib_writer(benchmark::State& state, const Page& p) {
    std::vector<uint8_t> out;
    for (auto _ : state) {
        zlib_png(p.bits, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, p);
}

void pbm_writer(benchmark::State& state, const Page& p) {
    for (auto _ : state) {
        // The vector is new in each iteration, so its allocation and release are part of the time,
        // whereas the PNG writers are handed one that outlives the loop.
        std::vector<uint8_t> out = encode_pbm(p.bits);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, p);
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the flags it recognises out of argv, so that what remains can be read as picture
    // paths.
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const Picture picture = from_pbm(read_bytes(argv[i]));
        if (picture.empty()) {
            std::fprintf(stderr, "png_bench: %s: not a 576 x 720 PBM\n", argv[i]);
            return 1;
        }
        pages().push_back({fs::path(argv[i]).stem().string(), {kPictureWidth, kPictureRows, picture}});
    }
    if (pages().empty()) {
        std::fprintf(stderr, "usage: png_bench [benchmark flags] PAGE.pbm...\n");
        return 2;
    }
    std::map<std::string, std::pair<size_t, size_t>> sizes;  // ours, the previous writer's
    for (const Page& p : pages()) {
        std::vector<uint8_t> ours, previous;
        std::string error;
        // Stops at the first step that fails. `error` is passed only to encode_png, so a failure
        // in one of the other steps adds no text to the message.
        if (!encode_png(p.bits, ours, error, kDefaultPngLevel) || !reads_back(p.bits, ours) || !zlib_png(p.bits, previous) ||
            !reads_back(p.bits, previous)) {
            std::fprintf(stderr, "png_bench: %s: a PNG does not read back as its picture %s\n", p.name.c_str(),
                         error.c_str());
            return 1;
        }
        sizes[p.name] = {ours.size(), previous.size()};
        // The names built here must match those looked up for the table after the run. std::cref
        // passes the page itself instead of a copy.
        benchmark::RegisterBenchmark(("png_libdeflate/" + p.name).c_str(), libdeflate_writer, std::cref(p));
        benchmark::RegisterBenchmark(("png_zlib/" + p.name).c_str(), zlib_writer, std::cref(p));
        benchmark::RegisterBenchmark(("pbm/" + p.name).c_str(), pbm_writer, std::cref(p));
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // Seconds to microseconds, with a missing time kept at -1 so that figure() prints "-": 0.00005
    // s becomes 50.
    auto us = [&](const std::string& name) {
        const double t = collector.time_of(name);
        return t < 0 ? -1.0 : t * 1e6;
    };
    std::printf("\n### The PNG writer against the one it replaced, in-process\n\n"
                "One picture to PNG bytes in memory at the default levels: libdeflate at --png-level %d against\n"
                "libpng with zlib at level %d (no filter either way); the PBM writer as the floor of any writer.\n"
                "Medians of the repetitions (scripts/bench: 9 of at least 0.1 s each, all in one shuffled order).\n\n",
                kDefaultPngLevel, kZlibLevel);
    std::printf("| picture | libdeflate bytes | zlib bytes | libdeflate us | zlib us | zlib / libdeflate | PBM writer us |\n"
                "|---|---|---|---|---|---|---|\n");
    double ours_total = 0, zlib_total = 0;
    size_t ours_bytes = 0, zlib_bytes = 0;
    bool whole = true;
    for (const Page& p : pages()) {
        const double ours = us("png_libdeflate/" + p.name), zlib = us("png_zlib/" + p.name);
        // One missing time puts a -1 into the totals, so the last row is then left out.
        whole = whole && ours >= 0 && zlib >= 0;
        ours_total += ours;
        zlib_total += zlib;
        ours_bytes += sizes[p.name].first;
        zlib_bytes += sizes[p.name].second;
        std::printf("| %s | %zu | %zu | %s | %s | %s | %s |\n", p.name.c_str(), sizes[p.name].first, sizes[p.name].second,
                    figure(ours, "%.1f").c_str(), figure(zlib, "%.1f").c_str(),
                    figure(ours > 0 && zlib >= 0 ? zlib / ours : -1, "%.2fx").c_str(), figure(us("pbm/" + p.name), "%.1f").c_str());
    }
    // With one picture the totals would only repeat its row. The ratio is that of the sums, so
    // slow pictures weigh more: 100 / 50 and 400 / 100 give 500 / 150 = 3.33x, not the mean of
    // 3.00x.
    if (whole && pages().size() > 1)
        std::printf("| all %zu pictures | %zu | %zu | %.1f | %.1f | %.2fx | |\n", pages().size(), ours_bytes, zlib_bytes, ours_total,
                    zlib_total, zlib_total / ours_total);
    return 0;
}
