/*
 * The host interface of a format filter module: what a host imaging program and
 * a filter module share. Result codes, the records the host fills and the filter
 * reads or writes, the host callbacks, the module's entry points, and the kernel
 * services (library "krn") that a filter calls for files, memory and bitmaps.
 *
 * All functions have C linkage and the platform's default C calling convention,
 * except the load notification, which is a zero-argument __stdcall function on
 * 32-bit Windows. Every byte offset below is the one the 32-bit host relies on;
 * 64-bit builds keep the same fields in the same order with pointers widened.
 * Bytes named kernel_* belong to the host kernel: a filter neither reads nor
 * writes them.
 *
 * Usable from C11 and C++.
 */
#ifndef FILTER_HOST_H
#define FILTER_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define FH_EXTERN_C extern "C"
#define FH_STATIC_ASSERT(expr, msg) static_assert(expr, msg)
#else
#include <uchar.h>
#define FH_EXTERN_C
#define FH_STATIC_ASSERT(expr, msg) _Static_assert(expr, msg)
#endif

#if defined(_WIN32)
#if defined(KRN_BUILDING_KERNEL)
#define KRN_API FH_EXTERN_C __declspec(dllexport)
#else
#define KRN_API FH_EXTERN_C __declspec(dllimport)
#endif
#define FLT_STDCALL __stdcall
#else
#define KRN_API FH_EXTERN_C __attribute__((visibility("default")))
#define FLT_STDCALL
#endif

#if INTPTR_MAX == INT32_MAX
#define FH_32BIT 1
#else
#define FH_32BIT 0
#endif

/* ---- Result codes ------------------------------------------------------- */

/* 1 is success; every other value is a failure. Values returned by host
 * callbacks and services pass back to the host unchanged. */
typedef int32_t FilterResult;

#define FLT_SUCCESS 1
#define FLT_CORRUPT_ROW 0          /* a compressed row's runs add up to more than 72 bytes */
#define FLT_NO_MEMORY (-1)         /* an allocation from the host failed */
#define FLT_WRITE_FAILED (-5)      /* the file's single write came up short */
#define FLT_READ_FAILED (-7)       /* a read delivered fewer bytes than needed */
#define FLT_NOT_MACPAINT (-9)      /* the header is not a MacPaint header */
#define FLT_OPEN_FAILED (-10)      /* the file to load cannot be opened */
#define FLT_WRONG_SIZE (-11)       /* a direct-rows save of a bitmap that is not 576 x 720 */
#define FLT_CREATE_FAILED (-14)    /* the output file cannot be opened for writing */
#define FLT_BAD_BITS_PER_PIXEL (-27) /* depth not supported */

#define FORMAT_MACPAINT 51

#define ORIENTATION_TOP_DOWN 1     /* row 0 is the top row */
#define ORIENTATION_BOTTOM_UP 4    /* row 0 is the bottom row */

/* Flags of a delivered row: 0x3 on every row, plus these. */
#define ROW_FLAG_FIRST 0x4
#define ROW_FLAG_LAST 0x8

/* ---- Records ------------------------------------------------------------ */

/* The host's bitmap record, 216 bytes on every build. */
typedef struct BitmapDescriptor {
    uint8_t kernel_0[12];
    int32_t width;           /* 12: pixels per row */
    int32_t height;          /* 16: number of rows */
    int32_t bits_per_pixel;  /* 20 */
    uint8_t kernel_24[16];
    int32_t palette_count;   /* 40 */
    uint8_t kernel_44[4];
    int32_t orientation;     /* 48: ORIENTATION_TOP_DOWN or ORIENTATION_BOTTOM_UP */
    int32_t color_order;     /* 52 */
    uint8_t kernel_56[160];
} BitmapDescriptor;

FH_STATIC_ASSERT(sizeof(BitmapDescriptor) == 216, "BitmapDescriptor is 216 bytes");
FH_STATIC_ASSERT(offsetof(BitmapDescriptor, width) == 12, "width at 12");
FH_STATIC_ASSERT(offsetof(BitmapDescriptor, height) == 16, "height at 16");
FH_STATIC_ASSERT(offsetof(BitmapDescriptor, bits_per_pixel) == 20, "bits_per_pixel at 20");
FH_STATIC_ASSERT(offsetof(BitmapDescriptor, palette_count) == 40, "palette_count at 40");
FH_STATIC_ASSERT(offsetof(BitmapDescriptor, orientation) == 48, "orientation at 48");
FH_STATIC_ASSERT(offsetof(BitmapDescriptor, color_order) == 52, "color_order at 52");

