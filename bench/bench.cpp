// The codec and the module, each beside its floor and its peer, on four kinds
// of picture. Every picture is checked (decoded equals the source) before
// anything is timed. After the run a table gives each figure as a ratio.
#include "filter_host.h"
#include "krn_control.h"
#include "krn_stand_in.h"
#include "mac_rows.h"
#include "module.h"
#include "pictures.h"
#include "reference_rows.h"
#include "report.h"

#include <benchmark/benchmark.h>

#if defined(MAC_HAVE_MAGICK)
#include <Magick++.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fs = std::filesystem;

namespace {

// The amount raw_read asks the kernel for in its one read. It is taken from the codec's input
// buffer size rather than written as a number, so the raw figure follows if that buffer changes.
constexpr uint32_t kReadBytes = macpaint::kInputBufferBytes;

// ---- The floors ----------------------------------------------------------------------
// Not codecs, and not used by the module: what a run-at-a-time codec cannot go
// below on the same runs. They skip every check and write whole 16-byte words,
// so their buffers have 16 bytes of slack, and for runs longer than 16 bytes
// their output is wrong.

// THE DECODE FLOOR: each run written with one 16-byte store, then the output
// advances by the run's length.
const uint8_t* floor_decode_row(const uint8_t* in, uint8_t* row) {
    // The loop ends once the row's 72 bytes are accounted for, so a run may not cross into the
    // next row. The last run can start as late as byte 71, where its 16-byte store reaches byte
    // 86, 15 past the row. In a whole picture the next row overwrites that, and after the last row
    // the slack takes it.
    for (int produced = 0; produced < kRowBytes;) {
        const unsigned n = *in;
        // A header below 0x80 is followed by n + 1 literal bytes, any other by one byte to be
        // repeated 257 - n times. So 02 takes 3 literals and moves the input by 4, while FE writes
        // 3 copies and moves it by 2.
        if (n < 0x80) {
            std::memcpy(row + produced, in + 1, 16);
            produced += static_cast<int>(n) + 1;
            in += n + 2;
        } else {
            std::memset(row + produced, in[1], 16);
            produced += 257 - static_cast<int>(n);
            in += 2;
        }
    }
    // The returned pointer is the next row's first header, so callers chain the calls. There is no
    // end pointer: the input must hold whole rows, with 16 readable bytes after the last.
    return in;
}

// THE ENCODE FLOOR: the runs are known beforehand; each is written as its header
// and one 16-byte store of the row from where it starts, then the output
// advances by the run's encoded length.
struct FloorRun {
    // Copied to the output as it stands. The floor never works it out from the row, which is what
    // keeps the search for runs out of its time.
    uint8_t header;
    uint8_t from;   // its first byte in the row
    uint8_t bytes;  // data bytes it takes in the output: 1 for a repeat
    uint8_t last;   // 1 on a row's last run
};

// The run list covers the whole picture in row order and carries on from row to row, so it must
// hold exactly one marked last run for each of the 720 rows. The picture needs 16 readable bytes
// after it and the output 16 writable ones.
uint8_t* floor_encode_picture(const uint8_t* picture, const FloorRun* run, uint8_t* out) {
    for (int y = 0; y < kPictureRows; ++y) {
        const uint8_t* row = picture + y * kRowBytes;
        for (;; ++run) {
            out[0] = run->header;
            // Literals and repeats take the same path with no branch. For a repeat the first byte
            // copied is the value, out moves by 2, and the next run's header and store cover the
            // surplus. A literal of 3 bytes moves out by 4 and leaves 13 bytes to be covered.
            std::memcpy(out + 1, row + run->from, 16);
            out += 1 + run->bytes;
            if (run->last) break;
        }
        // The break leaves the inner loop before its own increment, so the step from a row's last
        // run to the next row's first is made here.
        ++run;
    }
    return out;
}

// Rebuilds the run list by walking the headers of compressed rows without looking at the data. A
// row stored as B9 00 gives a single run, since 257 - 185 = 72: header B9, from 0, one data byte,
// last set. The input must be whole, well-formed rows, because the reads inside a row are not
// checked against the end.
std::vector<FloorRun> runs_of(const std::vector<uint8_t>& rows) {
    std::vector<FloorRun> runs;
    size_t at = 0;
    while (at < rows.size()) {
        int produced = 0;
        while (produced < kRowBytes) {
            const uint8_t n = rows[at];
            const int count = n < 0x80 ? n + 1 : 257 - n;
            const uint8_t bytes = static_cast<uint8_t>(n < 0x80 ? count : 1);
            // produced is below 72 here and bytes is at most 128, so both fit a byte. The last
            // mark starts as 0, because whether the run ends its row is known only after its
            // length has been added.
            runs.push_back({n, static_cast<uint8_t>(produced), bytes, 0});
            at += 1u + bytes;
            produced += count;
        }
        // The inner loop has pushed at least one run for this row, so back() exists and belongs to
        // it.
        runs.back().last = 1;
    }
    return runs;
}

// One picture with all its forms made beforehand, so that no benchmark spends time preparing
// input. The benchmarks hold references to these objects, so they must stay in place and unchanged
// until the run is over.
struct PictureClass {
    std::string name;
    Picture picture;
    std::vector<uint8_t> rows;  // the 720 compressed rows
    // Counts the runs of the compressed rows. The encoder wrote those rows, so the same number
    // divides both the decode and the encode times in the table.
    size_t runs = 0;            // how many runs they hold
    std::vector<uint8_t> padded_rows;     // the same with 16 bytes after, for the floor's reads
    std::vector<uint8_t> padded_picture;  // the picture with 16 bytes after
    std::vector<FloorRun> floor_runs;     // the runs the encoder writes, row by row
    std::vector<uint8_t> file;  // a whole MacPaint file with MacBinary
    std::u16string memory_name;
    fs::path disk_path;
    std::u16string disk_name;
};

// The directory is made on the first call and the same path is returned from then on. The random
// number in its name keeps two runs of the bench at the same time out of each other's files. The
// disk pictures and the saved and raw output all go here, so main can remove everything in one
// call.
fs::path bench_directory() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("macpaint-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// ---- The host side of a load and a save, as a host would write them -------------

int32_t sink_into_bitmap(int32_t, BitmapDescriptor* bitmap, const uint8_t* row, int32_t, int32_t index, int32_t,
                         int32_t) {
    std::memcpy(krnBitmapRow(bitmap, index), row, kRowBytes);
    return 1;
}

// What the save callbacks share: the row buffer that begin_rows hands out and get_row fills, and
// the conversion record. There is one object for the whole program, so two saves must not run at
// the same time.
struct Supply {
    uint8_t row[kRowBytes];
    ConversionRecord conversion{};
};
Supply supply;

// Hands out pointers into the static supply object. They stay valid after the call returns and
// nothing is allocated, which is why end_rows has nothing to release and the host side adds little
// to a timed save.
int32_t begin_rows(BitmapDescriptor*, int32_t* session, int32_t, int32_t*, uint8_t** row_buffer, int32_t, int32_t,
                   int32_t, ConversionRecord** conversion) {
    *session = 1;
    *row_buffer = supply.row;
    supply.conversion.bits_as_is = 1;
    *conversion = &supply.conversion;
    return 1;
}
// Copies one bitmap row into the buffer the caller passes, which is the one begin_rows gave out.
// The row is found through krnBitmapRow, so no stride is assumed here.
int32_t get_row(BitmapDescriptor* copy, int32_t, uint8_t* row_buffer, int32_t index, int32_t, int32_t, int32_t,
                int32_t, ConversionRecord*) {
    std::memcpy(row_buffer, krnBitmapRow(copy, index), kRowBytes);
    return 1;
}
int32_t end_rows(BitmapDescriptor*, int32_t*, int32_t*, uint8_t**, ConversionRecord**) { return 1; }

// The target must already be a created bitmap of 576 by 720 at one bit, since the sinks write into
// its rows and do not make any. The request starts zeroed, so a field not set here is zero or
// null. The sink is a parameter so that the same load can be timed with the plain copy or with the
// 16-byte loads.
FilterResult load_into(const std::u16string& name, BitmapDescriptor& target, RowSink sink = sink_into_bitmap) {
    LoadRequest request{};
    request.file_name = name.c_str();
    request.bitmap = &target;
    request.row_sink = sink;
    return module().load(&request);
}

FilterResult save_from(const std::u16string& name, BitmapDescriptor& source) {
    SaveRequest request{};
    request.file_name = name.c_str();
    request.bitmap = &source;
    request.bits_per_pixel = 1;
    request.direct_rows = 1;
    request.begin_rows = begin_rows;
    request.end_rows = end_rows;
    request.get_row = get_row;
    return module().save(&request);
}

// Gathers the bitmap's rows into one packed block of 72 bytes a row, so it can be compared with a
// Picture using ==. Going through krnBitmapRow for each row keeps the comparison independent of
// how the bitmap lays its rows out.
Picture bitmap_picture(const BitmapDescriptor& b) {
    Picture p(kPictureBytes);
    for (int y = 0; y < kPictureRows; ++y) std::memcpy(p.data() + y * kRowBytes, krnBitmapRow(&b, y), kRowBytes);
    return p;
}

// Ends the process with status 1, so no figures are printed for a codec or module that gave a
// wrong picture. Being noreturn, it lets callers go on without a return after it.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

// Built once, on the first call, and returned by reference afterwards. The registered benchmarks
// refer to the elements, so nothing may be added to or removed from the vector after registration.
std::vector<PictureClass>& classes() {
    static std::vector<PictureClass> all = [] {
        std::vector<PictureClass> out;
        const std::pair<const char*, Picture> made[] = {{"blank", blank_picture()},
                                                        {"drawn", drawn_picture()},
                                                        {"dithered_gradient", dithered_picture()},
                                                        {"worst_case", worst_case_picture()}};
        for (const auto& [name, picture] : made) {
            PictureClass c;
            c.name = name;
            c.picture = picture;
            c.rows = encoded_rows(picture);
            c.floor_runs = runs_of(c.rows);
            c.runs = c.floor_runs.size();
            c.padded_rows = c.rows;
            // The 16 added bytes are zeros and are there to be read, not decoded. The floor's last
            // 16-byte load can start at the final data byte and run 15 bytes past it. The real
            // length stays in c.rows.size(), which check compares against.
            c.padded_rows.resize(c.rows.size() + 16);
            c.padded_picture = picture;
            c.padded_picture.resize(picture.size() + 16);
            c.file = macpaint_file(picture, true);
            c.memory_name = u"bench-" + fs::path(name).u16string() + u".mac";
            krnMemFileAdd(c.memory_name.c_str(), c.file.data(), static_cast<uint32_t>(c.file.size()));
            c.disk_path = bench_directory() / (std::string(name) + ".mac");
            c.disk_name = c.disk_path.u16string();
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before anything opens it again by name.
            std::ofstream(c.disk_path, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
            out.push_back(c);
        }
        return out;
    }();
    return all;
}

// Decoded equals the source, through the codec and through the module, before
// anything is timed.
void check(const PictureClass& c) {
    Picture decoded(kPictureBytes);
    const uint8_t* at = c.rows.data();
    for (int y = 0; y < kPictureRows; ++y) {
        auto d = macpaint::decode_row(at, c.rows.data() + c.rows.size(), decoded.data() + y * kRowBytes);
        if (d.status != macpaint::RowStatus::complete) fail(c.name + ": a row does not decode");
        at = d.next;
    }
    if (decoded != c.picture) fail(c.name + ": the codec's round trip differs");
    std::vector<uint8_t> floor_out(kPictureRows * macpaint::kMaxEncodedRowBytes + 16);
    // Only the length is compared, not the bytes, because the floor's data is wrong for runs
    // longer than 16. A matching length shows that it stepped through the same runs as the
    // encoder's output, which is what its time stands for.
    const size_t floor_bytes = static_cast<size_t>(floor_encode_picture(c.padded_picture.data(), c.floor_runs.data(), floor_out.data()) - floor_out.data());
    if (floor_bytes != c.rows.size()) fail(c.name + ": the encode floor writes a different length");
    const uint8_t* floor_in = c.padded_rows.data();
    // The rows are all written over the start of decoded, whose contents are no longer needed
    // after the comparison above. What counts is where the input pointer ends up.
    for (int y = 0; y < kPictureRows; ++y) floor_in = floor_decode_row(floor_in, decoded.data());
    if (floor_in != c.padded_rows.data() + c.rows.size()) fail(c.name + ": the decode floor reads a different length");
    // The load is proved for both names that are timed later. Each gets a new bitmap, so a load
    // that wrote nothing could not pass on the rows of the one before.
    for (const std::u16string& name : {c.memory_name, c.disk_name}) {
        BitmapDescriptor target;
        krnCreateBitmap(&target, kPictureWidth, kPictureRows, 1);
        if (load_into(name, target) != FLT_SUCCESS || bitmap_picture(target) != c.picture)
            fail(c.name + ": fltLoad does not give the picture back");
        krnFreeBitmap(&target);
    }
}

// ---- Inside a host ---------------------------------------------------------------------
// A host's row sink as hosts write it: the row buffer read in 16-byte loads at 0,
// 16, 32, 48 and 64 (it has room past the row's 72 bytes), the row's 72 bytes
// stored into the picture. A load that spans two of the decoder's stores cannot
// take its bytes from them and waits until they reach the cache.
int32_t sink_wide_loads(int32_t, BitmapDescriptor* bitmap, const uint8_t* row, int32_t, int32_t index, int32_t,
                        int32_t) {
    uint8_t* to = krnBitmapRow(bitmap, index);
#if defined(__SSE2__)
    __m128i part[5];
    // Five loads read 80 bytes, 8 more than the row, so a caller's buffer must have at least 80
    // readable bytes. The unaligned form is used because neither the row buffer nor the bitmap row
    // is known to be aligned.
    for (int i = 0; i < 5; ++i) part[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * i));
    for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * i), part[i]);
    // Four full stores cover bytes 0 to 63 and this one writes the low 8 bytes of the fifth load,
    // bytes 64 to 71. A full store here would run 8 bytes into whatever follows the row in the
    // bitmap.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 64), part[4]);
#else
    uint8_t part[80];
    // Without SSE2 the same 80 bytes are read and 72 written, so the demand on the row buffer is
    // the same on either path.
    std::memcpy(part, row, sizeof part);
    std::memcpy(to, part, kRowBytes);
#endif
    return 1;
}

