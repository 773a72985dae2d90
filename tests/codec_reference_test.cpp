// The row codec against the plain byte-at-a-time codec (tests/support/reference_rows.h):
// for every input, the same status, the same `next` and the same row from both
// decoders; for every row, the same bytes out. Inputs sit at the very end of their
// allocation and row buffers are exactly as large as each decoder may write
// (72 bytes, or the wide decoder's room), so a read past the input or a write past
// the buffer is caught by the address sanitizer.
#include "files.h"
#include "mac_rows.h"
#include "pictures.h"
#include "reference_rows.h"
#include "row_decoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* b, size_t n) {
    std::string s;
    char buffer[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02X", b[i]);
        s += (i ? " " : "") + std::string(buffer);
    }
    return s;
}

const char* name(macpaint::RowStatus s) {
    switch (s) {
        case macpaint::RowStatus::complete: return "complete";
        case macpaint::RowStatus::corrupt: return "corrupt";
        case macpaint::RowStatus::truncated: return "truncated";
    }
    return "?";
}

// Decodes rows back to back from an exact copy of `input`, with each decoder and
// the plain one, until a row fails; fails the test where they differ.
void decode_both(const Bytes& input, const std::string& what) {
    auto data = std::make_unique<uint8_t[]>(input.size() ? input.size() : 1);
    if (!input.empty()) std::memcpy(data.get(), input.data(), input.size());
    const uint8_t* const end = data.get() + input.size();
    auto want_row = std::make_unique<uint8_t[]>(72);
    for (const RowDecoder& with : kRowDecoders) {
        auto have_row = std::make_unique<uint8_t[]>(static_cast<size_t>(with.room));
        const uint8_t* at = data.get();
        for (int rows = 0; rows < 720; ++rows) {
            const auto have = with.decode(at, end, have_row.get());
            const auto want = reference::decode_row(at, end, want_row.get());
            ASSERT_EQ(name(have.status), std::string(name(want.status)))
                << with.name << ", " << what << ", row " << rows << " at " << (at - data.get()) << " of "
                << input.size();
            ASSERT_EQ(have.next - data.get(), want.next - data.get()) << with.name << ", " << what << ", row " << rows;
            if (want.status != macpaint::RowStatus::complete) break;
            ASSERT_EQ(std::memcmp(have_row.get(), want_row.get(), 72), 0)
                << with.name << ", " << what << ", row " << rows << "\nhave " << hex(have_row.get(), 72) << "\nwant "
                << hex(want_row.get(), 72);
            at = want.next;
        }
    }
}

// ---- Decoding: families of inputs ------------------------------------------------

struct InputFamily {
    const char* name;
    std::function<std::vector<Bytes>()> make;
};

Bytes picture_rows(const Picture& p) { return encoded_rows(p); }

// Where in picture_rows(p) the last row starts that lies at least `before_end`
// bytes before the end (0 when none does), so that a slice from there is whole rows.
size_t last_row_start_before_end(const Picture& p, size_t before_end) {
    const size_t size = picture_rows(p).size();
    uint8_t scratch[macpaint::kMaxEncodedRowBytes];
    size_t start = 0;
    size_t at = 0;
    for (int y = 0; y < kPictureRows && at + before_end <= size; ++y) {
        start = at;
        at += macpaint::encode_row(row_of(p, y), false, scratch);
    }
    return start;
}

// Runs of every kind and length, with a header byte chosen to hit the edges.
Bytes random_runs(std::mt19937& random, size_t runs) {
    static const uint8_t edges[] = {0x00, 0x01, 0x07, 0x0E, 0x0F, 0x10, 0x11, 0x37, 0x46, 0x47, 0x48, 0x7F,
                                    0x80, 0x81, 0xB8, 0xB9, 0xBA, 0xEF, 0xF0, 0xF1, 0xF8, 0xFE, 0xFF};
    Bytes out;
    for (size_t i = 0; i < runs; ++i) {
        const uint8_t n = random() % 3 ? edges[random() % sizeof edges] : static_cast<uint8_t>(random());
        out.push_back(n);
        const int data = n < 0x80 ? n + 1 : 1;
        for (int k = 0; k < data; ++k) out.push_back(static_cast<uint8_t>(random()));
    }
    return out;
}

