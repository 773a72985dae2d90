// The host library's load and save: the module's entry points called as a host
// calls them, with its row sink, its row supply and the dithering behind it,
// all through the stand-in kernel.
#include "macpaint_host.h"

#include "fit.h"
#include "krn_stand_in.h"
#include "recover.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace hostlib {

namespace {

using macpaint::kRowBytes;
using macpaint::kRows;
using macpaint::kWidth;

// Host callbacks get 32-bit values, not pointers: they find their job here.
// The row sink and the row supply look their job up once a row, from every
// thread of a batch at once, so a lookup is one atomic load and takes no lock.
template <typename Job>
class JobTable {
  public:
    // The job's number, or 0 when every slot is taken (its callbacks then fail).
    int32_t add(Job* job) {
        for (size_t i = 0; i < kSlots; ++i) {
            Job* empty = nullptr;
            if (slots_[i].compare_exchange_strong(empty, job, std::memory_order_acq_rel))
                return static_cast<int32_t>(i) + kFirst;
        }
        return 0;
    }
    void remove(int32_t id) {
        const size_t i = static_cast<size_t>(id - kFirst);
        if (id >= kFirst && i < kSlots) slots_[i].store(nullptr, std::memory_order_release);
    }
    Job* find(int32_t id) const {
        const size_t i = static_cast<size_t>(id - kFirst);
        return id >= kFirst && i < kSlots ? slots_[i].load(std::memory_order_acquire) : nullptr;
    }