// What the module hands a sink: a row buffer of a byte a pixel.
constexpr size_t kHostRowBuffer = macpaint::kRowBufferBytes;

// A picture for the host benchmarks, which start from a file instead of from pixels. The expected
// picture is therefore what the reference decoder makes of the file, and both the module and the
// codec are held to it.
struct HostPicture {
    std::string name;
    std::vector<uint8_t> file;
    std::u16string memory_name;
    std::vector<uint8_t> rows;         // the 720 compressed rows
    std::vector<uint8_t> padded_rows;  // the same with 16 bytes after, for the floor's reads
    size_t runs = 0;
    Picture picture;  // what the rows decode to
};

// The environment variable, when set, is used as it is and replaces the path relative to the
// source directory that was fixed at build time.
fs::path corpus_directory() {
    if (const char* set = std::getenv("MACPAINT_CORPUS")) return set;
    return fs::path(MAC_SOURCE_DIR) / ".." / "shared" / "corpus";
}

// The rows of a MacPaint file that decodes whole (plain decoder), or nothing.
bool take_rows(HostPicture& h) {
    // The size is tested first, so macbinary_present is not called on a file too short to hold the
    // type field. The answer decides where the rows start, since a MacBinary header moves them
    // further in.
    const bool macbinary = h.file.size() >= macpaint::kTypeAt + 4 && macpaint::macbinary_present(h.file.data());
    const size_t start = macbinary ? macpaint::kHeaderBytes : macpaint::kMacPaintHeaderBytes;
    // This also catches a file that could not be opened, which arrives here as an empty vector,
    // and it keeps the start pointer inside the data.
    if (h.file.size() < start) return false;
    const uint8_t* at = h.file.data() + start;
    const uint8_t* const end = h.file.data() + h.file.size();
    h.picture.assign(kPictureBytes, 0);
    for (int y = 0; y < kPictureRows; ++y) {
        auto d = reference::decode_row(at, end, h.picture.data() + y * kRowBytes);
        if (d.status != macpaint::RowStatus::complete) return false;
        at = d.next;
    }
    // Only the bytes the 720 rows used are kept. Anything after them in the file would be taken
    // for more runs by runs_of and would break the length check on the floor. The cast gives both
    // iterators the same type, as assign requires.
    h.rows.assign(static_cast<const uint8_t*>(h.file.data() + start), at);
    h.padded_rows = h.rows;
    h.padded_rows.resize(h.rows.size() + 16);
    // runs_of does no bounds checks within a row, so it is called only after the rows have decoded
    // whole.
    h.runs = runs_of(h.rows).size();
    return true;
}