/* The host's file-information record, filled by a probe. It holds no pointer,
 * so it is packed to 4 and has the same layout on every build: image_size is a
 * 64-bit field at the 4-aligned offset 1052. Write it by copying bytes. */
#pragma pack(push, 4)
typedef struct FileInfoRecord {
    uint8_t host_0[4];
    int32_t format;          /* 4: FORMAT_MACPAINT */
    uint8_t host_8[1024];
    int32_t width;           /* 1032 */
    int32_t height;          /* 1036 */
    int32_t bits_per_pixel;  /* 1040 */
    uint8_t host_1044[8];
    uint64_t image_size;     /* 1052: bytes of the decoded image in memory */
    char16_t compression[20]; /* 1060: NUL-terminated */
} FileInfoRecord;
#pragma pack(pop)

FH_STATIC_ASSERT(offsetof(FileInfoRecord, format) == 4, "format at 4");
FH_STATIC_ASSERT(offsetof(FileInfoRecord, width) == 1032, "width at 1032");
FH_STATIC_ASSERT(offsetof(FileInfoRecord, height) == 1036, "height at 1036");
FH_STATIC_ASSERT(offsetof(FileInfoRecord, bits_per_pixel) == 1040, "bits_per_pixel at 1040");
FH_STATIC_ASSERT(offsetof(FileInfoRecord, image_size) == 1052, "image_size at 1052");
FH_STATIC_ASSERT(offsetof(FileInfoRecord, compression) == 1060, "compression at 1060");
FH_STATIC_ASSERT(sizeof(FileInfoRecord) == 1100, "FileInfoRecord ends after compression");

/* Argument of fltInfo: a file the host has already opened for reading. */
typedef struct InfoRequest {
    uint8_t host_0[8];
    int32_t file;            /* 8: handle from krnOpen */
    FileInfoRecord* info;    /* 12 */
} InfoRequest;

/* Receives each decoded row of a load. Returns 1 to ask for the next row; any
 * other value stops the load and becomes its result. */
typedef int32_t (*RowSink)(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row,
                           int32_t flags, int32_t index, int32_t rows, int32_t data);

/* Argument of fltLoad. */
typedef struct LoadRequest {
    const char16_t* file_name; /* 0: UTF-16, NUL-terminated */
    BitmapDescriptor* bitmap;  /* 4: the target */
    uint8_t host_8[4];
    RowSink row_sink;          /* 12 */
    int32_t sink_data;         /* 16: the sink's last argument */
    uint8_t host_20[36];
    int32_t sink_context;      /* 56: the sink's first argument */
} LoadRequest;

/* The host's description of the rows it supplies to a save. */
typedef struct ConversionRecord {
    uint8_t host_0[10];
    uint8_t bits_as_is;      /* 10: nonzero: a set bit is black, write the bytes unchanged */
    uint8_t host_11[21];
} ConversionRecord;

FH_STATIC_ASSERT(offsetof(ConversionRecord, bits_as_is) == 10, "bits_as_is at 10");

/* The host's row supply of a save. begin_rows returns at least 1 on success and
 * has then set *session, *row_buffer (at least 72 bytes) and *conversion. */
typedef int32_t (*BeginRows)(BitmapDescriptor* copy, int32_t* session, int32_t bits_per_pixel,
                             int32_t* user_data, uint8_t** row_buffer, int32_t one,
                             int32_t direct_rows, int32_t row_option,
                             ConversionRecord** conversion);
/* Fills row_buffer with row `index` of the copy as 72 bytes of 1-bit pixels; 1 on success. */
typedef int32_t (*GetRow)(BitmapDescriptor* copy, int32_t session, uint8_t* row_buffer,
                          int32_t index, int32_t one, int32_t user_data, int32_t direct_rows,
                          int32_t row_option, ConversionRecord* conversion);
/* Releases what begin_rows set up; its result is not looked at. */
typedef int32_t (*EndRows)(BitmapDescriptor* copy, int32_t* session, int32_t* user_data,
                           uint8_t** row_buffer, ConversionRecord** conversion);

/* Argument of fltSave. */
typedef struct SaveRequest {
    const char16_t* file_name; /* 0: UTF-16, NUL-terminated */
    BitmapDescriptor* bitmap;  /* 4: the source */
    int32_t bits_per_pixel;    /* 8: depth asked of the file */
    uint8_t host_12[4];
    int32_t user_data;         /* 16: handed to the row supply */
    int32_t direct_rows;       /* 20: nonzero: rows straight from a 576 x 720 bitmap */
    int32_t row_option;        /* 24 */
    uint8_t host_28[832];
    BeginRows begin_rows;      /* 860 */
    EndRows end_rows;          /* 864 */
    GetRow get_row;            /* 868 */
} SaveRequest;