  private:
    static constexpr int32_t kFirst = 1;
    static constexpr size_t kSlots = 1024;  // calls under way at once, far above any batch's jobs
    std::array<std::atomic<Job*>, kSlots> slots_{};
};

// ---- Load ----------------------------------------------------------------------

struct LoadJob {
    int rows = 0;
};
JobTable<LoadJob> load_jobs;

int32_t copy_row_into_target(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t /*flags*/,
                             int32_t index, int32_t /*rows*/, int32_t /*data*/) {
    LoadJob* job = load_jobs.find(context);
    uint8_t* target = krnBitmapRow(bitmap, index);
    if (!job || !target || krnBitmapStride(bitmap) < kRowBytes) return FLT_NO_MEMORY;
    std::memcpy(target, row, kRowBytes);
    job->rows = index + 1;
    return FLT_SUCCESS;
}

// ---- Save -----------------------------------------------------------------------

struct SaveJob {
    Dither dither = Dither::atkinson;
    bool direct_rows = false;
    bool page_ready = false;
    Bits page;  // the copy dithered to 1 bit, top row first
    uint8_t row[kRowBytes] = {};
    ConversionRecord conversion{};
};
JobTable<SaveJob> save_jobs;

int32_t supply_begin(BitmapDescriptor* /*copy*/, int32_t* session, int32_t bits_per_pixel, int32_t* user_data,
                     uint8_t** row_buffer, int32_t /*one*/, int32_t /*direct_rows*/, int32_t /*row_option*/,
                     ConversionRecord** conversion) {
    SaveJob* job = save_jobs.find(*user_data);
    if (!job || bits_per_pixel != 1) return FLT_BAD_BITS_PER_PIXEL;
    *session = *user_data;
    *row_buffer = job->row;
    job->conversion.bits_as_is = 1;  // a set bit in the supplied rows is black
    *conversion = &job->conversion;
    return FLT_SUCCESS;
}

// The resized copy as 8-bit grey, top row first.
bool grey_page(const BitmapDescriptor* copy, std::vector<uint8_t>& grey) {
    if (copy->width != kWidth || copy->height != kRows) return false;
    grey.assign(static_cast<size_t>(kWidth) * kRows, 255);
    uint8_t palette[256 * 4];
    int32_t entries = krnGetPalette(copy, palette, 256);
    for (int y = 0; y < kRows; ++y) {
        int memory_row = copy->orientation == ORIENTATION_BOTTOM_UP ? kRows - 1 - y : y;
        const uint8_t* p = krnBitmapRow(copy, memory_row);
        if (!p) return false;
        uint8_t* out = grey.data() + static_cast<size_t>(y) * kWidth;
        for (int x = 0; x < kWidth; ++x) {
            uint32_t r, g, b;
            if (copy->bits_per_pixel == 24) {
                r = p[3 * x], g = p[3 * x + 1], b = p[3 * x + 2];
            } else {
                int index = copy->bits_per_pixel == 8 ? p[x] : (p[x >> 3] >> (7 - (x & 7))) & 1;
                if (index >= entries) return false;
                r = palette[4 * index], g = palette[4 * index + 1], b = palette[4 * index + 2];
            }
            out[x] = luminance(r, g, b);
        }
    }
    return true;
}

int32_t supply_get_row(BitmapDescriptor* copy, int32_t /*session*/, uint8_t* row_buffer, int32_t index,
                       int32_t /*one*/, int32_t user_data, int32_t /*direct_rows*/, int32_t /*row_option*/,
                       ConversionRecord* /*conversion*/) {
    SaveJob* job = save_jobs.find(user_data);
    if (!job || index < 0 || index >= kRows) return FLT_NO_MEMORY;
    if (job->direct_rows) {
        const uint8_t* p = krnBitmapRow(copy, index);
        if (!p) return FLT_NO_MEMORY;
        std::memcpy(row_buffer, p, kRowBytes);
        return FLT_SUCCESS;
    }
    if (!job->page_ready) {
        // Error diffusion runs over the whole page, so it is done once, at the
        // first row, when the kernel has fitted the copy onto the page.
        std::vector<uint8_t> grey;
        if (!grey_page(copy, grey)) return FLT_WRONG_SIZE;
        job->page = dither_grey(grey, kWidth, kRows, job->dither);
        job->page_ready = true;
    }
    int top_row = copy->orientation == ORIENTATION_BOTTOM_UP ? kRows - 1 - index : index;
    std::memcpy(row_buffer, job->page.rows.data() + static_cast<size_t>(top_row) * kRowBytes, kRowBytes);
    return FLT_SUCCESS;
}

int32_t supply_end(BitmapDescriptor* /*copy*/, int32_t* /*session*/, int32_t* /*user_data*/, uint8_t** row_buffer,
                   ConversionRecord** conversion) {
    *row_buffer = nullptr;
    *conversion = nullptr;
    return FLT_SUCCESS;
}

// Frees a kernel bitmap when the host is done with it.
struct KernelBitmap {
    BitmapDescriptor d{};
    bool made = false;
    ~KernelBitmap() {
        if (made) krnFreeBitmap(&d);
    }
};

// What a result from the module means, as a reason.
Reason reason_of(FilterResult result) {
    switch (result) {
        case FLT_SUCCESS: return Reason::ok;
        case FLT_CORRUPT_ROW: return Reason::corrupt_row;
        case FLT_NO_MEMORY: return Reason::no_memory;
        case FLT_WRITE_FAILED: return Reason::write_failed;
        case FLT_READ_FAILED: return Reason::truncated;
        case FLT_NOT_MACPAINT: return Reason::not_macpaint;
        case FLT_OPEN_FAILED: return Reason::cannot_open;
        case FLT_WRONG_SIZE: return Reason::wrong_size;
        case FLT_CREATE_FAILED: return Reason::create_failed;
        case FLT_BAD_BITS_PER_PIXEL: return Reason::bad_depth;
        default: return Reason::module_failed;
    }
}

// The probe turns a file away with one of two codes.
Reason probe_reason(FilterResult result) {
    if (result == FLT_NOT_MACPAINT) return Reason::header_not_macpaint;
    if (result == FLT_READ_FAILED) return Reason::data_not_macpaint;
    return reason_of(result);
}

std::string words_of(Reason reason, FilterResult result, int rows) {
    if (reason == Reason::module_failed) return std::string(words(reason)) + " (code " + std::to_string(result) + ")";
    return failure_words(reason, rows);
}

// Names of in-memory files, told apart for calls running side by side.
std::atomic<unsigned> file_serial{0};

std::u16string serial_name(const char* kind) {
    const std::string prefix = kind + std::to_string(file_serial.fetch_add(1, std::memory_order_relaxed));
    return std::u16string(prefix.begin(), prefix.end());
}

// The module's probe of the kernel file `name`.
Reason probe_file(const FilterEntries& module, const std::u16string& name) {
    int32_t file = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    if (file == -1) return Reason::cannot_open;
    FileInfoRecord info{};
    InfoRequest request{};
    request.file = file;
    request.info = &info;
    const FilterResult result = module.info(&request);
    krnClose(file);
    return probe_reason(result);
}

struct Loaded {
    FilterResult result = FLT_OPEN_FAILED;
    int rows = 0;  // rows the module delivered
    Bits bits;     // the picture, when result is FLT_SUCCESS
};

// The module's load of the kernel file `name` into a 1-bit page.
Loaded load_file(const FilterEntries& module, const std::u16string& name) {
    Loaded out;
    KernelBitmap target;
    if (krnCreateBitmap(&target.d, kWidth, kRows, macpaint::kBitsPerPixel) != 1) {
        out.result = FLT_NO_MEMORY;
        return out;
    }
    target.made = true;
    LoadJob job;
    int32_t id = load_jobs.add(&job);
    LoadRequest request{};
    request.file_name = name.c_str();
    request.bitmap = &target.d;
    request.row_sink = copy_row_into_target;
    request.sink_context = id;
    out.result = module.load(&request);
    load_jobs.remove(id);
    out.rows = job.rows;
    if (out.result != FLT_SUCCESS) return out;
    out.bits.width = kWidth;
    out.bits.height = kRows;
    out.bits.rows.resize(macpaint::kPictureBytes);
    for (int y = 0; y < kRows; ++y)
        std::memcpy(out.bits.rows.data() + static_cast<size_t>(y) * kRowBytes, krnBitmapRow(&target.d, y), kRowBytes);
    return out;
}

// The probe, the load, the facts and what recovery makes of `bytes`, the file
// the module reads as `name`.
Opened open_file(const FilterEntries& module, const std::u16string& name, const uint8_t* bytes, size_t size,
                 uint64_t file_size, const OpenOptions& options) {
    Opened out;
    out.file_size = file_size;
    out.probe = probe_file(module, name);
    Loaded loaded = load_file(module, name);
    out.rows = loaded.rows;
    out.reason = reason_of(loaded.result);
    if (out.reason == Reason::truncated && loaded.rows == 0 && file_size < macpaint::kHeaderBytes)
        out.reason = Reason::too_short;
    out.layout = describe(bytes, size, file_size);
    if (out.reason == Reason::ok) {
        out.bits = std::move(loaded.bits);
        return out;
    }
    out.words = words_of(out.reason, loaded.result, loaded.rows);
    // Only a file the module turned away for what its bytes hold is read again.
    const bool refused = out.reason == Reason::truncated || out.reason == Reason::too_short ||
                         out.reason == Reason::corrupt_row || out.reason == Reason::not_macpaint;
    if (!refused) return out;
    Recovery r = recover(bytes, size, options.named);
    if (r.kind == macpaint::kRecoveredNone) return out;
    out.recoverable = r.kind;
    out.rows_kept = r.rows_kept;
    out.how = recovery_words(r.kind, r.rows_kept);
    if (!options.recover) return out;
    out.recovered = true;
    out.bits.width = kWidth;
    out.bits.height = kRows;
    out.bits.rows = std::move(r.rows);
    return out;
}

// Whether a picture holds anything to show: its grey levels differ somewhere.
bool holds_tones(const Image& image) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    if (count == 0 || image.pixels.size() < count * image.channels) return false;
    const uint8_t* p = image.pixels.data();
    const uint8_t first = image.channels == 3 ? luminance(p[0], p[1], p[2]) : p[0];
    for (size_t i = 1; i < count; ++i) {
        const uint8_t v = image.channels == 3 ? luminance(p[3 * i], p[3 * i + 1], p[3 * i + 2]) : p[i];
        if (v != first) return true;
    }
    return false;
}