// Two photographs of the corpus (many short runs; long literals and repeats) and
// a picture of noise (one long literal a row).
std::vector<HostPicture>& host_pictures() {
    // The corpus pictures are optional: one that is missing or damaged is reported and skipped.
    // The noise picture is made here, so a failure to decode it ends the bench. With no corpus the
    // host table still has one line.
    static std::vector<HostPicture> all = [] {
        std::vector<HostPicture> out;
        const std::pair<const char*, const char*> corpus[] = {{"CHRISTIE", "MACPAINT-JS__CHRISTIE.MAC"},
                                                              {"MARBLES", "TwelveMonkeys__MARBLES.MAC"}};
        for (const auto& [name, file] : corpus) {
            HostPicture h;
            h.name = name;
            std::ifstream in(corpus_directory() / file, std::ios::binary);
            h.file.assign(std::istreambuf_iterator<char>(in), {});
            if (!take_rows(h)) {
                std::fprintf(stderr, "bench: %s not found or not whole in %s; left out\n", file,
                             corpus_directory().string().c_str());
                continue;
            }
            out.push_back(h);
        }
        HostPicture noise;
        noise.name = "noise";
        noise.file = macpaint_file(noise_picture(72), true);
        if (!take_rows(noise)) fail("noise: the made file does not decode");
        out.push_back(noise);
        for (HostPicture& h : out) {
            h.memory_name = u"host-" + fs::path(h.name).u16string() + u".mac";
            krnMemFileAdd(h.memory_name.c_str(), h.file.data(), static_cast<uint32_t>(h.file.size()));
        }
        return out;
    }();
    return all;
}

