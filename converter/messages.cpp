#include "messages.h"

#include <cerrno>
#include <cstring>

// What a result from the module means, in words.
std::string in_words(FilterResult result) {
    switch (result) {
        case FLT_SUCCESS: return "done";
        case FLT_CORRUPT_ROW: return "a compressed row is corrupt (its runs add up to more than 72 bytes)";
        case FLT_NO_MEMORY: return "out of memory";
        case FLT_WRITE_FAILED: return "the file could not be written whole";
        case FLT_READ_FAILED: return "the file ends before its picture does";
        case FLT_NOT_MACPAINT: return "not a MacPaint file";
        case FLT_OPEN_FAILED: return "cannot open the file";
        case FLT_WRONG_SIZE: return "the picture is not 576 x 720";
        case FLT_CREATE_FAILED: return "cannot create the output file";
        case FLT_BAD_BITS_PER_PIXEL: return "the depth is not supported";
        default: return "the MacPaint module failed (code " + std::to_string(result) + ")";
    }
}

std::string system_words(int error) {
    switch (error) {
        case EMFILE: return "too many open files";
        case ENFILE: return "too many open files in the system";
        case ENOMEM: return "out of memory";
        default: return std::strerror(error);
    }
}