#if FH_32BIT
FH_STATIC_ASSERT(offsetof(InfoRequest, file) == 8, "file at 8");
FH_STATIC_ASSERT(offsetof(InfoRequest, info) == 12, "info at 12");
FH_STATIC_ASSERT(offsetof(LoadRequest, file_name) == 0, "file_name at 0");
FH_STATIC_ASSERT(offsetof(LoadRequest, bitmap) == 4, "bitmap at 4");
FH_STATIC_ASSERT(offsetof(LoadRequest, row_sink) == 12, "row_sink at 12");
FH_STATIC_ASSERT(offsetof(LoadRequest, sink_data) == 16, "sink_data at 16");
FH_STATIC_ASSERT(offsetof(LoadRequest, sink_context) == 56, "sink_context at 56");
FH_STATIC_ASSERT(offsetof(SaveRequest, file_name) == 0, "file_name at 0");
FH_STATIC_ASSERT(offsetof(SaveRequest, bitmap) == 4, "bitmap at 4");
FH_STATIC_ASSERT(offsetof(SaveRequest, bits_per_pixel) == 8, "bits_per_pixel at 8");
FH_STATIC_ASSERT(offsetof(SaveRequest, user_data) == 16, "user_data at 16");
FH_STATIC_ASSERT(offsetof(SaveRequest, direct_rows) == 20, "direct_rows at 20");
FH_STATIC_ASSERT(offsetof(SaveRequest, row_option) == 24, "row_option at 24");
FH_STATIC_ASSERT(offsetof(SaveRequest, begin_rows) == 860, "begin_rows at 860");
FH_STATIC_ASSERT(offsetof(SaveRequest, end_rows) == 864, "end_rows at 864");
FH_STATIC_ASSERT(offsetof(SaveRequest, get_row) == 868, "get_row at 868");
#endif

/* ---- The module's entry points, as a host looks them up ----------------- */

typedef FilterResult (*FltInfoProc)(InfoRequest* request);
typedef FilterResult (*FltLoadProc)(LoadRequest* request);
typedef FilterResult (*FltSaveProc)(SaveRequest* request);
typedef int32_t(FLT_STDCALL* MirlLoadProc)(void);

/* The name of the load notification in the module's export table. On ELF the
 * '@' would be read as a symbol version, so the undecorated C name is used. */
#if defined(_WIN32)
#define FLT_LOAD_NOTIFICATION_NAME "_MIRL_Load@0"
#else
#define FLT_LOAD_NOTIFICATION_NAME "MIRL_Load"
#endif

/* ---- Kernel services (library "krn") ------------------------------------ */

/* Access flags of krnOpen, as the C runtime's. */
#define KRN_OPEN_READ 0x0000
#define KRN_OPEN_READ_WRITE 0x0002
#define KRN_OPEN_CREATE 0x0100
#define KRN_OPEN_TRUNCATE 0x0200
/* Permissions of a file krnOpen creates. */
#define KRN_PERMISSION_WRITE 0x0080
#define KRN_PERMISSION_READ 0x0100

KRN_API int32_t krnOpen(const char16_t* name, int32_t flags, int32_t permission); /* handle, or -1 */
KRN_API int32_t krnRead(int32_t file, void* buffer, uint32_t count);  /* bytes read, -1 on error */
KRN_API int32_t krnSeek(int32_t file, int32_t offset, int32_t high, int32_t origin);
KRN_API int32_t krnWrite(int32_t file, const void* buffer, uint32_t count); /* bytes written, -1 on error */
KRN_API int32_t krnClose(int32_t file);
KRN_API void* krnAlloc(uint32_t size, int32_t flags, int32_t line, const char16_t* source);
KRN_API void krnFree(void* block, int32_t line, const char16_t* source);
KRN_API int32_t krnSetPalette(BitmapDescriptor* bitmap, const uint8_t* entries, int32_t count);
KRN_API int32_t krnCopyDescriptor(BitmapDescriptor* to, const BitmapDescriptor* from, uint32_t size);
KRN_API int32_t krnCopyBitmap(BitmapDescriptor* to, const BitmapDescriptor* from, uint32_t size);
KRN_API int32_t krnResizeBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height, int32_t mode);
KRN_API int32_t krnBeginAccess(BitmapDescriptor* bitmap, int32_t mode);
KRN_API int32_t krnEndAccess(BitmapDescriptor* bitmap, int32_t mode, int32_t result);
KRN_API int32_t krnFreeBitmap(BitmapDescriptor* bitmap);
KRN_API int32_t krnRegisterModule(const void* address);

#endif /* FILTER_HOST_H */
