// libpng's error and warning callbacks, shared by the PNG reader and writer: an
// error keeps libpng's words in a PngMessage and jumps back to the setjmp of
// the call under way; warnings are dropped.
#pragma once

#include <png.h>

#include <cstdio>

struct PngMessage {
    char text[200] = "";
};

// Pass a PngMessage as the error pointer of png_create_{read,write}_struct.
inline void png_error_to_message(png_structp png, png_const_charp message) {
    auto* m = static_cast<PngMessage*>(png_get_error_ptr(png));
    std::snprintf(m->text, sizeof m->text, "%s", message);
    png_longjmp(png, 1);
}

inline void png_ignore_warning(png_structp, png_const_charp) {}
