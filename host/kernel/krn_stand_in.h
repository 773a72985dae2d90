/*
 * Services of the stand-in kernel that a host program uses beside the ones a
 * filter calls: making bitmaps, reaching their pixels, and files held in
 * memory. A filter never calls these.
 *
 * Pixel layout of a kernel bitmap, row by row as krnBitmapRow gives them:
 *   1 and 4 bits: palette indices, most significant bits leftmost;
 *   8 bits: a palette index per pixel (a new bitmap has the grey ramp, 0 black, 255 white);
 *   16 bits: little-endian RGB 5-5-5;  24 bits: R, G, B;  32 bits: R, G, B, 0.
 * Row 0 is the top row when orientation is ORIENTATION_TOP_DOWN, the bottom row
 * when it is ORIENTATION_BOTTOM_UP.
 */
#ifndef KRN_STAND_IN_H
#define KRN_STAND_IN_H

#include "filter_host.h"

/* Makes `bitmap` a new top-down bitmap of that size and depth (1, 4, 8, 16, 24 or
 * 32) owning white pixel data; release it with krnFreeBitmap. A 1-bit bitmap's
 * palette is white (index 0) and black (index 1). Returns 1, or FLT_NO_MEMORY or
 * FLT_BAD_BITS_PER_PIXEL. */
KRN_API int32_t krnCreateBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                                int32_t bits_per_pixel);

/* The pixels of row `index` in memory order, or null when the bitmap holds no
 * pixel data or the row does not exist. */
KRN_API uint8_t* krnBitmapRow(const BitmapDescriptor* bitmap, int32_t index);

/* Bytes per row of the pixel data, or 0 when there is none. */
KRN_API int32_t krnBitmapStride(const BitmapDescriptor* bitmap);

/* Copies up to `max` 4-byte palette entries into `entries`; returns how many the
 * bitmap's palette holds. */
KRN_API int32_t krnGetPalette(const BitmapDescriptor* bitmap, uint8_t* entries, int32_t max);

/* In-memory files. krnOpen of a name registered here reads and writes the bytes
 * held in memory instead of a file on disk: tests and benchmarks need no disk,
 * and a host can have a file written whole before it puts it anywhere. */

/* Registers a copy of `size` bytes under `name`, replacing a file of that name.
 * Returns 1, or FLT_NO_MEMORY when there is not the memory for the copy
 * (FLT_CREATE_FAILED for a null name); nothing is registered or replaced then. */
KRN_API int32_t krnMemFileAdd(const char16_t* name, const void* data, uint32_t size);
/* Copies up to `max` bytes of the file into `data`; returns its size, or -1 when
 * no such file is registered. */
KRN_API int32_t krnMemFileGet(const char16_t* name, void* data, uint32_t max);
KRN_API void krnMemFileRemove(const char16_t* name);

#endif /* KRN_STAND_IN_H */
