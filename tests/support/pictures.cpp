/*
 * Makes test pictures as packed 1-bit rows, wraps them as MacPaint files and converts them to and
 * from PBM. The pictures are computed without outside input, so a test gets the same bytes on each
 * run. macpaint_file builds a header and appends encoded_rows, file_with_rows swaps in row data of
 * the caller's choice, and row_offset finds where a row starts by encoding the ones before it.
 */
#include "pictures.h"

#include "mac_rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>

namespace {

void set_pixel(Picture& p, int x, int y) {
    // Points outside the picture are dropped, so the drawing loops need no clipping of their own.
    if (x < 0 || y < 0 || x >= kPictureWidth || y >= kPictureRows) return;
    // The leftmost pixel is the high bit: x = 10 sets 0x20 in the row's second byte.
    p[static_cast<size_t>(y) * kRowBytes + static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

}  // namespace

Picture blank_picture() { return Picture(kPictureBytes, 0); }

Picture drawn_picture() {
    Picture p = blank_picture();
    for (int x = 40; x < 536; ++x) {  // a frame
        set_pixel(p, x, 40);
        set_pixel(p, x, 679);
    }
    for (int y = 40; y < 680; ++y) {
        set_pixel(p, 40, y);
        set_pixel(p, 535, y);
    }
    for (int y = 100; y < 220; ++y)  // a filled box
        for (int x = 80; x < 260; ++x) set_pixel(p, x, y);
    for (int y = 0; y < 720; ++y)  // a filled disc
        for (int x = 0; x < 576; ++x)
            if ((x - 400) * (x - 400) + (y - 180) * (y - 180) < 90 * 90) set_pixel(p, x, y);
    for (int t = 0; t < 480; ++t) set_pixel(p, 60 + t, 660 - t);  // a diagonal
    for (int line = 0; line < 12; ++line)  // text-like strokes
        for (int letter = 0; letter < 40; ++letter) {
            int x0 = 70 + letter * 11, y0 = 300 + line * 28;
            int shape = (letter * 7 + line * 3) % 5;
            for (int y = 0; y < 14; ++y) {
                set_pixel(p, x0, y0 + y);
                if (shape > 1) set_pixel(p, x0 + 6, y0 + y);
            }
            for (int x = 0; x < 7; ++x) {
                if (shape != 3) set_pixel(p, x0 + x, y0);
                if (shape % 2 == 0) set_pixel(p, x0 + x, y0 + 13);
                if (shape == 4) set_pixel(p, x0 + x, y0 + 7);
            }
        }
    return p;
}

Picture noise_picture(uint32_t seed) {
    // The standard fixes this generator's sequence, so a seed gives the same picture on every
    // platform.
    std::mt19937 random(seed);
    Picture p(kPictureBytes);
    for (auto& b : p) b = static_cast<uint8_t>(random());
    return p;
}

Picture dithered_picture() {
    Picture p = blank_picture();
    // Two rows of errors, each with a spare cell at both ends, so spreading to x - 1 and x + 1
    // needs no edge test.
    std::vector<double> error((kPictureWidth + 2) * 2, 0.0);
    for (int y = 0; y < kPictureRows; ++y) {
        double* here = error.data() + (y % 2) * (kPictureWidth + 2) + 1;
        double* next = error.data() + ((y + 1) % 2) * (kPictureWidth + 2) + 1;
        // This buffer served as the current row one step ago, so its old errors must be cleared
        // before new ones are added.
        for (int x = -1; x <= kPictureWidth; ++x) next[x] = 0;
        for (int x = 0; x < kPictureWidth; ++x) {
            double darkness = (x + 0.5) / kPictureWidth + 0.1 * std::sin(y / 40.0);
            double want = darkness + here[x];
            double got = want >= 0.5 ? 1.0 : 0.0;
            if (got > 0) set_pixel(p, x, y);
            // The four shares add up to 16/16, so the whole error is passed on. A want of 0.6 sets
            // the pixel and leaves -0.4, of which -0.175 goes to the right.
            double e = want - got;
            here[x + 1] += e * 7 / 16;
            next[x - 1] += e * 3 / 16;
            next[x] += e * 5 / 16;
            next[x + 1] += e * 1 / 16;
        }
    }
    return p;
}

Picture worst_case_picture() {
    Picture p(kPictureBytes);
    for (int y = 0; y < kPictureRows; ++y)
        for (int g = 0; g < 24; ++g) {
            uint8_t* at = p.data() + static_cast<size_t>(y) * kRowBytes + g * 3;
            // Each group is a single byte and then a pair, and neighbouring groups differ: row 0
            // starts 0 1 1 2 3 3. No run is longer than two.
            at[0] = static_cast<uint8_t>(2 * g + y);
            at[1] = at[2] = static_cast<uint8_t>(2 * g + 1 + y);
        }
    return p;
}

Picture literal_picture() {
    Picture p(kPictureBytes);
    // Neighbours differ by 3, so no byte in a row equals the one beside it.
    for (int y = 0; y < kPictureRows; ++y)
        for (int i = 0; i < kRowBytes; ++i) p[static_cast<size_t>(y) * kRowBytes + i] = static_cast<uint8_t>(i * 3 + y);
    return p;
}

std::vector<uint8_t> encoded_rows(const Picture& picture) {
    std::vector<uint8_t> out;
    uint8_t buffer[macpaint::kMaxEncodedRowBytes];
    for (int y = 0; y < kPictureRows; ++y) {
        size_t n = macpaint::encode_row(row_of(picture, y), false, buffer);
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

std::vector<uint8_t> macpaint_file(const Picture& picture, bool macbinary, uint32_t version) {
    // With MacBinary the 512-byte header comes after another 128 bytes, which makes 640.
    std::vector<uint8_t> f(macbinary ? 640 : 512, 0);
    if (macbinary) {
        f[1] = 4;
        std::memcpy(f.data() + 2, "test", 4);
        // The file type PNTG goes at byte 65 and the creator MPNT at 69, where MacBinary keeps
        // them.
        std::memcpy(f.data() + 65, "PNTGMPNT", 8);
    }
    uint8_t* header = f.data() + (macbinary ? 128 : 0);
    // Stored high byte first, so version 2 becomes 00 00 00 02.
    header[0] = static_cast<uint8_t>(version >> 24);
    header[1] = static_cast<uint8_t>(version >> 16);
    header[2] = static_cast<uint8_t>(version >> 8);
    header[3] = static_cast<uint8_t>(version);
    std::vector<uint8_t> rows = encoded_rows(picture);
    f.insert(f.end(), rows.begin(), rows.end());
    return f;
}

std::vector<uint8_t> stream_rows(const Picture& picture, size_t length) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < picture.size();) {
        const size_t n = std::min(length, picture.size() - at);
        // A PackBits literal: a count byte of n - 1, then n bytes. length must be 1 to 128, since
        // 0 would never advance and counts above 127 do not mean literals. Packets ignore row
        // ends: a length of 100 gives 518 full packets and a last one of 40 bytes.
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), picture.begin() + static_cast<long>(at), picture.begin() + static_cast<long>(at + n));
        at += n;
    }
    return out;
}

