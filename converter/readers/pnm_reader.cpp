// PBM, PGM, PPM (plain and raw) and PAM through netpbm's own library, so that
// a header reads exactly as netpbm reads it: comments where netpbm allows them,
// maxval up to 65535, and a sample above maxval refused as damaged.
//
// libnetpbm reports an error by calling exit() unless a jump buffer is set;
// the jump lands in a plain C-style function, and what it leaves behind is
// released by the caller.
#include "formats.h"

#ifdef MPCONV_WITH_NETPBM

#include "reduce.h"

extern "C" {
#include <pam.h>
}

#include <csetjmp>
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

struct PnmRun {
    std::FILE* file;
    Reducer* reducer;
    Composer* composer;
    std::vector<uint32_t>* samples;
    std::vector<uint8_t>* page;
    std::string* error;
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

// Plain C: libnetpbm may longjmp out of it at any call.
bool decode_pnm(PnmRun* run) {
    struct pam* pam = &run->pam;
    pnm_readpaminit(run->file, pam, PAM_STRUCT_SIZE(opacity_plane));
    if (!size_is_readable(static_cast<uint64_t>(pam->width), static_cast<uint64_t>(pam->height), *run->error))
        return false;
    const uint32_t width = static_cast<uint32_t>(pam->width), height = static_cast<uint32_t>(pam->height);
    const int colours = pam->depth >= 3 ? 3 : 1;
    const bool alpha = pam->visual && pam->have_opacity;
    const unsigned alpha_plane = alpha ? pam->opacity_plane : 0;
    const bool bilevel = PAM_FORMAT_TYPE(pam->format) == PBM_TYPE ||
                         (pam->depth == 1 && pam->maxval == 1 && std::strcmp(pam->tuple_type, "BLACKANDWHITE") == 0);
    if (!run->reducer->begin(width, height, colours, bilevel, *run->error)) return false;
    run->composer->set(colours, alpha, false, static_cast<uint32_t>(pam->maxval));
    run->row = pnm_allocpamrow(pam);
    const int keep = colours + (alpha ? 1 : 0);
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

}  // namespace

bool read_pnm(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits) {
    (void)limits;
    Reducer reducer;
    Composer composer;
    std::vector<uint32_t> samples;
    std::vector<uint8_t> page;
    PnmRun run{file, &reducer, &composer, &samples, &page, &error, {}, nullptr, {}};
    std::lock_guard<std::mutex> turn(netpbm_turn);
    pnm_message[0] = 0;
    error.clear();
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
            error = ended ? kCutShort : std::string("its ") + kind + " data is damaged: " + pnm_message;
        }
        return false;
    }
    reducer.finish(image);
    return true;
}

#else

bool read_pnm(std::FILE*, Image&, std::string& error) {
    error = "mpconv was built without netpbm (PBM/PGM/PPM/PAM) support";
    return false;
}

#endif
