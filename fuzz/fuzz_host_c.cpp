// The host library's C face, which the Pillow plug-in calls, on any file: the
// first byte picks recovery, a named format, what size the file claims and a
// save; the rest is the file. Its answers hang together (a picture exactly when the
// load succeeded or recovery was asked for and found one; words exactly when
// it failed), the probe of the first 516 bytes is the probe of the whole file,
// and a small picture made from the same bytes saves to a file that opens.
#include "c_library.h"
#include "macpaint_host_c.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
FilterResult fltInfo(InfoRequest* request);
FilterResult fltLoad(LoadRequest* request);
FilterResult fltSave(SaveRequest* request);
}

namespace hostlib_c {

// The module linked in, instrumented with the rest.
const hostlib::Library* library(std::string&) {
    static const hostlib::Library linked(hostlib::FilterEntries{&fltInfo, &fltLoad, &fltSave});
    return &linked;
}

}  // namespace hostlib_c

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void open_file(const uint8_t* file, size_t size, uint8_t flags) {
    const bool recover = flags & 1, named = flags & 2;
    const uint64_t file_size = (flags & 4) ? size + 100000 : size;
    MacPaintHeader header;
    const int probed = macpaint_probe(file, std::min<size_t>(size, MACPAINT_PROBE_BYTES), &header);
    check(probed == 0 || probed == 1);
    check(std::memchr(header.name, 0, sizeof header.name) != nullptr);
    MacPaintOpened* o = macpaint_open(file, size, file_size, recover, named);
    check(o != nullptr);
    check((o->probe == MACPAINT_OK) == (probed == 1));
    check((o->reason == MACPAINT_OK) == (o->words[0] == '\0'));
    check(o->reason_name != nullptr && o->how != nullptr);
    const bool picture = o->bits != nullptr;
    check(picture == (o->reason == MACPAINT_OK || o->recovered == 1));
    check(!o->recovered || (recover && o->recoverable != 0 && o->how[0] != '\0'));
    check(o->reason != MACPAINT_OK || (o->recoverable == 0 && !o->recovered));
    check(o->rows >= 0 && o->rows <= MACPAINT_HEIGHT && o->rows_kept >= 0 && o->rows_kept <= MACPAINT_HEIGHT);
    check(header.macbinary == o->header.macbinary && std::strcmp(header.name, o->header.name) == 0);
    if (picture) {
        // Every byte of the picture is there to read.
        unsigned sum = 0;
        for (size_t i = 0; i < size_t{MACPAINT_ROW_BYTES} * MACPAINT_HEIGHT; ++i) sum += o->bits[i];
        check(sum <= 255u * MACPAINT_ROW_BYTES * MACPAINT_HEIGHT);
    }
    macpaint_opened_free(o);
}

// A picture of at most 40 x 40 from the bytes, in the layout the first bytes pick.
void save_picture(const uint8_t* data, size_t size) {
    if (size < 5) return;
    const int width = 1 + data[0] % 40, height = 1 + data[1] % 40, channels = 1 + data[2] % 4;
    const int dither = data[3] % 3;
    const size_t stride = static_cast<size_t>(width) * channels + data[3] % 5;
    std::vector<uint8_t> pixels(stride * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = data[4 + i % (size - 4)];
    MacPaintSaved* s = macpaint_save(pixels.data(), width, height, stride, channels, data[0] & 1, "fuzz:name", dither);
    check(s != nullptr);
    check(s->reason == MACPAINT_OK && s->size > size_t{macpaint::kHeaderBytes} && s->words[0] == '\0');
    MacPaintOpened* back = macpaint_open(s->file, s->size, s->size, 0, 0);
    check(back && back->reason == MACPAINT_OK && std::strcmp(back->header.name, "name") == 0);
    macpaint_opened_free(back);
    macpaint_saved_free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    open_file(data + 1, size - 1, data[0]);
    // A save dithers a whole page, some thousand times slower than an open: one input in eight.
    if ((data[0] & 0x38) == 0x38) save_picture(data + 1, size - 1);
    return 0;
}