enum class Colour { white, black, mixed };

// The one colour of the page's pixels where the picture landed, if it has one.
Colour colour_of(const Bits& page, const Placement& placed) {
    const size_t row_bytes = static_cast<size_t>(page.width + 7) / 8;
    bool white = false, black = false;
    for (int y = placed.top; y < placed.top + placed.height; ++y)
        for (int x = placed.left; x < placed.left + placed.width; ++x) {
            const bool set = page.rows[y * row_bytes + x / 8] & (0x80 >> (x % 8));
            (set ? black : white) = true;
            if (black && white) return Colour::mixed;
        }
    return black ? Colour::black : Colour::white;
}

// The direct rows of a page-sized black and white picture, as its bits.
Bits bits_of(const Image& page) {
    Bits out;
    out.width = kWidth;
    out.height = kRows;
    out.rows.assign(macpaint::kPictureBytes, 0);
    for (size_t i = 0; i < static_cast<size_t>(kWidth) * kRows; ++i)
        if (page.pixels[i] < 128) out.rows[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
}

// A picture that holds something but came out one colour: why, as far as
// the picture tells.
Warning warning_for(const Image& original, const Bits& page, const Placement& placed) {
    const Colour colour = colour_of(page, placed);
    if (colour == Colour::mixed) return Warning::none;
    if (original.alpha_varies) return colour == Colour::white ? Warning::transparency_white : Warning::transparency_black;
    if (!holds_tones(original)) return Warning::none;
    return colour == Colour::white ? Warning::too_light : Warning::too_dark;
}

const char* warning_words(Warning warning) {
    switch (warning) {
        case Warning::none: return "";
        case Warning::transparency_white:
            return "the picture came out all white: its shape is only in its transparency, which became white";
        case Warning::transparency_black:
            return "the picture came out all black: its shape is only in its transparency, which became black";
        case Warning::too_light: return "the picture came out all white: its tones are too light for the dithering";
        case Warning::too_dark: return "the picture came out all black: its tones are too dark for the dithering";
    }
    return "";
}

}  // namespace