// Wipes the bitmap between decoders. Without it, rows left by an earlier correct decode could hide
// a decoder that writes nothing.
void clear(BitmapDescriptor& b) {
    for (int y = 0; y < kPictureRows; ++y) std::memset(krnBitmapRow(&b, y), 0, kRowBytes);
}

// The host's picture through the module and through the codec, before anything is timed.
void check(const HostPicture& h) {
    BitmapDescriptor target;
    krnCreateBitmap(&target, kPictureWidth, kPictureRows, 1);
    if (load_into(h.memory_name, target, sink_wide_loads) != FLT_SUCCESS || bitmap_picture(target) != h.picture)
        fail(h.name + ": fltLoad does not give the picture to the host");
    std::vector<uint8_t> row(kHostRowBuffer);
    // Both decoders share one signature, so one loop runs them over the same rows, into the same
    // row buffer and through the same sink as the timed code.
    for (auto decode : {macpaint::decode_row, macpaint::decode_row_wide}) {
        clear(target);
        const uint8_t* at = h.rows.data();
        for (int y = 0; y < kPictureRows; ++y) {
            auto d = decode(at, h.rows.data() + h.rows.size(), row.data());
            if (d.status != macpaint::RowStatus::complete) fail(h.name + ": a row does not decode");
            sink_wide_loads(0, &target, row.data(), 0, y, 1, 0);
            at = d.next;
        }
        if (bitmap_picture(target) != h.picture) fail(h.name + ": the codec does not give the picture to the host");
    }
    const uint8_t* floor_in = h.padded_rows.data();
    for (int y = 0; y < kPictureRows; ++y) floor_in = floor_decode_row(floor_in, row.data());
    if (floor_in != h.padded_rows.data() + h.rows.size()) fail(h.name + ": the decode floor reads a different length");
    krnFreeBitmap(&target);
}

