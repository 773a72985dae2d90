/*
 * A host of the MacPaint filter module in plain C: what an imaging host does
 * to open and save MacPaint pictures through mac.so / mac.dll.
 *
 *   macpaint_host MODULE IN.mac OUT.pbm OUT.mac
 *
 * loads the module by path, calls its load notification, probes IN.mac and
 * prints what the module says of it, loads it through a row sink that writes
 * OUT.pbm, then saves the picture back as OUT.mac through this host's own row
 * supply. The few things a host must get right are marked "Host:".
 */
/* The kit's include folder (MacPaintFilter::host_interface in CMake, --cflags
 * in pkg-config) holds both headers: include them by their own names. */
#include <filter_host.h>
#include <krn_stand_in.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE ModuleHandle;
#else
#include <dlfcn.h>
typedef void* ModuleHandle;
#endif

enum { kWidth = 576, kRows = 720, kRowBytes = 72, kMaxName = 1024 };

typedef void (*AnyProc)(void);

static AnyProc find_entry(ModuleHandle module, const char* name) {
    AnyProc proc = NULL;
#if defined(_WIN32)
    FARPROC found = GetProcAddress(module, name);
#else
    void* found = dlsym(module, name);
#endif
    memcpy(&proc, &found, sizeof proc);
    return proc;
}

/* Host: file names reach the module and the kernel as NUL-terminated UTF-16.
 * This example takes ASCII paths only; a host converts its own names. */
static int utf16_name(const char* path, char16_t* name) {
    size_t i = 0;
    for (; path[i]; ++i) {
        if ((unsigned char)path[i] > 0x7F || i + 1 >= kMaxName) return 0;
        name[i] = (char16_t)path[i];
    }
    name[i] = 0;
    return 1;
}

static const char* result_text(FilterResult r) {
    switch (r) {
        case FLT_SUCCESS: return "success";
        case FLT_CORRUPT_ROW: return "a row is corrupt";
        case FLT_NO_MEMORY: return "out of memory";
        case FLT_WRITE_FAILED: return "the file could not be written whole";
        case FLT_READ_FAILED: return "the file is cut short or unreadable";
        case FLT_NOT_MACPAINT: return "not a MacPaint file";
        case FLT_OPEN_FAILED: return "the file cannot be opened";
        case FLT_WRONG_SIZE: return "the picture is not 576 x 720";
        case FLT_CREATE_FAILED: return "the file cannot be created";
        case FLT_BAD_BITS_PER_PIXEL: return "unsupported depth";
        default: return "failed in a host callback";
    }
}

/* ---- Load: a row sink that writes a PBM ---------------------------------- */

/* Host: callbacks receive 32-bit values, not pointers, so a host keeps its
 * jobs in a table and hands the module an index. */
typedef struct PbmSink {
    FILE* file;
    int32_t rows;
} PbmSink;
static PbmSink sinks[1];
#define COUNT(table) ((int32_t)(sizeof table / sizeof table[0]))

static int32_t write_pbm_row(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t flags,
                             int32_t index, int32_t rows, int32_t data) {
    (void)flags, (void)rows, (void)data;
    if (context < 0 || context >= COUNT(sinks)) return FLT_NO_MEMORY;
    PbmSink* sink = &sinks[context];
    uint8_t* pixels = krnBitmapRow(bitmap, index);
    /* Host: the row is the module's buffer, valid during this call only: copy it. A
     * set bit is black, as in a PBM. */
    if (!pixels || fwrite(row, kRowBytes, 1, sink->file) != 1) return FLT_WRITE_FAILED;
    memcpy(pixels, row, kRowBytes);
    sink->rows = index + 1;
    return FLT_SUCCESS; /* anything else stops the load and becomes its result */
}

/* ---- Save: a row supply of three callbacks -------------------------------- */

typedef struct RowSupply {
    uint8_t row[kRowBytes];
    ConversionRecord conversion;
} RowSupply;
static RowSupply supplies[1];

static int32_t begin_rows(BitmapDescriptor* copy, int32_t* session, int32_t bits_per_pixel, int32_t* user_data,
                          uint8_t** row_buffer, int32_t one, int32_t direct_rows, int32_t row_option,
                          ConversionRecord** conversion) {
    (void)copy, (void)one, (void)direct_rows, (void)row_option;
    if (*user_data < 0 || *user_data >= COUNT(supplies)) return FLT_NO_MEMORY;
    if (bits_per_pixel != 1) return FLT_BAD_BITS_PER_PIXEL;
    RowSupply* supply = &supplies[*user_data];
    *session = *user_data;
    *row_buffer = supply->row;              /* the host's buffer, at least 72 bytes */
    supply->conversion.bits_as_is = 1;      /* a set bit in our rows is black */
    *conversion = &supply->conversion;
    return FLT_SUCCESS;
}

static int32_t get_row(BitmapDescriptor* copy, int32_t session, uint8_t* row_buffer, int32_t index, int32_t one,
                       int32_t user_data, int32_t direct_rows, int32_t row_option, ConversionRecord* conversion) {
    /* `copy` is the module's copy of our bitmap's record; its pixels are ours. */
    const uint8_t* pixels = krnBitmapRow(copy, index);
    (void)session, (void)one, (void)user_data, (void)direct_rows, (void)row_option, (void)conversion;
    if (!pixels) return FLT_NO_MEMORY;
    memcpy(row_buffer, pixels, kRowBytes);
    return FLT_SUCCESS;
}

static int32_t end_rows(BitmapDescriptor* copy, int32_t* session, int32_t* user_data, uint8_t** row_buffer,
                        ConversionRecord** conversion) {
    /* Host: release only what begin_rows set up. The copy is the module's: it
     * frees it itself after this call. */
    (void)copy, (void)session, (void)user_data;
    *row_buffer = NULL;
    *conversion = NULL;
    return FLT_SUCCESS;
}