// ---- Words -----------------------------------------------------------------------------------

const char* reason_name(Reason reason) {
    switch (reason) {
        case Reason::ok: return "ok";
        case Reason::not_macpaint: return "not_macpaint";
        case Reason::header_not_macpaint: return "header_not_macpaint";
        case Reason::data_not_macpaint: return "data_not_macpaint";
        case Reason::too_short: return "too_short";
        case Reason::truncated: return "truncated";
        case Reason::corrupt_row: return "corrupt_row";
        case Reason::cannot_open: return "cannot_open";
        case Reason::no_memory: return "no_memory";
        case Reason::write_failed: return "write_failed";
        case Reason::create_failed: return "create_failed";
        case Reason::wrong_size: return "wrong_size";
        case Reason::bad_depth: return "bad_depth";
        case Reason::module_failed: return "module_failed";
    }
    return "module_failed";
}

const char* warning_name(Warning warning) {
    switch (warning) {
        case Warning::none: return "none";
        case Warning::transparency_white: return "transparency_white";
        case Warning::transparency_black: return "transparency_black";
        case Warning::too_light: return "too_light";
        case Warning::too_dark: return "too_dark";
    }
    return "none";
}

std::string failure_words(Reason reason, int rows) {
    std::string why = words(reason);
    if (reason == Reason::truncated || reason == Reason::corrupt_row)
        why += "; decoding stopped at row " + std::to_string(rows) + " of " + std::to_string(kRows);
    return why;
}

std::string recovery_words(unsigned recovered, int rows_kept) {
    std::string how;
    auto add = [&](const std::string& part) { how += (how.empty() ? "" : "; ") + part; };
    if (recovered & macpaint::kRecoveredVersion) add(macpaint::kRecoveredVersionWords);
    if (recovered & macpaint::kRecoveredStream) add(macpaint::kRecoveredStreamWords);
    if (recovered & macpaint::kRecoveredTruncated) {
        char text[sizeof macpaint::kRecoveredTruncatedWords + 16];
        std::snprintf(text, sizeof text, macpaint::kRecoveredTruncatedWords, rows_kept);
        add(text);
    }
    return how;
}

// ---- Open and save ---------------------------------------------------------------------------

Opened Library::open(const fs::path& file, const OpenOptions& options) const {
    // The bytes the module reads, for the facts and for recovery.
    std::vector<uint8_t> bytes(macpaint::kInputBufferBytes);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!f) {
        Opened out;
        out.probe = out.reason = Reason::cannot_open;
        out.words = words(out.reason);
        return out;
    }
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f.get()));
    f.reset();
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    return open_file(entries_, file.u16string(), bytes.data(), bytes.size(), ec ? bytes.size() : size, options);
}

Opened Library::open(const uint8_t* bytes, size_t size, uint64_t file_size, const OpenOptions& options) const {
    const std::u16string name = serial_name("open");
    if (krnMemFileAdd(name.c_str(), bytes, static_cast<uint32_t>(size)) != FLT_SUCCESS) {
        Opened out;
        out.probe = out.reason = Reason::no_memory;
        out.words = words(out.reason);
        return out;
    }
    Opened out = open_file(entries_, name, bytes, size, file_size, options);
    krnMemFileRemove(name.c_str());
    return out;
}

Reason Library::probe(const uint8_t* bytes, size_t size) const {
    const std::u16string name = serial_name("probe");
    krnMemFileAdd(name.c_str(), bytes, static_cast<uint32_t>(std::min(size, kProbeBytes)));
    const Reason probed = probe_file(entries_, name);
    krnMemFileRemove(name.c_str());
    return probed;
}

