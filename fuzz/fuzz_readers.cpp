// Every input reader on any bytes, through a FILE as read_image takes one, with
// a 64 MB memory budget (well inside the sanitizers' own limits), for the
// first frame and again for the second on black: each read gives a picture no
// larger than the reduced page, or a reason in words, and holds nothing
// afterwards (LeakSanitizer checks at exit).
#include "readers/reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint64_t kBudget = uint64_t{64} << 20;
// Twice the 576 x 720 page, the largest a reader hands on.
constexpr int kMostWidth = 1152, kMostHeight = 1440;

}  // namespace

namespace {

// One read with `limits`: a picture no larger than the reduced page and as
// its fields say, or a reason in words.
void read_once(std::FILE* file, const ReadLimits& limits) {
    std::rewind(file);
    std::clearerr(file);
    Image image;
    std::string error;
    const bool ok = read_image(file, image, error, limits);
    if (!ok) {
        if (error.empty() || !image.pixels.empty()) std::abort();
        return;
    }
    if (image.width < 1 || image.height < 1 || image.width > kMostWidth || image.height > kMostHeight) std::abort();
    if (image.channels != 1 && image.channels != 3) std::abort();
    if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels) std::abort();
    if (image.frames <= limits.frame) std::abort();
    if (image.bilevel)
        for (uint8_t v : image.pixels)
            if (v != 0 && v != 255) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as a regular file, as mpconv's inputs and spooled standard
    // input are (libtiff maps those), and fmemopen would refuse an empty one.
    std::FILE* file = std::tmpfile();
    if (!file) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    ReadLimits limits;
    limits.memory_bytes = kBudget;
    read_once(file, limits);
    // The second frame or page, over the ones before it, on black.
    limits.frame = 1;
    limits.background = Background::black;
    read_once(file, limits);
    std::fclose(file);
    return 0;
}
