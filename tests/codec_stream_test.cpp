// The row codec's stream mode against the plain byte-at-a-time codec
// (tests/support/reference_rows.h): for every input, the same status, the same
// `next`, the same count and the same bytes. Inputs sit at the very end of their
// allocation and the output is exactly `total` bytes, so a read past the input
// or a write past the picture is caught by the address sanitizer.
#include "mac_format.h"
#include "mac_rows.h"
#include "pictures.h"
#include "reference_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using macpaint::RowStatus;

const char* name(RowStatus s) {
    switch (s) {
        case RowStatus::complete: return "complete";
        case RowStatus::corrupt: return "corrupt";
        case RowStatus::truncated: return "truncated";
    }
    return "?";
}

struct Stream {
    RowStatus status;
    size_t next;  // offset into the input
    Bytes out;    // the bytes produced
};

// decode_stream on an exact copy of `input`, into exactly `total` bytes.
template <typename Decode>
Stream run(Decode decode, const Bytes& input, size_t total) {
    auto data = std::make_unique<uint8_t[]>(input.size() ? input.size() : 1);
    if (!input.empty()) std::memcpy(data.get(), input.data(), input.size());
    auto out = std::make_unique<uint8_t[]>(total ? total : 1);
    const macpaint::DecodedStream d = decode(data.get(), data.get() + input.size(), out.get(), total);
    return {d.status, static_cast<size_t>(d.next - data.get()), Bytes(out.get(), out.get() + d.produced)};
}

Stream module_stream(const Bytes& input, size_t total) { return run(macpaint::decode_stream, input, total); }
Stream reference_stream(const Bytes& input, size_t total) { return run(reference::decode_stream, input, total); }

void expect_same(const Bytes& input, size_t total, const std::string& what) {
    const Stream have = module_stream(input, total);
    const Stream want = reference_stream(input, total);
    EXPECT_EQ(name(have.status), std::string(name(want.status))) << what;
    EXPECT_EQ(have.next, want.next) << what;
    ASSERT_EQ(have.out.size(), want.out.size()) << what;
    EXPECT_TRUE(have.out == want.out) << what;
}

// Runs that pay no heed to row ends: the whole picture as one run sequence,
// each run `length` bytes (a repeat where the bytes allow it).
Bytes stream_encoded(const Picture& p, size_t length) {
    Bytes out;
    for (size_t at = 0; at < p.size();) {
        const size_t n = std::min(length, p.size() - at);
        bool same = n > 1;
        for (size_t i = 1; i < n && same; ++i) same = p[at + i] == p[at];
        if (same) {
            out.push_back(static_cast<uint8_t>(257 - n));
            out.push_back(p[at]);
        } else {
            out.push_back(static_cast<uint8_t>(n - 1));
            out.insert(out.end(), p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + n));
        }
        at += n;
    }
    return out;
}

Bytes random_bytes(uint32_t seed, size_t size) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

TEST(CodecStream, RowsThatKeepToThemselvesReadAsTheirRows) {
    struct Case {
        const char* name;
        Picture picture;
    };
    for (const Case& c : {Case{"blank", blank_picture()}, Case{"drawn", drawn_picture()}, Case{"noise", noise_picture(5)},
                          Case{"worst case", worst_case_picture()}, Case{"literals", literal_picture()}}) {
        const Bytes rows = encoded_rows(c.picture);
        const Stream have = module_stream(rows, kPictureBytes);
        EXPECT_STREQ(name(have.status), "complete") << c.name;
        EXPECT_EQ(have.next, rows.size()) << c.name << ": every byte of the rows used";
        EXPECT_TRUE(have.out == c.picture) << c.name;
        expect_same(rows, kPictureBytes, c.name);
    }
}

TEST(CodecStream, RunsAcrossRowEndsReadAsOneStream) {
    // Run lengths that never divide 72, so that runs cross nearly every row end.
    for (size_t length : {5u, 37u, 100u, 128u}) {
        for (const Picture& p : {drawn_picture(), noise_picture(11), dithered_picture()}) {
            const Bytes stream = stream_encoded(p, length);
            const Stream have = module_stream(stream, kPictureBytes);
            EXPECT_STREQ(name(have.status), "complete") << "runs of " << length;
            EXPECT_EQ(have.next, stream.size()) << "runs of " << length;
            EXPECT_TRUE(have.out == p) << "runs of " << length;
            expect_same(stream, kPictureBytes, "runs of " + std::to_string(length));
        }
    }
}

TEST(CodecStream, CutShortInputStopsAtTheRunItEndsIn) {
    const Picture p = drawn_picture();
    struct Case {
        const char* name;
        Bytes input;
    };
    for (const Case& c : {Case{"rows", encoded_rows(p)}, Case{"runs of 37", stream_encoded(p, 37)},
                          Case{"runs of 128", stream_encoded(noise_picture(2), 128)}}) {
        for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{129}, c.input.size() / 3, c.input.size() - 1}) {
            const Bytes input(c.input.begin(), c.input.begin() + static_cast<long>(cut));
            const Stream have = module_stream(input, kPictureBytes);
            EXPECT_STREQ(name(have.status), "truncated") << c.name << " cut at " << cut;
            EXPECT_LE(have.next, cut) << c.name << " cut at " << cut;
            expect_same(input, kPictureBytes, std::string(c.name) + " cut at " + std::to_string(cut));
        }
    }
}

TEST(CodecStream, ALastRunPastThePictureIsCutThere) {
    struct Case {
        const char* name;
        Bytes input;
        size_t total;
        size_t produced;
        size_t next;  // the run that passes the end
    };
    const Case cases[] = {
        {"a repeat of 129 (0x80) into 100", {0x80, 0xAA}, 100, 100, 0},
        {"a repeat of 73 into 72", {0xB8, 0x0F}, 72, 72, 0},
        {"a literal of 4 into 3", {0x03, 1, 2, 3, 4}, 3, 3, 0},
        {"a literal of 4 into 3, its last byte missing", {0x03, 1, 2, 3}, 3, 3, 0},
        {"a repeat past the end after a literal", {0x01, 9, 9, 0xFE, 7}, 4, 4, 3},
    };
    for (const Case& c : cases) {
        const Stream have = module_stream(c.input, c.total);
        EXPECT_STREQ(name(have.status), "corrupt") << c.name;
        EXPECT_EQ(have.out.size(), c.produced) << c.name;
        EXPECT_EQ(have.next, c.next) << c.name;
        expect_same(c.input, c.total, c.name);
    }
}

TEST(CodecStream, AnyBytesDecodeAsThePlainCodecDecodesThem) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        const size_t size = rng() % 4000;
        const size_t total = seed % 3 == 0 ? kPictureBytes : 1 + rng() % 3000;
        expect_same(random_bytes(seed, size), total, "seed " + std::to_string(seed));
    }
}

}  // namespace