Saved Library::save(const Image& original, const std::u16string& name, const SaveOptions& options) const {
    Saved out;
    const Prepared prepared = prepare(original, options.fit, options.normalize);
    const Image& image = prepared.picture(original);
    out.direct_rows = image.bilevel && image.channels == 1 && image.width == kWidth && image.height == kRows;
    if (options.fit == Fit::exact && !out.direct_rows) {
        out.reason = Reason::wrong_size;
        out.words = words(out.reason);
        return out;
    }
    const int depth = out.direct_rows ? macpaint::kBitsPerPixel : image.channels == 3 ? 24 : 8;
    KernelBitmap source;
    const FilterResult made = krnCreateBitmap(&source.d, image.width, image.height, depth);
    if (made != FLT_SUCCESS) {
        out.reason = reason_of(made);
        out.words = words_of(out.reason, made, 0);
        return out;
    }
    source.made = true;
    for (int y = 0; y < image.height; ++y) {
        uint8_t* row = krnBitmapRow(&source.d, y);
        const uint8_t* from = image.pixels.data() + static_cast<size_t>(y) * image.width * image.channels;
        if (depth == macpaint::kBitsPerPixel) {
            std::memset(row, 0, kRowBytes);
            for (int x = 0; x < image.width; ++x)
                if (from[x] < 128) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        } else {
            std::memcpy(row, from, static_cast<size_t>(image.width) * image.channels);
        }
    }

    // The module writes the file whole into memory under its final name, whose
    // part after the last '\' becomes the MacBinary name; the part before keeps
    // saves running side by side apart. The caller puts the bytes on disk.
    // Without that file the module would create one of that name on disk.
    const std::u16string file_name = serial_name("save") + u"\\" + name;
    const FilterResult added = krnMemFileAdd(file_name.c_str(), nullptr, 0);
    if (added != FLT_SUCCESS) {
        out.reason = reason_of(added);
        out.words = words_of(out.reason, added, 0);
        return out;
    }
    SaveJob job;
    job.dither = options.dither;
    job.direct_rows = out.direct_rows;
    int32_t id = save_jobs.add(&job);
    SaveRequest request{};
    request.file_name = file_name.c_str();
    request.bitmap = &source.d;
    request.bits_per_pixel = macpaint::kBitsPerPixel;
    request.user_data = id;
    request.direct_rows = out.direct_rows ? 1 : 0;
    request.begin_rows = supply_begin;
    request.end_rows = supply_end;
    request.get_row = supply_get_row;
    const FilterResult result = entries_.save(&request);
    save_jobs.remove(id);
    out.reason = reason_of(result);
    if (result == FLT_SUCCESS) {
        int32_t size = krnMemFileGet(file_name.c_str(), nullptr, 0);
        out.file.resize(size > 0 ? static_cast<size_t>(size) : 0);
        krnMemFileGet(file_name.c_str(), out.file.data(), static_cast<uint32_t>(out.file.size()));
        out.warning = warning_for(original, out.direct_rows ? bits_of(image) : job.page, prepared.placed);
        out.warning_words = warning_words(out.warning);
    } else {
        out.words = words_of(out.reason, result, 0);
    }
    krnMemFileRemove(file_name.c_str());
    return out;
}

Bits dither_grey(const std::vector<uint8_t>& grey, int width, int height, Dither dither) {
    Bits out;
    out.width = width;
    out.height = height;
    const size_t row_bytes = static_cast<size_t>(width + 7) / 8;
    out.rows.assign(row_bytes * height, 0);
    // Three rows of error, with two columns of margin on each side.
    const int stride = width + 4;
    std::vector<float> error(static_cast<size_t>(stride) * 3, 0.0f);
    auto at = [&](int row, int x) -> float& { return error[static_cast<size_t>(row % 3) * stride + x + 2]; };
    for (int y = 0; y < height; ++y) {
        for (int x = -2; x < width + 2; ++x) at(y + 2, x) = 0.0f;
        for (int x = 0; x < width; ++x) {
            float want = grey[static_cast<size_t>(y) * width + x] + (dither == Dither::none ? 0.0f : at(y, x));
            bool black = want < 128.0f;
            if (black) out.rows[y * row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            float e = want - (black ? 0.0f : 255.0f);
            if (dither == Dither::floyd_steinberg) {
                at(y, x + 1) += e * 7 / 16;
                at(y + 1, x - 1) += e * 3 / 16;
                at(y + 1, x) += e * 5 / 16;
                at(y + 1, x + 1) += e * 1 / 16;
            } else if (dither == Dither::atkinson) {
                // Atkinson hands on six eighths of the error and drops the rest.
                float share = e / 8;
                at(y, x + 1) += share;
                at(y, x + 2) += share;
                at(y + 1, x - 1) += share;
                at(y + 1, x) += share;
                at(y + 1, x + 1) += share;
                at(y + 2, x) += share;
            }
        }
    }
    return out;
}

}  // namespace hostlib