std::vector<InputFamily> families() {
    return {
        {"pictures_cut_everywhere_in_the_last_rows",
         [] {
             std::vector<Bytes> out;
             for (const Picture& p : {drawn_picture(), dithered_picture(), worst_case_picture(), literal_picture()}) {
                 const Bytes rows = picture_rows(p);
                 // From the start of a row at least 1200 bytes before the end,
                 // every length from 400 bytes short of the whole to the whole.
                 const size_t start = last_row_start_before_end(p, 1200);
                 for (size_t cut = rows.size() > 400 ? rows.size() - 400 : 0; cut <= rows.size(); ++cut)
                     out.emplace_back(rows.begin() + static_cast<long>(start), rows.begin() + static_cast<long>(cut));
             }
             return out;
         }},
        {"rows_that_use_the_most_input_cut_everywhere",
         [] {
             // k one-byte literals (2 bytes each, the most input per byte of row),
             // then the rest of the row as one literal, one repeat or more
             // one-byte literals; each cut at every length and followed by a row.
             std::vector<Bytes> out;
             for (int k = 0; k <= 72; ++k)
                 for (int tail = 0; tail < 3; ++tail) {
                     Bytes row;
                     for (int i = 0; i < k; ++i) row.insert(row.end(), {0x00, static_cast<uint8_t>(i)});
                     const int rest = 72 - k;
                     if (rest > 0 && tail == 0) {
                         row.push_back(static_cast<uint8_t>(rest - 1));
                         for (int i = 0; i < rest; ++i) row.push_back(static_cast<uint8_t>(0x80 + i));
                     } else if (rest > 1 && tail == 1) {
                         row.insert(row.end(), {static_cast<uint8_t>(257 - rest), 0x5A});
                     } else {
                         for (int i = 0; i < rest; ++i) row.insert(row.end(), {0x00, static_cast<uint8_t>(i)});
                     }
                     for (size_t cut = 0; cut <= row.size(); ++cut) out.emplace_back(row.begin(), row.begin() + static_cast<long>(cut));
                     Bytes two = row;
                     two.insert(two.end(), row.begin(), row.end());
                     out.push_back(two);
                 }
             return out;
         }},
        {"overshooting_runs_with_their_data_past_the_end",
         [] {
             // k one-byte literals, then a run that would take the row past 72
             // bytes, its data cut anywhere: corrupt wherever the header is whole,
             // and with 151 bytes or more from the row's start for the longest
             // literals, so the decoder's unchecked way is held to it too.
             std::vector<Bytes> out;
             for (int k = 0; k < 72; ++k) {
                 const int left = 72 - k;
                 Bytes row;
                 for (int i = 0; i < k; ++i) row.insert(row.end(), {0x00, static_cast<uint8_t>(i)});
                 const struct {
                     uint8_t header;
                     int data;
                 } runs[] = {
                     {0x7F, 128},                             // the longest literal
                     {static_cast<uint8_t>(left), left + 1},  // a literal one byte too long
                     {0x80, 1},                               // 129 repeats
                     {static_cast<uint8_t>(256 - left), 1},   // a repeat one byte too long
                 };
                 for (const auto& run : runs) {
                     Bytes b = row;
                     b.push_back(run.header);
                     for (int d = 0; d <= run.data; ++d) {
                         out.push_back(b);
                         b.push_back(static_cast<uint8_t>(0xA0 + d));
                     }
                 }
             }
             return out;
         }},
        {"pictures_with_one_byte_changed",
         [] {
             std::vector<Bytes> out;
             std::mt19937 random(14);
             for (const Picture& p : {drawn_picture(), dithered_picture(), worst_case_picture()}) {
                 const Bytes rows = picture_rows(p);
                 for (int i = 0; i < 300; ++i) {
                     Bytes b(rows.begin(), rows.begin() + static_cast<long>(std::min<size_t>(rows.size(), 3000)));
                     b[random() % b.size()] = static_cast<uint8_t>(random());
                     out.push_back(b);
                 }
             }
             return out;
         }},
        {"random_runs",
         [] {
             std::vector<Bytes> out;
             std::mt19937 random(1414);
             for (int i = 0; i < 6000; ++i) out.push_back(random_runs(random, 1 + random() % 120));
             return out;
         }},
        {"random_bytes",
         [] {
             std::vector<Bytes> out;
             std::mt19937 random(141414);
             for (int i = 0; i < 5000; ++i) {
                 Bytes b(random() % 400);
                 for (auto& x : b) x = static_cast<uint8_t>(random());
                 out.push_back(b);
             }
             return out;
         }},
        {"short_inputs_every_two_bytes",
         [] {
             std::vector<Bytes> out;
             out.push_back({});
             for (int a = 0; a < 256; ++a) {
                 out.push_back({static_cast<uint8_t>(a)});
                 for (int b = 0; b < 256; b += 5) out.push_back({static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
             }
             return out;
         }},
    };
}

void PrintTo(const InputFamily& f, std::ostream* os) { *os << f.name; }

class DecodeLikeReference : public ::testing::TestWithParam<InputFamily> {};

TEST_P(DecodeLikeReference, SameStatusNextAndRow) {
    const std::vector<Bytes> inputs = GetParam().make();
    ASSERT_FALSE(inputs.empty());
    for (size_t i = 0; i < inputs.size(); ++i) {
        decode_both(inputs[i], std::string(GetParam().name) + " #" + std::to_string(i));
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DecodeLikeReference, ::testing::ValuesIn(families()),
                         [](const auto& p) { return std::string(p.param.name); });

// Real files: every corpus file's rows from its first row to its end, and the
// same cut at every length over the last 400 bytes of its rows.
TEST(DecodeCorpusLikeReference, EveryFileWholeAndCut) {
    const std::filesystem::path corpus = corpus_directory();
    if (corpus.empty()) GTEST_SKIP() << "no corpus folder beside the project (../shared/corpus)";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const Bytes file = read_file(entry.path());
        const bool macbinary = file.size() >= 69 && std::memcmp(file.data() + 65, "PNTG", 4) == 0;
        const size_t start = macbinary ? 640 : 512;
        if (file.size() < start || entry.path().extension() == ".md") continue;
        ++files;
        const Bytes rows(file.begin() + static_cast<long>(start), file.end());
        const std::string what = entry.path().filename().string();
        decode_both(rows, what);
        if (HasFatalFailure()) return;
        // Where each row starts and the rows end, by the plain decoder.
        std::vector<size_t> row_starts{0};
        uint8_t scratch[72];
        for (int y = 0; y < 720; ++y) {
            const auto d = reference::decode_row(rows.data() + row_starts.back(), rows.data() + rows.size(), scratch);
            if (d.status != macpaint::RowStatus::complete) break;
            row_starts.push_back(static_cast<size_t>(d.next - rows.data()));
        }
        const size_t used = row_starts.back();
        const size_t first_cut = used > 400 ? used - 400 : 0;
        // Cuts are decoded from a row that starts well before them, not from row 0.
        size_t from = 0;
        for (size_t r : row_starts)
            if (r + 600 <= first_cut) from = r;
        for (size_t cut = first_cut; cut <= used; ++cut) {
            decode_both(Bytes(rows.begin() + static_cast<long>(from), rows.begin() + static_cast<long>(cut)),
                        what + " cut at " + std::to_string(cut));
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(files, 0) << "no MacPaint file in " << corpus;
}

// ---- Encoding: families of rows --------------------------------------------------

struct RowFamily {
    const char* name;
    std::function<std::vector<Bytes>()> make;
};

std::vector<RowFamily> row_families() {
    return {
        {"random_from_small_alphabets",
         [] {
             std::vector<Bytes> out;
             std::mt19937 random(72);
             for (int i = 0; i < 20000; ++i) {
                 Bytes r(72);
                 const unsigned alphabet = 1 + random() % 4;
                 for (auto& b : r) b = static_cast<uint8_t>(random() % alphabet * 0x55);
                 out.push_back(r);
             }
             return out;
         }},
        {"one_byte_in_a_blank_row_everywhere",
         [] {
             std::vector<Bytes> out;
             for (int at = 0; at < 72; ++at)
                 for (int width = 1; width <= 3; ++width) {
                     Bytes r(72, 0);
                     for (int k = at; k < at + width && k < 72; ++k) r[static_cast<size_t>(k)] = static_cast<uint8_t>(0x10 + k);
                     out.push_back(r);
                 }
             return out;
         }},
        {"rows_of_the_pictures",
         [] {
             std::vector<Bytes> out;
             for (const Picture& p : {drawn_picture(), dithered_picture(), worst_case_picture(), literal_picture(),
                                      noise_picture(3)})
                 for (int y = 0; y < kPictureRows; ++y) out.emplace_back(row_of(p, y), row_of(p, y) + 72);
             return out;
         }},
    };
}

void PrintTo(const RowFamily& f, std::ostream* os) { *os << f.name; }

class EncodeLikeReference : public ::testing::TestWithParam<RowFamily> {};

TEST_P(EncodeLikeReference, SameBytes) {
    auto row = std::make_unique<uint8_t[]>(72);
    auto have = std::make_unique<uint8_t[]>(macpaint::kMaxEncodedRowBytes);
    uint8_t want[macpaint::kMaxEncodedRowBytes];
    for (const Bytes& r : GetParam().make()) {
        std::memcpy(row.get(), r.data(), 72);
        for (bool complement : {false, true}) {
            const size_t n = macpaint::encode_row(row.get(), complement, have.get());
            const size_t m = reference::encode_row(row.get(), complement, want);
            ASSERT_EQ(n, m) << "row " << hex(r.data(), 72) << (complement ? " complemented" : "");
            ASSERT_EQ(std::memcmp(have.get(), want, n), 0)
                << "row " << hex(r.data(), 72) << "\nhave " << hex(have.get(), n) << "\nwant " << hex(want, m);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EncodeLikeReference, ::testing::ValuesIn(row_families()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
