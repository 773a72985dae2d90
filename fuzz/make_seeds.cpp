// Writes the fuzzers' seed files: pictures the project makes itself, whole,
// cut short and damaged, with and without MacBinary.
#include "mac_rows.h"
#include "pictures.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Replaces an existing file whole. Binary mode keeps line-feed bytes in the picture data from
// being expanded on Windows.
void save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Takes the file by value, so a caller's own vector keeps its full length. An n above the size
// would pad with zeros instead of cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> f, size_t n) {
    f.resize(n);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds SEEDS_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Picture drawn = drawn_picture();
    std::vector<uint8_t> corrupt = macpaint_file(drawn, true);
    // Overwrites the one byte at the offset row_offset gives for row 100; the rest of the file
    // stays as macpaint_file built it.
    corrupt[row_offset(drawn, true, 100)] = 0x80;
    std::vector<uint8_t> tiff_like(600, 0);
    // These are the first three bytes of a little-endian TIFF signature, at offset 512; the
    // fourth, zero, comes from the fill above.
    tiff_like[512] = 0x49, tiff_like[513] = 0x49, tiff_like[514] = 0x2A;
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"blank-macbinary", macpaint_file(blank_picture(), true)},
        {"drawn-plain", macpaint_file(drawn, false)},
        {"drawn-version0", macpaint_file(drawn, false, 0)},
        {"drawn-truncated", cut(macpaint_file(drawn, true), 5000)},
        {"drawn-corrupt", corrupt},
        {"tiff-like", tiff_like},
    };
    // Every file goes out twice: as it is for the probe, and behind three steering bytes for the
    // loader. The stop value 0xFFFF is 65535, past the last row, so the sink is not told to stop.
    for (const auto& [name, bytes] : files) {
        save(dir + "/info/" + name + ".mac", bytes);
        std::vector<uint8_t> steered = {0x00, 0xFF, 0xFF};  // 1 bit per pixel, the sink never stops
        steered.insert(steered.end(), bytes.begin(), bytes.end());
        save(dir + "/load/" + name + ".bin", steered);
    }
    // The hosts' plug-ins: a first byte that asks for recovery and a named
    // format, then the file; with files recovery reads too, and one save.
    std::vector<uint8_t> stream = cut(macpaint_file(blank_picture(), false), 512);
    // Packs the picture as literal runs that ignore row ends: a count byte of n - 1, then n bytes.
    // A full piece is 99 followed by 100 bytes, so with 72-byte rows the first run holds row 0 and
    // 28 bytes of row 1.
    for (size_t at = 0; at < drawn.size(); at += 100) {
        const size_t n = std::min<size_t>(100, drawn.size() - at);
        stream.push_back(static_cast<uint8_t>(n - 1));
        stream.insert(stream.end(), drawn.begin() + static_cast<long>(at), drawn.begin() + static_cast<long>(at + n));
    }
    std::vector<uint8_t> odd_version = macpaint_file(drawn, false);
    odd_version[1] = 0x42;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> host_files = files;
    host_files.push_back({"drawn-stream", stream});
    host_files.push_back({"drawn-stream-truncated", cut(stream, stream.size() / 3)});
    host_files.push_back({"odd-version", odd_version});
    for (const auto& [name, bytes] : host_files) {
        // In the Qt fuzzer bit 2 of this byte names the format, and the clear bit 4 picks the
        // file-like buffer.
        std::vector<uint8_t> steered = {0x03};
        steered.insert(steered.end(), bytes.begin(), bytes.end());
        save(dir + "/host/" + name + ".bin", steered);
    }
    save(dir + "/host/save-grey.bin", {0x3B, 30, 20, 0, 2, 0x10, 0x80, 0xF0, 0x33});
    std::vector<uint8_t> rows = encoded_rows(drawn);
    save(dir + "/rows/drawn-rows.bin", cut(rows, 400));
    save(dir + "/rows/noise-rows.bin", cut(encoded_rows(noise_picture(1)), 300));
    save(dir + "/rows/worst-row.bin", cut(encoded_rows(worst_case_picture()), 96));
    save(dir + "/rows/header-80.bin", {0x80, 0x00, 0xB9, 0x00});
    return 0;
}
