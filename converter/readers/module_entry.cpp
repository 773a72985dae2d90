// The entry of a reader module: built into each one, with MPCONV_READER naming
// its reader (read_png, read_jpeg, ...). No exception leaves it.
#include "formats.h"
#include "reader_module.h"
#include "reduce.h"

#include <cstdio>
#include <new>
#include <string>

#ifndef MPCONV_READER
#error "MPCONV_READER names the reader this module holds"
#endif

namespace {

void say(MpconvReadCall& call, const char* words, const char* more = "") {
    std::snprintf(call.error, sizeof call.error, "%s%s", words, more);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int MPCONV_READ_FUNCTION(MpconvReadCall* call) noexcept {
    call->error[0] = '\0';
    try {
        Image image;
        std::string error;
        if (!MPCONV_READER(call->file, image, error, limits_from_host(call->limits))) {
            say(*call, error.c_str());
            return 0;
        }
        const MpconvPicture picture = picture_to_host(image);
        if (call->take(call->context, &picture)) return 1;
        say(*call, kOutOfMemory);
    } catch (const std::bad_alloc&) {
        say(*call, kOutOfMemory);
    } catch (const std::exception& e) {
        say(*call, "the reader failed: ", e.what());
    }
    return 0;
}
