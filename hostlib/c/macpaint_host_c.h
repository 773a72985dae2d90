/* The host library's C face, for hosts that reach it through a foreign-function
 * interface (Python's ctypes) or from C: open a MacPaint file's bytes through
 * the module, with recovery on request, and save any picture as a MacPaint
 * file. libmacpaint-host.so lives beside the module mac.so and the kernel
 * krn.so, in the module's private folder, and loads the module from there.
 *
 * Every call stands alone and may run on several threads at once. Results are
 * allocated by the library and released by the matching _free call; the
 * strings in them are UTF-8. */
#ifndef MACPAINT_HOST_C_H
#define MACPAINT_HOST_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define MACPAINT_HOST_API
#else
#define MACPAINT_HOST_API __attribute__((visibility("default")))
#endif

enum {
    MACPAINT_WIDTH = 576,
    MACPAINT_HEIGHT = 720,
    MACPAINT_ROW_BYTES = 72,
    MACPAINT_PROBE_BYTES = 516,    /* the most bytes the probe reads */
    MACPAINT_INPUT_BYTES = 104320, /* the most bytes a load reads */
    MACPAINT_NAME_BYTES = 192      /* a MacBinary name as UTF-8, with its final zero */
};

/* Why a file does not open or a picture does not save. */
typedef enum MacPaintReason {
    MACPAINT_INVALID_ARGUMENT = -1, /* a call's arguments make no picture */
    MACPAINT_OK = 0,
    MACPAINT_NOT_MACPAINT,        /* the loader: the header is not MacPaint's */
    MACPAINT_HEADER_NOT_MACPAINT, /* the probe: the header is not MacPaint's */
    MACPAINT_DATA_NOT_MACPAINT,   /* the probe: too short, or the data is not MacPaint's */
    MACPAINT_TOO_SHORT,
    MACPAINT_TRUNCATED,
    MACPAINT_CORRUPT_ROW,
    MACPAINT_CANNOT_OPEN,
    MACPAINT_NO_MEMORY,
    MACPAINT_WRITE_FAILED,
    MACPAINT_CREATE_FAILED,
    MACPAINT_WRONG_SIZE,
    MACPAINT_BAD_DEPTH,
    MACPAINT_MODULE_FAILED /* a code the module is not known to return, or no module */
} MacPaintReason;

/* How a picture was recovered: flags. */
enum {
    MACPAINT_RECOVERED_STREAM = 1,    /* runs cross row ends: the rows read as one stream */
    MACPAINT_RECOVERED_TRUNCATED = 2, /* the file ends early: the rows before the end kept, the rest white */
    MACPAINT_RECOVERED_VERSION = 4    /* no MacBinary header and a version that is not 0, 2 or 3 */
};

typedef enum MacPaintDither {
    MACPAINT_DITHER_ATKINSON = 0,
    MACPAINT_DITHER_FLOYD_STEINBERG = 1,
    MACPAINT_DITHER_NONE = 2 /* a threshold at middle grey */
} MacPaintDither;

/* What a file's first bytes say. */
typedef struct MacPaintHeader {
    int32_t macbinary;               /* 1 when a MacBinary header is there */
    uint32_t version;                /* the MacPaint header's version field */
    char name[MACPAINT_NAME_BYTES];  /* the MacBinary name; "" without one */
} MacPaintHeader;

/* 1 when the module's probe takes the first `size` bytes of a file
 * (MACPAINT_PROBE_BYTES of them, or all of a shorter file) for MacPaint, 0 when
 * it does not, -1 when the module cannot be loaded. `header`, when not null,
 * gets what the headers say. */
MACPAINT_HOST_API int macpaint_probe(const uint8_t* bytes, size_t size, MacPaintHeader* header);

typedef struct MacPaintOpened {
    int32_t reason;          /* the module's load: MACPAINT_OK when it loaded the picture whole */
    int32_t probe;           /* the module's probe: MACPAINT_OK when it takes the file for MacPaint */
    int32_t rows;            /* rows the module delivered before it stopped */
    uint32_t recoverable;    /* how recovery reads the file (flags), asked for or not */
    int32_t rows_kept;       /* rows recovery reads from the file; the rest are white */
    int32_t recovered;       /* 1 when `bits` is the recovered picture */
    const uint8_t* bits;     /* 720 rows of 72 bytes, a set bit black; null without a picture */
    const char* reason_name; /* the reason's name for programs: "ok", "corrupt_row", ... */
    const char* words;       /* why the load failed, for a person; "" when it loaded */
    const char* how;         /* how recovery reads it, in the file's terms; "" when it cannot */
    MacPaintHeader header;
} MacPaintOpened;

/* Opens the first `size` bytes of a file of `file_size` bytes (all of it, or at
 * least MACPAINT_INPUT_BYTES of it). With `recover`, a file the module refuses
 * but other readers open is read as they read it; `named` says the caller holds
 * the file to be MacPaint (the user named the format), so a version field that
 * is not MacPaint's may be ignored. Null only when out of memory. */
MACPAINT_HOST_API MacPaintOpened* macpaint_open(const uint8_t* bytes, size_t size, uint64_t file_size, int recover,
                                                int named);
MACPAINT_HOST_API void macpaint_opened_free(MacPaintOpened* opened);

typedef struct MacPaintSaved {
    int32_t reason;          /* MACPAINT_OK when `file` holds the MacPaint file */
    const uint8_t* file;     /* the file, MacBinary header first */
    size_t size;
    const char* reason_name;
    const char* words;       /* why it failed; "" when it saved */
} MacPaintSaved;

/* Saves a picture of 8-bit samples, `channels` a pixel (1 grey, 2 grey and
 * alpha, 3 RGB, 4 RGBA; 0 black), rows `stride` bytes apart, top first, as the
 * MacPaint file whose MacBinary name is `name` (UTF-8; what follows its last
 * ':', '\' or '/'). Alpha is composed onto white; a picture that is not the
 * page's size is scaled down to fit it, never up, and centred on white; grey
 * and colour are dithered `dither`'s way. `bilevel` says every sample is 0 or
 * 255 and the picture was black and white (1 bit): a page of it is saved pixel
 * for pixel. Null only when out of memory. */
MACPAINT_HOST_API MacPaintSaved* macpaint_save(const uint8_t* pixels, int32_t width, int32_t height, size_t stride,
                                               int32_t channels, int32_t bilevel, const char* name, int32_t dither);
MACPAINT_HOST_API void macpaint_saved_free(MacPaintSaved* saved);

#ifdef __cplusplus
}
#endif

#endif /* MACPAINT_HOST_C_H */
