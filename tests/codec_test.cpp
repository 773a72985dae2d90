// The row codec on its own: exact bytes both ways, then properties over many rows.
#include "mac_rows.h"
#include "pictures.h"
#include "row_decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using macpaint::decode_row;
using macpaint::encode_row;
using macpaint::RowStatus;
using Bytes = std::vector<uint8_t>;

Bytes repeat(const Bytes& unit, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes complemented(Bytes b) {
    for (auto& x : b) x = static_cast<uint8_t>(~x);
    return b;
}
// The values 0 to 71 in order, so no two neighbours are equal and the row has nothing to repeat.
// It encodes as one literal: header 0x47, which is 71 and stands for 71 + 1 bytes, then the 72
// bytes.
Bytes distinct72() {
    Bytes b(72);
    std::iota(b.begin(), b.end(), 0);
    return b;
}
Bytes first70() {
    Bytes b = distinct72();
    b.resize(70);
    return b;
}
// Bytes 70 and 71 both hold 0x46. The literal must stop before the pair: header 0x45 covers the 70
// bytes of first70, then 0xFF repeats 0x46 twice, since 257 - 255 = 2.
Bytes last_two_equal() {
    Bytes b = distinct72();
    b[71] = b[70];
    return b;
}
// The run of 71 takes header 257 - 71 = 186, which is 0xBA. The byte left over is a literal of
// one, with header 0x00.
Bytes equal_then_one() {
    Bytes b(72, 0x33);
    b[71] = 0x44;
    return b;
}
// The costliest kind of row: each group of three bytes needs four, a literal of one and a repeat
// of two. 24 groups make 72 bytes and encode to 96, the upper limit in
// RoundTripLengthAndComplement.
Bytes abb24() { return repeat({0x0A, 0x0B, 0x0B}, 24); }

std::string hex(const Bytes& b) {
    std::string s;
    char buffer[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02X", b[i]);
        s += (i ? " " : "") + std::string(buffer);
    }
    return s;
}

// Decodes from a heap copy of exactly the given bytes into a row buffer of
// exactly the room the decoder may write, so a read past the data or a write
// past the buffer is caught. With `followed`, 100 blank rows come after the
// bytes, so that a decoder takes its way for rows far from the input's end.
struct Decoded {
    RowStatus status;
    size_t consumed;
    Bytes row;
};
Decoded decode(const RowDecoder& with, const Bytes& compressed, bool followed = false) {
    Bytes input = compressed;
    if (followed)
        for (int i = 0; i < 100; ++i) input.insert(input.end(), {0xB9, 0x00});
    auto in = std::make_unique<uint8_t[]>(input.size() + 1);
    std::copy(input.begin(), input.end(), in.get());
    auto row = std::make_unique<uint8_t[]>(static_cast<size_t>(with.room));
    // A byte the decoder leaves unwritten shows up as 0xEE; a buffer of zeros would hide it in
    // rows that are themselves zero.
    std::fill_n(row.get(), with.room, 0xEE);
    auto r = with.decode(in.get(), in.get() + input.size(), row.get());
    // The decoder's room may exceed a row, but only the first 72 bytes are the result; what it
    // writes after them is not compared. The end pointer becomes an offset, so tests can state it
    // as a plain number.
    return {r.status, static_cast<size_t>(r.next - in.get()), Bytes(row.get(), row.get() + 72)};
}

// The row must be exactly 72 bytes, as the copy does not check. The output buffer has just the
// documented maximum, and the returned length cuts the result to what was written.
Bytes encode(const Bytes& row, bool complement) {
    auto in = std::make_unique<uint8_t[]>(72);
    std::copy(row.begin(), row.end(), in.get());
    auto out = std::make_unique<uint8_t[]>(macpaint::kMaxEncodedRowBytes);
    size_t n = encode_row(in.get(), complement, out.get());
    return Bytes(out.get(), out.get() + n);
}

// ---- Exact cases, each checked both ways where it applies ----------------------

struct ExactCase {
    const char* name;
    Bytes row;         // the 72 decoded bytes
    Bytes compressed;  // what the encoder gives for them, and what decodes to them
};

// Headers below 0x80 mean n + 1 literal bytes, those above it 257 - n repeats. In
// literal_between_runs, 0xF7 gives 10 zeros, 0x02 gives 3 literals and 0xC6 gives 59 times 0xFF,
// together 72. Both columns must be changed together, since the same table drives encoding and
// decoding.
std::vector<ExactCase> exact_cases() {
    return {
        {"zeros", Bytes(72, 0), {0xB9, 0x00}},
        {"all_55", Bytes(72, 0x55), {0xB9, 0x55}},
        {"distinct_72", distinct72(), cat({{0x47}, distinct72()})},
        {"last_two_equal", last_two_equal(), cat({{0x45}, first70(), {0xFF, 0x46}})},
        {"71_equal_then_one", equal_then_one(), {0xBA, 0x33, 0x00, 0x44}},
        {"a_b_b_times_24", abb24(), repeat({0x00, 0x0A, 0xFF, 0x0B}, 24)},
        {"pairs_of_two", repeat({0x01, 0x01, 0x02, 0x02}, 18), repeat({0xFF, 0x01, 0xFF, 0x02}, 18)},
        {"literal_between_runs", cat({Bytes(10, 0), {1, 2, 3}, Bytes(59, 0xFF)}), {0xF7, 0x00, 0x02, 1, 2, 3, 0xC6, 0xFF}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the case's name instead of a dump of the struct.
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class Exact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(Exact, EncodesToTheseBytes) {
    const auto& c = GetParam();
    Bytes have = encode(c.row, false);
    EXPECT_EQ(have, c.compressed) << "have " << hex(have) << "\nwant " << hex(c.compressed);
}

TEST_P(Exact, ComplementInvertsDataBytesOnly) {
    const auto& c = GetParam();
    // The same run decisions; every data byte inverted, header bytes kept.
    Bytes want = encode(complemented(c.row), false);
    Bytes have = encode(c.row, true);
    EXPECT_EQ(have, want) << "have " << hex(have) << "\nwant " << hex(want);
    // Inverting maps equal bytes to equal bytes and different ones to different ones, so the runs,
    // and with them the length, cannot change.
    ASSERT_EQ(have.size(), c.compressed.size());
}

TEST_P(Exact, DecodesBack) {
    const auto& c = GetParam();
    for (const RowDecoder& with : kRowDecoders)
        for (bool followed : {false, true}) {
            SCOPED_TRACE(std::string(with.name) + (followed ? ", rows follow" : ", at the input's end"));
            Decoded d = decode(with, c.compressed, followed);
            EXPECT_EQ(d.status, RowStatus::complete);
            EXPECT_EQ(d.consumed, c.compressed.size());
            EXPECT_EQ(d.row, c.row) << "have " << hex(d.row);
        }
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Exact, ::testing::ValuesIn(exact_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Literal expectations, independent of a second call to the encoder: for the zero row the header
// stays 0xB9 and only the data byte turns to 0xFF.
TEST(ExactComplement, KnownOutputs) {
    EXPECT_EQ(encode(Bytes(72, 0), true), (Bytes{0xB9, 0xFF}));
    EXPECT_EQ(encode(distinct72(), true), cat({{0x47}, complemented(distinct72())}));
}

// ---- Decoding only: forms the encoder never writes, and bad rows ---------------

struct DecodeCase {
    const char* name;
    Bytes compressed;
    RowStatus status;
    size_t consumed;  // complete: the row's bytes; otherwise where the failing run starts
    Bytes row;        // for a complete row
};

// A run that would pass 72 bytes is corrupt even if its data is missing too: 0xF7 gives 10, 0x47
// asks for 72 more, and 82 is too many. A run that fits but lacks data is truncated: 0xDC gives
// 37, 0xE0 asks for 33, and 70 would fit.
std::vector<DecodeCase> decode_cases() {
    return {
        {"ff_00_times_36", repeat({0xFF, 0x00}, 36), RowStatus::complete, 72, Bytes(72, 0)},
        {"next_row_follows", cat({{0xB9, 0x11}, {0xB9, 0x22}}), RowStatus::complete, 2, Bytes(72, 0x11)},
        {"literal_128_split", cat({{0x23}, Bytes(36, 7), {0x23}, Bytes(36, 8)}), RowStatus::complete, 74,
         cat({Bytes(36, 7), Bytes(36, 8)})},
        {"header_80_first", {0x80, 0x00}, RowStatus::corrupt, 0, {}},
        {"header_80_after_bytes", {0x01, 0xAA, 0xBB, 0x80, 0x00, 0xB9, 0x00}, RowStatus::corrupt, 3, {}},
        {"literal_overshoots_after_10", cat({{0xF7, 0x00, 0x47}, Bytes(72, 1)}), RowStatus::corrupt, 2, {}},
        {"repeat_overshoots", {0xC8, 0x01, 0xE0, 0x02}, RowStatus::corrupt, 2, {}},
        {"repeat_of_128", {0x81, 0x00}, RowStatus::corrupt, 0, {}},
        {"literal_one_byte_too_long", cat({{0xBA, 0x00, 0x01}, Bytes(2, 3)}), RowStatus::corrupt, 2, {}},
        {"repeat_one_byte_too_long", {0xBA, 0x00, 0xFF, 0x01}, RowStatus::corrupt, 2, {}},
        {"literal_ends_the_row_at_71", cat({{0xBA, 0x00, 0x00, 0x09}}), RowStatus::complete, 4,
         cat({Bytes(71, 0), {0x09}})},
        {"overshoot_decided_before_missing_data", {0xF7, 0x00, 0x47, 0x01}, RowStatus::corrupt, 2, {}},
        {"empty", {}, RowStatus::truncated, 0, {}},
        {"ends_before_a_header", {0xDC, 0x00}, RowStatus::truncated, 2, {}},
        {"repeat_without_its_byte", {0xDC, 0x00, 0xE0}, RowStatus::truncated, 2, {}},
        {"literal_missing_a_byte", cat({{0x47}, Bytes(71, 5)}), RowStatus::truncated, 0, {}},
    };
}

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, StatusAndBytes) {
    const auto& c = GetParam();
    for (const RowDecoder& with : kRowDecoders)
        for (bool followed : {false, true}) {
            // Rows after a cut-short row would complete it.
            if (followed && c.status == RowStatus::truncated) continue;
            SCOPED_TRACE(std::string(with.name) + (followed ? ", rows follow" : ", at the input's end"));
            Decoded d = decode(with, c.compressed, followed);
            EXPECT_EQ(d.status, c.status);
            EXPECT_EQ(d.consumed, c.consumed);
            // For a failed row the table holds no bytes, so whatever the decoder wrote before it
            // stopped is left unchecked.
            if (c.status == RowStatus::complete) {
                EXPECT_EQ(d.row, c.row) << "have " << hex(d.row);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Rows, Decode, ::testing::ValuesIn(decode_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Properties over many rows ---------------------------------------------------

std::vector<Bytes> many_rows() {
    std::vector<Bytes> rows;
    // A fixed seed, and a generator whose sequence the C++ standard fixes, give the same rows on
    // each run, so a failure can be repeated.
    std::mt19937 random(20261222);
    for (int i = 0; i < 3000; ++i) {  // random bytes from small and full alphabets
        Bytes r(72);
        // Two values give many repeats, four give a mix, and 256 give mostly literals.
        unsigned alphabet = i % 3 == 0 ? 2 : i % 3 == 1 ? 4 : 256;
        for (auto& b : r) b = static_cast<uint8_t>(random() % alphabet);
        rows.push_back(r);
    }
    for (int length = 1; length <= 72; ++length)  // a run of every length at every place
        for (int start = 0; start + length <= 72; start += 5) {
            Bytes r = distinct72();
            // 0xC3 is 195, outside the 0 to 71 around it, so the run cannot merge with a neighbour
            // and keeps exactly the chosen length.
            std::fill(r.begin() + start, r.begin() + start + length, 0xC3);
            rows.push_back(r);
        }
    for (int period = 1; period <= 9; ++period)  // alternating patterns
        for (int phase = 0; phase < period; ++phase) {
            Bytes r(72);
            // Period 1 is a solid row, period 2 has no equal neighbours, and period 3 at phase 0
            // is FF 00 00 repeated, which reaches the 96-byte maximum.
            for (int i = 0; i < 72; ++i) r[static_cast<size_t>(i)] = static_cast<uint8_t>((i + phase) % period == 0 ? 0xFF : 0x00);
            rows.push_back(r);
        }
    for (int y : {0, 100, 719}) {
        for (const Picture& p : {drawn_picture(), dithered_picture(), worst_case_picture()})
            rows.emplace_back(row_of(p, y), row_of(p, y) + 72);
    }
    return rows;
}

TEST(Properties, RoundTripLengthAndComplement) {
    for (const Bytes& r : many_rows()) {
        Bytes plain = encode(r, false);
        // A solid row is the shortest, one header and one data byte.
        ASSERT_GE(plain.size(), 2u) << hex(r);
        ASSERT_LE(plain.size(), 96u) << hex(r);
        for (const RowDecoder& with : kRowDecoders)
            for (bool followed : {false, true}) {
                Decoded d = decode(with, plain, followed);
                const std::string how = std::string(with.name) + (followed ? ", rows follow" : "");
                ASSERT_EQ(d.status, RowStatus::complete) << how << ": " << hex(r);
                ASSERT_EQ(d.consumed, plain.size()) << how << ": " << hex(r);
                ASSERT_EQ(d.row, r) << how << ": row " << hex(r) << "\nencoded " << hex(plain);
                ASSERT_EQ(decode(with, encode(r, true), followed).row, complemented(r)) << how << ": " << hex(r);
            }
        ASSERT_EQ(encode(r, true), encode(complemented(r), false)) << hex(r);
    }
}

// No two neighbours of an encoded row are left as a literal: every stretch of
// equal bytes is one repeat run, so the encoder's output is unique.
TEST(Properties, EveryStretchIsOneRepeatRun) {
    for (const Bytes& r : many_rows()) {
        Bytes e = encode(r, false);
        size_t at = 0, produced = 0;
        int last_kind = -1;  // 0 literal, 1 repeat
        uint8_t last_byte = 0;
        while (at < e.size()) {
            uint8_t n = e[at];
            // A literal of n + 1 bytes lies at e[at + 1] to e[at + n + 1]. The loop compares its n
            // neighbouring pairs, none when n is 0, and the next header is n + 2 further on. Two
            // literals never need to follow each other, as one header can cover 128 bytes, more
            // than a row.
            if (n < 0x80) {
                ASSERT_NE(last_kind, 0) << "two literals in a row: " << hex(e);
                for (size_t i = 1; i <= n; ++i) ASSERT_NE(e[at + i], e[at + i + 1]) << hex(e);
                // A literal that began with the repeated byte would mean the run before it stopped
                // too early.
                if (last_kind == 1) {
                    ASSERT_NE(e[at + 1], last_byte) << hex(e);
                }
                last_byte = e[at + n + 1];
                produced += n + 1u;
                at += n + 2u;
                last_kind = 0;
            } else {
                ASSERT_NE(n, 0x80);
                if (last_kind >= 0) {
                    // This holds after a literal as well as after a repeat: an equal byte just
                    // before the run belongs inside it.
                    ASSERT_NE(e[at + 1], last_byte) << "a stretch split in two: " << hex(e);
                }
                last_byte = e[at + 1];
                produced += 257u - n;
                at += 2;
                last_kind = 1;
            }
        }
        // Without this sum, an output that kept the run rules but covered less than the row would
        // pass.
        ASSERT_EQ(produced, 72u);
    }
}

}  // namespace