std::vector<uint8_t> file_with_rows(bool macbinary, uint32_t version, const std::vector<uint8_t>& rows) {
    std::vector<uint8_t> f = macpaint_file(blank_picture(), macbinary, version);
    // Cuts off the blank picture's rows and keeps the header.
    f.resize(macbinary ? macpaint::kHeaderBytes : macpaint::kMacPaintHeaderBytes);
    f.insert(f.end(), rows.begin(), rows.end());
    return f;
}

size_t row_offset(const Picture& picture, bool macbinary, int row) {
    size_t at = macbinary ? 640 : 512;
    uint8_t buffer[macpaint::kMaxEncodedRowBytes];
    // Encoded rows vary in length, so the lengths of all earlier rows are summed; row 0 gives the
    // header size.
    for (int y = 0; y < row; ++y) at += macpaint::encode_row(row_of(picture, y), false, buffer);
    return at;
}

std::vector<uint8_t> to_pbm(const Picture& picture) {
    const std::string head = "P4\n576 720\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    // PBM also uses set bits for black with the high bit leftmost, and 576 fills whole bytes, so
    // the rows go in unchanged.
    out.insert(out.end(), picture.begin(), picture.end());
    return out;
}

Picture from_pbm(const std::vector<uint8_t>& pbm) {
    // "P4", whitespace, width, whitespace, height, one whitespace byte, then the bits.
    size_t at = 0;
    auto skip_space = [&] {
        while (at < pbm.size()) {
            // A comment runs to the end of its line; the newline is then skipped as whitespace.
            if (pbm[at] == '#') {
                while (at < pbm.size() && pbm[at] != '\n') ++at;
            } else if (std::isspace(pbm[at])) {
                ++at;
            } else {
                break;
            }
        }
    };
    auto number = [&] {
        long v = 0;
        while (at < pbm.size() && std::isdigit(pbm[at])) v = v * 10 + (pbm[at++] - '0');
        return v;
    };
    if (pbm.size() < 2 || pbm[0] != 'P' || pbm[1] != '4') return {};
    at = 2;
    skip_space();
    long w = number();
    skip_space();
    long h = number();
    // Exactly one byte is skipped, as skip_space could also swallow pixel bytes that look like
    // whitespace or '#'.
    ++at;
    // Another size or too few bytes gives an empty picture; bytes after the last row are ignored.
    if (w != kPictureWidth || h != kPictureRows || pbm.size() < at + kPictureBytes) return {};
    return Picture(pbm.begin() + static_cast<long>(at), pbm.begin() + static_cast<long>(at + kPictureBytes));
}
