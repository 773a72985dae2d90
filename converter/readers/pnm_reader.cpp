// PBM, PGM, PPM (plain and raw) and PAM through netpbm's own library, so that
// a header reads exactly as netpbm reads it: comments where netpbm allows them,
// maxval up to 65535, and a sample above maxval refused as damaged.
//
// libnetpbm reports an error by calling exit() unless a jump buffer is set;
// the jump lands in a plain C-style function, and what it leaves behind is
// released by the caller. A jump out of its PAM header reading leaks what it
// had gathered, so a PAM header is read here first, by netpbm's rules, and
// libnetpbm is handed only a plain header of the same values.
#include "formats.h"

#ifdef MPCONV_WITH_NETPBM

#include "reduce.h"

extern "C" {
#include <pam.h>
}

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// libnetpbm's jump buffer and message hooks are process-wide and take no
// context, so reads through it take turns, even when a batch runs in parallel.
std::mutex netpbm_turn;
char pnm_message[400];

void on_pnm_error(const char* message) { std::snprintf(pnm_message, sizeof pnm_message, "%s", message); }
void on_pnm_message(const char*) {}

// ---- The PAM header ---------------------------------------------------------------

// netpbm reads a PAM header in pieces of at most 255 bytes, each ending at a
// newline; a piece is a comment when it starts with '#', else a label and a value.
constexpr size_t kPamPiece = 255;
constexpr size_t kTupleTypeMost = 255;
// The longest TUPLTYPE handed on: a header line of it stays one piece. Longer
// types mean nothing particular to netpbm or mpconv, so a prefix reads alike.
constexpr size_t kTupleTypeHandedOn = 200;
constexpr uint64_t kPamNumberMost = 4294967295u;  // netpbm's header numbers are 32 bits
constexpr uint64_t kPamMaxvalMost = 65535;

struct PamHeader {
    uint64_t width = 0, height = 0, depth = 0, maxval = 0;
    bool seen[4] = {};
    std::string tuple_type;
};