// ---- Benchmarks ----------------------------------------------------------------------

void set_bytes(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPictureBytes); }

void decode_picture(benchmark::State& state, const PictureClass& c) {
    Picture out(kPictureBytes);
    for (auto _ : state) {
        const uint8_t* at = c.rows.data();
        const uint8_t* end = at + c.rows.size();
        // The status is not looked at, since check has already decoded these same rows in full.
        // Each call's next pointer is the following call's input, so the rows cannot be decoded
        // out of order.
        for (int y = 0; y < kPictureRows; ++y) at = macpaint::decode_row(at, end, out.data() + y * kRowBytes).next;
        // Together these two calls make the compiler treat the output as used and memory as read,
        // so it cannot drop the decoding or move it out of the loop.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void encode_picture(benchmark::State& state, const PictureClass& c) {
    std::vector<uint8_t> out(kPictureRows * macpaint::kMaxEncodedRowBytes);
    for (auto _ : state) {
        size_t at = 0;
        // Rows are packed one after another, each starting where the one before ended. The buffer
        // is sized for 720 rows of the greatest length, so the sum cannot pass its end.
        for (int y = 0; y < kPictureRows; ++y) at += macpaint::encode_row(row_of(c.picture, y), false, out.data() + at);
        benchmark::DoNotOptimize(at);
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void floor_decode(benchmark::State& state, const PictureClass& c) {
    std::vector<uint8_t> out(kPictureBytes + 16);
    for (auto _ : state) {
        const uint8_t* at = c.padded_rows.data();
        for (int y = 0; y < kPictureRows; ++y) at = floor_decode_row(at, out.data() + y * kRowBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void floor_encode(benchmark::State& state, const PictureClass& c) {
    std::vector<uint8_t> out(kPictureRows * macpaint::kMaxEncodedRowBytes + 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(floor_encode_picture(c.padded_picture.data(), c.floor_runs.data(), out.data()));
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void floor_memcpy(benchmark::State& state, const PictureClass& c) {
    Picture out(kPictureBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), c.picture.data(), kPictureBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

// The picture parameter is unused and is there so that this can be registered in the same way as
// the others.
void floor_memset(benchmark::State& state, const PictureClass&) {
    Picture out(kPictureBytes);
    for (auto _ : state) {
        std::memset(out.data(), 0, kPictureBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

// Row by row into a row buffer, each row handed to the host's sink through a
// pointer as the module hands it: by the floor, by the codec, by fltLoad.
void floor_host(benchmark::State& state, const HostPicture& h) {
    BitmapDescriptor target;
    krnCreateBitmap(&target, kPictureWidth, kPictureRows, 1);
    std::vector<uint8_t> row(kHostRowBuffer);
    RowSink sink = sink_wide_loads;
    // Hides the pointer's value from the compiler. Otherwise it could see which function is meant
    // and inline the sink, and the cost of a call through a pointer would vanish from the figure.
    benchmark::DoNotOptimize(sink);
    for (auto _ : state) {
        const uint8_t* at = h.padded_rows.data();
        for (int y = 0; y < kPictureRows; ++y) {
            // The same buffer serves for each row, so the sink reads bytes that were stored just
            // before. That nearness of store and load is what the host benchmarks measure, and
            // separate rows in a large buffer would lose it.
            at = floor_decode_row(at, row.data());
            sink(0, &target, row.data(), 3, y, 1, 0);
        }
        benchmark::ClobberMemory();
    }
    krnFreeBitmap(&target);
    set_bytes(state);
}

// decode_row (each long run's last store flush with its end, nothing past the
// row) or decode_row_wide (the loader's: 16-byte stores from each run's start).
template <macpaint::DecodedRow (*kDecode)(const uint8_t*, const uint8_t*, uint8_t*)>
void codec_host(benchmark::State& state, const HostPicture& h) {
    BitmapDescriptor target;
    krnCreateBitmap(&target, kPictureWidth, kPictureRows, 1);
    std::vector<uint8_t> row(kHostRowBuffer);
    RowSink sink = sink_wide_loads;
    benchmark::DoNotOptimize(sink);
    for (auto _ : state) {
        const uint8_t* at = h.rows.data();
        const uint8_t* const end = at + h.rows.size();
        for (int y = 0; y < kPictureRows; ++y) {
            at = kDecode(at, end, row.data()).next;
            sink(0, &target, row.data(), 3, y, 1, 0);
        }
        benchmark::ClobberMemory();
    }
    krnFreeBitmap(&target);
    set_bytes(state);
}

// The bitmap is created once outside the loop and overwritten by each load, so its allocation is
// not timed. The load's result is not tested here, because check has loaded the same name through
// the same sink.
void module_load_host(benchmark::State& state, const std::u16string& name) {
    BitmapDescriptor target;
    krnCreateBitmap(&target, kPictureWidth, kPictureRows, 1);
    for (auto _ : state) benchmark::DoNotOptimize(load_into(name, target, sink_wide_loads));
    krnFreeBitmap(&target);
    set_bytes(state);
}

void module_load(benchmark::State& state, const std::u16string& name) {
    BitmapDescriptor target;
    krnCreateBitmap(&target, kPictureWidth, kPictureRows, 1);
    for (auto _ : state) benchmark::DoNotOptimize(load_into(name, target));
    krnFreeBitmap(&target);
    set_bytes(state);
}

// Open, one read, close: what any load of the file costs at least.
void raw_read(benchmark::State& state, const std::u16string& name) {
    std::vector<uint8_t> buffer(kReadBytes);
    for (auto _ : state) {
        int32_t f = krnOpen(name.c_str(), 0, 0x0100);
        benchmark::DoNotOptimize(krnRead(f, buffer.data(), kReadBytes));
        krnClose(f);
    }
    set_bytes(state);
}

// The source bitmap is filled before the loop, and every iteration saves to the same name. From
// the second iteration on, the file is already there.
void module_save(benchmark::State& state, const PictureClass& c) {
    BitmapDescriptor source;
    krnCreateBitmap(&source, kPictureWidth, kPictureRows, 1);
    for (int y = 0; y < kPictureRows; ++y) std::memcpy(krnBitmapRow(&source, y), row_of(c.picture, y), kRowBytes);
    fs::path out = bench_directory() / ("saved-" + c.name + ".mac");
    std::u16string name = out.u16string();
    for (auto _ : state) benchmark::DoNotOptimize(save_from(name, source));
    krnFreeBitmap(&source);
    set_bytes(state);
}

// Open for writing, one write, close: what any save of the file costs at least.
void raw_write(benchmark::State& state, const PictureClass& c) {
    fs::path out = bench_directory() / ("raw-" + c.name + ".mac");
    std::u16string name = out.u16string();
    for (auto _ : state) {
        int32_t f = krnOpen(name.c_str(), 0x0102, 0x0080);
        benchmark::DoNotOptimize(krnWrite(f, c.file.data(), static_cast<uint32_t>(c.file.size())));
        krnClose(f);
    }
    set_bytes(state);
}

#if defined(MAC_HAVE_MAGICK)
// ImageMagick's MacPaint reader ("MAC") on the same bytes, from memory.
bool peer_reads(const PictureClass& c) {
    // An exception from the library counts as a picture read wrongly, so the peer is dropped and
    // the bench goes on.
    try {
        Magick::Blob blob(c.file.data(), c.file.size());
        Magick::Image image;
        image.magick("MAC");
        image.read(blob);
        if (image.columns() != kPictureWidth || image.rows() != kPictureRows) return false;
        Magick::Blob grey;
        image.magick("GRAY");
        image.depth(8);
        image.write(&grey);
        auto* g = static_cast<const uint8_t*>(grey.data());
        // The raw grey output has one byte a pixel, and 576 x 720 = 414720 is 8 times the 51840
        // bytes of the packed picture. The length is tested before the loops index into it.
        if (grey.length() != kPictureBytes * 8) return false;
        for (int y = 0; y < kPictureRows; ++y)
            for (int x = 0; x < kPictureWidth; ++x) {
                // The leftmost pixel is the top bit of its byte and a set bit is black. Pixel x =
                // 10 lies in byte 1 under the mask 0x80 >> 2 = 0x20, and its grey value must then
                // be below 128.
                bool black = c.picture[y * kRowBytes + x / 8] & (0x80 >> (x % 8));
                if ((g[y * kPictureWidth + x] < 128) != black) return false;
            }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void peer_decode(benchmark::State& state, const PictureClass& c) {
    // The blob is built once, so copying the file into it is not timed. The image is made anew in
    // each iteration, so its construction and release are part of the peer's figure.
    Magick::Blob blob(c.file.data(), c.file.size());
    for (auto _ : state) {
        Magick::Image image;
        image.magick("MAC");
        image.read(blob);
        benchmark::DoNotOptimize(image.columns());
    }
    set_bytes(state);
}
#endif

// ---- The table of ratios ---------------------------------------------------------------

std::string ratio(const std::map<std::string, double>& s, const std::string& a, const std::string& b) {
    auto x = s.find(a), y = s.find(b);
    if (x == s.end() || y == s.end() || y->second <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", x->second / y->second);
    return text;
}

#if defined(MAC_HAVE_MAGICK)
constexpr bool kHavePeer = true;
#else
constexpr bool kHavePeer = false;
#endif

}  // namespace

// Works in a fixed order: check the pictures, register the benchmarks, run them, print the tables
// from the collected times, remove the files. Registration runs nothing, so all the checks, those
// of the host pictures included, are done before the first timing.
int main(int argc, char** argv) {
#if defined(MAC_HAVE_MAGICK)
    Magick::InitializeMagick(*argv);
#endif
    // A host's allocator hands out blocks as they are; the kernel's junk fill is for tests.
    krnTestFillNewBlocks(0);
    for (const PictureClass& c : classes()) check(c);
    bool peer = false;
#if defined(MAC_HAVE_MAGICK)
    // One picture read differently drops the peer for all of them. The loop still goes on to the
    // end, so each such picture is named.
    peer = true;
    for (const PictureClass& c : classes())
        if (!peer_reads(c)) {
            std::fprintf(stderr, "bench: ImageMagick reads %s differently; its figures are left out\n", c.name.c_str());
            peer = false;
        }
#endif
    for (const PictureClass& c : classes()) {
        const std::string n = "/" + c.name;
        // RegisterBenchmark keeps copies of its extra arguments, so std::cref is what stops it
        // from copying the whole PictureClass. The names passed further down are plain strings and
        // are copied. The text before the slash and the picture's name after it form the key that
        // the tables look up.
        benchmark::RegisterBenchmark(("decode" + n).c_str(), decode_picture, std::cref(c));
        benchmark::RegisterBenchmark(("floor_decode" + n).c_str(), floor_decode, std::cref(c));
        benchmark::RegisterBenchmark(("floor_memcpy" + n).c_str(), floor_memcpy, std::cref(c));
        if (c.name == "blank") benchmark::RegisterBenchmark(("floor_memset" + n).c_str(), floor_memset, std::cref(c));
        benchmark::RegisterBenchmark(("encode" + n).c_str(), encode_picture, std::cref(c));
        benchmark::RegisterBenchmark(("floor_encode" + n).c_str(), floor_encode, std::cref(c));
        benchmark::RegisterBenchmark(("fltLoad_memory" + n).c_str(), module_load, c.memory_name);
        benchmark::RegisterBenchmark(("raw_read_memory" + n).c_str(), raw_read, c.memory_name);
        benchmark::RegisterBenchmark(("fltLoad_file" + n).c_str(), module_load, c.disk_name);
        benchmark::RegisterBenchmark(("raw_read_file" + n).c_str(), raw_read, c.disk_name);
        benchmark::RegisterBenchmark(("fltSave_file" + n).c_str(), module_save, std::cref(c));
        benchmark::RegisterBenchmark(("raw_write_file" + n).c_str(), raw_write, std::cref(c));
#if defined(MAC_HAVE_MAGICK)
        if (peer) benchmark::RegisterBenchmark(("peer_imagemagick_memory" + n).c_str(), peer_decode, std::cref(c));
#endif
    }
    for (const HostPicture& h : host_pictures()) {
        check(h);
        const std::string n = "/" + h.name;
        benchmark::RegisterBenchmark(("host_floor" + n).c_str(), floor_host, std::cref(h));
        benchmark::RegisterBenchmark(("host_decode_row" + n).c_str(), codec_host<macpaint::decode_row>, std::cref(h));
        benchmark::RegisterBenchmark(("host_decode_row_wide" + n).c_str(), codec_host<macpaint::decode_row_wide>,
                                     std::cref(h));
        benchmark::RegisterBenchmark(("host_fltLoad_memory" + n).c_str(), module_load_host, h.memory_name);
        benchmark::RegisterBenchmark(("host_raw_read_memory" + n).c_str(), raw_read, h.memory_name);
    }
    // Takes the library's own flags out of the command line, a filter for example. It must come
    // before the run, which obeys them.
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto& s = collector.seconds;
    auto time_of = [&](const std::string& name) { return collector.time_of(name); };
    // Times are in seconds for a whole picture. 3.6 us over 720 runs is 3.6e-6 * 1e9 / 720 = 5.00
    // ns a run. A negative time marks a benchmark without a result and is passed on as -1, not
    // scaled.
    auto ns_per = [&](const std::string& name, double count) {
        const double t = time_of(name);
        return figure(t < 0 ? -1 : t * 1e9 / count, "%.2f");
    };
    auto us = [&](const std::string& name) {
        const double t = time_of(name);
        return figure(t < 0 ? -1 : t * 1e6, "%.1f");
    };

    std::printf("\n### The codec against its floor\n\n"
                "Whole pictures of 720 rows. The floors write each run with one 16-byte store and\n"
                "skip every check; decode runs are the runs read, encode runs the runs written.\n"
                "Per-row overhead: (encode - encode floor) / 720 rows.\n\n");
    std::printf("| picture | runs | decode ns/run | floor ns/run | decode / floor | encode ns/run | encode ns/row | "
                "floor ns/run | encode / floor | encode per-row overhead ns |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    for (const PictureClass& c : classes()) {
        const std::string n = "/" + c.name;
        const double runs = static_cast<double>(c.runs);
        // Both times are fetched because the last column needs their difference. An encode of 10
        // us against a floor of 6.4 us leaves 3.6 us, which over 720 rows is 5.00 ns a row.
        const double enc = time_of("encode" + n), flo = time_of("floor_encode" + n);
        std::printf("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s |\n", c.name.c_str(), c.runs,
                    ns_per("decode" + n, runs).c_str(), ns_per("floor_decode" + n, runs).c_str(),
                    ratio(s, "decode" + n, "floor_decode" + n).c_str(), ns_per("encode" + n, runs).c_str(),
                    ns_per("encode" + n, kPictureRows).c_str(), ns_per("floor_encode" + n, runs).c_str(),
                    ratio(s, "encode" + n, "floor_encode" + n).c_str(),
                    figure(enc < 0 || flo < 0 ? -1 : (enc - flo) * 1e9 / kPictureRows, "%.2f").c_str());
    }
    std::printf("\nThe whole page with memcpy (51840 bytes): %s us; blank page with memset: %s us; "
                "decode of the blank page / memset: %s.\n",
                us("floor_memcpy/blank").c_str(), us("floor_memset/blank").c_str(),
                ratio(s, "decode/blank", "floor_memset/blank").c_str());

    std::printf("\n### The module against raw file I/O through the same kernel\n\n"
                "| picture | fltLoad (file) us | raw read us | ratio | fltLoad (memory) us | raw read (memory) us | "
                "ratio | fltSave (file) us | raw write us | ratio |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const PictureClass& c : classes()) {
        const std::string n = "/" + c.name;
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", c.name.c_str(),
                    us("fltLoad_file" + n).c_str(), us("raw_read_file" + n).c_str(),
                    ratio(s, "fltLoad_file" + n, "raw_read_file" + n).c_str(), us("fltLoad_memory" + n).c_str(),
                    us("raw_read_memory" + n).c_str(), ratio(s, "fltLoad_memory" + n, "raw_read_memory" + n).c_str(),
                    us("fltSave_file" + n).c_str(), us("raw_write_file" + n).c_str(),
                    ratio(s, "fltSave_file" + n, "raw_write_file" + n).c_str());
    }

    std::printf("\n### Inside a host that reads each row in 16-byte loads\n\n"
                "Each row decoded into a row buffer of 576 bytes and handed through a pointer to a host's\n"
                "sink, which reads it in 16-byte loads at 0, 16, 32, 48 and 64 and stores the row into\n"
                "its picture. Floor: the decode floor with the same sink. decode_row ends each long run\n"
                "with a store flush with its end; decode_row_wide, the loader's, stores each run in\n"
                "16-byte moves from its start. fltLoad's own work: fltLoad from memory less the raw\n"
                "read of the same file (open, one read, close).\n\n");
    std::printf("| picture | runs | floor + host us | decode_row + host us | / floor | decode_row_wide + host us | "
                "/ floor | fltLoad us | raw read us | fltLoad's own work us | own work / (floor + host) |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const HostPicture& h : host_pictures()) {
        const std::string n = "/" + h.name;
        const double load = time_of("host_fltLoad_memory" + n), read = time_of("host_raw_read_memory" + n);
        // Subtracting the raw read leaves the module's time beyond opening, reading and closing
        // the file. If a time is missing, or noise makes the load come out shorter than the read,
        // the value is negative and both columns made from it are given -1.
        const double own = load < 0 || read < 0 ? -1 : load - read, flo = time_of("host_floor" + n);
        std::printf("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", h.name.c_str(), h.runs,
                    us("host_floor" + n).c_str(), us("host_decode_row" + n).c_str(),
                    ratio(s, "host_decode_row" + n, "host_floor" + n).c_str(), us("host_decode_row_wide" + n).c_str(),
                    ratio(s, "host_decode_row_wide" + n, "host_floor" + n).c_str(),
                    us("host_fltLoad_memory" + n).c_str(), us("host_raw_read_memory" + n).c_str(),
                    figure(own < 0 ? -1 : own * 1e6, "%.1f").c_str(),
                    figure(own < 0 || flo <= 0 ? -1 : own / flo, "%.2fx").c_str());
    }

    std::printf("\n### The module against ImageMagick's MacPaint reader, in-process, from memory\n\n");
    if (!peer) {
        // peer is false for two reasons, and kHavePeer tells them apart: the library was built in
        // but disagreed on a picture, or it was not built in at all.
        std::printf("not measured: %s\n", kHavePeer ? "ImageMagick reads a picture differently" : "built without Magick++");
    } else {
        std::printf("| picture | ImageMagick us | fltLoad (memory) us | ImageMagick / fltLoad |\n|---|---|---|---|\n");
        for (const PictureClass& c : classes()) {
            const std::string n = "/" + c.name;
            std::printf("| %s | %s | %s | %s |\n", c.name.c_str(), us("peer_imagemagick_memory" + n).c_str(),
                        us("fltLoad_memory" + n).c_str(),
                        ratio(s, "peer_imagemagick_memory" + n, "fltLoad_memory" + n).c_str());
        }
    }
    // The error code form does not throw, so a file that cannot be deleted does not turn a
    // finished run into a failure.
    std::error_code ec;
    fs::remove_all(bench_directory(), ec);
    return 0;
}