/* ---- The host ---------------------------------------------------------------- */

int main(int argc, char** argv) {
    static char16_t in_name[kMaxName], pbm_name[kMaxName], out_name[kMaxName];
    if (argc != 5 || !utf16_name(argv[2], in_name) || !utf16_name(argv[3], pbm_name) ||
        !utf16_name(argv[4], out_name)) {
        fprintf(stderr, "usage: macpaint_host MODULE IN.mac OUT.pbm OUT.mac (ASCII paths)\n");
        return 2;
    }
    /* Host: the records are the host's, allocated whole and zeroed; the module
     * reads and writes fields at fixed offsets up to their last byte. */
    printf("records: BitmapDescriptor %u, FileInfoRecord %u, InfoRequest %u, LoadRequest %u, SaveRequest %u bytes\n",
           (unsigned)sizeof(BitmapDescriptor), (unsigned)sizeof(FileInfoRecord), (unsigned)sizeof(InfoRequest),
           (unsigned)sizeof(LoadRequest), (unsigned)sizeof(SaveRequest));

#if defined(_WIN32)
    ModuleHandle module = LoadLibraryA(argv[1]);
#else
    ModuleHandle module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#endif
    if (!module) {
        fprintf(stderr, "macpaint_host: %s: cannot load the module\n", argv[1]);
        return 1;
    }
    FltInfoProc info = (FltInfoProc)find_entry(module, "fltInfo");
    FltLoadProc load = (FltLoadProc)find_entry(module, "fltLoad");
    FltSaveProc save = (FltSaveProc)find_entry(module, "fltSave");
    /* Host: __stdcall on 32-bit Windows, exported as "_MIRL_Load@0". */
    MirlLoadProc notify = (MirlLoadProc)find_entry(module, FLT_LOAD_NOTIFICATION_NAME);
    if (!info || !load || !save || !notify) {
        fprintf(stderr, "macpaint_host: %s: an entry point is missing\n", argv[1]);
        return 1;
    }
    printf("load notification: %d\n", (int)notify());

    /* Probe: the host opens the file; the module only reads it. */
    FileInfoRecord record;
    memset(&record, 0, sizeof record);
    InfoRequest probe;
    memset(&probe, 0, sizeof probe);
    probe.file = krnOpen(in_name, KRN_OPEN_READ, KRN_PERMISSION_READ);
    probe.info = &record;
    if (probe.file == -1) {
        fprintf(stderr, "macpaint_host: %s: cannot open\n", argv[2]);
        return 1;
    }
    FilterResult r = info(&probe);
    krnClose(probe.file);
    if (r != FLT_SUCCESS) {
        fprintf(stderr, "macpaint_host: %s: probe: %d, %s\n", argv[2], (int)r, result_text(r));
        return 1;
    }
    char compression[sizeof record.compression / sizeof record.compression[0]];
    size_t i = 0;
    for (; record.compression[i] && i + 1 < sizeof compression; ++i) compression[i] = (char)record.compression[i];
    compression[i] = '\0';
    printf("probe: format %d, %d x %d, %d bit per pixel, %s compression, %llu bytes decoded\n", (int)record.format,
           (int)record.width, (int)record.height, (int)record.bits_per_pixel, compression,
           (unsigned long long)record.image_size);

    /* Load into a 1-bit kernel bitmap, each row also written to the PBM. */
    BitmapDescriptor bitmap;
    if (krnCreateBitmap(&bitmap, kWidth, kRows, 1) != 1) {
        fprintf(stderr, "macpaint_host: no memory for a %d x %d bitmap\n", kWidth, kRows);
        return 1;
    }
    sinks[0].file = fopen(argv[3], "wb");
    if (!sinks[0].file) {
        fprintf(stderr, "macpaint_host: %s: cannot create\n", argv[3]);
        krnFreeBitmap(&bitmap);
        return 1;
    }
    fprintf(sinks[0].file, "P4\n%d %d\n", kWidth, kRows);
    LoadRequest load_request;
    memset(&load_request, 0, sizeof load_request);
    load_request.file_name = in_name;
    load_request.bitmap = &bitmap;
    load_request.row_sink = write_pbm_row;
    load_request.sink_context = 0; /* the index of our sink */
    r = load(&load_request);
    if (fclose(sinks[0].file) != 0 && r == FLT_SUCCESS) r = FLT_WRITE_FAILED;
    printf("load: %d, %s, %d rows into %s\n", (int)r, result_text(r), (int)sinks[0].rows, argv[3]);
    if (r != FLT_SUCCESS) {
        remove(argv[3]);
        krnFreeBitmap(&bitmap);
        return 1;
    }

    /* Save the bitmap back, its rows as they are: direct rows of a 576 x 720 bitmap.
     * Host: the module never truncates a file, so a host saves to a new one. */
    remove(argv[4]);
    SaveRequest save_request;
    memset(&save_request, 0, sizeof save_request);
    save_request.file_name = out_name;
    save_request.bitmap = &bitmap;
    save_request.bits_per_pixel = 1;
    save_request.user_data = 0; /* the index of our row supply */
    save_request.direct_rows = 1;
    save_request.begin_rows = begin_rows;
    save_request.get_row = get_row;
    save_request.end_rows = end_rows;
    r = save(&save_request);
    printf("save: %d, %s, %s\n", (int)r, result_text(r), argv[4]);

    krnFreeBitmap(&bitmap); /* ours: the module released everything it took */
#if defined(_WIN32)
    FreeLibrary(module);
#else
    dlclose(module);
#endif
    return r == FLT_SUCCESS ? 0 : 1;
}