constexpr const char* kPamNumberLabels[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One piece as netpbm takes it; false at the end of the file.
bool next_piece(std::FILE* file, std::string& piece) {
    char bytes[kPamPiece];
    size_t n = 0;
    for (int c; n < kPamPiece && (c = std::getc(file)) != EOF;) {
        bytes[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return false;
    if (n == kPamPiece) bytes[kPamPiece - 1] = '\n';  // netpbm ends a full piece so
    piece.assign(bytes, strnlen(bytes, n));           // and reads it up to any NUL
    return true;
}

bool pam_damaged(std::string& error, const std::string& words) {
    error = "its PAM data is damaged: " + words;
    return false;
}

// A header number: optional sign, decimal digits, nothing else.
bool pam_number(const std::string& label, const std::string& value, uint64_t& out, std::string& error) {
    if (value.empty()) return pam_damaged(error, "its header gives " + label + " no value");
    size_t at = value[0] == '+' || value[0] == '-' ? 1 : 0;
    if (at == value.size()) return pam_damaged(error, "its header's " + label + " is not a number: '" + value + "'");
    uint64_t v = 0;
    bool big = false;
    for (; at < value.size(); ++at) {
        if (!std::isdigit(static_cast<unsigned char>(value[at])))
            return pam_damaged(error, "its header's " + label + " is not a number: '" + value + "'");
        v = v * 10 + static_cast<uint64_t>(value[at] - '0');
        big = big || v > kPamNumberMost;
        if (big) v = kPamNumberMost + 1;
    }
    if (value[0] == '-' && v != 0) return pam_damaged(error, "its header's " + label + " is negative: '" + value + "'");
    if (big) return pam_damaged(error, "its header's " + label + " is too large: " + value);
    out = v;
    return true;
}

// Reads the header after "P7", leaving `file` at the first byte of the raster.
bool read_pam_header(std::FILE* file, PamHeader& h, std::string& error) {
    for (int c; (c = std::getc(file)) != EOF && c != '\n';) {
    }  // the rest of the magic number's line
    uint64_t* numbers[4] = {&h.width, &h.height, &h.depth, &h.maxval};
    for (std::string piece;;) {
        if (!next_piece(file, piece)) {
            error = kCutShort;
            return false;
        }
        if (piece[0] == '#') continue;
        size_t at = 0;
        while (at < piece.size() && is_space(piece[at])) ++at;
        if (at == piece.size()) continue;  // a blank line
        const size_t label_end = std::find_if(piece.begin() + static_cast<long>(at), piece.end(), is_space) - piece.begin();
        const std::string label = piece.substr(at, label_end - at);
        size_t from = label_end, to = piece.size();
        while (from < to && is_space(piece[from])) ++from;
        while (to > from && is_space(piece[to - 1])) --to;
        const std::string value = piece.substr(from, to - from);
        if (label == "ENDHDR") break;
        if (label == "TUPLTYPE") {
            if (value.empty()) return pam_damaged(error, "its header's TUPLTYPE has no text");
            if (!h.tuple_type.empty()) h.tuple_type += ' ';
            h.tuple_type += value;
            if (h.tuple_type.size() > kTupleTypeMost)
                return pam_damaged(error, "its header's TUPLTYPE is longer than 255 characters");
            continue;
        }
        const auto known = std::find_if(std::begin(kPamNumberLabels), std::end(kPamNumberLabels),
                                        [&](const char* name) { return label == name; });
        if (known == std::end(kPamNumberLabels))
            return pam_damaged(error, "its header has a line netpbm does not know: '" + label.substr(0, 20) + "'");
        const size_t i = static_cast<size_t>(known - std::begin(kPamNumberLabels));
        if (!pam_number(label, value, *numbers[i], error)) return false;
        h.seen[i] = true;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (!h.seen[i]) return pam_damaged(error, std::string("its header has no ") + kPamNumberLabels[i] + " line");
        if (*numbers[i] == 0) return pam_damaged(error, std::string("its header's ") + kPamNumberLabels[i] + " is zero");
    }
    if (h.maxval > kPamMaxvalMost)
        return pam_damaged(error, "its header's MAXVAL is above 65535: " + std::to_string(h.maxval));
    return true;
}

// The header handed to libnetpbm, followed by the rest of the file.
struct PamStream {
    std::string head;
    size_t at = 0;
    std::FILE* rest;
};

ssize_t read_pam_stream(void* cookie, char* out, size_t size) {
    auto* s = static_cast<PamStream*>(cookie);
    if (s->at < s->head.size()) {
        const size_t n = std::min(size, s->head.size() - s->at);
        std::memcpy(out, s->head.data() + s->at, n);
        s->at += n;
        return static_cast<ssize_t>(n);
    }
    return static_cast<ssize_t>(std::fread(out, 1, size, s->rest));
}

std::string plain_pam_header(const PamHeader& h) {
    std::string head = "P7\nWIDTH " + std::to_string(h.width) + "\nHEIGHT " + std::to_string(h.height) + "\nDEPTH " +
                       std::to_string(h.depth) + "\nMAXVAL " + std::to_string(h.maxval) + "\n";
    if (!h.tuple_type.empty()) head += "TUPLTYPE " + h.tuple_type.substr(0, kTupleTypeHandedOn) + "\n";
    return head + "ENDHDR\n";
}

// ---- The picture --------------------------------------------------------------------

struct PnmRun {
    std::FILE* file;
    Reducer* reducer;
    Composer* composer;
    std::vector<uint32_t>* samples;
    std::vector<uint8_t>* page;
    std::string* error;
    const ReadLimits* limits;
    struct pam pam;
    tuple* row = nullptr;  // libnetpbm's allocation, freed by the caller
    std::jmp_buf jump;
};

const char* kind_of(int format) {
    switch (PAM_FORMAT_TYPE(format)) {
        case PBM_TYPE: return "PBM";
        case PGM_TYPE: return "PGM";
        case PPM_TYPE: return "PPM";
        default: return "PAM";
    }
}

// What reading rows of `pam` takes: libnetpbm's row of tuples (a pointer and
// `depth` samples each) and its row of raw bytes, then this reader's own rows.
uint64_t pnm_bytes(const struct pam& pam, int colours, int keep, const ReadLimits& limits) {
    const uint64_t w = static_cast<uint64_t>(pam.width), depth = static_cast<uint64_t>(pam.depth);
    return w * (sizeof(tuple) + depth * sizeof(sample)) + w * depth * static_cast<uint64_t>(pam.bytes_per_sample) +
           w * static_cast<uint64_t>(keep) * sizeof(uint32_t) + w * static_cast<uint64_t>(colours) +
           reducer_bytes(w, static_cast<uint64_t>(pam.height), colours, limits);
}

// Plain C: libnetpbm may longjmp out of it at any call.
bool decode_pnm(PnmRun* run) {
    struct pam* pam = &run->pam;
    // PAM_STRUCT_SIZE(opacity_plane), without its member access through a null pointer.
    pnm_readpaminit(run->file, pam, static_cast<int>(offsetof(struct pam, opacity_plane) + sizeof pam->opacity_plane));
    if (!size_is_readable(static_cast<uint64_t>(pam->width), static_cast<uint64_t>(pam->height), *run->error))
        return false;
    const uint32_t width = static_cast<uint32_t>(pam->width), height = static_cast<uint32_t>(pam->height);
    const int colours = pam->depth >= 3 ? 3 : 1;
    const bool alpha = pam->visual && pam->have_opacity;
    const unsigned alpha_plane = alpha ? pam->opacity_plane : 0;
    const int keep = colours + (alpha ? 1 : 0);
    if (!fits_budget(pnm_bytes(*pam, colours, keep, *run->limits), *run->limits, *run->error)) return false;
    const bool bilevel = PAM_FORMAT_TYPE(pam->format) == PBM_TYPE ||
                         (pam->depth == 1 && pam->maxval == 1 && std::strcmp(pam->tuple_type, "BLACKANDWHITE") == 0);
    if (!run->reducer->begin(width, height, colours, bilevel, *run->error, kTopLeft, Reducer::Order::top_first,
                             *run->limits))
        return false;
    run->composer->set(colours, alpha, false, static_cast<uint32_t>(pam->maxval), run->limits->background);
    run->row = pnm_allocpamrow(pam);
    run->samples->resize(static_cast<size_t>(width) * keep);
    run->page->resize(static_cast<size_t>(width) * colours);
    uint32_t* samples = run->samples->data();
    for (uint32_t y = 0; y < height; ++y) {
        pnm_readpamrow(pam, run->row);
        for (uint32_t x = 0; x < width; ++x) {
            const tuple t = run->row[x];
            for (int c = 0; c < colours; ++c) samples[static_cast<size_t>(x) * keep + c] = static_cast<uint32_t>(t[c]);
            if (alpha) samples[static_cast<size_t>(x) * keep + colours] = static_cast<uint32_t>(t[alpha_plane]);
        }
        run->composer->row(samples, width, run->page->data());
        run->reducer->row(y, run->page->data());
    }
    return true;
}

bool guarded_pnm(PnmRun* run) {
    if (setjmp(run->jump)) return false;
    return decode_pnm(run);
}

struct StreamCloser {
    std::FILE* stream = nullptr;
    ~StreamCloser() {
        if (stream) std::fclose(stream);
    }
};

}  // namespace

bool read_pnm(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    error.clear();
    // A PAM header is read here; anything else goes to libnetpbm as it is.
    char magic[2] = {};
    const bool pam = std::fread(magic, 1, 2, file) == 2 && magic[0] == 'P' && magic[1] == '7';
    PamStream stream{{}, 0, file};
    StreamCloser closer;
    std::FILE* input = file;
    if (pam) {
        PamHeader header;
        if (!read_pam_header(file, header, error)) return false;
        stream.head = plain_pam_header(header);
        closer.stream = fopencookie(&stream, "r", cookie_io_functions_t{read_pam_stream, nullptr, nullptr, nullptr});
        if (!closer.stream) {
            error = "out of memory";
            return false;
        }
        input = closer.stream;
    } else if (std::fseek(file, 0, SEEK_SET) != 0) {
        error = "cannot be read";
        return false;
    }
    Reducer reducer;
    Composer composer;
    std::vector<uint32_t> samples;
    std::vector<uint8_t> page;
    PnmRun run{input, &reducer, &composer, &samples, &page, &error, &limits, {}, nullptr, {}};
    std::lock_guard<std::mutex> turn(netpbm_turn);
    pnm_message[0] = 0;
    std::jmp_buf* before = nullptr;
    pm_setjmpbufsave(&run.jump, &before);
    pm_setusererrormsgfn(on_pnm_error);
    pm_setusermessagefn(on_pnm_message);
    const bool ok = guarded_pnm(&run);
    pm_setjmpbuf(before);
    pm_setusererrormsgfn(nullptr);
    pm_setusermessagefn(nullptr);
    if (run.row) pnm_freepamrow(run.row);
    if (!ok) {
        if (error.empty()) {
            const char* kind = run.pam.format ? kind_of(run.pam.format) : "PNM";
            // A plain file's last number may end at the end of the file; only
            // libnetpbm's own word says the picture did not fit.
            const bool ended = cut_short(file) && (std::strstr(pnm_message, "EOF") ||
                                                   std::strstr(pnm_message, "End of file") ||
                                                   std::strstr(pnm_message, "end of file") ||
                                                   std::strstr(pnm_message, "premature"));
            if (ended) {
                error = kCutShort;
            } else if (std::strstr(pnm_message, "out of memory") || std::strstr(pnm_message, "Out of memory")) {
                error = "out of memory";
            } else {
                error = std::string("its ") + kind + " data is damaged: " + pnm_message;
            }
        }
        return false;
    }
    reducer.finish(image);
    image.alpha_varies = composer.alpha_varied();
    return true;
}

#else

bool read_pnm(std::FILE*, Image&, std::string& error, const ReadLimits&) {
    error = "mpconv was built without netpbm (PBM/PGM/PPM/PAM) support";
    return false;
}

#endif
