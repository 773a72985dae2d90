#include "host.h"

#include "krn_stand_in.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>


namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 576;
constexpr int kRows = 720;
constexpr int kRowBytes = 72;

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
            out[x] = static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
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

}  // namespace

// ---- Probe, load, save ---------------------------------------------------------------------

Probed probe_file(const FilterEntries& module, const fs::path& path) {
    Probed out;
    std::u16string name = path.u16string();
    int32_t file = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    if (file == -1) return out;
    out.opened = true;
    InfoRequest request{};
    request.file = file;
    request.info = &out.info;
    out.result = module.info(&request);
    krnClose(file);
    return out;
}

Decoded decode_file(const FilterEntries& module, const fs::path& path) {
    Decoded out;
    KernelBitmap target;
    if (krnCreateBitmap(&target.d, kWidth, kRows, 1) != 1) {
        out.result = FLT_NO_MEMORY;
        return out;
    }
    target.made = true;
    LoadJob job;
    int32_t id = load_jobs.add(&job);
    std::u16string name = path.u16string();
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
    out.bits.rows.resize(static_cast<size_t>(kRowBytes) * kRows);
    for (int y = 0; y < kRows; ++y) std::memcpy(out.bits.rows.data() + static_cast<size_t>(y) * kRowBytes, krnBitmapRow(&target.d, y), kRowBytes);
    return out;
}

Encoded encode_image(const FilterEntries& module, const Image& image, const std::u16string& name, Dither dither) {
    Encoded out;
    out.direct_rows = image.bilevel && image.width == kWidth && image.height == kRows;
    const int depth = out.direct_rows ? 1 : image.channels == 3 ? 24 : 8;
    KernelBitmap source;
    out.result = krnCreateBitmap(&source.d, image.width, image.height, depth);
    if (out.result != 1) return out;
    source.made = true;
    for (int y = 0; y < image.height; ++y) {
        uint8_t* row = krnBitmapRow(&source.d, y);
        const uint8_t* from = image.pixels.data() + static_cast<size_t>(y) * image.width * image.channels;
        if (depth == 1) {
            std::memset(row, 0, kRowBytes);
            for (int x = 0; x < image.width; ++x)
                if (from[x] < 128) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        } else {
            std::memcpy(row, from, static_cast<size_t>(image.width) * image.channels);
        }
    }

    // The module writes the file whole into memory under its final name, which
    // becomes the MacBinary name; the caller puts the bytes on disk safely.
    // Without that file the module would create one of that name on disk.
    out.result = krnMemFileAdd(name.c_str(), nullptr, 0);
    if (out.result != FLT_SUCCESS) return out;
    SaveJob job;
    job.dither = dither;
    job.direct_rows = out.direct_rows;
    int32_t id = save_jobs.add(&job);
    SaveRequest request{};
    request.file_name = name.c_str();
    request.bitmap = &source.d;
    request.bits_per_pixel = 1;
    request.user_data = id;
    request.direct_rows = out.direct_rows ? 1 : 0;
    request.begin_rows = supply_begin;
    request.end_rows = supply_end;
    request.get_row = supply_get_row;
    out.result = module.save(&request);
    save_jobs.remove(id);
    if (out.result == FLT_SUCCESS) {
        int32_t size = krnMemFileGet(name.c_str(), nullptr, 0);
        out.file.resize(size > 0 ? static_cast<size_t>(size) : 0);
        krnMemFileGet(name.c_str(), out.file.data(), static_cast<uint32_t>(out.file.size()));
    }
    krnMemFileRemove(name.c_str());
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
